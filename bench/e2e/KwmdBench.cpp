// Unary calls through kwmd against the same calls made directly with grpc++ and against the
// Thrift hop alone, and kwmd's memory with many idle Thrift connections.
//
//   e2e_kwmd_bench [--seconds S] [--rounds N] [--idle N] [--failures R] [--skip-authentication]
//                  [--kwmd-b PROGRAM] [--profile DIR]
//
// Starts the sample service daemon and kwmd (no trace flags, enough pool threads for every
// connection, the login check on, PAM through pam_wrapper with the test accounts; every Thrift
// connection logs in as alice first; with --skip-authentication, no login and no wrappers), then
// for 1, 16 and 64 concurrent clients runs Get("alpha") for S seconds (default 3) each way:
// Thrift through kwmd, grpc++ straight to the service, and the Thrift hop alone (a Thrift
// thread-per-connection server in this process answering the record kwmd returned, no login); it
// prints calls per second with p50 and p99 latency, and kwmd's and the service's CPU time and
// context switches (voluntary+involuntary) per call. The rows run N rounds (default 1), the paths
// in reverse order every other round; with more than one round, the medians and ranges follow,
// with kwmd's figures as fractions of the direct ones (kwmd-b's also of kwmd's) and, at one
// client, its rate as a fraction of the two-hop limit 1 / (1 / direct + 1 / hop), each taken
// round by round. --kwmd-b runs a second kwmd from another build beside the first, measured in
// the same rounds. --profile records, after the rounds, one more run of each kwmd with perf's
// scheduler events into DIR (bench/e2e/switch_profile.py summarises them). Last, opens N (default
// 1000) Thrift connections that each make one call and then stay idle, and prints kwmd's resident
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
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include "Sample.h"
#include "bench/e2e/KwmdBenchSupport.h"
#include "tests/support/PamLogin.h"
#include "sample.grpc.pb.h"
#include "tests/e2e/DaemonProcess.h"

using namespace e2ebench;

namespace {

long ResidentKiB(pid_t pid) { return ProcessStatusField(pid, "VmRSS:"); }
int Threads(pid_t pid) { return static_cast<int>(ProcessStatusField(pid, "Threads:")); }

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

// The Thrift hop alone: a thread-per-connection Thrift server of the sample API in this process
// (buffered transport, binary protocol, multiplexed as kwmd's is) whose Get answers `record`.
class LocalThriftServer {
 public:
  explicit LocalThriftServer(const sample_thrift::Record& record) {
    auto handler = std::make_shared<Handler>(record);
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    processor->registerProcessor("sample.Sample",
                                 std::make_shared<sample_thrift::SampleProcessor>(handler));
    socket_ = std::make_shared<ListenOnce>("127.0.0.1", 0);
    server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
        processor, socket_, std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
        std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
    socket_->listen();
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~LocalThriftServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return socket_->getPort(); }

 private:
  class Handler : public sample_thrift::SampleNull {
   public:
    explicit Handler(sample_thrift::Record record) : record_(std::move(record)) {}
    void Get(sample_thrift::Record& reply, const sample_thrift::GetRequest&) override {
      reply = record_;
    }

   private:
    const sample_thrift::Record record_;
  };

  // Listened on before serving, so that its port is known: the server's own listen is skipped.
  class ListenOnce : public apache::thrift::transport::TServerSocket {
   public:
    using TServerSocket::TServerSocket;
    void listen() override {
      if (listening_) return;
      TServerSocket::listen();
      listening_ = true;
    }

   private:
    bool listening_ = false;
  };

  std::shared_ptr<ListenOnce> socket_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
};

// The record Get("alpha") returns through kwmd.
sample_thrift::Record RecordThrough(int port) {
  ThriftClient connection(port);
  sample_thrift::GetRequest request;
  request.__set_key("alpha");
  sample_thrift::Record record;
  connection.client.Get(record, request);
  return record;
}

// Each kwmd path's rate at one client as a fraction of the two-hop limit 1 / (1 / direct +
// 1 / hop), round by round: one client waits for each hop in turn, more overlap them.
void PrintTwoHopLimit(const Figures& figures) {
  std::printf("\none client: calls/s of the two-hop limit 1 / (1 / direct + 1 / hop), round by "
              "round: median (range)\n");
  const std::vector<Result>& direct = figures.Of(1, "direct");
  const std::vector<Result>& hop = figures.Of(1, "hop");
  for (const Path& path : figures.paths) {
    if (path.proxy.empty()) continue;
    const std::vector<Result>& via = figures.Of(1, path.name);
    std::vector<double> ofLimit;
    for (size_t i = 0; i < via.size(); ++i) {
      const double limit = 1 / (1 / direct[i].callsPerSecond + 1 / hop[i].callsPerSecond);
      ofLimit.push_back(via[i].callsPerSecond / limit);
    }
    std::printf("%-8s %s\n", path.name.c_str(), SpreadText(SpreadOf(ofLimit), "%.2f").c_str());
  }
}

// kwmd's resident memory before and with `idle` Thrift connections that each made one call.
int MeasureIdleMemory(const char* name, pid_t pid, int port, int idle) {
  long before = ResidentKiB(pid);
  int threadsBefore = Threads(pid);
  std::vector<std::unique_ptr<ThriftClient>> idleClients;
  for (int i = 0; i < idle; ++i) {
    idleClients.push_back(std::make_unique<ThriftClient>(port));
    sample_thrift::Caller caller;
    try {
      idleClients.back()->client.WhoAmI(caller, sample_thrift::Empty());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "idle connection %d: %s\n", i, e.what());
      return 1;
    }
  }
  long with = ResidentKiB(pid);
  std::printf("%s resident memory: %ld KiB (%d threads) before, %ld KiB (%d threads) with %d "
              "idle Thrift connections (each made one call): %.1f KiB per connection\n",
              name, before, threadsBefore, with, Threads(pid), idle,
              static_cast<double>(with - before) / idle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 1;
  int idle = 1000;
  int failures = 0;
  std::string programB, profileDir;
  g_logIn = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) idle = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--failures") == 0 && i + 1 < argc) failures = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--kwmd-b") == 0 && i + 1 < argc) programB = argv[++i];
    if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) profileDir = argv[++i];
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
  kwmtest::TempDir pamDir;
  kwmtest::PamFiles pam(pamDir);
  std::vector<std::string> roots;
  auto startKwmd = [&](e2e::DaemonProcess& kwmd, const std::string& program) {
    roots.push_back(MakeRoot());
    WriteConfig(roots.back(), idle + 100, serviceAddress, "");
    kwmtest::InstallLoginClasses(roots.back());
    // Logins go through pam_wrapper and nss_wrapper; without them kwmd runs as users run it.
    if (g_logIn) kwmd.SetEnvironment(kwmtest::PamChildEnvironment(pam));
    return StartKwmd(kwmd, roots.back(), program);
  };
  e2e::DaemonProcess kwmd, kwmdB;
  if (!startKwmd(kwmd, e2e::KwmdPath())) return 1;
  if (!programB.empty() && !startKwmd(kwmdB, programB)) return 1;
  std::printf("%s(kwmd pid %d, sample-serviced pid %d)\n",
              kwmd.output().substr(0, kwmd.output().find('\n') + 1).c_str(), kwmd.pid(),
              service.pid());
  std::fflush(stdout);
  LocalThriftServer hop(RecordThrough(kwmd.port()));

  sample::GetRequest request;
  request.set_key("alpha");
  std::vector<Path> paths = {
      {"kwmd", [&] { return SampleGetCaller(kwmd.port()); }, {kwmd.pid()}},
      {"direct",
       [&] {
         grpc::ChannelArguments args;
         args.SetInt("grpc.channel_id", std::rand());  // a channel (connection) of its own
         auto stub = std::shared_ptr<sample::Sample::Stub>(sample::Sample::NewStub(
             grpc::CreateCustomChannel(serviceAddress, grpc::InsecureChannelCredentials(), args)));
         return std::function<bool()>([stub, request] {
           grpc::ClientContext context;
           sample::Record reply;
           return stub->Get(&context, request, &reply).ok() && reply.name() == "alpha";
         });
       },
       {}},
      {"hop", [&] { return SampleGetCaller(hop.port(), false); }, {}}};
  if (kwmdB.pid() > 0) {
    paths.insert(paths.begin() + 1,
                 {"kwmd-b", [&] { return SampleGetCaller(kwmdB.port()); }, {kwmdB.pid()}});
  }

  std::printf("paths: kwmd (Thrift through kwmd), direct (grpc++ to the service), hop (the Thrift "
              "hop alone); cs: context switches per call, voluntary+involuntary\n");
  const Figures figures = RunRounds(paths, rounds, seconds, service.pid());
  if (rounds > 1) {
    PrintSpreads(figures);
    for (const Path& path : paths) {
      if (!path.proxy.empty()) PrintRatios(figures, "direct", path.name);
    }
    PrintRatios(figures, "kwmd", "kwmd-b");
    PrintTwoHopLimit(figures);
  }
  if (!profileDir.empty()) RecordProfiles(profileDir, "thrift-", paths, seconds, service.pid());

  if (MeasureIdleMemory("kwmd", kwmd.pid(), kwmd.port(), idle) != 0) return 1;
  kwmd.Stop(30000);
  if (kwmdB.pid() > 0) {
    if (MeasureIdleMemory("kwmd-b", kwmdB.pid(), kwmdB.port(), idle) != 0) return 1;
    kwmdB.Stop(30000);
  }
  service.Stop();
  for (const std::string& root : roots) std::system(("rm -rf " + root).c_str());
  return failures > 0 ? MeasureFailures(failures) : 0;
}
