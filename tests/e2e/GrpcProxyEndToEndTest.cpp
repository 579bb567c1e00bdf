// Outside gRPC calls through kwmd's gRPC server to the service daemons, end to end: a real kwmd,
// grpc++ clients on connections of their own, the grpc++ test service process behind kwmd, and
// C-core peers on either side where grpc++ hides what is checked (metadata order, the details of
// an OK status, the compression of the messages).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr int kMiB = 1024 * 1024;
const char kProxyFailure[] = "grpc_event structure's success value indicates failure";

std::string Path(const char* method) { return kwmtest::TestServiceProcess::MethodPath(method); }

void SetDeadline(grpc::ClientContext& context, int seconds = 10) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

kwmtest::Blob BlobOf(const std::string& bytes) {
  kwmtest::Blob blob;
  EXPECT_TRUE(blob.ParseFromString(bytes));
  return blob;
}

std::string Value(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
                  const std::string& key) {
  auto found = metadata.find(key);
  return found == metadata.end() ? "(none)" : std::string(found->second.data(), found->second.size());
}

// kwmd in front of the grpc++ test service, which may take 32 MiB messages.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    ProxyKwmd::Options options = ProxyKwmd::For(service_.target());
    options.maxMessageBytes = 32 * kMiB;
    ASSERT_TRUE(kwmd_.Start(options)) << kwmd_.kwmd().output();
  }
  void TearDown() override { EXPECT_EQ(kwmd_.kwmd().Stop(), 0) << kwmd_.kwmd().output(); }

  kwmtest::TestServiceProcess service_;
  ProxyKwmd kwmd_;
};

// Unary calls carry the request and the reply byte for byte, the daemon's initial and trailing
// metadata with them; the client's own metadata stays with kwmd; a message over the bound is
// refused either way.
TEST_F(ProxyTest, UnaryCallsCarryTheBytesUnchanged) {
  auto stub = kwmd_.NewStub();
  for (size_t size : {size_t(0), size_t(64), size_t(16 * kMiB)}) {
    SCOPED_TRACE(size);
    const std::string bytes = MessageOfSize(size);
    ASSERT_EQ(bytes.size(), size);
    grpc::ClientContext context;
    SetDeadline(context, 60);
    context.AddMetadata("user", "mallory");
    context.AddMetadata("x-from-client", "1");
    kwmtest::Blob reply;
    grpc::Status status = stub->Echo(&context, BlobOf(bytes), &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    EXPECT_TRUE(reply.SerializeAsString() == bytes);
    // Echo answers the metadata it received as initial metadata: kwmd's alone.
    EXPECT_THAT(Value(context.GetServerInitialMetadata(), "client-id"), StartsWith("ipv4:127.0.0.1:"));
    EXPECT_EQ(Value(context.GetServerInitialMetadata(), "user"), "(none)");
    EXPECT_EQ(Value(context.GetServerInitialMetadata(), "x-from-client"), "(none)");
    EXPECT_EQ(Value(context.GetServerTrailingMetadata(), "x-trailing"), "echo");
  }

  {
    grpc::ClientContext context;
    SetDeadline(context, 60);
    kwmtest::Blob reply;
    grpc::Status status = stub->Echo(&context, BlobOf(MessageOfSize(32 * kMiB + 1)), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  }
  {
    // A reply over the bound: kwmd's channel refuses it, which fails the internal call's read.
    kwmtest::StreamRequest request;
    request.set_count(1);
    request.set_large_at(1);
    request.set_large_size(33 * kMiB);
    grpc::ClientContext context;
    SetDeadline(context, 60);
    auto reader = stub->Stream(&context, request);
    kwmtest::StreamReply reply;
    EXPECT_FALSE(reader->Read(&reply));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
    EXPECT_EQ(status.error_message(), kProxyFailure);
  }
  // The connection serves on.
  grpc::ClientContext context;
  SetDeadline(context);
  kwmtest::Blob reply;
  EXPECT_TRUE(stub->Echo(&context, kwmtest::Blob(), &reply).ok());
}

// A server stream: every message in order (an empty one, a 16 MiB one), then the status and
// details as the daemon sent them; a stream without messages gives the status alone.
TEST_F(ProxyTest, StreamsCarryEveryMessageThenTheStatus) {
  auto stub = kwmd_.NewStub();
  struct Row {
    int count, emptyAt, largeAt;
    grpc::StatusCode code;
    const char* details;
  };
  for (const Row& row : {Row{6, 2, 4, grpc::StatusCode::OK, ""},
                         Row{3, 0, 0, grpc::StatusCode::NOT_FOUND, "no more here"},
                         Row{0, 0, 0, grpc::StatusCode::ABORTED, "nothing to send"}}) {
    SCOPED_TRACE(row.count);
    kwmtest::StreamRequest request;
    request.set_count(row.count);
    request.set_empty_at(row.emptyAt);
    request.set_large_at(row.largeAt);
    request.set_large_size(16 * kMiB);
    request.set_payload_size(64);
    request.set_code(static_cast<int>(row.code));
    request.set_details(row.details);
    grpc::ClientContext context;
    SetDeadline(context, 60);
    auto reader = stub->Stream(&context, request);
    std::vector<kwmtest::StreamReply> replies;
    for (kwmtest::StreamReply reply; reader->Read(&reply);) replies.push_back(reply);
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), row.code);
    EXPECT_EQ(status.error_message(), row.details);
    ASSERT_EQ(replies.size(), size_t(row.count));
    for (int i = 1; i <= row.count; ++i) {
      const kwmtest::StreamReply& reply = replies[i - 1];
      if (i == row.emptyAt) {
        EXPECT_EQ(reply.ByteSizeLong(), 0u);
        continue;
      }
      EXPECT_EQ(reply.index(), i);
      EXPECT_EQ(reply.payload().size(), size_t(i == row.largeAt ? 16 * kMiB : 64));
    }
  }
}

// The daemon's status and details come back as sent; an error status ends a unary call without
// a message.
TEST_F(ProxyTest, StatusesAndDetailsComeBackAsSent) {
  auto stub = kwmd_.NewStub();
  struct Row {
    grpc::StatusCode code;
    const char* details;
  };
  for (const Row& row : {Row{grpc::StatusCode::NOT_FOUND, "no such thing"},
                         Row{grpc::StatusCode::INVALID_ARGUMENT, "bad: \"x\" (line 1)"},
                         Row{grpc::StatusCode::PERMISSION_DENIED, ""},
                         Row{grpc::StatusCode::OK, ""}}) {
    SCOPED_TRACE(static_cast<int>(row.code));
    kwmtest::AnswerRequest request;
    request.set_code(static_cast<int>(row.code));
    request.set_details(row.details);
    request.set_reply(MessageOfSize(64));
    grpc::ClientContext context;
    SetDeadline(context);
    kwmtest::Blob reply;
    grpc::Status status = stub->Answer(&context, request, &reply);
    EXPECT_EQ(status.error_code(), row.code);
    EXPECT_EQ(status.error_message(), row.details);
    EXPECT_EQ(reply.ByteSizeLong(), row.code == grpc::StatusCode::OK ? 64u : 0u);
  }
}

// An RPC kwmd does not know, and a daemon without an address, are answered by kwmd itself.
TEST_F(ProxyTest, CallsThatCannotBeProxiedAreAnsweredByKwmd) {
  CoreCallResult unknown = CoreCall(kwmd_.target(), "/kwmtest.TestService/Missing", "");
  ASSERT_TRUE(unknown.completed);
  EXPECT_EQ(unknown.status, GRPC_STATUS_UNIMPLEMENTED);
  EXPECT_EQ(unknown.details, "kwmd serves no RPC /kwmtest.TestService/Missing");
  EXPECT_TRUE(unknown.messages.empty());
}

// A C-core daemon: its initial and trailing metadata reach the client in its order; an OK
// status goes out without the daemon's details, an error status with them; what the daemon
// receives is "client-id" alone, whatever metadata the client sent.
TEST(ProxyCoreTest, MetadataKeepsItsOrderAndClientMetadataStaysBehind) {
  const kwmtest::CoreMetadata initial = {{"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}};
  const kwmtest::CoreMetadata trailing = {{"z-last", "a"}, {"a-first", "b"}};
  struct Row {
    grpc_status_code status;
    const char* sent;
    const char* received;
  };
  for (const Row& row : {Row{GRPC_STATUS_OK, "fine", ""},
                         Row{GRPC_STATUS_ABORTED, "stopped", "stopped"}}) {
    SCOPED_TRACE(row.status);
    kwmtest::CoreServerScript script;
    script.initialMetadata = initial;
    script.replies = {"reply-bytes"};
    script.status = row.status;
    script.details = row.sent;
    script.trailingMetadata = trailing;
    kwmtest::CoreTestServer daemon(script);
    ASSERT_TRUE(daemon.ok());
    ProxyKwmd kwmd;
    ASSERT_TRUE(kwmd.Start(ProxyKwmd::For(daemon.target()))) << kwmd.kwmd().output();
    CoreCallResult result = CoreCall(kwmd.target(), Path("Echo"), "request-bytes",
                                     {{"user", "mallory"}, {"client-id", "forged"}, {"x-a", "1"}});
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.details, row.received);
    EXPECT_EQ(result.initialMetadata, initial);
    EXPECT_EQ(result.trailingMetadata, trailing);
    EXPECT_THAT(result.messages, ElementsAre("reply-bytes"));
    std::vector<kwmtest::CoreReceivedCall> calls = daemon.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, "request-bytes");
    kwmtest::CoreMetadata received;
    for (const auto& entry : calls[0].metadata) {
      if (entry.first != "user-agent") received.push_back(entry);
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "client-id");
    EXPECT_THAT(received[0].second, StartsWith("ipv4:127.0.0.1:"));
    EXPECT_EQ(kwmd.kwmd().Stop(), 0) << kwmd.kwmd().output();
  }
}

// A daemon's "movi-compression-request" becomes the runtime's compression request with the
// configured compression, in its place; without one configured it is dropped.
TEST(ProxyCoreTest, CompressionRequestIsRewritten) {
  const kwmtest::CoreMetadata initial = {
      {"a", "1"}, {"movi-compression-request", "please"}, {"b", "2"}};
  struct Row {
    const char* configured;
    int compression;  // of the replies the client receives
  };
  for (const Row& row : {Row{"gzip", GRPC_COMPRESS_GZIP}, Row{"deflate", GRPC_COMPRESS_DEFLATE},
                         Row{"", GRPC_COMPRESS_NONE}}) {
    SCOPED_TRACE(row.configured);
    kwmtest::CoreServerScript script;
    script.initialMetadata = initial;
    script.replies = {std::string(4096, 'r')};
    kwmtest::CoreTestServer daemon(script);
    ASSERT_TRUE(daemon.ok());
    ProxyKwmd kwmd;
    ProxyKwmd::Options options = ProxyKwmd::For(daemon.target());
    if (*row.configured != '\0') {
      options.extraConfig = std::string("system services extension-service request-response "
                                        "grpc = compression=") + row.configured + "\n";
    }
    ASSERT_TRUE(kwmd.Start(options)) << kwmd.kwmd().output();
    CoreCallResult result = CoreCall(kwmd.target(), Path("Echo"), "");
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.status, GRPC_STATUS_OK) << result.details;
    EXPECT_EQ(result.initialMetadata, (kwmtest::CoreMetadata{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(result.compression, row.compression);
    EXPECT_THAT(result.messages, ElementsAre(std::string(4096, 'r')));
    EXPECT_EQ(kwmd.kwmd().Stop(), 0) << kwmd.kwmd().output();
  }
}

// A daemon that is down: status 2 and the failure text, at once.
TEST(ProxyDownTest, DaemonThatIsDownGivesStatusTwoAtOnce) {
  ProxyKwmd kwmd;
  ASSERT_TRUE(kwmd.Start(ProxyKwmd::For("127.0.0.1:" + std::to_string(kwmtest::ClosedLoopbackPort()))))
      << kwmd.kwmd().output();
  for (const char* method : {"Echo", "Stream"}) {
    SCOPED_TRACE(method);
    auto started = std::chrono::steady_clock::now();
    CoreCallResult result = CoreCall(kwmd.target(), Path(method), "");
    ASSERT_TRUE(result.completed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.status, GRPC_STATUS_UNKNOWN);
    EXPECT_EQ(result.details, kProxyFailure);
    EXPECT_TRUE(result.messages.empty());
  }
  EXPECT_EQ(kwmd.kwmd().Stop(), 0) << kwmd.kwmd().output();
}

}  // namespace
}  // namespace e2e
