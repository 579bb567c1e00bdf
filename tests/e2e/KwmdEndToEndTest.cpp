// kwmd end to end: a real kwmd process, real Thrift clients (the Thrift compiler's code for the
// sample API) and the real sample service daemon (grpc++), all over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "tests/e2e/KwmdFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"

namespace e2e {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::transport::TTransportException;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const char kExceptionPrefix[] = "TMultiplexedProcessor: RPC Execution for method ";

class KwmdTest : public SampleServiceTest {
 protected:
  void StartKwmd(const std::string& configText) {
    ASSERT_TRUE(kwmd_.Start(configText)) << kwmd_.output();
  }
  void StartKwmd(int maxConnections = 8) {
    StartKwmd(Kwmd::ConfigText(ServiceAddress(), maxConnections));
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
      EXPECT_THAT(kwmd_.output(), HasSubstr("kwmd: stopped"));
    }
  }

  static sample_thrift::GetRequest Key(const std::string& key) {
    sample_thrift::GetRequest request;
    request.__set_key(key);
    return request;
  }

  // The text of the TApplicationException that `call` throws; fails the test without one.
  template <typename Call>
  static std::string ExceptionOf(Call call, int expectedType = 7) {
    try {
      call();
    } catch (const TApplicationException& e) {
      EXPECT_EQ(e.getType(), expectedType) << e.what();
      return e.what();
    }
    ADD_FAILURE() << "no TApplicationException";
    return "";
  }

  Kwmd kwmd_;
};

sample_thrift::Record ExpectedAlpha() {
  sample_thrift::Record alpha;
  alpha.__set_name("alpha");
  alpha.__set_id("18446744073709551615");
  alpha.__set_count(-42);
  alpha.__set_score(2.5);
  alpha.__set_active(true);
  alpha.__set_tags({"red", "green"});
  sample_thrift::Address address;
  address.__set_street("1 Main St");
  address.__set_city("Springfield");
  address.__set_zip("4294967295");
  alpha.__set_address(address);
  sample_thrift::Contact contact;
  contact.__set_email("alpha@example.com");
  alpha.__set_contact(contact);
  alpha.__set_samples({1, -2, 300});
  alpha.__set_kind(sample_thrift::Kind::KIND_DEVICE);
  alpha.__set_flags("7");
  alpha.__set_delta(-9000000000LL);
  alpha.__set_ratio(0.25);
  sample_thrift::LabelsEntry label;
  label.__set_key("site");
  label.__set_value("lab");
  alpha.__set_labels({label});
  return alpha;
}

TEST_F(KwmdTest, RepliesCarryEveryFieldTheServiceSent) {
  StartKwmd();
  EXPECT_THAT(kwmd_.output(), HasSubstr("packages: sample (5 RPCs); MQTT broker 127.0.0.1:1883"));
  SampleConnection connection(kwmd_.port());

  sample_thrift::Record alpha;
  connection.client.Get(alpha, Key("alpha"));
  EXPECT_EQ(alpha, ExpectedAlpha()) << alpha;

  sample_thrift::Record beta;
  connection.client.Get(beta, Key("beta"));
  sample_thrift::Record expectedBeta;
  expectedBeta.__set_name("beta");
  expectedBeta.__set_id("2");
  sample_thrift::Contact phone;
  phone.__set_phone("+1 555 0100");
  expectedBeta.__set_contact(phone);
  expectedBeta.__set_kind(sample_thrift::Kind::KIND_PERSON);
  EXPECT_EQ(beta, expectedBeta) << beta;
}

TEST_F(KwmdTest, EchoRoundTripsEveryFieldType) {
  StartKwmd();
  SampleConnection connection(kwmd_.port());
  sample_thrift::Record sent = ExpectedAlpha();
  sent.__set_id("1");
  sent.__set_delta(9223372036854775807LL);
  sample_thrift::Contact phone;
  phone.__set_phone("+1 555 0199");
  sent.__set_contact(phone);
  sample_thrift::Record reply;
  connection.client.Echo(reply, sent);
  EXPECT_EQ(reply, sent) << reply;
}

TEST_F(KwmdTest, ErrorStatusGivesApplicationExceptionAndTheConnectionStaysUsable) {
  StartKwmd();
  SampleConnection connection(kwmd_.port());
  EXPECT_EQ(ExceptionOf([&] {
              sample_thrift::Record reply;
              connection.client.Get(reply, Key("nope"));
            }),
            "TMultiplexedProcessor: RPC Execution for method Get failed with status: "
            "GRPC_STATUS_NOT_FOUND Details: nope");

  sample_thrift::Record alpha;
  connection.client.Get(alpha, Key("alpha"));
  EXPECT_EQ(alpha, ExpectedAlpha());

  struct Row {
    int code;
    std::string message;
    std::string text;
  };
  const Row rows[] = {
      {3, "bad", std::string(kExceptionPrefix) +
                     "Fail failed with status: GRPC_STATUS_INVALID_ARGUMENT Details: bad"},
      {14, "", std::string(kExceptionPrefix) + "Fail failed with status: GRPC_STATUS_UNAVAILABLE"},
      {16, "who?", std::string(kExceptionPrefix) +
                       "Fail failed with status: GRPC_STATUS_UNAUTHENTICATED Details: who?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    sample_thrift::FailRequest request;
    request.__set_code(row.code);
    request.__set_message(row.message);
    EXPECT_EQ(ExceptionOf([&] {
                sample_thrift::Empty reply;
                connection.client.Fail(reply, request);
              }),
              row.text);
  }
  sample_thrift::Caller caller;
  connection.client.WhoAmI(caller, sample_thrift::Empty());
  EXPECT_THAT(caller.client_id, EndsWith(":" + std::to_string(connection.LocalPort())));
}

TEST_F(KwmdTest, UnknownMethodGivesUnknownMethodAndTheConnectionStaysUsable) {
  StartKwmd();
  SampleConnection connection(kwmd_.port(), "sample.Missing");
  ExceptionOf(
      [&] {
        sample_thrift::Record reply;
        connection.client.Get(reply, Key("alpha"));
      },
      TApplicationException::UNKNOWN_METHOD);
  // A call that names no service at all (a client without the multiplexed protocol).
  sample_thrift::SampleClient plain(connection.protocol);
  ExceptionOf(
      [&] {
        sample_thrift::Record reply;
        plain.Get(reply, Key("alpha"));
      },
      TApplicationException::UNKNOWN_METHOD);
  // The same connection, now naming the service right.
  sample_thrift::SampleClient right(std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(
      connection.protocol, "sample.Sample"));
  sample_thrift::Record alpha;
  right.Get(alpha, Key("alpha"));
  EXPECT_EQ(alpha, ExpectedAlpha());
}

TEST_F(KwmdTest, RequestThatDoesNotTranslateGivesInvalidArgument) {
  StartKwmd();
  SampleConnection connection(kwmd_.port());
  auto& out = *connection.multiplexed;
  // Get requests written by hand: (what, whether the request struct is sent, the error text).
  struct Row {
    const char* what;
    bool withRequest;
    std::string details;
  };
  const Row rows[] = {
      {"field GetRequest does not have", true, "Unknown field with id 7 received\n"},
      {"no request struct", false, "Request struct (argument field 1) not received\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    out.writeMessageBegin("Get", apache::thrift::protocol::T_CALL, 1);
    out.writeStructBegin("args");
    if (row.withRequest) {
      out.writeFieldBegin("request", apache::thrift::protocol::T_STRUCT, 1);
      out.writeStructBegin("GetRequest");
      out.writeFieldBegin("key", apache::thrift::protocol::T_STRING, 1);
      out.writeString("alpha");
      out.writeFieldEnd();
      out.writeFieldBegin("stray", apache::thrift::protocol::T_I32, 7);
      out.writeI32(5);
      out.writeFieldEnd();
      out.writeFieldStop();
      out.writeStructEnd();
      out.writeFieldEnd();
    }
    out.writeFieldStop();
    out.writeStructEnd();
    out.writeMessageEnd();
    connection.transport->flush();
    EXPECT_EQ(ExceptionOf([&] {
                sample_thrift::Record reply;
                connection.client.recv_Get(reply);
              }),
              "TMultiplexedProcessor: RPC Execution for method Get failed with status: "
              "GRPC_STATUS_INVALID_ARGUMENT Details: " +
                  row.details);
  }
  sample_thrift::Record alpha;
  connection.client.Get(alpha, Key("alpha"));
  EXPECT_EQ(alpha, ExpectedAlpha());
}

// The most memory the process `pid` has held so far, in kB (0 when it cannot be read).
long PeakResidentKb(pid_t pid) { return ProcessStatusKb(pid, "VmHWM:"); }

// Thrift charges what a connection reads against a budget of one message (100 MB). A connection
// that lives on reads far more than that over its life, and is served all the same.
TEST_F(KwmdTest, LongLivedConnectionIsServedPastOneMessageBudgetInAll) {
  StartKwmd();
  SampleConnection connection(kwmd_.port(), "sample.Missing");
  auto& out = *connection.multiplexed;
  // Short strings: read from the transport's buffer, as most fields of real requests are.
  const std::string chunk(40, 'x');
  constexpr int kStrings = 25000;  // about 1 MB per call
  int call = 1;
  try {
    for (; call <= 120 && !HasFailure(); ++call) {
      SCOPED_TRACE(call);
      out.writeMessageBegin("Get", T_CALL, call);
      out.writeStructBegin("args");
      out.writeFieldBegin("filler", T_LIST, 9);
      out.writeListBegin(T_STRING, kStrings);
      for (int i = 0; i < kStrings; ++i) out.writeString(chunk);
      out.writeListEnd();
      out.writeFieldEnd();
      out.writeFieldStop();
      out.writeStructEnd();
      out.writeMessageEnd();
      connection.transport->flush();
      ExceptionOf(
          [&] {
            sample_thrift::Record reply;
            connection.client.recv_Get(reply);
          },
          TApplicationException::UNKNOWN_METHOD);
    }
  } catch (const TTransportException& e) {
    ADD_FAILURE() << "the connection was dropped at call " << call << ": " << e.what();
  }
}

// A length on the wire is only the client's claim: a string that claims a gigabyte and never
// comes is refused before anything is allocated for it, and only its connection ends.
TEST_F(KwmdTest, StringThatClaimsAGigabyteIsRefusedWithoutAllocatingIt) {
  StartKwmd();
  SampleConnection warm(kwmd_.port());
  sample_thrift::Record alpha;
  warm.client.Get(alpha, Key("alpha"));
  const long before = PeakResidentKb(kwmd_.pid());
  ASSERT_GT(before, 0);

  SampleConnection connection(kwmd_.port());
  auto& out = *connection.multiplexed;
  out.writeMessageBegin("Get", T_CALL, 1);
  out.writeStructBegin("args");
  out.writeFieldBegin("request", T_STRUCT, 1);
  out.writeStructBegin("GetRequest");
  out.writeFieldBegin("key", T_STRING, 1);
  out.writeI32(1 << 30);  // the length of a string that never comes
  connection.transport->flush();
  EXPECT_THROW(
      {
        sample_thrift::Record reply;
        connection.client.recv_Get(reply);
      },
      TTransportException);
  EXPECT_LT(PeakResidentKb(kwmd_.pid()) - before, 256 * 1024) << "kB more at the peak";

  warm.client.Get(alpha, Key("alpha"));
  EXPECT_EQ(alpha, ExpectedAlpha());
}

// The call fails at once, and the failed channel ends the connection, so that the client
// reconnects rather than keep a channel to nothing.
TEST_F(KwmdTest, NoServiceListeningFailsTheCallAndEndsTheConnection) {
  StartKwmd(Kwmd::ConfigText("127.0.0.1:" + std::to_string(kwmtest::ClosedLoopbackPort())) +
            "system services extension-service traceoptions flag grpc\n");
  SampleConnection connection(kwmd_.port());
  auto started = std::chrono::steady_clock::now();
  EXPECT_NE(SampleConnection::UnavailableOrLost([&] {
              sample_thrift::Record reply;
              connection.client.Get(reply, Key("alpha"));
            }),
            "");
  EXPECT_TRUE(kwmtest::WaitFor([&] { return connection.EndedByPeer(); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string peer = ":" + std::to_string(connection.LocalPort());
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return kwmd_.Traces().find("Thrift client session got closed Host: localhost" + peer) !=
           std::string::npos;
  })) << kwmd_.Traces();
  EXPECT_THAT(kwmd_.Traces(), HasSubstr(peer + " will be terminated as a channel transitioned "
                                               "to FATAL/TRANSIENT FAILURE"));
}

TEST_F(KwmdTest, ServiceDaemonWithoutAddressGivesUnavailable) {
  StartKwmd("system services extension-service\n"
            "system services extension-service request-response thrift = "
            "skip-authentication=true\n"
            "system services extension-service request-response thrift clear-text = "
            "address=127.0.0.1 port=0\n");
  EXPECT_THAT(kwmd_.output(), HasSubstr("no address configured for service daemon sample-serviced"));
  SampleConnection connection(kwmd_.port());
  EXPECT_EQ(ExceptionOf([&] {
              sample_thrift::Record reply;
              connection.client.Get(reply, Key("alpha"));
            }),
            std::string(kExceptionPrefix) +
                "Get failed with status: GRPC_STATUS_UNAVAILABLE Details: No address configured "
                "for service daemon sample-serviced");
}

TEST_F(KwmdTest, TwoConnectionsAtOnceEachSeeTheirOwnContext) {
  StartKwmd();
  SampleConnection first(kwmd_.port());
  SampleConnection second(kwmd_.port());
  // Both connections call at the same time; every reply names the caller's own peer.
  auto idsSeen = [](SampleConnection* connection, std::set<std::string>* ids) {
    try {
      for (int i = 0; i < 50; ++i) {
        sample_thrift::Caller caller;
        connection->client.WhoAmI(caller, sample_thrift::Empty());
        ids->insert(caller.client_id + "|" + caller.user);
      }
    } catch (const std::exception& e) {
      ids->insert(std::string("exception: ") + e.what());
    }
  };
  std::set<std::string> firstIds, secondIds;
  std::thread other(idsSeen, &second, &secondIds);
  idsSeen(&first, &firstIds);
  other.join();
  ASSERT_EQ(firstIds.size(), 1u);
  ASSERT_EQ(secondIds.size(), 1u);
  // Nobody logged in: no "user" metadata.
  EXPECT_THAT(*firstIds.begin(), EndsWith(":" + std::to_string(first.LocalPort()) + "|"));
  EXPECT_THAT(*secondIds.begin(), EndsWith(":" + std::to_string(second.LocalPort()) + "|"));
}

TEST_F(KwmdTest, AConnectionThatEndsReleasesItsContext) {
  // One pool thread: the second connection is served on the thread the first one used.
  StartKwmd(1);
  std::string firstPeer;
  {
    SampleConnection first(kwmd_.port());
    sample_thrift::Caller caller;
    first.client.WhoAmI(caller, sample_thrift::Empty());
    firstPeer = caller.client_id;
    EXPECT_THAT(firstPeer, EndsWith(":" + std::to_string(first.LocalPort())));
  }
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return kwmd_.Traces().find("deleteContext: Cleaning out the channel map for client " +
                               firstPeer) != std::string::npos;
  })) << kwmd_.Traces();

  SampleConnection second(kwmd_.port());
  sample_thrift::Caller caller;
  second.client.WhoAmI(caller, sample_thrift::Empty());
  EXPECT_THAT(caller.client_id, EndsWith(":" + std::to_string(second.LocalPort())));
  EXPECT_NE(caller.client_id, firstPeer);
  EXPECT_THAT(kwmd_.Traces(), Not(HasSubstr("Something wrong, its wrong context")));
}

// Clients calling at once have a connection of their own to the service daemon, up to the 8
// connection slots; the clients beyond share them.
TEST_F(KwmdTest, ThriftClientsShareTheirConnectionsToTheServiceDaemonOnlyBeyondTheSlots) {
  constexpr int kSlots = 8;
  constexpr int kClients = kSlots + 6;
  StartKwmd(Kwmd::ConfigText(ServiceAddress(), kClients, false));
  const int servicePort = std::atoi(ServiceAddress().c_str() + ServiceAddress().rfind(':') + 1);
  std::vector<std::unique_ptr<SampleConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<SampleConnection>(kwmd_.port()));
    sample_thrift::Record alpha;
    clients.back()->client.Get(alpha, Key("alpha"));
    ASSERT_EQ(alpha.name, "alpha");
    if (i == 1) {
      EXPECT_EQ(TcpConnectionsTo(kwmd_.pid(), servicePort), 2);
    }
  }
  EXPECT_EQ(TcpConnectionsTo(kwmd_.pid(), servicePort), kSlots);
  clients.clear();
  EXPECT_TRUE(kwmtest::WaitFor([&] { return TcpConnectionsTo(kwmd_.pid(), servicePort) == 0; }))
      << TcpConnectionsTo(kwmd_.pid(), servicePort) << " connections left";
}

TEST_F(KwmdTest, StopDoesNotWaitForeverForAServiceDaemonThatNeverAnswers) {
  // Accepts connections (the kernel does) but never speaks: a call to it waits.
  int silentPort = 0;
  int silent = kwmtest::ListeningLoopbackSocket(8, &silentPort);
  ASSERT_GE(silent, 0);
  StartKwmd(Kwmd::ConfigText("127.0.0.1:" + std::to_string(silentPort)) +
            "system services extension-service traceoptions flag grpc\n");

  std::thread caller([this] {
    try {
      SampleConnection connection(kwmd_.port());
      sample_thrift::Record reply;
      connection.client.Get(reply, Key("alpha"));
    } catch (const std::exception&) {
      // kwmd went away under the call: expected.
    }
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] {
    return kwmd_.Traces().find("client-id metadata for RPC: /sample.Sample/Get") !=
           std::string::npos;
  })) << kwmd_.Traces();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kwmd_.Stop(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_THAT(kwmd_.output(),
              HasSubstr("kwmd: calls of the Thrift server still wait for their service daemons "
                        "5 s after the stop; exiting without them"));
  caller.join();
  close(silent);
}

// Thrift keeps the socket pairs that interrupt its accept and its connections to itself, made
// without close-on-exec. A byte written to them from outside (as a child that inherited them
// could; here through pidfd_getfd) ends accepting: kwmd must not go on deaf to Thrift, it ends
// with status 1 and says why, as for a fatal accept failure.
TEST_F(KwmdTest, ThriftServerInterruptedFromOutsideEndsKwmd) {
  StartKwmd();
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, kwmd_.pid(), 0));
  ASSERT_GE(pidfd, 0) << strerror(errno);
  // All of them taken first: the first byte may end kwmd, and its descriptors with it.
  std::vector<int> ends;
  for (const OpenDescriptor& d : DescriptorsOf(kwmd_.pid())) {
    if (!d.unixSocket || d.closeOnExec) continue;
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, d.fd, 0));
    if (fd < 0 && errno == EBADF) continue;  // closed since it was listed: not one of Thrift's
    ASSERT_GE(fd, 0) << strerror(errno);
    ends.push_back(fd);
  }
  close(pidfd);
  EXPECT_EQ(ends.size(), 3u) << "the three ends Thrift keeps to itself";
  int interrupted = 0;
  for (int fd : ends) {
    char byte = 0;
    interrupted += send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
  }
  EXPECT_GE(interrupted, 1);
  EXPECT_EQ(kwmd_.process().WaitForExit(5000), 1) << kwmd_.output();
  for (int fd : ends) close(fd);
  EXPECT_THAT(kwmd_.output(), HasSubstr("kwmd: cannot accept connections any more: accept "
                                        "interrupted while no stop was asked\n"));
}

// Start-up failures: a clear message and a non-zero exit status, never a crash.
TEST_F(KwmdTest, BadConfigurationOrBusyPortStopsTheStartWithAClearError) {
  int busyPortNumber = 0;
  int busy = kwmtest::ListeningLoopbackSocket(1, &busyPortNumber);
  ASSERT_GE(busy, 0);
  const std::string busyPort = std::to_string(busyPortNumber);

  const std::string service = "system services extension-service\n";
  const std::string clearText =
      "system services extension-service request-response thrift clear-text = ";
  struct Row {
    const char* what;
    std::string config;    // written to the configuration file; "-" for none
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"malformed line", service + clearText + "port", {}, 2, "bad configuration in"},
      // The configuration manager ends kwmd without the extension service, with status 0.
      {"no extension service", "system other\n", {}, 0,
       "system services extension-service is not configured"},
      {"port not a number", service + clearText + "port=http\n", {}, 2,
       "port=http is not a number from 0 to 65535"},
      {"toggle neither true nor false",
       service + "system services extension-service request-response thrift = "
                 "skip-authentication=yes\n" + clearText + "port=0\n",
       {}, 2, "skip-authentication=yes is neither true nor false"},
      {"port in use", service + clearText + "address=127.0.0.1 port=" + busyPort + "\n", {}, 1,
       "Address already in use"},
      {"port in use: the failed start's event",
       service + clearText + "address=127.0.0.1 port=" + busyPort + "\n", {}, 1,
       "KWM_RESTART_ON_CONFIG_CHANGE: Thrift server failed to start, KWM will be restarted"},
      {"sessions replace max-connections",
       service + "system services extension-service request-response thrift = "
                 "max-connections=8\n" + clearText + "port=0\n",
       {}, 2, "max-connections is now sessions=N"},
      {"missing file", "-", {}, 2, "cannot read configuration file"},
      {"unknown option", service + clearText + "port=0\n", {"--bogus", "x"}, 2,
       "unknown option --bogus"},
      {"file root missing", service + clearText + "port=0\n", {"--file-root", "/nonexistent/x"},
       2, "file root /nonexistent/x is not a directory"},
      {"broker address not HOST:PORT",
       service + clearText + "port=0\n" + "system services extension-service mqtt-broker = " +
           "address=nohost\n",
       {}, 2, "system services extension-service mqtt-broker: address=nohost is not HOST:PORT"},
      {"lock wait out of range",
       service + clearText + "port=0\n" + "system services extension-service login = " +
           "lock-wait=0\n",
       {}, 2,
       "system services extension-service login: lock-wait=0 is not a number from 1 to 3600"},
      {"--mqtt without a port", service + clearText + "port=0\n", {"--mqtt", "localhost"}, 2,
       "--mqtt takes HOST:PORT"},
      {"no minimum transfer rate",
       service + "system services extension-service request-response thrift = "
                 "min-transfer-rate=0\n" + clearText + "port=0\n",
       {}, 2, "min-transfer-rate=0 is not a number from 1 to 1073741824"},
      {"no unacknowledged message, with --mqtt",
       service + clearText + "port=0\n" + "system services extension-service mqtt-broker = " +
           "max-unacknowledged=0\n",
       {"--mqtt", "127.0.0.1:1883"}, 2,
       "system services extension-service mqtt-broker: max-unacknowledged=0 is not a number from "
       "1 to 1000000"},
  };
  kwmtest::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string configPath = dir.path() + "/missing.conf";
    if (row.config != "-") {
      dir.WriteFile("kwmd.conf", row.config);
      configPath = dir.path() + "/kwmd.conf";
    }
    std::vector<std::string> argv = {KwmdPath(), "--config", configPath, "--file-root",
                                      dir.path()};
    argv.insert(argv.end(), row.extra.begin(), row.extra.end());
    DaemonProcess kwmd;
    EXPECT_EQ(kwmd.Run(argv), row.status) << kwmd.output();
    EXPECT_THAT(kwmd.output(), HasSubstr(row.message));
  }
  close(busy);
}

// Without a Thrift object kwmd serves no Thrift server, says so, and still stops cleanly.
TEST_F(KwmdTest, NoThriftObjectStartsNoThriftServer) {
  kwmtest::TempDir dir;
  dir.WriteFile("kwmd.conf", "system services extension-service\n");
  DaemonProcess kwmd;
  ASSERT_TRUE(kwmd.Launch({KwmdPath(), "--config", dir.path() + "/kwmd.conf", "--file-root",
                           dir.path()}));
  EXPECT_TRUE(kwmd.WaitForOutput("request-response thrift is not configured: no Thrift server"))
      << kwmd.output();
  EXPECT_EQ(kwmd.Stop(), 0) << kwmd.output();
}

}  // namespace
}  // namespace e2e
