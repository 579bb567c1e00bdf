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

struct Target {
  std::string name;
  std::string address;
  std::vector<pid_t> proxy;  // the proxy's processes; none for direct calls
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
    if (list.find("," + target.name + ",") != std::string::npos) kept.push_back(target);
  }
  return kept;
}

}  // namespace

using Figures = std::map<std::pair<int, std::string>, std::vector<e2ebench::Result>>;

// The medians and ranges over the rounds, and the figures of `compared` as fractions of those of
// `base` in the same round.
void PrintSummary(const Figures& figures, const std::vector<Target>& targets,
                  const std::vector<std::pair<std::string, std::string>>& comparisons) {
  using e2ebench::SpreadOf;
  using e2ebench::SpreadText;
  std::printf("\nmedian (range) over the rounds\n%-8s %7s %20s %20s %20s %16s %16s\n", "target",
              "callers", "calls/s", "p99 us", "proxy cpu us/call", "proxy cs/call",
              "service cpu us");
  for (int callers : {1, 16, 64}) {
    for (const Target& target : targets) {
      auto found = figures.find({callers, target.name});
      if (found == figures.end()) continue;
      std::vector<double> rate, p99, cpu, switches, service;
      for (const e2ebench::Result& r : found->second) {
        rate.push_back(r.callsPerSecond);
        p99.push_back(r.p99Us);
        cpu.push_back(r.proxy.cpuUs);
        switches.push_back(r.proxy.switches());
        service.push_back(r.service.cpuUs);
      }
      std::printf("%-8s %7d %20s %20s %20s %16s %16s\n", target.name.c_str(), callers,
                  SpreadText(SpreadOf(rate)).c_str(), SpreadText(SpreadOf(p99)).c_str(),
                  SpreadText(SpreadOf(cpu), "%.1f").c_str(),
                  SpreadText(SpreadOf(switches), "%.2f").c_str(),
                  SpreadText(SpreadOf(service), "%.1f").c_str());
    }
  }
  for (const auto& comparison : comparisons) {
    std::printf("\n%s / %s, round by round: median (range)\n%7s %22s %22s %22s %22s\n",
                comparison.second.c_str(), comparison.first.c_str(), "callers", "calls/s",
                "p99", "proxy cpu per call", "proxy cs per call");
    for (int callers : {1, 16, 64}) {
      auto base = figures.find({callers, comparison.first});
      auto compared = figures.find({callers, comparison.second});
      if (base == figures.end() || compared == figures.end()) continue;
      std::vector<double> rate, p99, cpu, switches;
      for (size_t i = 0; i < base->second.size() && i < compared->second.size(); ++i) {
        const e2ebench::Result& a = base->second[i];
        const e2ebench::Result& b = compared->second[i];
        rate.push_back(b.callsPerSecond / a.callsPerSecond);
        p99.push_back(b.p99Us / a.p99Us);
        cpu.push_back(b.proxy.cpuUs / a.proxy.cpuUs);
        switches.push_back(b.proxy.switches() / a.proxy.switches());
      }
      std::printf("%7d %22s %22s %22s %22s\n", callers,
                  SpreadText(SpreadOf(rate), "%.2f").c_str(),
                  SpreadText(SpreadOf(p99), "%.2f").c_str(),
                  SpreadText(SpreadOf(cpu), "%.2f").c_str(),
                  SpreadText(SpreadOf(switches), "%.2f").c_str());
    }
  }
}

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
  std::vector<Target> targets = {{"direct", service.target(), {}},
                                 {"kwmd", kwmd.target(), {kwmd.kwmd().pid()}}};
  if (!programB.empty()) {
    options.program = programB;
    if (!kwmdB.Start(options)) {
      std::fprintf(stderr, "kwmd-b did not start: %s\n", kwmdB.kwmd().output().c_str());
      return 1;
    }
    targets.push_back({"kwmd-b", kwmdB.target(), {kwmdB.kwmd().pid()}});
  }
  kwmtest::TempDir nginxDir;
  std::unique_ptr<Nginx> nginx;
  if (access(kNginx, X_OK) == 0) {
    nginx = std::make_unique<Nginx>(nginxDir.path(), service.port());
    // nginx says nothing when it is up: wait for its first answer.
    auto stub = kwmtest::TestService::NewStub(ChannelTo(nginx->target()));
    kwmtest::WaitFor([&] { return Echo(*stub, BlobOfSize(64)); }, 5000);
    targets.push_back({"nginx", nginx->target(), e2ebench::WithChildren(nginx->pid())});
  } else {
    std::printf("(nginx not installed: %s missing)\n", kNginx);
  }

  if (!only.empty()) targets = Named(targets, only);
  const kwmtest::Blob request = BlobOfSize(64);
  auto run = [&](const Target& target, int callers, const std::string& profilePath) {
    e2ebench::Watched watched{target.proxy, {service.pid()}, profilePath};
    return e2ebench::Measure(callers, seconds, watched, [&] {
      std::shared_ptr<kwmtest::TestService::Stub> stub =
          kwmtest::TestService::NewStub(ChannelTo(target.address));
      return std::function<bool()>([stub, &request] { return Echo(*stub, request); });
    });
  };
  std::vector<std::unique_ptr<kwmtest::TestService::Stub>> idle;
  for (const Target& target : targets) {
    if (target.proxy.empty()) continue;
    for (int i = 0; i < idleClients; ++i) {
      idle.push_back(kwmtest::TestService::NewStub(ChannelTo(target.address)));
      Echo(*idle.back(), request);
    }
  }
  std::printf("unary Echo, 64-byte requests, %.0f s per row, %d round(s), %d idle clients per "
              "proxy; cs: context switches per call, voluntary+involuntary\n",
              seconds, rounds, idleClients);
  std::printf("%-5s %-8s %7s %s\n", "round", "target", "callers", e2ebench::CostHeading());
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    for (int callers : {1, 16, 64}) {
      std::vector<Target> order = targets;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const Target& target : order) {
        e2ebench::Result result = run(target, callers, "");
        figures[{callers, target.name}].push_back(result);
        std::printf("%-5d %-8s %7d %s\n", round, target.name.c_str(), callers,
                    e2ebench::CostColumns(result, !target.proxy.empty()).c_str());
        std::fflush(stdout);
      }
    }
  }
  if (rounds > 1) PrintSummary(figures, targets, {{"nginx", "kwmd"}, {"kwmd", "kwmd-b"}});

  if (!profileDir.empty()) {
    std::printf("\nswitch profiles (not measured figures: perf slows the proxy)\n");
    for (const Target& target : targets) {
      if (target.proxy.empty()) continue;
      for (int callers : {1, 16, 64}) {
        const std::string path =
            profileDir + "/" + target.name + "-" + std::to_string(callers) + ".data";
        e2ebench::Result result = run(target, callers, path);
        e2ebench::WriteProfileNotes(path, result,
                                    {{target.name, target.proxy},
                                     {"service", {service.pid()}},
                                     {"client", {getpid()}}});
        std::printf("%-8s %7d %s -> %s\n", target.name.c_str(), callers,
                    e2ebench::CostColumns(result, true).c_str(), path.c_str());
        std::fflush(stdout);
      }
    }
  }
  idle.clear();
  if (unaryOnly) return 0;

  std::printf("\nstreamed 64-byte replies, one call of 100000\n");
  for (const Target& target : targets) {
    std::printf("%-8s %12.0f messages/s\n", target.name.c_str(),
                StreamRate(target.address, 100000));
  }
  std::printf("\n16 MiB Echo calls, mean of 5\n");
  for (const Target& target : targets) {
    std::printf("%-8s %10.1f ms\n", target.name.c_str(), LargeCallMs(target.address, 5));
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
