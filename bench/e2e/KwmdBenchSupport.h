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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sample.h"
#include "Session.h"  // kwmd.Session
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
  explicit ThriftClient(int port)
      : socket(std::make_shared<TSocket>("127.0.0.1", port)),
        transport(std::make_shared<TBufferedTransport>(socket)),
        protocol(std::make_shared<TBinaryProtocol>(transport)),
        client(std::make_shared<TMultiplexedProtocol>(protocol, "sample.Sample")) {
    // A call or login that kwmd leaves unanswered fails the run instead of hanging it.
    socket->setRecvTimeout(10000);
    socket->setSendTimeout(10000);
    transport->open();
    if (g_logIn) LogIn();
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

// CPU time (user + system) the process has used, in microseconds.
inline double CpuMicros(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks * 1e6 / sysconf(_SC_CLK_TCK);
}

struct Result {
  double callsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  long failures = 0;
  double kwmdCpuUs = 0;     // CPU time of kwmd per measured call
  double serviceCpuUs = 0;  // CPU time of the service daemon per measured call
};

// Runs `clients` threads, each making calls with its own `makeCaller()` for `seconds` after a
// short warm-up; a caller returns false for a failed call.
inline Result Measure(int clients, double seconds, pid_t kwmdPid, pid_t servicePid,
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
  double kwmdBefore = CpuMicros(kwmdPid), serviceBefore = CpuMicros(servicePid);
  measuring = true;
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double kwmdUsed = CpuMicros(kwmdPid) - kwmdBefore;
  double serviceUsed = CpuMicros(servicePid) - serviceBefore;
  done = true;
  for (std::thread& thread : threads) thread.join();

  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  Result result;
  result.failures = failures;
  result.callsPerSecond = all.size() / elapsed;
  result.kwmdCpuUs = all.empty() ? 0 : kwmdUsed / all.size();
  result.serviceCpuUs = all.empty() ? 0 : serviceUsed / all.size();
  if (!all.empty()) {
    result.p50Us = all[all.size() / 2];
    result.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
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

// Starts kwmd on `root` with the configuration WriteConfig wrote; false after saying why.
inline bool StartKwmd(e2e::DaemonProcess& kwmd, const std::string& root) {
  if (!kwmd.Start({e2e::KwmdPath(), "--config", root + "/kwmd.conf", "--file-root", root})) {
    std::fprintf(stderr, "kwmd did not start:\n%s\n", kwmd.output().c_str());
    return false;
  }
  return true;
}

// One Thrift client of the sample API calling Get("alpha"); false for a failed call.
inline std::function<bool()> SampleGetCaller(int port) {
  auto connection = std::make_shared<ThriftClient>(port);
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
