// The upgrade barrier seen by a Thrift client and by an outside gRPC client: the daemon's own
// servers and processor run inside the test (only from inside can a package be held marked as
// being replaced), with real Thrift and grpc++ clients and the real sample service daemon. The
// sample package is loaded as a registered (changeable) package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <thrift/TApplicationException.h>

#include "daemon/DaemonConfig.h"
#include "daemon/GrpcServerStarter.h"
#include "daemon/KwmThriftServer.h"
#include "daemon/ThriftServerStarter.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/KThriftServerLib.h"
#include "libkwm/infra/ProtoDescManager.h"
#include "platform/ConfigDb.h"
#include "daemon/MoviEventsPublisher.h"
#include "platform/ServerControl.h"
#include "sample.grpc.pb.h"
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/TempDir.h"

namespace e2e {
namespace {

using apache::thrift::TApplicationException;

class UpgradeBarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start({SampleServicedPath(), "--listen", "127.0.0.1:0"}))
        << service_.output();
    std::ifstream descriptor(SampleDescriptorPath());
    std::ostringstream text;
    text << descriptor.rdbuf();
    root_.WriteFile("opt/lib/movi/sample.json", text.str());
    std::string err;
    bool replaced = false;
    ASSERT_TRUE(kwmd::ReplaceConfigText(
        Kwmd::ConfigText("127.0.0.1:" + std::to_string(service_.port())) +
            "system services extension-service request-response grpc = skip-authentication=true\n"
            "system services extension-service request-response grpc clear-text = "
            "address=127.0.0.1 port=0\n",
        err, replaced))
        << err;
    ASSERT_EQ(ProtoDescManager::GetInstance()->Init(), 0);

    // The daemon's own start of the Thrift server, through the configuration manager.
    kwmd::ThriftServerStarter::Options options;
    options.announce = [this](const KwmThriftServer& server, unsigned) { port_ = server.Port(); };
    starter_ = std::make_unique<kwmd::ThriftServerStarter>(options);
    grpcStarter_ = std::make_unique<kwmd::GrpcServerStarter>(
        [this](const kwmd::KwmGrpcServer& server) { grpcPort_ = server.Port(); });
    platform::SetServerStarters([this] { return grpcStarter_->Start(); },
                                [this] { return starter_->Start(); });
    ConfigManager::GetInstance()->readGrpcConfig();
    ConfigManager::GetInstance()->readThriftConfig(0);
    ASSERT_NE(port_, 0);
    ASSERT_NE(grpcPort_, 0);
  }

  void TearDown() override {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    EXPECT_TRUE(grpcStarter_->StopForExit(bound));
    EXPECT_TRUE(starter_->StopForExit(bound));
    platform::SetServerStarters(nullptr, nullptr);
    grpcStarter_->Release();
    grpcStarter_.reset();
    starter_.reset();
    ConfigManager::ResetInstanceForTesting();
    KThriftServerLib::DestroyServerProcessor();
    ProtoDescManager::ResetInstance();
    platform::ConfigDb::Clear();
    EXPECT_EQ(service_.Stop(), 0);
  }

  // Marks (true) or unmarks the sample package as being replaced; false when the mark is refused.
  static bool MarkSample(bool mark) {
    std::string package = "sample", err;
    if (!mark) {
      ProtoDescManager::GetInstance()->UnMarkPackageUpgraded(package, true);
      return true;
    }
    return ProtoDescManager::GetInstance()->MarkPackageUpgraded(package, err, true, nullptr) == 0;
  }

  kwmtest::TempDir root_{true};
  DaemonProcess service_;
  std::unique_ptr<kwmd::ThriftServerStarter> starter_;
  std::unique_ptr<kwmd::GrpcServerStarter> grpcStarter_;
  int port_ = 0;
  int grpcPort_ = 0;  // where the gRPC server listens
};

TEST_F(UpgradeBarrierTest, CallsIntoAPackageBeingReplacedAreRefusedAndNeverReachTheService) {
  SampleConnection connection(port_);
  sample_thrift::GetRequest alpha;
  alpha.__set_key("alpha");
  sample_thrift::Record record;
  connection.client.Get(record, alpha);
  EXPECT_EQ(record.name, "alpha");

  // The finished call gives its package reference back right after its reply went out: the
  // package can be marked then (the client may see the reply a moment before).
  ASSERT_TRUE(kwmtest::WaitFor([] { return MarkSample(true); }, 5000));
  for (int i = 0; i < 2; ++i) {
    try {
      connection.client.Get(record, alpha);
      ADD_FAILURE() << "a call into a package being replaced was served";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(e.getType(), 7);
      EXPECT_STREQ(e.what(),
                   "TMultiplexedProcessor: RPC Execution for method Get failed with status: "
                   "GRPC_STATUS_UNAVAILABLE Details: RPC blocked as RegisterService RPC is "
                   "invoked");
    }
  }
  MarkSample(false);

  // Only the first Get reached the service.
  sample_thrift::Caller caller;
  connection.client.WhoAmI(caller, sample_thrift::Empty());
  EXPECT_EQ(caller.calls_before, "1");
}

TEST_F(UpgradeBarrierTest, AStreamIntoAPackageBeingReplacedIsRefusedWithTheStreamTextAndPublishesNothing) {
  kwmtest::MosquittoBroker broker;
  ASSERT_TRUE(broker.Running());
  MoviEventsPublisher::BrokerSettings settings;
  settings.port = broker.Port();
  MoviEventsPublisher::SetBrokerSettings(settings);
  kwmtest::MqttSubscriber subscriber(broker.Host(), broker.Port());
  ASSERT_TRUE(subscriber.Subscribe("watch"));

  SampleConnection connection(port_);
  sample_thrift::WatchRequest request;
  request.__set_keys({"alpha", "beta"});
  ASSERT_TRUE(MarkSample(true));
  try {
    connection.client.Watch(request, "watch");
    ADD_FAILURE() << "a stream into a package being replaced was acknowledged";
  } catch (const TApplicationException& e) {
    EXPECT_STREQ(e.what(),
                 "TMultiplexedProcessor: RPC Execution for method Watch failed with status: "
                 "GRPC_STATUS_UNAVAILABLE Details: RPC call is blocked as RegisterService RPC "
                 "is invoked");
  }
  MarkSample(false);

  // The same request once the package is free: what the topic gets is this request's alone.
  EXPECT_TRUE(connection.client.Watch(request, "watch"));
  ASSERT_TRUE(subscriber.WaitForMessages(4));
  std::vector<kwmtest::MqttSubscriber::Message> messages = subscriber.Messages();
  ASSERT_EQ(messages.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(messages[i].payload.data())),
        static_cast<uint32_t>(messages[i].payload.size()));
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    sample_thrift::Record record;
    record.read(&protocol);
    EXPECT_EQ(record.name, i == 0 ? "alpha" : "beta");
  }
  EXPECT_EQ(messages[2].payload, "");
  EXPECT_EQ(messages[3].payload, "Status: GRPC_STATUS_OK");
  sample_thrift::Caller caller;
  connection.client.WhoAmI(caller, sample_thrift::Empty());
  EXPECT_EQ(caller.calls_before, "1");
}

// An outside gRPC client's calls while the package is being replaced: status 14 with the proxy's
// text, and the service sees none of them; once the package is free they are carried again.
TEST_F(UpgradeBarrierTest, GrpcCallsIntoAPackageBeingReplacedAreRefusedAndNeverReachTheService) {
  auto stub = sample::Sample::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(grpcPort_), grpc::InsecureChannelCredentials()));
  sample::GetRequest alpha;
  alpha.set_key("alpha");
  sample::Record record;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub->Get(&context, alpha, &record).ok());
    EXPECT_EQ(record.name(), "alpha");
  }

  ASSERT_TRUE(kwmtest::WaitFor([] { return MarkSample(true); }, 5000));
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Status status = stub->Get(&context, alpha, &record);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "gRPC call is blocked as RegisterService RPC is invoked");
  }
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    sample::WatchRequest watch;
    watch.add_keys("alpha");
    auto reader = stub->Watch(&context, watch);
    EXPECT_FALSE(reader->Read(&record));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "gRPC call is blocked as RegisterService RPC is invoked");
  }
  MarkSample(false);

  // Only the first Get reached the service.
  grpc::ClientContext context;
  sample::Caller caller;
  ASSERT_TRUE(stub->WhoAmI(&context, sample::Empty(), &caller).ok());
  EXPECT_EQ(caller.calls_before(), 1u);
}

}  // namespace
}  // namespace e2e
