// The gRPC proxy's cost: a grpc++ load client (each caller on a channel of its own, 64-byte
// requests) against the grpc++ test service directly, through kwmd's gRPC port, and through
// nginx (grpc_pass, h2c both ways, 4 workers, keepalive to the service, no body-size limit) when
// /usr/sbin/nginx is installed. Unary calls per second with p50 and p99 at 1, 16 and 64 callers,
// streamed messages per second, 16 MiB calls, and kwmd's memory per connected client.
//
//   e2e_grpc_proxy_bench [--seconds S] [--targets direct,kwmd,nginx]
//
// --targets keeps the named targets only: on a shared machine, short kwmd-only runs taken in
// turns with and without a change compare better than a few long runs of every target.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/e2e/KwmdBenchSupport.h"
#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestServiceProcess.h"

namespace {

using e2ebench::Clock;

constexpr int kMiB = 1024 * 1024;
const char kNginx[] = "/usr/sbin/nginx";

std::shared_ptr<grpc::Channel> ChannelTo(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// nginx in front of the service, on a port of its own; stopped by the destructor.
class Nginx {
 public:
  Nginx(const std::string& dir, int servicePort) {
    port_ = kwmtest::ClosedLoopbackPort();
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 4;\nerror_log " << dir << "/error.log;\npid " << dir
        << "/nginx.pid;\nevents { worker_connections 4096; }\n"
           "http {\n  access_log off;\n  client_max_body_size 0;\n"
           "  upstream service { server 127.0.0.1:" << servicePort << "; keepalive 64; }\n"
           "  server {\n    listen 127.0.0.1:" << port_ << " http2;\n"
           "    location / { grpc_pass grpc://service; }\n  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl(kNginx, kNginx, "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-g",
            "daemon off;", nullptr);
      _exit(127);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Target {
  const char* name;
  std::string address;
  pid_t pid;  // the proxy's process, or the service's for direct calls
};

bool Echo(kwmtest::TestService::Stub& stub, const kwmtest::Blob& request) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  kwmtest::Blob reply;
  return stub.Echo(&context, request, &reply).ok();
}

kwmtest::Blob BlobOfSize(size_t size) {
  kwmtest::Blob blob;
  blob.ParseFromString(e2e::MessageOfSize(size));
  return blob;
}

// Messages per second of one Stream call of `count` 64-byte replies.
double StreamRate(const std::string& target, int count) {
  auto stub = kwmtest::TestService::NewStub(ChannelTo(target));
  kwmtest::StreamRequest request;
  request.set_count(count);
  request.set_payload_size(64);
  grpc::ClientContext context;
  Clock::time_point start = Clock::now();
  auto reader = stub->Stream(&context, request);
  int received = 0;
  for (kwmtest::StreamReply reply; reader->Read(&reply);) ++received;
  reader->Finish();
  return received / std::chrono::duration<double>(Clock::now() - start).count();
}

// Mean milliseconds of a 16 MiB Echo, over `calls` calls on one channel.
double LargeCallMs(const std::string& target, int calls) {
  auto stub = kwmtest::TestService::NewStub(ChannelTo(target));
  const kwmtest::Blob request = BlobOfSize(16 * kMiB);
  Echo(*stub, request);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!Echo(*stub, request)) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
}

// The targets of `all` whose names the comma-separated list `names` holds.
std::vector<Target> Named(const std::vector<Target>& all, const std::string& names) {
  std::vector<Target> kept;
  const std::string list = "," + names + ",";
  for (const Target& target : all) {
    if (list.find("," + std::string(target.name) + ",") != std::string::npos) kept.push_back(target);
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  std::string only;  // the targets to measure, comma separated; empty: all
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--targets") == 0 && i + 1 < argc) only = argv[++i];
  }
  grpc_init();
  kwmtest::TestServiceProcess service;
  if (!service.ok()) return 1;
  e2e::ProxyKwmd kwmd;
  e2e::ProxyKwmd::Options options = e2e::ProxyKwmd::For(service.target());
  options.trace = false;
  options.maxMessageBytes = 32 * kMiB;
  options.sessions = 512;
  if (!kwmd.Start(options)) {
    std::fprintf(stderr, "kwmd did not start: %s\n", kwmd.kwmd().output().c_str());
    return 1;
  }
  kwmtest::TempDir nginxDir;
  std::unique_ptr<Nginx> nginx;
  std::vector<Target> targets = {{"direct", service.target(), service.pid()},
                                 {"kwmd", kwmd.target(), kwmd.kwmd().pid()}};
  if (access(kNginx, X_OK) == 0) {
    nginx = std::make_unique<Nginx>(nginxDir.path(), service.port());
    // nginx says nothing when it is up: wait for its first answer.
    auto stub = kwmtest::TestService::NewStub(ChannelTo(nginx->target()));
    kwmtest::WaitFor([&] { return Echo(*stub, BlobOfSize(64)); }, 5000);
    targets.push_back({"nginx", nginx->target(), nginx->pid()});
  } else {
    std::printf("(nginx not installed: %s missing)\n", kNginx);
  }

  if (!only.empty()) targets = Named(targets, only);
  const kwmtest::Blob request = BlobOfSize(64);
  std::printf("unary Echo, 64-byte requests, %.0f s per row\n", seconds);
  std::printf("%-8s %8s %12s %10s %10s %9s %12s\n", "target", "callers", "calls/s", "p50 us",
              "p99 us", "failures", "proxy cpu us");
  for (int callers : {1, 16, 64}) {
    for (const Target& target : targets) {
      e2ebench::Result result =
          e2ebench::Measure(callers, seconds, target.pid, service.pid(), [&] {
            std::shared_ptr<kwmtest::TestService::Stub> stub =
                kwmtest::TestService::NewStub(ChannelTo(target.address));
            return std::function<bool()>([stub, &request] { return Echo(*stub, request); });
          });
      std::printf("%-8s %8d %12.0f %10.0f %10.0f %9ld %12.1f\n", target.name, callers,
                  result.callsPerSecond, result.p50Us, result.p99Us, result.failures,
                  std::strcmp(target.name, "direct") == 0 ? 0.0 : result.kwmdCpuUs);
    }
  }
  std::printf("\nstreamed 64-byte replies, one call of 100000\n");
  for (const Target& target : targets) {
    std::printf("%-8s %12.0f messages/s\n", target.name, StreamRate(target.address, 100000));
  }
  std::printf("\n16 MiB Echo calls, mean of 5\n");
  for (const Target& target : targets) {
    std::printf("%-8s %10.1f ms\n", target.name, LargeCallMs(target.address, 5));
  }

  // kwmd's memory per connected client: 200 clients, each after one call.
  const long before = e2e::ProcessStatusKb(kwmd.kwmd().pid(), "VmRSS:");
  std::vector<std::unique_ptr<kwmtest::TestService::Stub>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(kwmtest::TestService::NewStub(ChannelTo(kwmd.target())));
    Echo(*clients.back(), request);
  }
  const long after = e2e::ProcessStatusKb(kwmd.kwmd().pid(), "VmRSS:");
  std::printf("\nkwmd RSS %ld kB, with 200 connected clients %ld kB: %.1f kB per client\n", before,
              after, (after - before) / 200.0);
  clients.clear();
  kwmd.kwmd().Stop();
  return 0;
}
