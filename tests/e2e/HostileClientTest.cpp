// kwmd against clients that do not play by the rules: what one connection can make the daemon
// spend (reply sizes, memory, lock time, pool threads, descriptors, trace volume) stays bounded,
// and the daemon serves everybody else throughout. The clients write the binary protocol by
// hand, as a hostile client would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "tests/e2e/KwmdFixture.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TempDir.h"

namespace e2e {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransportException;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRpcFailed = "TMultiplexedProcessor: RPC Execution for method ";

constexpr int kBurstClients = kSanitized ? 1 : 8;

class HostileClientTest : public SampleServiceTest {
 protected:
  // The fixture's configuration (which traces every request value) with more attributes of the
  // Thrift server; without `traceValues` no trace flag is on.
  static std::string Config(const std::string& thriftAttributes = "", int maxConnections = 8,
                            bool traceValues = true) {
    std::string config =
        Kwmd::ConfigText(ServiceAddress(), maxConnections);
    const std::string flag = "system services extension-service traceoptions flag thrift\n";
    if (!traceValues) config.erase(config.find(flag), flag.size());
    if (!thriftAttributes.empty()) {
      config += "system services extension-service request-response thrift = " +
                thriftAttributes + "\n";
    }
    return config;
  }
  void StartKwmd(const std::string& config, int maxDescriptors = 0) {
    ASSERT_TRUE(kwmd_.Start(config, "", maxDescriptors)) << kwmd_.output();
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
    }
  }

  // An ordinary call, answered as ever.
  void ExpectServed(SampleConnection& connection) {
    sample_thrift::GetRequest request;
    request.__set_key("alpha");
    sample_thrift::Record reply;
    connection.client.Get(reply, request);
    EXPECT_EQ(reply.name, "alpha");
  }
  void ExpectServed() {
    SampleConnection connection(kwmd_.port());
    ExpectServed(connection);
  }

  Kwmd kwmd_;
};

// Writes one call of `method` whose argument struct holds field 1, a struct written by `body`.
template <typename Body>
void WriteCall(SampleConnection& connection, TProtocol& out, const std::string& method,
               Body body) {
  out.writeMessageBegin(method, T_CALL, 1);
  out.writeStructBegin("args");
  out.writeFieldBegin("request", T_STRUCT, 1);
  out.writeStructBegin("request");
  body(out);
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  connection.transport->flush();
}

// The text of the TApplicationException the next reply of `connection` carries.
std::string ExceptionReply(SampleConnection& connection, int expectedType = 7) {
  try {
    sample_thrift::Record reply;
    connection.client.recv_Get(reply);
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), expectedType) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no exception reply";
  return "";
}

// Whether the server ended the connection: the next read sees its end.
bool ServerClosed(SampleConnection& connection) {
  try {
    uint8_t byte;
    return connection.transport->read(&byte, 1) == 0;
  } catch (const TTransportException& e) {
    return e.getType() == TTransportException::END_OF_FILE;
  }
}

TEST_F(HostileClientTest, ManyUnknownFieldsGiveABoundedErrorText) {
  StartKwmd(Config());
  SampleConnection connection(kwmd_.port());
  constexpr int kUnknownFields = 20000;
  WriteCall(connection, *connection.multiplexed, "Get", [](TProtocol& out) {
    for (int id = 2; id < 2 + kUnknownFields; ++id) {
      out.writeFieldBegin("stray", T_I32, static_cast<int16_t>(id));
      out.writeI32(id);
      out.writeFieldEnd();
    }
  });
  std::string text = ExceptionReply(connection);
  EXPECT_THAT(text, StartsWith(kRpcFailed +
                               "Get failed with status: GRPC_STATUS_INVALID_ARGUMENT Details: "
                               "Unknown field with id 2 received\nUnknown field with id 3"));
  EXPECT_LT(text.size(), 5000u);
  std::smatch left;
  ASSERT_TRUE(std::regex_search(text, left, std::regex("\n\\.\\.\\. and ([0-9]+) more errors "
                                                       "left out\n$")))
      << text.substr(text.size() - 200);
  const size_t kept = std::count(text.begin(), text.end(), '\n') - 1;
  EXPECT_EQ(kept + std::stoul(left[1]), static_cast<size_t>(kUnknownFields));
  ExpectServed(connection);
}

// Large requests: above the message size the connection ends at once; a request that only its
// translation takes above it is answered without any call; and the memory of a burst of them
// goes back once they are answered.
TEST_F(HostileClientTest, OversizedRequestsAreRefusedAndTheirMemoryGoesBack) {
  StartKwmd(Config("", 16, false));
  ExpectServed();
  const long idleKb = ProcessStatusKb(kwmd_.pid(), "VmRSS:");
  ASSERT_GT(idleKb, 0);

  // 4,000,000 bytes of Thrift, 10,000,005 of protobuf (a negative int32 takes ten bytes).
  constexpr int kSamples = 1000000;
  auto burst = [&](int rounds) {
    SampleConnection connection(kwmd_.port());
    connection.socket->setRecvTimeout(60000);  // the sanitizer build is slow to translate this
    for (int i = 0; i < rounds; ++i) {
      WriteCall(connection, *connection.multiplexed, "Echo", [](TProtocol& out) {
        out.writeFieldBegin("samples", T_LIST, 10);
        out.writeListBegin(T_I32, kSamples);
        for (int n = 0; n < kSamples; ++n) out.writeI32(-1);
        out.writeListEnd();
        out.writeFieldEnd();
      });
      EXPECT_EQ(ExceptionReply(connection),
                kRpcFailed +
                    "Echo failed with status: GRPC_STATUS_RESOURCE_EXHAUSTED Details: Request "
                    "message of 10000005 bytes is larger than the maximum message size of "
                    "4194304 bytes");
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kBurstClients; ++c) {
    clients.emplace_back([&] {
      try {
        burst(kSanitized ? 1 : 2);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const long afterKb = ProcessStatusKb(kwmd_.pid(), "VmRSS:");
  RecordProperty("idle_kb", static_cast<int>(idleKb));
  RecordProperty("after_burst_kb", static_cast<int>(afterKb));
  if (!kSanitized) {
    EXPECT_LT(afterKb - idleKb, 48 * 1024) << "idle " << idleKb << " kB, after " << afterKb
                                           << " kB";
  }

  // One byte above the message size: the connection ends, nothing is answered.
  SampleConnection oversized(kwmd_.port());
  try {
    WriteCall(oversized, *oversized.multiplexed, "Get", [](TProtocol& out) {
      out.writeFieldBegin("filler", T_LIST, 9);
      out.writeListBegin(T_I32, 1024 * 1024);
      for (int n = 0; n < 1024 * 1024; ++n) out.writeI32(0);
      out.writeListEnd();
      out.writeFieldEnd();
    });
    EXPECT_TRUE(ServerClosed(oversized));
  } catch (const TTransportException& e) {
    // Closed while the rest was still being sent.
    EXPECT_THAT(e.what(), HasSubstr("Broken pipe"));
  }
  ExpectServed();
}

TEST_F(HostileClientTest, RpcPathLongerThanAnyRpcIsRefusedBeforeTheRegistryIsAsked) {
  StartKwmd(Config());
  SampleConnection connection(kwmd_.port());
  std::string service;
  for (int i = 0; i < 20000; ++i) service += "a.";
  service += "Sample";
  WriteCall(connection, *connection.protocol, service + ":Get", [](TProtocol&) {});
  EXPECT_EQ(ExceptionReply(connection, TApplicationException::UNKNOWN_METHOD),
            "Invalid method name: an RPC path of 40011 bytes is longer than any RPC's (at most "
            "4096 bytes)");
  ExpectServed(connection);
}

// A client that stops in the middle of a message loses its connection after the read time-out,
// and with it the pool thread (the only one here) that the next client needs. Between messages
// a connection may stay silent as long as it likes.
TEST_F(HostileClientTest, ConnectionSilentInsideAMessageIsClosedAfterTheReadTimeout) {
  StartKwmd(Config("read-timeout=1", 1));
  {
    SampleConnection stalled(kwmd_.port());
    auto& out = *stalled.multiplexed;
    out.writeMessageBegin("Get", T_CALL, 1);
    out.writeStructBegin("args");
    out.writeFieldBegin("request", T_STRUCT, 1);
    stalled.transport->flush();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ServerClosed(stalled));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  SampleConnection quiet(kwmd_.port());
  ExpectServed(quiet);
  // Twice the read time-out without a byte: the connection stays (the read here gives up).
  quiet.socket->setRecvTimeout(2000);
  EXPECT_THROW(
      {
        uint8_t byte;
        quiet.transport->read(&byte, 1);
      },
      TTransportException);
  quiet.socket->setRecvTimeout(10000);
  ExpectServed(quiet);
}

TEST_F(HostileClientTest, IdleTimeoutClosesAConnectionSilentBetweenMessages) {
  StartKwmd(Config("idle-timeout=1"));
  SampleConnection idle(kwmd_.port());
  ExpectServed(idle);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(ServerClosed(idle));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return kwmd_.Traces().find("deleteContext: Cleaning out the channel map") !=
           std::string::npos;
  })) << kwmd_.Traces();
}

// With no descriptor left, accepting pauses and resumes; kwmd never goes deaf.
TEST_F(HostileClientTest, AcceptFailsWithoutDescriptorsAndResumesOnceTheyAreFree) {
  StartKwmd(Config("", 64), 32);
  ExpectServed();
  std::vector<std::unique_ptr<SampleConnection>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<SampleConnection>(kwmd_.port()));
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return kwmd_.Traces().find("accept: accept(): Too many open files; accepting again in 100 ms") !=
           std::string::npos;
  })) << kwmd_.Traces();
  flood.clear();
  ExpectServed();
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("accept: accepting again"));
  EXPECT_TRUE(kwmd_.running());
}

// Thrift's own skip loads a received type byte into its type enumeration before it checks it;
// a byte above the enumeration ends only the connection that sent it.
TEST_F(HostileClientTest, TypeByteAboveTheEnumerationEndsOnlyItsConnection) {
  StartKwmd(Config());
  SampleConnection hostile(kwmd_.port());
  WriteCall(hostile, *hostile.multiplexed, "Get", [&](TProtocol& out) {
    out.writeFieldBegin("stray", T_STRUCT, 7);
    out.writeStructBegin("stray");
    const uint8_t header[] = {0x40, 0x00, 0x01};  // a field of type 64, id 1
    hostile.transport->write(header, sizeof header);
  });
  EXPECT_TRUE(ServerClosed(hostile));
  ExpectServed();
}

// kwmd reads requests straight from its transport's buffer, the path the translation
// benchmarks measure.
TEST_F(HostileClientTest, RequestsAreReadFromTheTransportsBuffer) {
  StartKwmd(Config());
  ExpectServed();
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("ReadThriftInput: arguments read from the transport's "
                                        "buffer"));
  EXPECT_THAT(kwmd_.Traces(), Not(HasSubstr("arguments read through the protocol")));
}

TEST_F(HostileClientTest, DescriptorThatFailsToLoadIsReportedAndTheRestServed) {
  kwmd_.root().WriteFile("opt/lib/movi/broken.json", "{\"packageTable\": [");
  StartKwmd(Config());
  EXPECT_THAT(kwmd_.output(),
              HasSubstr("kwmd: descriptor load failed: /opt/lib/movi//broken.json: Could not "
                        "parse JSON content, please check the syntax"));
  EXPECT_THAT(kwmd_.output(), HasSubstr("packages: sample (5 RPCs)"));
  ExpectServed();
}

// The embedded default configuration traces no request value: nothing reaches the trace file.
TEST_F(HostileClientTest, DefaultConfigurationTracesNoRequest) {
  kwmtest::TempDir root;
  root.WriteFile("usr/lib/movi/sample.json", SampleDescriptorText());
  DaemonProcess kwmd;
  ASSERT_TRUE(kwmd.Start({KwmdPath(), "--file-root", root.path(), "--port", "0", "--grpc-port", "0",
                          "--daemon",
                          "sample-serviced=" + ServiceAddress()}))
      << kwmd.output();
  {
    SampleConnection connection(kwmd.port());
    ExpectServed(connection);
  }
  EXPECT_EQ(kwmd.Stop(), 0) << kwmd.output();
  EXPECT_EQ(root.ReadFile("var/log/kwm"), "");
}

}  // namespace
}  // namespace e2e
