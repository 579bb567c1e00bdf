// What the end-to-end benchmarks share: Thrift clients of the sample API, the measuring loop,
// and a kwmd with its own file root next to the sample service daemon.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Sample.h"
#include "Session.h"  // kwmd.Session
#include "bench/e2e/ProcessUsage.h"
#include "tests/e2e/DaemonProcess.h"

namespace e2ebench {

using Clock = std::chrono::steady_clock;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

// Whether kwmd checks logins and every Thrift client logs in as alice first (the benchmark runs
// kwmd under pam_wrapper then); false: kwmd skips authentication.
inline bool g_logIn = false;

struct ThriftClient {
  explicit ThriftClient(int port, bool logIn = g_logIn)
      : socket(std::make_shared<TSocket>("127.0.0.1", port)),
        transport(std::make_shared<TBufferedTransport>(socket)),
        protocol(std::make_shared<TBinaryProtocol>(transport)),
        client(std::make_shared<TMultiplexedProtocol>(protocol, "sample.Sample")) {
    // A call or login that kwmd leaves unanswered fails the run instead of hanging it.
    socket->setRecvTimeout(10000);
    socket->setSendTimeout(10000);
    transport->open();
    if (logIn) LogIn();
  }
  void LogIn() {
    kwmd_thrift::SessionClient session(
        std::make_shared<TMultiplexedProtocol>(protocol, "kwmd.Session"));
    kwmd_thrift::LoginRequest request;
    request.__set_user("alice");
    request.__set_password("alice-pw-1");
    kwmd_thrift::LoginReply reply;
    session.Login(reply, request);
    if (!reply.success) {
      std::fprintf(stderr, "login failed: %s\n", reply.message.c_str());
      std::exit(1);
    }
  }
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TBufferedTransport> transport;
  std::shared_ptr<TBinaryProtocol> protocol;
  sample_thrift::SampleClient client;
};

struct Result {
  double callsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  long failures = 0;
  size_t calls = 0;
  CallCost proxy;    // of the processes the calls go through (kwmd, nginx's workers)
  CallCost service;  // of the service daemon
};

// The processes a run watches, and where their switches are recorded, when they are.
struct Watched {
  std::vector<pid_t> proxy;
  std::vector<pid_t> service;
  std::string profilePath;  // empty: none recorded
};

// Runs `clients` threads, each making calls with its own `makeCaller()` for `seconds` after a
// short warm-up; a caller returns false for a failed call.
inline Result Measure(int clients, double seconds, const Watched& watched,
                      const std::function<std::function<bool()>()>& makeCaller) {
  std::vector<std::function<bool()>> callers;
  for (int i = 0; i < clients; ++i) callers.push_back(makeCaller());
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::atomic<bool> measuring{false}, done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      latencies[i].reserve(200000);
      while (!done.load(std::memory_order_relaxed)) {
        Clock::time_point start = Clock::now();
        bool ok = callers[i]();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!measuring.load(std::memory_order_relaxed)) continue;
        if (ok) {
          latencies[i].push_back(us);
        } else {
          failures++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up: channels, caches
  // Made now: perf follows the threads that exist when it starts, and every connection's
  // threads exist by now.
  std::unique_ptr<SwitchRecorder> recorder;
  if (!watched.profilePath.empty()) {
    recorder = std::make_unique<SwitchRecorder>(watched.profilePath);
    recorder->Enable();
  }
  // CPU time is read right next to the window's edges, the slow walk of the threads' switches
  // outside them.
  UsageReading proxyBefore, serviceBefore, proxyAfter, serviceAfter;
  ReadSwitches(watched.proxy, proxyBefore);
  ReadSwitches(watched.service, serviceBefore);
  ReadCpu(watched.proxy, proxyBefore);
  ReadCpu(watched.service, serviceBefore);
  measuring = true;
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ReadCpu(watched.proxy, proxyAfter);
  ReadCpu(watched.service, serviceAfter);
  ReadSwitches(watched.proxy, proxyAfter);
  ReadSwitches(watched.service, serviceAfter);
  if (recorder) recorder->Disable();
  done = true;
  for (std::thread& thread : threads) thread.join();

  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  Result result;
  result.failures = failures;
  result.calls = all.size();
  result.callsPerSecond = all.size() / elapsed;
  result.proxy = CostPerCall(proxyBefore, proxyAfter, all.size());
  result.service = CostPerCall(serviceBefore, serviceAfter, all.size());
  if (!all.empty()) {
    result.p50Us = all[all.size() / 2];
    result.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// The figures of one run as a row: calls/s, p50, p99, failures, then CPU and switches per call
// (voluntary + involuntary) of the proxy (or "-" without one) and of the service.
inline std::string CostColumns(const Result& result, bool withProxy) {
  char text[256];
  char proxy[64] = "-";
  if (withProxy) {
    std::snprintf(proxy, sizeof proxy, "%.1f %.2f+%.2f", result.proxy.cpuUs,
                  result.proxy.voluntary, result.proxy.involuntary);
  }
  std::snprintf(text, sizeof text, "%10.0f %9.0f %9.0f %6ld  %-20s %.1f %.2f+%.2f",
                result.callsPerSecond, result.p50Us, result.p99Us, result.failures, proxy,
                result.service.cpuUs, result.service.voluntary, result.service.involuntary);
  return text;
}

// The heading of CostColumns.
inline const char* CostHeading() {
  return "   calls/s    p50 us    p99 us  fails  proxy cpu us, cs      service cpu us, cs";
}

// Writes what switch_profile.py needs beside a perf data file: the calls measured and which
// process is which.
inline void WriteProfileNotes(const std::string& dataPath, const Result& result,
                              const std::vector<std::pair<std::string, std::vector<pid_t>>>& roles) {
  std::ofstream notes(dataPath + ".notes");
  notes << "calls " << result.calls << "\n";
  for (const auto& role : roles) {
    for (pid_t pid : role.second) notes << "process " << pid << " " << role.first << "\n";
  }
}

// One way the measured calls go: its name, how a caller is made, and the processes of the proxy
// the calls pass through (none for calls straight to the service).
struct Path {
  std::string name;
  std::function<std::function<bool()>()> makeCaller;
  std::vector<pid_t> proxy;
};

// The numbers of concurrent clients every path is measured with.
inline const std::vector<int>& ClientCounts() {
  static const std::vector<int> counts = {1, 16, 64};
  return counts;
}

// One measured run of `path` with `clients` clients, recorded into `profilePath` unless it is
// empty.
inline Result MeasurePath(const Path& path, int clients, double seconds, pid_t servicePid,
                          const std::string& profilePath = "") {
  return Measure(clients, seconds, Watched{path.proxy, {servicePid}, profilePath},
                 path.makeCaller);
}

// The results of the rounds, one per round in order, by number of clients and path name.
struct Figures {
  std::vector<Path> paths;
  std::map<std::pair<int, std::string>, std::vector<Result>> results;

  const Path* PathNamed(const std::string& name) const {
    for (const Path& path : paths) {
      if (path.name == name) return &path;
    }
    return nullptr;
  }
  const std::vector<Result>& Of(int clients, const std::string& name) const {
    return results.at({clients, name});
  }
};

// Runs `rounds` rounds: for each number of clients, every path in turn, in reverse order every
// other round; prints a row per run under a heading.
inline Figures RunRounds(const std::vector<Path>& paths, int rounds, double seconds,
                         pid_t servicePid) {
  std::printf("%-5s %-8s %7s %s\n", "round", "path", "clients", CostHeading());
  Figures figures{paths, {}};
  for (int round = 0; round < rounds; ++round) {
    for (int clients : ClientCounts()) {
      std::vector<Path> order = paths;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const Path& path : order) {
        Result result = MeasurePath(path, clients, seconds, servicePid);
        figures.results[{clients, path.name}].push_back(result);
        std::printf("%-5d %-8s %7d %s\n", round, path.name.c_str(), clients,
                    CostColumns(result, !path.proxy.empty()).c_str());
        std::fflush(stdout);
      }
    }
  }
  return figures;
}

inline double RateOf(const Result& result) { return result.callsPerSecond; }
inline double P99Of(const Result& result) { return result.p99Us; }
inline double ProxyCpuOf(const Result& result) { return result.proxy.cpuUs; }
inline double ProxySwitchesOf(const Result& result) { return result.proxy.switches(); }
inline double ServiceCpuOf(const Result& result) { return result.service.cpuUs; }

// "median (low-high)" of one figure of each result.
inline std::string SpreadOfEach(const std::vector<Result>& results,
                                double (*figure)(const Result&), const char* format = "%.0f") {
  std::vector<double> values;
  for (const Result& result : results) values.push_back(figure(result));
  return SpreadText(SpreadOf(values), format);
}

// "median (low-high)" of one figure of `compared` as a fraction of that of `base` in the same
// round.
inline std::string SpreadOfRatios(const std::vector<Result>& base,
                                  const std::vector<Result>& compared,
                                  double (*figure)(const Result&)) {
  std::vector<double> ratios;
  for (size_t i = 0; i < base.size() && i < compared.size(); ++i) {
    ratios.push_back(figure(compared[i]) / figure(base[i]));
  }
  return SpreadText(SpreadOf(ratios), "%.2f");
}

// The medians and ranges over the rounds of every path; "-" for the proxy of a path without one.
inline void PrintSpreads(const Figures& figures) {
  std::printf("\nmedian (range) over the rounds\n%-8s %7s %24s %20s %20s %16s %20s\n", "path",
              "clients", "calls/s", "p99 us", "proxy cpu us/call", "proxy cs/call",
              "service cpu us/call");
  for (int clients : ClientCounts()) {
    for (const Path& path : figures.paths) {
      const std::vector<Result>& results = figures.Of(clients, path.name);
      const bool proxied = !path.proxy.empty();
      std::printf("%-8s %7d %24s %20s %20s %16s %20s\n", path.name.c_str(), clients,
                  SpreadOfEach(results, RateOf).c_str(), SpreadOfEach(results, P99Of).c_str(),
                  proxied ? SpreadOfEach(results, ProxyCpuOf, "%.1f").c_str() : "-",
                  proxied ? SpreadOfEach(results, ProxySwitchesOf, "%.2f").c_str() : "-",
                  SpreadOfEach(results, ServiceCpuOf, "%.1f").c_str());
    }
  }
}

// The figures of path `compared` as fractions of those of path `base`, round by round; nothing
// unless both paths were measured, and "-" for the proxy figures unless both have a proxy.
inline void PrintRatios(const Figures& figures, const std::string& base,
                        const std::string& compared) {
  const Path* basePath = figures.PathNamed(base);
  const Path* comparedPath = figures.PathNamed(compared);
  if (basePath == nullptr || comparedPath == nullptr) return;
  const bool proxied = !basePath->proxy.empty() && !comparedPath->proxy.empty();
  std::printf("\n%s / %s, round by round: median (range)\n%7s %22s %22s %22s %22s\n",
              compared.c_str(), base.c_str(), "clients", "calls/s", "p99", "proxy cpu per call",
              "proxy cs per call");
  for (int clients : ClientCounts()) {
    const std::vector<Result>& a = figures.Of(clients, base);
    const std::vector<Result>& b = figures.Of(clients, compared);
    std::printf("%7d %22s %22s %22s %22s\n", clients, SpreadOfRatios(a, b, RateOf).c_str(),
                SpreadOfRatios(a, b, P99Of).c_str(),
                proxied ? SpreadOfRatios(a, b, ProxyCpuOf).c_str() : "-",
                proxied ? SpreadOfRatios(a, b, ProxySwitchesOf).c_str() : "-");
  }
}

// One more run of each path with a proxy at each number of clients, recorded with perf into
// DIR/PREFIX<path>-<clients>.data with its notes.
inline void RecordProfiles(const std::string& dir, const std::string& prefix,
                           const std::vector<Path>& paths, double seconds, pid_t servicePid) {
  std::printf("\nswitch profiles (not measured figures: perf slows the proxy)\n");
  for (const Path& path : paths) {
    if (path.proxy.empty()) continue;
    for (int clients : ClientCounts()) {
      const std::string file =
          dir + "/" + prefix + path.name + "-" + std::to_string(clients) + ".data";
      Result result = MeasurePath(path, clients, seconds, servicePid, file);
      WriteProfileNotes(file, result,
                        {{path.name, path.proxy}, {"service", {servicePid}}, {"client", {getpid()}}});
      std::printf("%-8s %7d %s -> %s\n", path.name.c_str(), clients,
                  CostColumns(result, true).c_str(), file.c_str());
      std::fflush(stdout);
    }
  }
}

// A fresh file root with the sample descriptor in `moviDir` ("usr/lib/movi" for a fixed
// package, "opt/lib/movi" for a registered one).
inline std::string MakeRoot(const std::string& moviDir = "usr/lib/movi") {
  char pattern[] = "/tmp/kwm-bench-XXXXXX";
  std::string root = mkdtemp(pattern);
  std::string movi = root + "/" + moviDir;
  std::string command = "mkdir -p " + movi + " " + root + "/var/log && cp " +
                        e2e::SampleDescriptorPath() + " " + movi + "/";
  if (std::system(command.c_str()) != 0) std::exit(1);
  return root;
}

// Writes kwmd's configuration on `root`: no trace flags, `maxConnections` pool threads, logins
// checked only with g_logIn, the sample service daemon at `serviceAddress`, then the lines of
// `extra`.
inline void WriteConfig(const std::string& root, int maxConnections,
                        const std::string& serviceAddress, const std::string& extra) {
  std::ofstream config(root + "/kwmd.conf");
  config << "system services extension-service\n"
            "system services extension-service request-response thrift = sessions="
         << maxConnections << " skip-authentication=" << (g_logIn ? "false" : "true")
         << "\n"
            "system services extension-service request-response thrift clear-text = "
            "address=127.0.0.1 port=0\n"
            "system services extension-service service-daemon sample-serviced = address="
         << serviceAddress << "\n"
         << extra;
}

// Starts kwmd (the build's, or `program`) on `root` with the configuration WriteConfig wrote;
// false after saying why.
inline bool StartKwmd(e2e::DaemonProcess& kwmd, const std::string& root,
                      const std::string& program = e2e::KwmdPath()) {
  if (!kwmd.Start({program, "--config", root + "/kwmd.conf", "--file-root", root})) {
    std::fprintf(stderr, "kwmd did not start:\n%s\n", kwmd.output().c_str());
    return false;
  }
  return true;
}

// One Thrift client of the sample API calling Get("alpha"); false for a failed call. It logs in
// first with `logIn`.
inline std::function<bool()> SampleGetCaller(int port, bool logIn = g_logIn) {
  auto connection = std::make_shared<ThriftClient>(port, logIn);
  sample_thrift::GetRequest request;
  request.__set_key("alpha");
  return [connection, request] {
    sample_thrift::Record reply;
    try {
      connection->client.Get(reply, request);
      return reply.name == "alpha";
    } catch (const std::exception&) {
      return false;
    }
  };
}

}  // namespace e2ebench
