// kwmd applying a changed configuration on SIGHUP: a real kwmd process, Thrift clients of the
// sample API and the real sample service daemon. Each row changes the configuration file and
// checks which server restarted, which connections survived and how kwmd ended, if it did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TTransportException.h>

#include "test_service.grpc.pb.h"

#include "tests/e2e/KwmdFixture.h"
#include "tests/support/LoopbackPort.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kThriftRestart[] =
    "KWM_RESTART_ON_CONFIG_CHANGE: Thrift server will restart for config changes to take effect";

class ReloadTest : public SampleServiceTest {
 protected:
  std::string Config(int thriftPort, const std::string& extra = "") {
    return Kwmd::WithThriftPort(Kwmd::ConfigText(ServiceAddress()), thriftPort) + extra;
  }

  // Whether a call on `connection` is answered.
  static bool Answers(SampleConnection& connection) {
    try {
      sample_thrift::Caller caller;
      connection.client.WhoAmI(caller, sample_thrift::Empty());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Whether a new connection to `port` is refused.
  static bool Refused(int port) {
    try {
      SampleConnection connection(port);
    } catch (const apache::thrift::transport::TTransportException&) {
      return true;
    }
    return false;
  }

  Kwmd kwmd_;
};

// Changes that restart nothing: the connection of before stays and kwmd says nothing about
// the Thrift server.
TEST_F(ReloadTest, ChangesThatRestartNothingKeepTheConnections) {
  int port = kwmtest::ClosedLoopbackPort();
  ASSERT_TRUE(kwmd_.Start(Config(port))) << kwmd_.output();
  SampleConnection connection(kwmd_.port());
  ASSERT_TRUE(Answers(connection));
  struct Row {
    const char* what;
    std::string config;
    std::string expected;  // on stdout or stderr after the SIGHUP
  };
  const std::string scripts =
      "system services extension-service traceoptions flag config\n"
      "system services extension-service request-response thrift script file a = "
      "script-name=a.py\n";
  const Row rows[] = {
      {"nothing", Config(port), "kwmd: configuration from"},
      {"a script added", Config(port, scripts), "kwmd: configuration from"},
      {"a refused text", Config(port) + "system services extension-service request-response "
                                        "thrift clear-text = port=99999\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    size_t from = kwmd_.process().StdoutSize();
    if (!row.expected.empty()) {
      ASSERT_TRUE(kwmd_.Reload(row.config, row.expected)) << kwmd_.output();
    } else {
      kwmd_.root().WriteFile("kwmd.conf", row.config);
      kwmd_.process().Signal(SIGHUP);
      ASSERT_TRUE(kwmtest::WaitFor([&] {
        return kwmd_.output().find("the configuration is unchanged") != std::string::npos;
      })) << kwmd_.output();
      EXPECT_THAT(kwmd_.output(), HasSubstr("port=99999 is not a number from 0 to 65535"));
    }
    EXPECT_THAT(kwmd_.output().substr(from), Not(HasSubstr(kThriftRestart)));
    EXPECT_TRUE(Answers(connection));
  }
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("KwmReadServicesList: script file name: a.py"));
}

// A new Thrift port: only the Thrift server restarts; the old port refuses, the new answers.
TEST_F(ReloadTest, ANewThriftPortRestartsTheThriftServer) {
  const std::vector<int> ports = kwmtest::ClosedLoopbackPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_TRUE(kwmd_.Start(Config(ports[0]))) << kwmd_.output();
  const int oldPort = kwmd_.port();
  auto connection = std::make_unique<SampleConnection>(oldPort);
  ASSERT_TRUE(Answers(*connection));

  const int newPort = ports[1];
  ASSERT_TRUE(kwmd_.Reload(Config(newPort))) << kwmd_.output();
  EXPECT_THAT(kwmd_.output(), HasSubstr(kThriftRestart));
  EXPECT_EQ(kwmd_.LastListeningPort(), newPort);
  EXPECT_TRUE(kwmtest::WaitFor([&] { return connection->EndedByPeer(); }));
  EXPECT_TRUE(Refused(oldPort));
  SampleConnection fresh(newPort);
  EXPECT_TRUE(Answers(fresh));

  // Sessions changed too: a restart on the same port.
  ASSERT_TRUE(kwmd_.Reload(Config(newPort).replace(
      Config(newPort).find("sessions=8"), 10, "sessions=3")))
      << kwmd_.output();
  EXPECT_THAT(kwmd_.output(), HasSubstr("(Thrift, binary protocol, buffered transport, 3 sessions)"));
  SampleConnection third(newPort);
  EXPECT_TRUE(Answers(third));
}

// The Thrift object removed: one shutdown event and the port refuses; back: a first start.
TEST_F(ReloadTest, TheThriftObjectRemovedAndBack) {
  int port = kwmtest::ClosedLoopbackPort();
  ASSERT_TRUE(kwmd_.Start(Config(port))) << kwmd_.output();
  ASSERT_TRUE(kwmd_.Reload("system services extension-service\n")) << kwmd_.output();
  EXPECT_THAT(kwmd_.output(),
              HasSubstr("KWM_RESTART_ON_CONFIG_CHANGE: Thrift server has been shut down as "
                        "request-response thrift knob is not present"));
  EXPECT_THAT(kwmd_.output(), HasSubstr("the Thrift server has been shut down"));
  EXPECT_TRUE(Refused(port));

  size_t from = kwmd_.process().StdoutSize();
  ASSERT_TRUE(kwmd_.Reload(Config(port))) << kwmd_.output();
  EXPECT_THAT(kwmd_.output().substr(from), Not(HasSubstr(kThriftRestart)));
  SampleConnection connection(port);
  EXPECT_TRUE(Answers(connection));
  EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
}

// Changes that end kwmd: the extension service removed (status 0), a port in use at the
// restart (the event, status 1, no crash).
TEST_F(ReloadTest, ChangesThatEndKwmd) {
  int busyPort = 0;
  int busy = kwmtest::ListeningLoopbackSocket(1, &busyPort);
  ASSERT_GE(busy, 0);
  struct Row {
    const char* what;
    std::string config;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"extension service removed", "system other\n", 0,
       "system services extension-service is not configured"},
      {"port in use", Config(busyPort), 1,
       "KWM_RESTART_ON_CONFIG_CHANGE: Thrift server failed to restart, KWM will be restarted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Kwmd kwmd;
    ASSERT_TRUE(kwmd.Start(Config(kwmtest::ClosedLoopbackPort()))) << kwmd.output();
    kwmd.root().WriteFile("kwmd.conf", row.config);
    kwmd.process().Signal(SIGHUP);
    EXPECT_EQ(kwmd.process().WaitForExit(), row.status) << kwmd.output();
    EXPECT_THAT(kwmd.output(), HasSubstr(row.message));
  }
  close(busy);
}

// The command-line settings change only what the text configures: whatever they hold, a text
// without the extension service ends kwmd with 0, at start and on reload.
TEST_F(ReloadTest, WithoutTheExtensionServiceKwmdExitsWhateverTheCommandLineHolds) {
  const std::vector<std::string> options = {"--daemon", "sample-serviced=127.0.0.1:1", "--port",
                                            "0", "--grpc-port", "0"};
  const std::string line = "kwmd: system services extension-service is not configured; exiting";
  {
    SCOPED_TRACE("at start");
    Kwmd kwmd;
    EXPECT_FALSE(kwmd.Start("system other\n", "", 0, {}, options));
    EXPECT_EQ(kwmd.process().WaitForExit(), 0) << kwmd.output();
    EXPECT_THAT(kwmd.output(), HasSubstr(line));
  }
  SCOPED_TRACE("on reload");
  Kwmd kwmd;
  ASSERT_TRUE(kwmd.Start(Config(0), "", 0, {}, options)) << kwmd.output();
  kwmd.root().WriteFile("kwmd.conf", "system other\n");
  kwmd.process().Signal(SIGHUP);
  EXPECT_EQ(kwmd.process().WaitForExit(), 0) << kwmd.output();
  EXPECT_THAT(kwmd.output(), HasSubstr(line));
  EXPECT_THAT(kwmd.output(), Not(HasSubstr("has been shut down")));
}

// A restart whose server thread does not end (a call waits on a service daemon that never
// answers) ends kwmd like a failed restart, within the stop's bound.
TEST_F(ReloadTest, AServerThatDoesNotStopEndsKwmd) {
  int silentPort = 0;
  int silent = kwmtest::ListeningLoopbackSocket(8, &silentPort);
  ASSERT_GE(silent, 0);
  const std::string silentConfig =
      Kwmd::WithThriftPort(Kwmd::ConfigText("127.0.0.1:" + std::to_string(silentPort)), 0) +
      "system services extension-service traceoptions flag grpc\n";
  ASSERT_TRUE(kwmd_.Start(silentConfig)) << kwmd_.output();
  std::thread caller([this] {
    try {
      SampleConnection connection(kwmd_.port());
      sample_thrift::Caller caller;
      connection.client.WhoAmI(caller, sample_thrift::Empty());
    } catch (const std::exception&) {
      // kwmd went away under the call: expected.
    }
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] {
    return kwmd_.Traces().find("client-id metadata for RPC: /sample.Sample/WhoAmI") !=
           std::string::npos;
  })) << kwmd_.Traces();
  kwmd_.root().WriteFile("kwmd.conf", Kwmd::WithThriftPort(silentConfig, kwmtest::ClosedLoopbackPort()));
  auto started = std::chrono::steady_clock::now();
  kwmd_.process().Signal(SIGHUP);
  EXPECT_EQ(kwmd_.process().WaitForExit(), 1) << kwmd_.output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_THAT(kwmd_.output(), HasSubstr("KWM_RESTART_ON_CONFIG_CHANGE: Thrift server thread did "
                                        "not end 5 s after its stop, KWM will be restarted"));
  caller.join();
  close(silent);
}

// A grpc++ client of kwmd's gRPC server.
class GrpcClient {
 public:
  explicit GrpcClient(int port)
      : channel_(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials())),
        stub_(kwmtest::TestService::NewStub(channel_)) {}
  // One call, bounded by 5 s.
  grpc::Status Echo() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    kwmtest::Blob request, reply;
    return stub_->Echo(&context, request, &reply);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kwmtest::TestService::Stub> stub_;
};

class GrpcReloadTest : public ReloadTest {
 protected:
  std::string BothServers(int thriftPort, int grpcPort) {
    return Config(thriftPort,
                  "system services extension-service traceoptions flag grpc\n"
                  "system services extension-service request-response grpc clear-text = "
                  "address=127.0.0.1 port=" + std::to_string(grpcPort) + "\n");
  }
  // kwmd answered the call itself: the gRPC object needs a login, which the client lacks.
  static void ExpectAnsweredByKwmd(const grpc::Status& status) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
    EXPECT_EQ(status.error_message(), "Client is not authenticated");
  }
  static bool GrpcRefused(int port) {
    return GrpcClient(port).Echo().error_code() == grpc::StatusCode::UNAVAILABLE;
  }
};

// A call registers its client; one refused for want of a login leaves no record behind, while
// its connection stays open.
TEST_F(GrpcReloadTest, CallsAreAnsweredAndARefusedLoginKeepsNoRecord) {
  const int grpcPort = kwmtest::ClosedLoopbackPort();
  ASSERT_TRUE(kwmd_.Start(BothServers(0, grpcPort))) << kwmd_.output();
  GrpcClient client(grpcPort);
  for (int call = 1; call <= 2; ++call) {
    ExpectAnsweredByKwmd(client.Echo());
    // Its record goes even when the refusal came before the call had ended on kwmd's side.
    EXPECT_TRUE(kwmtest::WaitFor(
        [&] { return CountOf(kwmd_.Traces(), "deleted from client map") == call; }, 5000))
        << kwmd_.Traces();
  }
  EXPECT_EQ(CountOf(kwmd_.Traces(), "created successfully"), 2);
}

// The send buffer of the process's socket connected to a peer on local port `port` (what the
// kernel reports: twice what was set); 0 when there is none.
int SendBufferOfAcceptedSocket(pid_t pid, int port) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return 0;
  int found = 0;
  for (const OpenDescriptor& d : DescriptorsOf(pid)) {
    if (d.target.rfind("socket:", 0) != 0 || d.unixSocket || found != 0) continue;
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, d.fd, 0));
    if (fd < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    int size = 0;
    socklen_t sizeLength = sizeof size;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        ntohs(local.sin_port) == port &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) == 0) {
      found = size;
    }
    close(fd);
  }
  close(pidfd);
  return found;
}

// socket-send-buffer-size sets the send buffer of every accepted clear-text gRPC socket; 0 (or
// none) leaves the kernel's own.
TEST_F(GrpcReloadTest, SocketSendBufferSizeReachesTheAcceptedSockets) {
  const int grpcPort = kwmtest::ClosedLoopbackPort();
  ASSERT_TRUE(kwmd_.Start(BothServers(0, grpcPort) +
                          "system services extension-service request-response grpc = "
                          "socket-send-buffer-size=65536\n"))
      << kwmd_.output();
  {
    // Gone before the restart: a channel of its target made later would reuse its connection.
    GrpcClient client(grpcPort);
    ExpectAnsweredByKwmd(client.Echo());
    EXPECT_EQ(SendBufferOfAcceptedSocket(kwmd_.pid(), grpcPort), 2 * 65536);
  }
  ASSERT_TRUE(kwmd_.Reload(BothServers(0, grpcPort))) << kwmd_.output();
  GrpcClient second(grpcPort);
  ExpectAnsweredByKwmd(second.Echo());
  EXPECT_NE(SendBufferOfAcceptedSocket(kwmd_.pid(), grpcPort), 2 * 65536);
}

// A gRPC port still held is tried again retry-count times, retry-interval seconds apart: kwmd
// starts once it is free, and gives up after the count when it stays held.
TEST_F(GrpcReloadTest, ABindToAHeldPortIsRetriedThenGivenUp) {
  const std::string retries =
      "system services extension-service request-response grpc = retry-count=2 "
      "retry-interval=1\n"
      "system services extension-service traceoptions flag config\n";
  int port = 0;
  int holder = kwmtest::ListeningLoopbackSocket(1, &port);
  ASSERT_GE(holder, 0);
  std::thread release([&] {
    kwmtest::WaitFor([&] { return kwmd_.Traces().find("trying again in 1 s (1 of 2)") !=
                                  std::string::npos; });
    close(holder);
  });
  const bool started = kwmd_.Start(BothServers(0, port) + retries);
  release.join();
  ASSERT_TRUE(started) << kwmd_.output();
  ExpectAnsweredByKwmd(GrpcClient(port).Echo());
  EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();

  holder = kwmtest::ListeningLoopbackSocket(1, &port);
  ASSERT_GE(holder, 0);
  const auto startedAt = std::chrono::steady_clock::now();
  EXPECT_FALSE(kwmd_.Start(BothServers(0, port) + retries));
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, std::chrono::milliseconds(1900));
  EXPECT_EQ(kwmd_.process().WaitForExit(5000), 1) << kwmd_.output();
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("trying again in 1 s (2 of 2)"));
  EXPECT_THAT(kwmd_.output(), HasSubstr("Address already in use"));
  close(holder);
}

// A new gRPC port: only the gRPC server restarts, its clients are dropped, the Thrift
// connection stays; the gRPC object removed: one shutdown event and the port refuses; back:
// a first start.
TEST_F(GrpcReloadTest, TheGrpcServerRestartsStopsAndStartsAlone) {
  const std::vector<int> ports = kwmtest::ClosedLoopbackPorts(3);
  ASSERT_EQ(ports.size(), 3u);
  const int thriftPort = ports[0], oldPort = ports[1];
  ASSERT_TRUE(kwmd_.Start(BothServers(thriftPort, oldPort))) << kwmd_.output();
  SampleConnection thrift(kwmd_.port());
  GrpcClient client(oldPort);
  ExpectAnsweredByKwmd(client.Echo());

  const int newPort = ports[2];
  ASSERT_TRUE(kwmd_.Reload(BothServers(thriftPort, newPort))) << kwmd_.output();
  EXPECT_THAT(kwmd_.output(), HasSubstr("KWM_RESTART_ON_CONFIG_CHANGE: Grpc Server will restart "
                                        "for config changes to take effect"));
  EXPECT_THAT(kwmd_.output(), Not(HasSubstr(kThriftRestart)));
  EXPECT_THAT(kwmd_.output(), HasSubstr("kwmd: gRPC server on 127.0.0.1:" + std::to_string(newPort)));
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("Invoking destructor for client"));
  EXPECT_TRUE(GrpcRefused(oldPort));
  ExpectAnsweredByKwmd(GrpcClient(newPort).Echo());
  EXPECT_TRUE(Answers(thrift));

  ASSERT_TRUE(kwmd_.Reload(Config(thriftPort))) << kwmd_.output();
  EXPECT_EQ(CountOf(kwmd_.output(),
                             "KWM_RESTART_ON_CONFIG_CHANGE: Grpc server has been shut down as "
                             "request-response grpc knob is not present"),
            1);
  EXPECT_TRUE(GrpcRefused(newPort));
  EXPECT_TRUE(Answers(thrift));

  ASSERT_TRUE(kwmd_.Reload(BothServers(thriftPort, newPort))) << kwmd_.output();
  ExpectAnsweredByKwmd(GrpcClient(newPort).Echo());
  EXPECT_TRUE(Answers(thrift));
  EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
}

class SslReloadTest : public GrpcReloadTest {
 protected:
  std::string SslServers(int thriftPort, int grpcPort) {
    const std::string prefix = "system services extension-service request-response ";
    return "system services extension-service\n"
           "system services extension-service traceoptions flag grpc\n" +
           prefix + "thrift = sessions=8 skip-authentication=true\n" + prefix +
           "thrift ssl = address=127.0.0.1 port=" + std::to_string(thriftPort) + "\n" + prefix +
           "thrift ssl certificate kwm = value=kwm\n" + prefix +
           "grpc ssl = address=127.0.0.1 port=" + std::to_string(grpcPort) + "\n" + prefix +
           "grpc ssl certificate kwm = value=kwm\n"
           "system services extension-service service-daemon sample-serviced = address=" +
           ServiceAddress() + "\n";
  }
  std::string CertificatePath() { return kwmd_.root().path() + "/etc/kwm/certs/kwm.crt"; }

  // A call over TLS to the Thrift server at `port`, trusting the store's certificate.
  bool ThriftTlsAnswers(int port) {
    try {
      auto factory = std::make_shared<apache::thrift::transport::TSSLSocketFactory>();
      factory->loadTrustedCertificates(CertificatePath().c_str());
      factory->authenticate(true);
      std::shared_ptr<apache::thrift::transport::TSSLSocket> socket =
          factory->createSocket("127.0.0.1", port);
      socket->setRecvTimeout(5000);
      socket->setSendTimeout(5000);
      auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
      auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
      sample_thrift::SampleClient client(
          std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(protocol,
                                                                           "sample.Sample"));
      transport->open();
      sample_thrift::Caller caller;
      client.WhoAmI(caller, sample_thrift::Empty());
      transport->close();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool PlainThriftAnswers(int port) {
    try {
      SampleConnection connection(port);
      return Answers(connection);
    } catch (const std::exception&) {
      return false;
    }
  }
  // A call over TLS to the gRPC server at `port`.
  grpc::Status GrpcTlsEcho(int port) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = kwmd_.root().ReadFile("etc/kwm/certs/kwm.crt");
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::SslCredentials(options));
    auto stub = kwmtest::TestService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    kwmtest::Blob request, reply;
    return stub->Echo(&context, request, &reply);
  }
};

// Clear text to SSL and back for both servers: TLS clients are answered and plain ones refused,
// then the reverse.
TEST_F(SslReloadTest, ClearTextToSslAndBack) {
  ASSERT_TRUE(MakeCertificate(kwmd_.root(), "kwm"));
  const std::vector<int> ports = kwmtest::ClosedLoopbackPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  const int thriftPort = ports[0], grpcPort = ports[1];
  ASSERT_TRUE(kwmd_.Start(BothServers(thriftPort, grpcPort))) << kwmd_.output();
  EXPECT_TRUE(PlainThriftAnswers(thriftPort));

  ASSERT_TRUE(kwmd_.Reload(SslServers(thriftPort, grpcPort))) << kwmd_.output();
  EXPECT_TRUE(ThriftTlsAnswers(thriftPort)) << kwmd_.output();
  EXPECT_FALSE(PlainThriftAnswers(thriftPort));
  ExpectAnsweredByKwmd(GrpcTlsEcho(grpcPort));
  EXPECT_TRUE(GrpcRefused(grpcPort));

  ASSERT_TRUE(kwmd_.Reload(BothServers(thriftPort, grpcPort))) << kwmd_.output();
  EXPECT_TRUE(PlainThriftAnswers(thriftPort));
  EXPECT_FALSE(ThriftTlsAnswers(thriftPort));
  ExpectAnsweredByKwmd(GrpcClient(grpcPort).Echo());
  EXPECT_EQ(GrpcTlsEcho(grpcPort).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
}

// A certificate the store lacks, or whose key is another's, fails the start with a clear text.
TEST_F(SslReloadTest, AMissingOrMismatchedCertificateFailsTheStart) {
  struct Row {
    const char* what;
    bool make;
    bool mismatched;
    std::string message;
  };
  const Row rows[] = {
      {"missing", false, false, "etc/kwm/certs/kwm.crt cannot be read"},
      {"key of another certificate", true, true, "does not match the certificate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Kwmd kwmd;
    if (row.make) {
      ASSERT_TRUE(MakeCertificate(kwmd.root(), "kwm", row.mismatched));
    }
    ASSERT_TRUE(kwmd.Start(Config(0))) << kwmd.output();
    kwmd.root().WriteFile("kwmd.conf", SslServers(0, 0));
    kwmd.process().Signal(SIGHUP);
    EXPECT_EQ(kwmd.process().WaitForExit(), 1) << kwmd.output();
    EXPECT_THAT(kwmd.output(), HasSubstr(row.message));
    EXPECT_THAT(kwmd.output(), HasSubstr("SSL server cannot start"));
    EXPECT_THAT(kwmd.output(), HasSubstr("KWM will be restarted"));
  }
}

}  // namespace
}  // namespace e2e
