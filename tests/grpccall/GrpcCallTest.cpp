// GrpcCall against real peers: the grpc++ test service process and, where the wire order of
// metadata or an exact request message matters, a C-core test server.
#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/slice.h>
#include <grpc/support/time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/LogManager.h"
#include "test_service.pb.h"
#include "tests/support/CoreTestServer.h"
#include "tests/support/GrpcByteBuffers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"
#include "tests/support/TraceCapture.h"

namespace {

using kwmtest::TestServiceProcess;

const int kGrpcFlag = LogManager::kFlagGrpc;

// The registry loads its descriptor directories when first used: give it an empty file root.
class FileRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_.reset(new kwmtest::TempDir(true)); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<kwmtest::TempDir> root_;
};
::testing::Environment* const kFileRoot =
    ::testing::AddGlobalTestEnvironment(new FileRootEnvironment);

std::string Path(const char* method) { return TestServiceProcess::MethodPath(method); }

gpr_timespec Infinite() { return gpr_inf_future(GPR_CLOCK_REALTIME); }

gpr_timespec InMillis(int ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

std::vector<unsigned char> Bytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

// A call as its callers build it (the deadline is taken by reference and copied).
std::unique_ptr<GrpcCall> MakeCall(grpc_channel* channel, grpc_completion_queue* cq,
                                   const std::string& method, bool ownsBuffers = true,
                                   int maxOps = 6, gpr_timespec deadline = Infinite(),
                                   const char* host = nullptr) {
  return std::unique_ptr<GrpcCall>(
      new GrpcCall(channel, cq, method.c_str(), host, deadline, ownsBuffers, maxOps));
}

// Owners of what the call operations hand out.
struct Details {
  char* text = nullptr;
  ~Details() { delete[] text; }
  bool IsNull() const { return text == nullptr; }
  std::string str() const { return text != nullptr ? std::string(text) : "<NULL>"; }
};
struct Block {
  unsigned char* data = nullptr;
  ~Block() { free(data); }
};
struct Event {
  grpc_event* ev = nullptr;
  ~Event() { delete ev; }
};

grpc_byte_buffer* BufferOf(const std::string& bytes) {
  grpc_byte_buffer* buffer = nullptr;
  MessagePacker(&buffer, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                static_cast<unsigned int>(bytes.size()));
  return buffer;
}

std::vector<std::pair<std::string, std::string>> ArrayEntries(const grpc_metadata_array* a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < a->count; ++i) {
    const grpc_metadata& md = a->metadata[i];
    out.emplace_back(std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(md.key)),
                                 GRPC_SLICE_LENGTH(md.key)),
                     std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(md.value)),
                                 GRPC_SLICE_LENGTH(md.value)));
  }
  return out;
}

// A channel to a target with the queues of both kinds, released in the right order.
class Client {
 public:
  explicit Client(const std::string& target) {
    grpc_channel_credentials* creds = grpc_insecure_credentials_create();
    channel = grpc_channel_create(target.c_str(), creds, nullptr);
    grpc_channel_credentials_release(creds);
    pluckQueue = grpc_completion_queue_create_for_pluck(nullptr);
    nextQueue = grpc_completion_queue_create_for_next(nullptr);
  }
  ~Client() {
    grpc_channel_destroy(channel);
    grpc_completion_queue_shutdown(pluckQueue);
    grpc_completion_queue_pluck(pluckQueue, nullptr, Infinite(), nullptr);
    grpc_completion_queue_destroy(pluckQueue);
    grpc_completion_queue_shutdown(nextQueue);
    while (grpc_completion_queue_next(nextQueue, Infinite(), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
    }
    grpc_completion_queue_destroy(nextQueue);
  }
  // The next event of the next queue (bounded).
  grpc_event Next() { return grpc_completion_queue_next(nextQueue, InMillis(10000), nullptr); }

  grpc_channel* channel;
  grpc_completion_queue* pluckQueue;
  grpc_completion_queue* nextQueue;
};

// The result of one whole unary call.
struct UnaryResult {
  int rc = -1;
  grpc_status_code status = GRPC_STATUS_OK;
  Details details;
  Block reply;
  unsigned int replyLen = 0;
  Event ev;
  std::string Reply() const {
    return std::string(reinterpret_cast<const char*>(reply.data), replyLen);
  }
};

void RunUnary(GrpcCall& call, const std::string& request, UnaryResult& r,
              MetadataMap* metadata = nullptr, const char* clientId = "client-7") {
  std::vector<unsigned char> bytes = Bytes(request);
  int tag = 0;
  r.rc = call.GrpcUnaryCall(&tag, &r.ev.ev, bytes.data(), static_cast<unsigned int>(bytes.size()),
                            &r.reply.data, r.replyLen, clientId, r.status, &r.details.text,
                            metadata, nullptr);
}

class GrpcCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new TestServiceProcess; }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->ok());
    client_.reset(new Client(service_->target()));
  }
  void TearDown() override { client_.reset(); }

  std::unique_ptr<GrpcCall> UnaryCall(const char* method, int maxOps = 6,
                                      gpr_timespec deadline = Infinite()) {
    return MakeCall(client_->channel, client_->pluckQueue, Path(method), true, maxOps, deadline);
  }

  static TestServiceProcess* service_;
  std::unique_ptr<Client> client_;
};
TestServiceProcess* GrpcCallTest::service_ = nullptr;

// Protobuf bytes of every wire type, with nesting, and one large field that arrives in several
// slices: the service must answer them byte for byte.
std::string AssortedProtobuf() {
  std::string bytes("\x08\x96\x01", 3);                             // 1: varint 150
  bytes += std::string("\x11\x01\x02\x03\x04\x05\x06\x07\x08", 9);  // 2: fixed64
  bytes += std::string(
      "\x1a\x03"
      "abc",
      5);                                               // 3: bytes
  bytes += std::string("\x25\xff\x00\x00\x80", 5);      // 4: fixed32
  bytes += std::string("\x2a\x04\x08\x01\x10\x00", 6);  // 5: nested message
  std::string large(300000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  bytes += std::string("\x32\xe0\xa7\x12", 4) + large;  // 6: 300000 bytes
  return bytes;
}

TEST_F(GrpcCallTest, UnaryRoundTripAnswersTheBytesUnchanged) {
  kwmtest::TraceCapture traces;
  const std::string request = AssortedProtobuf();
  auto call = UnaryCall("Echo");
  ASSERT_FALSE(call->IsGrpcCallBlocked());
  EXPECT_STREQ(call->GrpcCallMethod(), "/kwmtest.TestService/Echo");
  UnaryResult r;
  RunUnary(*call, request, r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, GRPC_STATUS_OK);
  EXPECT_EQ(r.details.str(), "");  // a status came: empty details, not NULL
  EXPECT_EQ(r.Reply(), request);
  ASSERT_NE(r.ev.ev, nullptr);
  EXPECT_EQ(r.ev.ev->type, GRPC_OP_COMPLETE);
  EXPECT_EQ(ArrayEntries(call->GetTrailingMetadataArray()),
            (std::vector<std::pair<std::string, std::string>>{{"x-trailing", "echo"}}));
  EXPECT_TRUE(traces.Has(kGrpcFlag,
                         "GrpcCall:GRPC call for RPC: /kwmtest.TestService/Echo to host (null) "
                         "created Successfully"));
  EXPECT_TRUE(traces.Has(kGrpcFlag,
                         "GrpcMessagePack:GRPC byte buffer for RPC: "
                         "/kwmtest.TestService/Echo created Successfully"));
}

TEST_F(GrpcCallTest, ChosenStatusAndDetailsComeBack) {
  struct Row {
    const char* what;
    int code;
    const char* details;
  };
  const Row rows[] = {
      {"permission denied", 7, "denied here"},
      {"not found, no details", 5, ""},
      {"unavailable", 14, "daemon busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwmtest::AnswerRequest request;
    request.set_code(row.code);
    request.set_details(row.details);
    auto call = UnaryCall("Answer");
    UnaryResult r;
    RunUnary(*call, request.SerializeAsString(), r);
    EXPECT_EQ(r.rc, 0);  // the batch completed: the status is the caller's to read
    EXPECT_EQ(r.status, row.code);
    EXPECT_EQ(r.details.str(), row.details);
    EXPECT_EQ(r.replyLen, 0u);
  }
}

TEST_F(GrpcCallTest, TimedOutUnaryWaitReportsDeadlineAndKeepsTheEvent) {
  kwmtest::TraceCapture traces;
  // gRPC ends the call at its deadline at the instant the wait gives up, and either can be seen
  // first; a deadline of about a millisecond shows the wait's timeout often, so calls are made
  // until it shows. Every outcome must report the deadline.
  bool sawTimeout = false;
  for (int attempt = 0; attempt < 300 && !sawTimeout; ++attempt) {
    auto call = UnaryCall("Hang", 6, InMillis(1));
    UnaryResult r;
    RunUnary(*call, "", r);
    ASSERT_NE(r.ev.ev, nullptr);
    ASSERT_EQ(r.status, GRPC_STATUS_DEADLINE_EXCEEDED);
    if (r.rc == 1) {
      sawTimeout = true;
      EXPECT_EQ(r.ev.ev->type, GRPC_QUEUE_TIMEOUT);  // the record is the caller's
      EXPECT_EQ(r.details.str(), "RPC timed out");
      EXPECT_TRUE(traces.Has(kGrpcFlag,
                             "GrpcUnaryCall: GRPC unary call for RPC "
                             "/kwmtest.TestService/Hang timed out"));
    }
    // The destructor takes the batch's late completion before freeing what it writes into.
  }
  EXPECT_TRUE(sawTimeout);
}

TEST_F(GrpcCallTest, WaitsThatEndWithoutTheCompletionHaveTheirTexts) {
  auto call = UnaryCall("Echo");
  struct Row {
    grpc_completion_type type;
    grpc_status_code status;
    const char* details;
    const char* errText;
  };
  const Row rows[] = {
      {GRPC_QUEUE_TIMEOUT, GRPC_STATUS_DEADLINE_EXCEEDED, "RPC timed out",
       "GRPC unary call for RPC /kwmtest.TestService/Echo timed out"},
      {GRPC_QUEUE_SHUTDOWN, GRPC_STATUS_UNKNOWN, "Daemon shutting down",
       "GRPC unary call for RPC /kwmtest.TestService/Echofailed due to daemon shutdown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.details);
    grpc_event ev{};
    ev.type = row.type;
    grpc_status_code status = GRPC_STATUS_OK;
    Details details;
    std::string errText;
    call->ProcessGrpcOpError(&ev, status, &details.text, errText);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(details.str(), row.details);
    EXPECT_EQ(errText, row.errText);
  }
  grpc_status_code status = GRPC_STATUS_OK;
  Details details;
  std::string errText;
  call->ProcessGrpcCallFailure(status, &details.text, errText);
  EXPECT_EQ(status, GRPC_STATUS_UNKNOWN);
  EXPECT_EQ(details.str(), "grpc_event structure's success value indicates failure");
  EXPECT_EQ(errText,
            "grpc_event structure's success value indicates failure for RPC "
            "/kwmtest.TestService/Echo");
  // No status was asked for yet: no details text at all.
  Details none;
  call->GetClientStatus(status, &none.text);
  EXPECT_TRUE(none.IsNull());
}

TEST_F(GrpcCallTest, SynchronousStreamReadsToItsEndWithAnEmptyMessageMidStream) {
  kwmtest::StreamRequest request;
  request.set_count(3);
  request.set_empty_at(2);
  request.set_code(9);
  request.set_details("stream over");
  std::vector<unsigned char> bytes = Bytes(request.SerializeAsString());
  auto callPtr = MakeCall(client_->channel, client_->pluckQueue, Path("Stream"), true);
  GrpcCall& call = *callPtr;
  int tag = 0;
  Event init;
  grpc_status_code status = GRPC_STATUS_OK;
  Details initDetails;
  ASSERT_EQ(call.GrpcCallInit(&tag, &init.ev, bytes.data(), bytes.size(), "c1", false, status,
                              &initDetails.text, nullptr, nullptr),
            0);
  EXPECT_EQ(status, GRPC_STATUS_OK);
  EXPECT_TRUE(initDetails.IsNull());

  struct Read {
    unsigned int len;
    bool message;  // a message arrived (an empty one has length 0 too)
    int index;
  };
  std::vector<Read> reads;
  for (int i = 0; i < 5; ++i) {
    Event ev;
    Block data;
    unsigned int len = 99;
    ASSERT_EQ(call.GrpcCallRead(&tag, &ev.ev, &data.data, len, false, nullptr), 0);
    kwmtest::StreamReply reply;
    if (len != 0) reply.ParseFromArray(data.data, static_cast<int>(len));
    bool message = call.GetReplyBuffer() != nullptr;
    reads.push_back({len, message, reply.index()});
    if (!message) break;
  }
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_GT(reads[0].len, 0u);
  EXPECT_EQ(reads[0].index, 1);
  EXPECT_EQ(reads[1].len, 0u);  // the empty message
  EXPECT_TRUE(reads[1].message);
  EXPECT_EQ(reads[2].index, 3);
  EXPECT_EQ(reads[3].len, 0u);  // the end of the stream
  EXPECT_FALSE(reads[3].message);

  Event finish;
  Details details;
  ASSERT_EQ(call.GrpcCallFinish(&tag, &finish.ev, status, &details.text, false, nullptr), 0);
  EXPECT_EQ(status, 9);
  EXPECT_EQ(details.str(), "stream over");
}

// The proxy side: a caller-owned request buffer, asynchronous batches on a next queue, the
// daemon's initial metadata taken before the first read, the reply buffer handed out.
TEST_F(GrpcCallTest, AsynchronousProxyCallRelaysMetadataReplyAndTrailers) {
  const std::string request("\x0a\x02hi", 4);
  grpc_byte_buffer* requestBuffer = BufferOf(request);
  {
    auto callPtr = MakeCall(client_->channel, client_->nextQueue, Path("Echo"), false);
    GrpcCall& call = *callPtr;
    MetadataMap metadata{{"user", "alice"}};
    int initTag = 1, readTag = 2, finishTag = 3;
    grpc_event* ev = nullptr;
    grpc_status_code status = GRPC_STATUS_UNKNOWN;
    Details initDetails;
    ASSERT_EQ(call.GrpcCallInit(&initTag, &ev, requestBuffer, "peer-1", true, status,
                                &initDetails.text, &metadata, nullptr),
              0);
    EXPECT_EQ(status, GRPC_STATUS_OK);
    EXPECT_EQ(ev, nullptr);
    grpc_event done = client_->Next();
    ASSERT_EQ(done.type, GRPC_OP_COMPLETE);
    EXPECT_EQ(done.tag, &initTag);
    EXPECT_EQ(done.success, 1);
    EXPECT_EQ(ArrayEntries(call.GetInitialMetadataArray()),
              (std::vector<std::pair<std::string, std::string>>{{"client-id", "peer-1"},
                                                                {"user", "alice"}}));

    grpc_byte_buffer* reply = nullptr;
    ASSERT_EQ(call.GrpcCallRead(&readTag, &ev, &reply, true, nullptr), 0);
    done = client_->Next();
    EXPECT_EQ(done.tag, &readTag);
    EXPECT_EQ(done.success, 1);
    ASSERT_NE(call.GetReplyBuffer(), nullptr);
    EXPECT_EQ(kwmtest::ByteBufferText(call.GetReplyBuffer()), request);
    EXPECT_EQ(call.GetInitialMetadataArray()->count, 0u);  // emptied by the read
    call.DestroyReplyBuffer();
    EXPECT_EQ(call.GetReplyBuffer(), nullptr);

    Details details;
    ASSERT_EQ(call.GrpcCallFinish(&finishTag, &ev, status, &details.text, true, nullptr), 0);
    done = client_->Next();
    EXPECT_EQ(done.tag, &finishTag);
    EXPECT_EQ(done.success, 1);
    call.GetClientStatus(status, &details.text);
    EXPECT_EQ(status, GRPC_STATUS_OK);
    EXPECT_EQ(details.str(), "");
    EXPECT_EQ(ArrayEntries(call.GetTrailingMetadataArray()),
              (std::vector<std::pair<std::string, std::string>>{{"x-trailing", "echo"}}));
  }
  // The call did not own the request buffer (gRPC took its bytes when it sent them).
  grpc_byte_buffer_destroy(requestBuffer);
}

// The thread that reads the queue may delete the call as soon as the completion arrives; the
// starting operation must not touch the object after the start (the sanitizer build sees it).
TEST_F(GrpcCallTest, AsynchronousStartTouchesNothingOnceTheReaderMayDeleteTheCall) {
  kwmtest::StreamRequest request;
  request.set_count(1);
  std::vector<unsigned char> bytes = Bytes(request.SerializeAsString());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    GrpcCall* call = MakeCall(client_->channel, client_->nextQueue, Path("Stream")).release();
    int tag = 0;
    std::atomic<bool> deleted{false};
    std::thread reader([&] {
      grpc_event done = client_->Next();
      EXPECT_EQ(done.tag, &tag);
      delete call;
      deleted = true;
    });
    grpc_event* ev = nullptr;
    grpc_status_code status = GRPC_STATUS_UNKNOWN;
    char* details = nullptr;
    EXPECT_EQ(call->GrpcCallInit(&tag, &ev, bytes.data(), static_cast<unsigned int>(bytes.size()),
                                 "c", true, status, &details, nullptr, nullptr),
              0);
    EXPECT_EQ(status, GRPC_STATUS_OK);
    EXPECT_EQ(details, nullptr);
    reader.join();
    EXPECT_TRUE(deleted);
  }
}

TEST_F(GrpcCallTest, MaxOpsFiveFailsAtTheSixthOpAndStartsNothing) {
  kwmtest::TraceCapture traces;
  auto call = UnaryCall("Echo", 5);
  UnaryResult r;
  RunUnary(*call, "\x08\x01", r);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.ev.ev, nullptr);
  EXPECT_EQ(r.status, GRPC_STATUS_UNKNOWN);
  EXPECT_TRUE(r.details.IsNull());
  EXPECT_TRUE(traces.Has(kGrpcFlag,
                         "GrpcRecvStatusOnClient:Total operation count exceeded for "
                         "RPC: /kwmtest.TestService/Echo"));
}

TEST_F(GrpcCallTest, RefusedStartsGiveStatus14AndTheCallErrorName) {
  kwmtest::TraceCapture traces;
  int reservedWord = 0;
  {
    SCOPED_TRACE("reserved not NULL");
    auto call = UnaryCall("Echo");
    UnaryResult r;
    std::vector<unsigned char> bytes = Bytes("\x08\x01");
    int tag = 0;
    r.rc = call->GrpcUnaryCall(&tag, &r.ev.ev, bytes.data(), 2, &r.reply.data, r.replyLen, "c",
                               r.status, &r.details.text, nullptr, &reservedWord);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.ev.ev, nullptr);
    EXPECT_EQ(r.status, GRPC_STATUS_UNAVAILABLE);
    EXPECT_EQ(r.details.str(),
              "Call Invocation for RPC /kwmtest.TestService/Echo failed due to GRPC_CALL_ERROR");
    EXPECT_TRUE(traces.Has(kGrpcFlag,
                           "GrpcUnaryCall: GRPC call start batch for a unary call "
                           "failed for RPC: /kwmtest.TestService/Echowith Error: "
                           "GRPC_CALL_ERROR"));
  }
  {
    SCOPED_TRACE("metadata value with a newline");
    auto call = UnaryCall("Echo");
    MetadataMap metadata{{"user", "a\nb"}};
    UnaryResult r;
    RunUnary(*call, "", r, &metadata);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.status, GRPC_STATUS_UNAVAILABLE);
    EXPECT_EQ(r.details.str(),
              "Call Invocation for RPC /kwmtest.TestService/Echo failed due to "
              "GRPC_CALL_ERROR_INVALID_METADATA");
  }
  {
    SCOPED_TRACE("second first batch on one call");
    auto callPtr = MakeCall(client_->channel, client_->pluckQueue, Path("Echo"), true);
    GrpcCall& call = *callPtr;
    int tag = 0;
    Event ev1, ev2;
    grpc_status_code status;
    Details d1, d2;
    unsigned char byte = 0;
    ASSERT_EQ(
        call.GrpcCallInit(&tag, &ev1.ev, &byte, 0, "c", false, status, &d1.text, nullptr, nullptr),
        0);
    EXPECT_EQ(
        call.GrpcCallInit(&tag, &ev2.ev, &byte, 0, "c", false, status, &d2.text, nullptr, nullptr),
        1);
    EXPECT_EQ(ev2.ev, nullptr);
    EXPECT_EQ(status, GRPC_STATUS_UNAVAILABLE);
    EXPECT_EQ(d2.str(),
              "Call Invocation for RPC /kwmtest.TestService/Echo failed due to "
              "GRPC_CALL_ERROR_TOO_MANY_OPERATIONS");
    EXPECT_TRUE(traces.Has(kGrpcFlag,
                           "GrpcCallInit: GRPC call start batch to receive initial "
                           "metadata failed for RPC: /kwmtest.TestService/Echo with "
                           "Error: GRPC_CALL_ERROR_TOO_MANY_OPERATIONS"));
  }
}

// A call whose grpc_call could not be created fails every batch like a refused start instead of
// handing NULL to gRPC.
TEST_F(GrpcCallTest, BatchesOnAFailedCreationFailLikeARefusedStart) {
  kwmtest::TraceCapture traces;
  const char* kRefused = "Call Invocation for RPC /pkg.Svc/M failed due to GRPC_CALL_ERROR";
  auto callPtr =
      MakeCall(nullptr, client_->pluckQueue, "/pkg.Svc/M", true, 6, Infinite(), "daemon-host");
  GrpcCall& call = *callPtr;
  EXPECT_TRUE(traces.Has(
      kGrpcFlag, "GrpcCall:GRPC call creation for RPC: /pkg.Svc/M to host daemon-host Failed"));
  {
    UnaryResult r;
    RunUnary(call, "\x08\x01", r);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.ev.ev, nullptr);
    EXPECT_EQ(r.status, GRPC_STATUS_UNAVAILABLE);
    EXPECT_EQ(r.details.str(), kRefused);
  }
  auto streamPtr = MakeCall(nullptr, client_->nextQueue, "/pkg.Svc/M", true);
  GrpcCall& stream = *streamPtr;
  int tag = 0;
  grpc_event* ev = nullptr;
  grpc_status_code status = GRPC_STATUS_OK;
  {
    Details d;
    unsigned char byte = 1;
    EXPECT_EQ(
        stream.GrpcCallInit(&tag, &ev, &byte, 1, "c", true, status, &d.text, nullptr, nullptr), 1);
    EXPECT_EQ(status, GRPC_STATUS_UNAVAILABLE);
    EXPECT_EQ(d.str(), kRefused);
  }
  status = GRPC_STATUS_NOT_FOUND;
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(stream.GrpcCallRead(&tag, &ev, &data, len, true, nullptr), 1);
  Details d;
  EXPECT_EQ(stream.GrpcCallFinish(&tag, &ev, status, &d.text, true, nullptr), 1);
  EXPECT_EQ(status, GRPC_STATUS_NOT_FOUND);  // neither sets a status
  EXPECT_TRUE(d.IsNull());
  EXPECT_EQ(ev, nullptr);
}

TEST(GrpcCallUnreachableTest, UnreachableDaemonGivesStatus14AndFailsTheFirstStreamBatch) {
  struct Row {
    std::string target;
    int deadlineMs;  // 0: infinite, as the Thrift side calls
  };
  const Row rows[] = {
      {"127.0.0.1:" + std::to_string(kwmtest::ClosedLoopbackPort()), 0},
      {"unix:/nonexistent/kwm-test.sock", 0},
      // A name lookup may wait on an absent resolver: bounded, the outcome is the same.
      {"dns:///kwm-no-such-host.invalid:50051", 5000},
  };
  kwmtest::TraceCapture traces;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Client client(row.target);
    gpr_timespec deadline = row.deadlineMs != 0 ? InMillis(row.deadlineMs) : Infinite();
    // The unary batch completes with the runtime's status 14 and its text.
    {
      auto call = MakeCall(client.channel, client.pluckQueue, Path("Echo"), true, 6, deadline);
      UnaryResult r;
      RunUnary(*call, "\x08\x01", r);
      ASSERT_NE(r.ev.ev, nullptr);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.status, GRPC_STATUS_UNAVAILABLE);
      EXPECT_FALSE(r.details.str().empty());
      EXPECT_EQ(r.replyLen, 0u);
    }
    // A first batch without the status op fails: the event's success flag is 0.
    {
      auto call = MakeCall(client.channel, client.pluckQueue, Path("Stream"), true, 6, deadline);
      int tag = 0;
      Event ev;
      grpc_status_code status = GRPC_STATUS_OK;
      Details details;
      unsigned char byte = 0;
      EXPECT_EQ(call->GrpcCallInit(&tag, &ev.ev, &byte, 0, "c", false, status, &details.text,
                                   nullptr, nullptr),
                1);
      EXPECT_EQ(ev.ev, nullptr);
      EXPECT_EQ(status, GRPC_STATUS_UNKNOWN);
      EXPECT_TRUE(details.IsNull());
      EXPECT_TRUE(traces.Has(kGrpcFlag,
                             "GrpcCallInit: grpc_event structure's success value indicates "
                             "failure for /kwmtest.TestService/Stream"));
    }
  }
}

// ---- Against the C-core server, which sees the wire ----

std::vector<std::pair<std::string, std::string>> ApplicationMetadata(
    const kwmtest::CoreReceivedCall& call) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : call.metadata) {
    if (entry.first == "user-agent" || entry.first.compare(0, 5, "grpc-") == 0) continue;
    out.push_back(entry);
  }
  return out;
}

TEST(GrpcCallWireTest, MetadataGoesClientIdFirstThenTheCallersKeysInOrder) {
  kwmtest::CoreTestServer server;
  ASSERT_TRUE(server.ok());
  Client client(server.target());
  struct Row {
    const char* what;
    bool withMap;
    MetadataMap map;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Row> rows = {
      {"no map", false, {}, {{"client-id", "c-1"}}},
      {"user", true, {{"user", "alice"}}, {{"client-id", "c-1"}, {"user", "alice"}}},
      {"b then a", true, {{"b", "2"}, {"a", "1"}}, {{"client-id", "c-1"}, {"a", "1"}, {"b", "2"}}},
  };
  kwmtest::TraceCapture traces;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    MetadataMap map = rows[i].map;
    auto callPtr = MakeCall(client.channel, client.pluckQueue, "/kwmtest.TestService/Echo", true);
    GrpcCall& call = *callPtr;
    UnaryResult r;
    RunUnary(call, "\x08\x01", r, rows[i].withMap ? &map : nullptr, "c-1");
    ASSERT_EQ(r.rc, 0);
    std::vector<kwmtest::CoreReceivedCall> calls = server.Calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, "/kwmtest.TestService/Echo");
    EXPECT_EQ(ApplicationMetadata(calls[i]), rows[i].expected);
  }
  EXPECT_TRUE(traces.Has(kGrpcFlag,
                         "GrpcSendInitialMetadata: client-id metadata for RPC: "
                         "/kwmtest.TestService/Echo is c-1"));
}

TEST(GrpcCallWireTest, EmptyRequestIsSentAsAnEmptyMessage) {
  kwmtest::CoreTestServer server(GRPC_STATUS_OK, "", "");
  ASSERT_TRUE(server.ok());
  Client client(server.target());
  kwmtest::TraceCapture traces;
  auto callPtr = MakeCall(client.channel, client.pluckQueue, "/kwmtest.TestService/Echo", true);
  GrpcCall& call = *callPtr;
  UnaryResult r;
  RunUnary(call, "", r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, GRPC_STATUS_OK);
  EXPECT_EQ(r.replyLen, 0u);
  EXPECT_EQ(r.reply.data, nullptr);
  ASSERT_EQ(server.Calls().size(), 1u);
  EXPECT_TRUE(server.Calls()[0].hadMessage);
  EXPECT_EQ(server.Calls()[0].message, "");
  EXPECT_TRUE(traces.Has(kGrpcFlag,
                         "GrpcMessagePack:GRPC byte buffer is empty for RPC: "
                         "/kwmtest.TestService/Echo"));
  EXPECT_TRUE(traces.Has(kGrpcFlag,
                         "GrpcMessageUnpack:GRPC receive byte is NULL for RPC: "
                         "/kwmtest.TestService/Echo"));
}

TEST(GrpcCallWireTest, OkStatusWithDetailsComesBackAsACopy) {
  kwmtest::CoreTestServer server(GRPC_STATUS_OK, "all fine", "\x08\x2a");
  ASSERT_TRUE(server.ok());
  Client client(server.target());
  auto callPtr = MakeCall(client.channel, client.pluckQueue, "/kwmtest.TestService/Echo", true);
  GrpcCall& call = *callPtr;
  UnaryResult r;
  RunUnary(call, "\x08\x01", r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.status, GRPC_STATUS_OK);
  EXPECT_EQ(r.details.str(), "all fine");
  EXPECT_EQ(r.Reply(), "\x08\x2a");
  // Each GetClientStatus hands out its own copy.
  Details again;
  grpc_status_code status = GRPC_STATUS_UNKNOWN;
  call.GetClientStatus(status, &again.text);
  EXPECT_EQ(again.str(), "all fine");
  EXPECT_NE(again.text, r.details.text);
}

// ---- The package barrier ----

// A changeable package holding the test service's Echo RPC, as an application registers it.
const char kEchoPackage[] =
    "{\"packageTable\": [{\"kwmtest\": {\"imports\": \"\","
    "\"messageTable\": [{\"Blob\": []}],"
    "\"rpcTable\": [{\"/kwmtest.TestService/Echo\": {\"inMsgDescriptor\": \"Blob\","
    " \"outMsgDescriptor\": \"Blob\", \"dName\": \"testd\", \"isStreamAPI\": false}}]}}]}";

TEST(GrpcCallBarrierTest, CallsHoldTheirPackageAndBlockedCallsNeverReachTheService) {
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  std::string err;
  ASSERT_EQ(registry->ParseJSON(kEchoPackage, err, "", false, false, false), 0) << err;
  std::string package = "kwmtest";
  kwmtest::CoreTestServer server;
  ASSERT_TRUE(server.ok());
  Client client(server.target());
  const std::string method = "/kwmtest.TestService/Echo";

  // A running call keeps its package from being replaced until it is destroyed.
  auto admitted = MakeCall(client.channel, client.pluckQueue, method);
  EXPECT_FALSE(admitted->IsGrpcCallBlocked());
  EXPECT_EQ(registry->MarkPackageUpgraded(package, err, true, nullptr), 1);
  EXPECT_EQ(err,
            "Package kwmtest is referenced by RPCs issued by clients and so upgrade cannot be "
            "performed");
  admitted.reset();
  err.clear();
  ASSERT_EQ(registry->MarkPackageUpgraded(package, err, true, nullptr), 0) << err;

  // While the package is being replaced a new call is blocked; its owner starts nothing, and
  // its destruction gives no reference back.
  auto blocked = MakeCall(client.channel, client.pluckQueue, method);
  EXPECT_TRUE(blocked->IsGrpcCallBlocked());
  blocked.reset();
  registry->UnMarkPackageUpgraded(package, true);
  ASSERT_EQ(registry->MarkPackageUpgraded(package, err, true, nullptr), 0) << err;
  registry->UnMarkPackageUpgraded(package, true);

  // The first call the service ever sees is the one made after the replacement.
  auto later = MakeCall(client.channel, client.pluckQueue, method);
  ASSERT_FALSE(later->IsGrpcCallBlocked());
  UnaryResult r;
  RunUnary(*later, "\x08\x01", r, nullptr, "after");
  ASSERT_EQ(r.rc, 0);
  std::vector<kwmtest::CoreReceivedCall> calls = server.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(ApplicationMetadata(calls[0]),
            (std::vector<std::pair<std::string, std::string>>{{"client-id", "after"}}));
}

// ---- Free functions ----

TEST(GrpcCallFunctionsTest, CallErrorNames) {
  const std::pair<int, const char*> rows[] = {
      {0, ""},
      {1, "GRPC_CALL_ERROR"},
      {2, "GRPC_CALL_ERROR_NOT_ON_SERVER"},
      {3, "GRPC_CALL_ERROR_NOT_ON_CLIENT"},
      {4, "GRPC_CALL_ERROR_ALREADY_ACCEPTED"},
      {5, "GRPC_CALL_ERROR_ALREADY_INVOKED"},
      {6, "GRPC_CALL_ERROR_NOT_INVOKED"},
      {7, "GRPC_CALL_ERROR_ALREADY_FINISHED"},
      {8, "GRPC_CALL_ERROR_TOO_MANY_OPERATIONS"},
      {9, "GRPC_CALL_ERROR_INVALID_FLAGS"},
      {10, "GRPC_CALL_ERROR_INVALID_METADATA"},
      {11, "GRPC_CALL_ERROR_INVALID_MESSAGE"},
      {12, "GRPC_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE"},
      {13, "GRPC_CALL_ERROR_BATCH_TOO_BIG"},
      {14, ""},
      {15, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    EXPECT_EQ(GetCallError(static_cast<grpc_call_error>(row.first)), row.second);
  }
}

TEST(GrpcCallFunctionsTest, UnpackerGathersEverySliceInOrder) {
  grpc_slice slices[3] = {grpc_slice_from_copied_string("abc"), grpc_empty_slice(),
                          grpc_slice_from_copied_string("defgh")};
  grpc_byte_buffer* buffer = grpc_raw_byte_buffer_create(slices, 3);
  for (grpc_slice& s : slices) grpc_slice_unref(s);
  unsigned char* data = reinterpret_cast<unsigned char*>(1);
  ASSERT_EQ(MessageUnpacker(buffer, &data), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), "abcdefgh");
  free(data);
  grpc_byte_buffer_destroy(buffer);

  grpc_byte_buffer* empty = grpc_raw_byte_buffer_create(nullptr, 0);
  data = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(MessageUnpacker(empty, &data), 0);
  EXPECT_EQ(data, nullptr);
  grpc_byte_buffer_destroy(empty);
}

TEST(GrpcCallFunctionsTest, PackerCopiesTheBytesIntoOneSlice) {
  unsigned char bytes[] = {0x08, 0x00, 0x12, 0x01, 0xff};
  grpc_byte_buffer* buffer = nullptr;
  ASSERT_EQ(MessagePacker(&buffer, bytes, sizeof(bytes)), 0);
  bytes[0] = 0;  // the buffer holds a copy
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->data.raw.slice_buffer.count, 1u);
  // Read with gRPC's own reader, not with the unpacker of the library.
  EXPECT_EQ(kwmtest::ByteBufferText(buffer), std::string("\x08\x00\x12\x01\xff", 5));
  grpc_byte_buffer_destroy(buffer);
  DestroyMetadataMap(nullptr);
  DestroyMetadataMap(new MetadataMap{{"a", "b"}});
}

}  // namespace
