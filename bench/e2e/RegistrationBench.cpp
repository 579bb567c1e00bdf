// What run-time registrations cost the callers of kwmd: unary calls (Get("alpha") of the sample
// API, registered as a changeable package) at 16 and 64 clients with no registrations, with 10
// registrations a second of a package the calls do not use, and with 10 a second of the sample
// package itself (which the barrier refuses while calls are in flight).
//
//   e2e_registration_bench [--seconds S] [--rounds R]
//
// Each client count runs R rounds (default 3) of "none" and "unrelated" in turn, S seconds each
// (default 3), then one round of "sample"; every row gives calls per second, p50 and p99, the
// failed calls (blocked ones included), kwmd's CPU time per call (less sensitive to a busy
// machine than the rate), how the registrations ended and how long one took to be answered. The
// last lines compare the medians of "unrelated" and "none".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"  // generated from examples/kwmd_registry.thrift
#include "bench/e2e/KwmdBenchSupport.h"
#include "tests/registry/DescriptorText.h"

using namespace e2ebench;

namespace {

constexpr int kRegistrationsPerSecond = 10;

struct RegistrationCounts {
  long registered = 0;
  long refused = 0;
  long failed = 0;     // no answer
  double totalUs = 0;  // time from request to answer, summed over the answered ones
};

// Registers `text` under `id` at a steady rate on its own connection while it lives.
class Registrar {
 public:
  Registrar(int port, const std::string& id, const std::string& text) {
    request_.__set_register_id(id);
    request_.__set_descriptor(text);
    thread_ = std::thread([this, port] { Run(port); });
  }
  // Stops and tells how the registrations ended.
  RegistrationCounts Finish() {
    stop_ = true;
    thread_.join();
    return counts_;
  }

 private:
  void Run(int port) {
    auto socket = std::make_shared<TSocket>("127.0.0.1", port);
    auto transport = std::make_shared<TBufferedTransport>(socket);
    kwmd_thrift::RegistryClient client(std::make_shared<TMultiplexedProtocol>(
        std::make_shared<TBinaryProtocol>(transport), "kwmd.Registry"));
    try {
      transport->open();
    } catch (const std::exception&) {
      ++counts_.failed;
      return;
    }
    Clock::time_point next = Clock::now();
    while (!stop_) {
      next += std::chrono::milliseconds(1000 / kRegistrationsPerSecond);
      std::this_thread::sleep_until(next);
      kwmd_thrift::RegisterReply reply;
      try {
        Clock::time_point start = Clock::now();
        client.RegisterService(reply, request_);
        counts_.totalUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        ++(reply.registered ? counts_.registered : counts_.refused);
      } catch (const std::exception&) {
        ++counts_.failed;
        return;
      }
    }
  }

  kwmd_thrift::RegisterRequest request_;
  std::atomic<bool> stop_{false};
  RegistrationCounts counts_;  // written by the thread, read after the join
  std::thread thread_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  e2e::DaemonProcess service;
  if (!service.Start({e2e::SampleServicedPath(), "--listen", "127.0.0.1:0"})) {
    std::fprintf(stderr, "sample-serviced did not start:\n%s\n", service.output().c_str());
    return 1;
  }
  const std::string root = MakeRoot("opt/lib/movi");
  e2e::DaemonProcess kwmd;
  WriteConfig(root, 100, "127.0.0.1:" + std::to_string(service.port()), "");
  if (!StartKwmd(kwmd, root)) return 1;
  std::printf("%s", kwmd.output().substr(0, kwmd.output().find('\n') + 1).c_str());

  const std::string unrelated = registrytest::Text({registrytest::SimplePackage("unrelated")});
  const std::string sample = ReadFile(e2e::SampleDescriptorPath());
  std::printf("%-8s %-10s %12s %10s %10s %9s %14s %20s %14s\n", "clients", "registers", "calls/s",
              "p50 us", "p99 us", "failures", "kwmd CPU/call", "registered/refused", "us/register");
  std::map<std::pair<int, std::string>, std::vector<double>> rates, p99s, cpus;
  auto run = [&](int clients, const std::string& kind) {
    std::unique_ptr<Registrar> registrar;
    if (kind == "unrelated") registrar = std::make_unique<Registrar>(kwmd.port(), kind, unrelated);
    if (kind == "sample") registrar = std::make_unique<Registrar>(kwmd.port(), kind, sample);
    Result result = Measure(clients, seconds, Watched{{kwmd.pid()}, {service.pid()}, ""},
                            [&] { return SampleGetCaller(kwmd.port()); });
    RegistrationCounts counts;
    if (registrar) counts = registrar->Finish();
    rates[{clients, kind}].push_back(result.callsPerSecond);
    p99s[{clients, kind}].push_back(result.p99Us);
    cpus[{clients, kind}].push_back(result.proxy.cpuUs);
    const long answered = counts.registered + counts.refused;
    std::printf("%-8d %-10s %12.0f %10.1f %10.1f %9ld %14.1f %13ld/%-6ld %14.0f%s\n", clients,
                kind.c_str(), result.callsPerSecond, result.p50Us, result.p99Us, result.failures,
                result.proxy.cpuUs, counts.registered, counts.refused,
                answered ? counts.totalUs / answered : 0.0, counts.failed ? " (lost)" : "");
    std::fflush(stdout);
  };
  for (int clients : {16, 64}) {
    for (int round = 0; round < rounds; ++round) {
      run(clients, "none");
      run(clients, "unrelated");
    }
  }
  // Last: the first registration of the sample package gives it a barrier record, which every
  // later call then counts.
  for (int clients : {16, 64}) run(clients, "sample");

  for (int clients : {16, 64}) {
    double none = Median(rates[{clients, "none"}]);
    double with = Median(rates[{clients, "unrelated"}]);
    std::printf(
        "%d clients: unrelated registrations: %.1f%% of the call rate (median calls/s "
        "%.0f against %.0f), median p99 %.1f us against %.1f us, median kwmd CPU per "
        "call %.1f us against %.1f us\n",
        clients, 100.0 * with / none, with, none, Median(p99s[{clients, "unrelated"}]),
        Median(p99s[{clients, "none"}]), Median(cpus[{clients, "unrelated"}]),
        Median(cpus[{clients, "none"}]));
  }
  kwmd.Stop(30000);
  service.Stop();
  std::system(("rm -rf " + root).c_str());
  return 0;
}
