// Unary calls through kwmd against the same calls made directly with grpc++, and kwmd's memory
// with many idle Thrift connections.
//
//   e2e_kwmd_bench [--seconds S] [--idle N] [--failures R] [--skip-authentication]
//
// Starts the sample service daemon and kwmd (no trace flags, enough pool threads for every
// connection, the login check on, PAM through pam_wrapper with the test accounts; every Thrift
// connection logs in as alice first, except with --skip-authentication), then for 1, 16 and 64 concurrent clients runs Get("alpha") for S seconds (default
// 3) each way and prints calls per second with p50 and p99 latency; last, opens N (default 1000)
// Thrift connections that each make one call and then stay idle, and prints kwmd's resident
// memory before and with them. With R > 0, last of all: R times a client calls a service daemon
// that was killed after the client's first call, and the time from that failing call to the end
// of the client's connection (kwmd ends it for the failed channel) is printed as p50 and p99.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "Sample.h"
#include "bench/e2e/KwmdBenchSupport.h"
#include "tests/support/PamLogin.h"
#include "sample.grpc.pb.h"
#include "tests/e2e/DaemonProcess.h"

using namespace e2ebench;

namespace {

// The number after `key` ("VmRSS:", "Threads:") in /proc/PID/status; -1 when it is not there.
long StatusNumber(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

long ResidentKiB(pid_t pid) { return StatusNumber(pid, "VmRSS:"); }
int Threads(pid_t pid) { return static_cast<int>(StatusNumber(pid, "Threads:")); }

int LocalPort(const ThriftClient& connection) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(connection.socket->getSocketFD(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool FileHolds(const std::string& path, const std::string& part) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text.find(part) != std::string::npos;
}

// Waits up to `timeoutMs` for the peer to end the connection; false when it did not.
bool WaitForPeerEnd(const ThriftClient& connection, int timeoutMs) {
  pollfd fd = {connection.socket->getSocketFD(), POLLIN | POLLRDHUP, 0};
  if (poll(&fd, 1, timeoutMs) <= 0) return false;
  char byte;
  return recv(fd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

double Percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// The failing-call runs: a kwmd of its own (traces of the grpc flag on, to see the channel drop),
// a service daemon killed after each client's first call and restarted on its port for the next.
int MeasureFailures(int runs) {
  g_logIn = false;  // what is measured here is the channel's failure, not the login
  auto service = std::make_unique<e2e::DaemonProcess>();
  if (!service->Start({e2e::SampleServicedPath(), "--listen", "127.0.0.1:0"})) return 1;
  const int servicePort = service->port();
  std::string root = MakeRoot();
  WriteConfig(root, 16, "127.0.0.1:" + std::to_string(servicePort),
              "system services extension-service traceoptions flag grpc\n");
  e2e::DaemonProcess kwmd;
  if (!StartKwmd(kwmd, root)) return 1;
  sample_thrift::GetRequest request;
  request.__set_key("alpha");
  std::vector<double> toEnd, callFailed;
  int lost = 0, unended = 0;
  for (int run = 0; run < runs; ++run) {
    ThriftClient connection(kwmd.port());
    sample_thrift::Record reply;
    connection.client.Get(reply, request);
    kill(service->pid(), SIGKILL);
    service->Stop();
    // The channel must be seen idle first: a call racing the drop fails on the dead connection
    // without any reconnect, so no failure state comes and the connection stays.
    const std::string drop =
        "to GRPC_CHANNEL_IDLE for client localhost:" + std::to_string(LocalPort(connection));
    for (int waited = 0; !FileHolds(root + "/var/log/kwm", drop) && waited < 5000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Clock::time_point start = Clock::now();
    try {
      connection.client.Get(reply, request);
    } catch (const apache::thrift::transport::TTransportException&) {
      ++lost;
    } catch (const std::exception&) {
    }
    callFailed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (WaitForPeerEnd(connection, 5000)) {
      toEnd.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++unended;
    }
    service = std::make_unique<e2e::DaemonProcess>();
    if (!service->Start(
            {e2e::SampleServicedPath(), "--listen", "127.0.0.1:" + std::to_string(servicePort)})) {
      std::fprintf(stderr, "sample-serviced did not restart on port %d\n", servicePort);
      return 1;
    }
  }
  std::printf(
      "failing call to connection end over %d runs: p50 %.2f ms, p99 %.2f ms (the call "
      "itself failed after p50 %.2f ms, p99 %.2f ms; %d saw the connection lost instead "
      "of UNAVAILABLE; %d connections not ended within 5 s)\n",
      runs, Percentile(toEnd, 50), Percentile(toEnd, 99), Percentile(callFailed, 50),
      Percentile(callFailed, 99), lost, unended);
  kwmd.Stop(30000);
  service->Stop();
  std::system(("rm -rf " + root).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int idle = 1000;
  int failures = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) idle = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--failures") == 0) failures = std::atoi(argv[i + 1]);
  }
  g_logIn = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip-authentication") == 0) g_logIn = false;
  }
  // Every connection is a descriptor here, in kwmd and (its channel) in the service daemon.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  e2e::DaemonProcess service;
  if (!service.Start({e2e::SampleServicedPath(), "--listen", "127.0.0.1:0"})) {
    std::fprintf(stderr, "sample-serviced did not start:\n%s\n", service.output().c_str());
    return 1;
  }
  const std::string serviceAddress = "127.0.0.1:" + std::to_string(service.port());
  std::string root = MakeRoot();
  WriteConfig(root, idle + 100, serviceAddress, "");
  kwmtest::TempDir pamDir;
  kwmtest::PamFiles pam(pamDir);
  kwmtest::InstallLoginClasses(root);
  e2e::DaemonProcess kwmd;
  kwmd.SetEnvironment(kwmtest::PamChildEnvironment(pam));
  if (!StartKwmd(kwmd, root)) return 1;
  std::printf("%s(kwmd pid %d, sample-serviced pid %d)\n",
              kwmd.output().substr(0, kwmd.output().find('\n') + 1).c_str(), kwmd.pid(),
              service.pid());
  std::fflush(stdout);

  sample::GetRequest request;
  request.set_key("alpha");

  std::printf("%-8s %-16s %12s %10s %10s %9s %14s %14s\n", "clients", "path", "calls/s",
              "p50 us", "p99 us", "failures", "kwmd CPU/call", "svc CPU/call");
  for (int clients : {1, 16, 64}) {
    Result viaKwmd = Measure(clients, seconds, kwmd.pid(), service.pid(),
                             [&] { return SampleGetCaller(kwmd.port()); });
    Result direct = Measure(clients, seconds, kwmd.pid(), service.pid(), [&] {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", std::rand());  // a channel (connection) of its own
      auto stub = std::shared_ptr<sample::Sample::Stub>(sample::Sample::NewStub(
          grpc::CreateCustomChannel(serviceAddress, grpc::InsecureChannelCredentials(), args)));
      return std::function<bool()>([stub, request] {
        grpc::ClientContext context;
        sample::Record reply;
        return stub->Get(&context, request, &reply).ok() && reply.name() == "alpha";
      });
    });
    std::printf("%-8d %-16s %12.0f %10.1f %10.1f %9ld %14.1f %14.1f\n", clients,
                "Thrift via kwmd", viaKwmd.callsPerSecond, viaKwmd.p50Us, viaKwmd.p99Us,
                viaKwmd.failures, viaKwmd.kwmdCpuUs, viaKwmd.serviceCpuUs);
    std::printf("%-8d %-16s %12.0f %10.1f %10.1f %9ld %14s %14.1f\n", clients, "grpc++ direct",
                direct.callsPerSecond, direct.p50Us, direct.p99Us, direct.failures, "-",
                direct.serviceCpuUs);
    std::printf("%-8d %-16s %11.0f%%\n", clients, "kwmd/direct",
                100.0 * viaKwmd.callsPerSecond / direct.callsPerSecond);
    std::fflush(stdout);
  }

  long before = ResidentKiB(kwmd.pid());
  int threadsBefore = Threads(kwmd.pid());
  std::vector<std::unique_ptr<ThriftClient>> idleClients;
  for (int i = 0; i < idle; ++i) {
    idleClients.push_back(std::make_unique<ThriftClient>(kwmd.port()));
    sample_thrift::Caller caller;
    try {
      idleClients.back()->client.WhoAmI(caller, sample_thrift::Empty());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "idle connection %d: %s\n", i, e.what());
      return 1;
    }
  }
  long with = ResidentKiB(kwmd.pid());
  std::printf("kwmd resident memory: %ld KiB (%d threads) before, %ld KiB (%d threads) with %d "
              "idle Thrift connections (each made one call): %.1f KiB per connection\n",
              before, threadsBefore, with, Threads(kwmd.pid()), idle,
              static_cast<double>(with - before) / idle);
  idleClients.clear();
  kwmd.Stop(30000);
  service.Stop();
  std::system(("rm -rf " + root).c_str());
  return failures > 0 ? MeasureFailures(failures) : 0;
}
