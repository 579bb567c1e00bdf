// What the registration tests share: the grpc++ test service as the serving daemon (known to
// kwmd as "test-serviced"), a kwmd process for each test, kwm-register runs against it, and
// Thrift connections to kwmd.
#pragma once

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "TestService.h"  // generated from tests/e2e/registration.thrift
#include "tests/e2e/KwmdFixture.h"
#include "tests/e2e/RegistrationPackages.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {

// A Thrift connection to kwmd with the generated client `Client`, multiplexed under `service`.
template <typename Client>
struct ThriftConnection {
  ThriftConnection(const std::string& host, int port, const std::string& service)
      : socket(std::make_shared<apache::thrift::transport::TSocket>(host, port)),
        transport(std::make_shared<apache::thrift::transport::TBufferedTransport>(socket)),
        protocol(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport)),
        client(
            std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(protocol, service)) {
    // No call of a test may hang for ever.
    socket->setRecvTimeout(20000);
    socket->setSendTimeout(20000);
    transport->open();
  }
  ~ThriftConnection() {
    try {
      transport->close();
    } catch (...) {
    }
  }

  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> protocol;
  Client client;
};

typedef ThriftConnection<registration_thrift::TestServiceClient> TopConnection;

// A Top with every level set; Echo answers it unchanged.
inline registration_thrift::Top SampleTop(int number) {
  registration_thrift::Leaf leaf;
  leaf.__set_value(1000000000000LL + number);
  registration_thrift::Middle middle;
  middle.__set_text("call " + std::to_string(number));
  middle.__set_leaf(leaf);
  registration_thrift::Top top;
  top.__set_number(number);
  top.__set_middle(middle);
  return top;
}

class RegistrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new kwmtest::TestServiceProcess();
    ASSERT_TRUE(service_->ok());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
    }
    EXPECT_EQ(kwmd_.output().find("Sanitizer"), std::string::npos) << kwmd_.output();
  }

  // kwmd's configuration: `address` to listen on, "test-serviced" at the test service.
  static std::string ConfigText(int maxConnections = 8, bool traceRequests = true,
                                const std::string& address = "127.0.0.1") {
    std::string text = Kwmd::ConfigText(service_->target(), maxConnections, traceRequests) +
                       "system services extension-service service-daemon test-serviced = "
                       "address=" +
                       service_->target() + "\n";
    const std::string loopback = "address=127.0.0.1 port=0";
    text.replace(text.find(loopback), loopback.size(), "address=" + address + " port=0");
    return text;
  }
  void StartKwmd(const std::string& configText = ConfigText()) {
    ASSERT_TRUE(kwmd_.Start(configText)) << kwmd_.output();
  }

  // What kwm-register prints for one line on stdout or on stderr (DaemonProcess::output()).
  static std::string Printed(const std::string& stdoutLine) {
    return stdoutLine + "\n\n--stderr--\n";
  }
  static std::string PrintedError(const std::string& stderrLine) {
    return "\n--stderr--\n" + stderrLine + "\n";
  }

  // Runs kwm-register for `text` stored under `id` with `options` before the file; the exit
  // status, with what it printed in *printed.
  int Register(const std::string& id, const std::string& text,
               const std::vector<std::string>& options = {}, std::string* printed = nullptr,
               const std::string& host = "127.0.0.1") {
    // Named by a count, not by the id: ids a registration refuses may not name a file.
    const std::string file = "register-input/" + std::to_string(++inputs_) + ".json";
    kwmd_.root().WriteFile(file, text);
    std::vector<std::string> argv = {KwmRegisterPath(), "--connect",
                                     host + ":" + std::to_string(kwmd_.port()), "--id", id};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(kwmd_.root().path() + "/" + file);
    DaemonProcess command;
    int status = command.Run(argv);
    if (printed) *printed = command.output();
    return status;
  }
  // Registers regleaf, regmiddle and kwmtest (in that order) in `version`.
  void RegisterAll(const std::string& version, const std::vector<std::string>& options = {},
                   const std::string& daemon = "test-serviced") {
    for (const char* package : kRegisteredPackages) {
      std::string printed;
      ASSERT_EQ(
          Register(package, RegisteredPackageText(package, version, daemon), options, &printed), 0)
          << printed;
    }
  }

  static kwmtest::TestServiceProcess* service_;
  Kwmd kwmd_;
  std::atomic<int> inputs_{0};  // kwm-register input files written
};

}  // namespace e2e
