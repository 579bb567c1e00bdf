// Failed channels seen by Thrift clients: kwmd with two sample service daemons under two daemon
// names (WhoAmI is served by "other-serviced", the other RPCs by "sample-serviced"). When a
// service daemon dies, a client that calls it again is disconnected so that it reconnects; its
// other clients and the other daemon's clients are left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/e2e/KwmdFixture.h"
#include "tests/support/TempDir.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sample descriptor with WhoAmI served by a second daemon name.
std::string TwoDaemonDescriptor() {
  std::string text = SampleDescriptorText();
  const std::string whoAmI = "\"/sample.Sample/WhoAmI\"";
  const std::string daemon = "\"dName\": \"sample-serviced\"";
  std::string::size_type at = text.find(daemon, text.find(whoAmI));
  if (at != std::string::npos) text.replace(at, daemon.size(), "\"dName\": \"other-serviced\"");
  return text;
}

std::string Peer(const SampleConnection& connection) {
  return "localhost:" + std::to_string(connection.LocalPort());
}

class ChannelFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without gRPC's own backup poll of idle channels (every 5 s by default), only kwmd's
    // watcher can notice a service daemon that dies while no call runs.
    setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
    sample_ = StartService();
    other_ = StartService();
    std::string config =
        Kwmd::ConfigText(Address(*sample_)) +
        "system services extension-service service-daemon other-serviced = address=" +
        Address(*other_) + "\nsystem services extension-service traceoptions flag grpc\n";
    ASSERT_TRUE(kwmd_.Start(config, TwoDaemonDescriptor())) << kwmd_.output();
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
      EXPECT_THAT(kwmd_.output(), HasSubstr("kwmd: stopped"));
    }
    unsetenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS");
  }

  static std::unique_ptr<DaemonProcess> StartService(int port = 0) {
    auto service = std::make_unique<DaemonProcess>();
    EXPECT_TRUE(
        service->Start({SampleServicedPath(), "--listen", "127.0.0.1:" + std::to_string(port)}))
        << service->output();
    return service;
  }
  static std::string Address(const DaemonProcess& service) {
    return "127.0.0.1:" + std::to_string(service.port());
  }
  // Ends a service daemon the hard way; its channels see the connection drop.
  static void Kill(DaemonProcess& service) {
    kill(service.pid(), SIGKILL);
    service.Stop();
  }

  static void Get(SampleConnection& connection) {
    sample_thrift::GetRequest request;
    request.__set_key("alpha");
    sample_thrift::Record reply;
    connection.client.Get(reply, request);
  }
  static void WhoAmI(SampleConnection& connection) {
    sample_thrift::Caller caller;
    connection.client.WhoAmI(caller, sample_thrift::Empty());
  }

  bool Traced(const std::string& part) { return kwmd_.Traces().find(part) != std::string::npos; }
  // Waits until kwmd saw `connection`'s channel to `service` drop from READY to IDLE.
  bool SawDrop(const SampleConnection& connection, const DaemonProcess& service) {
    return kwmtest::WaitFor([&] {
      return Traced("Grpc channel to " + Address(service) +
                    " transitioned from GRPC_CHANNEL_READY state to GRPC_CHANNEL_IDLE for client " +
                    Peer(connection));
    });
  }
  // Waits until kwmd ended `connection` for a failed channel; false after 5 s.
  bool EndedForFailedChannel(SampleConnection& connection) {
    return kwmtest::WaitFor([&] { return connection.EndedByPeer(); }, 5000) &&
           kwmtest::WaitFor([&] {
             return Traced("deleteContext:Thrift client session got closed Host: " +
                           Peer(connection));
           });
  }
  static std::string WillBeTerminated(const SampleConnection& connection) {
    return "Session for Client " + Peer(connection) +
           " will be terminated as a channel transitioned to FATAL/TRANSIENT FAILURE";
  }

  std::unique_ptr<DaemonProcess> sample_, other_;
  Kwmd kwmd_;
};

TEST_F(ChannelFailureTest, KilledServiceEndsOnlyTheConnectionThatCallsItAgain) {
  SampleConnection caller(kwmd_.port()), idle(kwmd_.port()), otherClient(kwmd_.port());
  Get(caller);
  Get(idle);
  WhoAmI(otherClient);

  Kill(*sample_);
  ASSERT_TRUE(SawDrop(caller, *sample_)) << kwmd_.Traces();
  EXPECT_NE(SampleConnection::UnavailableOrLost([&] { Get(caller); }), "");
  EXPECT_TRUE(EndedForFailedChannel(caller)) << kwmd_.Traces();
  EXPECT_THAT(kwmd_.Traces(), HasSubstr(WillBeTerminated(caller)));

  // The other daemon's client is served on; the one that made no call is still connected.
  WhoAmI(otherClient);
  EXPECT_FALSE(idle.EndedByPeer());
  EXPECT_FALSE(otherClient.EndedByPeer());
  EXPECT_THAT(kwmd_.Traces(), Not(HasSubstr("got closed Host: " + Peer(idle))));
  EXPECT_THAT(kwmd_.Traces(), Not(HasSubstr(WillBeTerminated(otherClient))));

  // kwmd stops cleanly with watched sessions still open.
  EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
  EXPECT_THAT(kwmd_.output(), HasSubstr("kwmd: stopped"));
}

TEST_F(ChannelFailureTest, ServiceRestartedBeforeTheNextCallClosesNothing) {
  SampleConnection connection(kwmd_.port());
  Get(connection);
  const int port = sample_->port();
  Kill(*sample_);
  ASSERT_TRUE(SawDrop(connection, *sample_)) << kwmd_.Traces();
  sample_ = StartService(port);

  Get(connection);
  Get(connection);
  EXPECT_FALSE(connection.EndedByPeer());
  EXPECT_THAT(kwmd_.Traces(), Not(HasSubstr("will be terminated")));
}

TEST_F(ChannelFailureTest, ClientOfTwoFailedDaemonsIsClosedOnce) {
  SampleConnection connection(kwmd_.port());
  Get(connection);
  WhoAmI(connection);
  Kill(*sample_);
  Kill(*other_);
  ASSERT_TRUE(SawDrop(connection, *sample_)) << kwmd_.Traces();
  ASSERT_TRUE(SawDrop(connection, *other_)) << kwmd_.Traces();

  EXPECT_NE(SampleConnection::UnavailableOrLost([&] { Get(connection); }), "");
  EXPECT_TRUE(EndedForFailedChannel(connection)) << kwmd_.Traces();
  // The teardown has withdrawn both channels: nothing can close the connection again.
  std::string traces = kwmd_.Traces();
  std::string::size_type first = traces.find(WillBeTerminated(connection));
  ASSERT_NE(first, std::string::npos) << traces;
  EXPECT_EQ(traces.find(WillBeTerminated(connection), first + 1), std::string::npos) << traces;
}

}  // namespace
}  // namespace e2e
