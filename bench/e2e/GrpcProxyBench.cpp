// The gRPC proxy's cost: a grpc++ load client (each caller on a channel of its own, 64-byte
// requests) against the grpc++ test service directly, through kwmd's gRPC port, and through
// nginx (grpc_pass, h2c both ways, 4 workers, keepalive to the service, no body-size limit) when
// /usr/sbin/nginx is installed. Unary calls per second with p50 and p99 at 1, 16 and 64 callers,
// with the CPU time and the context switches (voluntary+involuntary) per call of the proxy
// (kwmd; nginx's master and workers) and of the service; streamed messages per second, 16 MiB
// calls, and kwmd's memory per connected client.
//
//   e2e_grpc_proxy_bench [--seconds S] [--rounds R] [--targets direct,kwmd,kwmd-b,nginx]
//                        [--kwmd-b PROGRAM] [--profile DIR] [--unary-only] [--idle-clients N]
//
// The unary rows run R rounds (default 1), the targets in turn within each, in reverse order
// every other round; with more than one round, the medians and ranges over the rounds follow,
// and kwmd's figures as fractions of nginx's (and kwmd-b's of kwmd's), taken round by round.
// --kwmd-b runs a second kwmd from another build beside the first ("kwmd-b"): two builds
// compared in alternating rounds on one machine at one time. --targets keeps the named targets
// only. --profile records, after the measured rounds, one more round of the proxies with perf's
// scheduler events into DIR (summarise with bench/e2e/switch_profile.py DIR/kwmd-16.data).
// --unary-only skips the stream, large-call and memory figures. --idle-clients keeps N further
// clients connected to each proxy during the unary rows, each after one call.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>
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

// Callers of Echo with `request`, each on a channel of its own to `address`.
std::function<std::function<bool()>()> EchoCallers(const std::string& address,
                                                   const kwmtest::Blob& request) {
  return [address, request] {
    std::shared_ptr<kwmtest::TestService::Stub> stub =
        kwmtest::TestService::NewStub(ChannelTo(address));
    return std::function<bool()>([stub, request] { return Echo(*stub, request); });
  };
}

// The paths of `all` whose names the comma-separated list `names` holds.
std::vector<e2ebench::Path> Named(const std::vector<e2ebench::Path>& all,
                                  const std::string& names) {
  std::vector<e2ebench::Path> kept;
  const std::string list = "," + names + ",";
  for (const e2ebench::Path& path : all) {
    if (list.find("," + path.name + ",") != std::string::npos) kept.push_back(path);
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 1;
  int idleClients = 0;
  bool unaryOnly = false;
  std::string only;  // the targets to measure, comma separated; empty: all
  std::string programB, profileDir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--targets") == 0 && i + 1 < argc) only = argv[++i];
    if (std::strcmp(argv[i], "--kwmd-b") == 0 && i + 1 < argc) programB = argv[++i];
    if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) profileDir = argv[++i];
    if (std::strcmp(argv[i], "--unary-only") == 0) unaryOnly = true;
    if (std::strcmp(argv[i], "--idle-clients") == 0 && i + 1 < argc) idleClients = std::atoi(argv[++i]);
  }
  grpc_init();
  kwmtest::TestServiceProcess service;
  if (!service.ok()) return 1;
  e2e::ProxyKwmd::Options options = e2e::ProxyKwmd::For(service.target());
  options.trace = false;
  options.maxMessageBytes = 32 * kMiB;
  options.sessions = 512;
  e2e::ProxyKwmd kwmd, kwmdB;
  if (!kwmd.Start(options)) {
    std::fprintf(stderr, "kwmd did not start: %s\n", kwmd.kwmd().output().c_str());
    return 1;
  }
  const kwmtest::Blob request = BlobOfSize(64);
  std::vector<e2ebench::Path> targets;
  std::map<std::string, std::string> addressOf;  // of each target, by name
  auto addTarget = [&](const std::string& name, const std::string& address,
                       std::vector<pid_t> proxy) {
    addressOf[name] = address;
    targets.push_back({name, EchoCallers(address, request), std::move(proxy)});
  };
  addTarget("direct", service.target(), {});
  addTarget("kwmd", kwmd.target(), {kwmd.kwmd().pid()});
  if (!programB.empty()) {
    options.program = programB;
    if (!kwmdB.Start(options)) {
      std::fprintf(stderr, "kwmd-b did not start: %s\n", kwmdB.kwmd().output().c_str());
      return 1;
    }
    addTarget("kwmd-b", kwmdB.target(), {kwmdB.kwmd().pid()});
  }
  kwmtest::TempDir nginxDir;
  std::unique_ptr<Nginx> nginx;
  if (access(kNginx, X_OK) == 0) {
    nginx = std::make_unique<Nginx>(nginxDir.path(), service.port());
    // nginx says nothing when it is up: wait for its first answer.
    auto stub = kwmtest::TestService::NewStub(ChannelTo(nginx->target()));
    kwmtest::WaitFor([&] { return Echo(*stub, BlobOfSize(64)); }, 5000);
    addTarget("nginx", nginx->target(), e2ebench::WithChildren(nginx->pid()));
  } else {
    std::printf("(nginx not installed: %s missing)\n", kNginx);
  }

  if (!only.empty()) targets = Named(targets, only);
  std::vector<std::unique_ptr<kwmtest::TestService::Stub>> idle;
  for (const e2ebench::Path& target : targets) {
    if (target.proxy.empty()) continue;
    for (int i = 0; i < idleClients; ++i) {
      idle.push_back(kwmtest::TestService::NewStub(ChannelTo(addressOf[target.name])));
      Echo(*idle.back(), request);
    }
  }
  std::printf("unary Echo, 64-byte requests, %.0f s per row, %d round(s), %d idle clients per "
              "proxy; cs: context switches per call, voluntary+involuntary\n",
              seconds, rounds, idleClients);
  const e2ebench::Figures figures = e2ebench::RunRounds(targets, rounds, seconds, service.pid());
  if (rounds > 1) {
    e2ebench::PrintSpreads(figures);
    e2ebench::PrintRatios(figures, "nginx", "kwmd");
    e2ebench::PrintRatios(figures, "kwmd", "kwmd-b");
  }
  if (!profileDir.empty()) {
    e2ebench::RecordProfiles(profileDir, "", targets, seconds, service.pid());
  }
  idle.clear();
  if (unaryOnly) return 0;

  std::printf("\nstreamed 64-byte replies, one call of 100000\n");
  for (const e2ebench::Path& target : targets) {
    std::printf("%-8s %12.0f messages/s\n", target.name.c_str(),
                StreamRate(addressOf[target.name], 100000));
  }
  std::printf("\n16 MiB Echo calls, mean of 5\n");
  for (const e2ebench::Path& target : targets) {
    std::printf("%-8s %10.1f ms\n", target.name.c_str(),
                LargeCallMs(addressOf[target.name], 5));
  }

  // kwmd's memory per connected client: 200 clients, each after one call.
  for (e2e::ProxyKwmd* proxy : {&kwmd, &kwmdB}) {
    if (!proxy->kwmd().running()) continue;
    const pid_t pid = proxy->kwmd().pid();
    const long before = e2e::ProcessStatusKb(pid, "VmRSS:");
    std::vector<std::unique_ptr<kwmtest::TestService::Stub>> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(kwmtest::TestService::NewStub(ChannelTo(proxy->target())));
      Echo(*clients.back(), request);
    }
    const long after = e2e::ProcessStatusKb(pid, "VmRSS:");
    std::printf("\n%s RSS %ld kB, with 200 connected clients %ld kB: %.1f kB per client\n",
                proxy == &kwmd ? "kwmd" : "kwmd-b", before, after, (after - before) / 200.0);
    clients.clear();
  }
  kwmd.kwmd().Stop();
  if (kwmdB.kwmd().running()) kwmdB.kwmd().Stop();
  return 0;
}
