// A client's stream pieces on a connection thread's context: the stream record, tags and their
// ids, the stream protocol and queue, the publisher; and the stream call with its thread against
// the real test service and a real broker, up to the session's teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "daemon/MoviEventsPublisher.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/MoviToThrift.h"
#include "libkwm/infra/ThriftStream.h"
#include "libkwm/infra/ThriftToMovi.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/session/StreamCallFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"
#include "test_service.pb.h"

namespace {

using kwmtest::CountTraces;
using kwmtest::Manager;
using kwmtest::MemoryConnection;
using kwmtest::TraceCapture;
using kwmtest::StreamCallTest;
using kwmtest::UseBroker;

thrift_stream_tag_s* NewTag() { return new thrift_stream_tag_s(); }

struct Row {
  const char* what;
  std::function<void(MemoryConnection&, TraceCapture&)> check;
};

// Each row runs on its own connection thread with a fresh context.
const std::vector<Row> kStreamSupportRows = {
    {"InitStreamCallInfo twice gives the same record, state and tag map",
     [](MemoryConnection& c, TraceCapture&) {
       c.Run([] {
         thriftStreamCallInfo* first = nullptr;
         thriftStreamCallInfo* second = nullptr;
         Manager()->InitStreamCallInfo(&first);
         ASSERT_NE(first, nullptr);
         ClientContext* ctx = Manager()->GetContext(nullptr, true);
         EXPECT_EQ(first->context, ctx);
         ClientContext::TagMap* map = ctx->tagMap;
         pthread_mutex_t* mutex = ctx->streamMutex;
         Manager()->InitStreamCallInfo(&second);
         EXPECT_EQ(second, first);
         EXPECT_EQ(*ctx->streamThreadState, STREAM_THREAD_INIT);
         EXPECT_EQ(ctx->tagMap, map);
         EXPECT_EQ(ctx->streamMutex, mutex);
       });
     }},
    {"AddStreamTag before InitStreamCallInfo is refused and traced",
     [](MemoryConnection& c, TraceCapture& traces) {
       c.Run([&] {
         thrift_stream_tag_s* tag = NewTag();
         EXPECT_EQ(Manager()->AddStreamTag(tag->tagId, tag), 1);
         EXPECT_EQ(CountTraces(traces, "tag mutex is null for the client"), 1);
         DeleteStreamTag(tag);
       });
     }},
    {"two tags get two request_ ids; deleting one leaves the other",
     [](MemoryConnection& c, TraceCapture& traces) {
       c.Run([&] {
         thriftStreamCallInfo* info = nullptr;
         Manager()->InitStreamCallInfo(&info);
         thrift_stream_tag_s* a = NewTag();
         thrift_stream_tag_s* b = NewTag();
         a->topic = new char[2]{'t', '\0'};  // freed with the tag
         ASSERT_EQ(Manager()->AddStreamTag(a->tagId, a), 0);
         ASSERT_EQ(Manager()->AddStreamTag(b->tagId, b), 0);
         EXPECT_NE(a->tagId, b->tagId);
         for (const std::string& id : {a->tagId, b->tagId}) {
           EXPECT_TRUE(std::regex_match(id, std::regex("request_[0-9]+"))) << id;
         }
         ClientContext* ctx = info->context;
         std::string kept = b->tagId;
         EXPECT_EQ(Manager()->DelStreamTag(&ctx, "request_none", nullptr), 0);
         EXPECT_EQ(CountTraces(traces, "stream tag id request_none not found"), 1);
         EXPECT_EQ(ctx->tagMap->size(), 2u);
         EXPECT_EQ(Manager()->DelStreamTag(&ctx, a->tagId, nullptr), 0);
         ASSERT_EQ(ctx->tagMap->size(), 1u);
         EXPECT_EQ(ctx->tagMap->begin()->first, kept);
       });
     }},
    {"CreateStreamProtocol twice replaces the buffer; holders keep their own",
     [](MemoryConnection& c, TraceCapture&) {
       c.Run([] {
         auto first = Manager()->CreateStreamProtocol();
         auto firstBuffer = Manager()->GetStreamBuffer();
         auto second = Manager()->CreateStreamProtocol();
         ASSERT_TRUE(first && second && firstBuffer);
         EXPECT_NE(first, second);
         EXPECT_EQ(Manager()->GetStreamProtocol(), second);
         EXPECT_NE(Manager()->GetStreamBuffer(), firstBuffer);
         EXPECT_EQ(first->getTransport(), firstBuffer);
       });
     }},
    {"a second stream queue keeps the first, a next queue",
     [](MemoryConnection& c, TraceCapture& traces) {
       c.Run([&] {
         ASSERT_EQ(Manager()->CreateStreamCompletionQueue(nullptr), 0);
         grpc_completion_queue* queue = Manager()->GetStreamCompletionQueue();
         ASSERT_NE(queue, nullptr);
         EXPECT_EQ(Manager()->CreateStreamCompletionQueue(nullptr), 0);
         EXPECT_EQ(Manager()->GetStreamCompletionQueue(), queue);
         EXPECT_EQ(CountTraces(traces, "GRPC Stream Completion queue exists already, kept"), 1);
         grpc_event event = grpc_completion_queue_next(
             queue, gpr_time_from_millis(1, GPR_TIMESPAN), nullptr);
         EXPECT_EQ(event.type, GRPC_QUEUE_TIMEOUT);
       });
     }},
    {"a publisher that cannot connect is not kept; the next call tries anew",
     [](MemoryConnection& c, TraceCapture& traces) {
       UseBroker(kwmtest::ClosedLoopbackPort());
       c.Run([&] {
         Manager()->GetContext(nullptr, true)->clientId.clear();
         EXPECT_EQ(Manager()->GetMoviEventPublisher(), nullptr);
         EXPECT_EQ(Manager()->GetMoviEventPublisher(), nullptr);
         EXPECT_EQ(CountTraces(traces, "orvex-thrift-stream-msg-publisher- cannot connect to "
                                       "MQTT Broker!!"),
                   2);
       });
     }},
};

TEST(StreamSupport, ContextPieces) {
  for (const Row& row : kStreamSupportRows) {
    SCOPED_TRACE(row.what);
    TraceCapture traces;
    MemoryConnection connection;
    connection.Open();
    row.check(connection, traces);
    connection.End();
  }
}

TEST(StreamSupport, WithoutAContextNothingIsMade) {
  thriftStreamCallInfo* info = reinterpret_cast<thriftStreamCallInfo*>(1);
  Manager()->InitStreamCallInfo(&info);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(Manager()->CreateStreamCompletionQueue(nullptr), 1);
  EXPECT_FALSE(Manager()->CreateStreamProtocol());
  EXPECT_EQ(Manager()->GetMoviEventPublisher(), nullptr);
  std::string id;
  EXPECT_EQ(Manager()->AddStreamTag(id, nullptr), 1);
  // No context for the thread asked about: refused, the pointer stays NULL.
  pthread_t self = pthread_self();
  ClientContext* ctx = nullptr;
  EXPECT_EQ(Manager()->DelStreamTag(&ctx, "request_1", &self), 1);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(Manager()->IsStreamThreadTerminate(&ctx, &self));
  EXPECT_EQ(ctx, nullptr);
}

TEST(StreamSupport, IsStreamThreadTerminateFindsTheContextOnceThenReadsItsFlag) {
  MemoryConnection connection;
  connection.Open();
  pthread_t tid = connection.tid();
  ClientContext* ctx = nullptr;
  EXPECT_FALSE(Manager()->IsStreamThreadTerminate(&ctx, &tid));
  ASSERT_EQ(ctx, connection.Context());
  ctx->streamThreadTerminate = true;
  EXPECT_TRUE(Manager()->IsStreamThreadTerminate(&ctx, nullptr));
  ctx->streamThreadTerminate = false;
  connection.End();
}

TEST_F(StreamCallTest, ASecondThreadIsNeverStartedWhileOneRuns) {
  TraceCapture traces;
  kwmtest::MqttSubscriber subscriber(broker_.Host(), broker_.Port());
  ASSERT_TRUE(subscriber.Subscribe("s/#"));
  ASSERT_EQ(Start("s/1", 3, 20, true), 0);
  EXPECT_EQ(State(), STREAM_THREAD_RUNNING);
  ASSERT_EQ(Start("s/2", 2, 0, true), 0);
  EXPECT_EQ(CountTraces(traces, "initialized and started successfully"), 1);
  EXPECT_EQ(CountTraces(traces, "runs already"), 1);
  // Both requests were served by the one thread: 3 + 2 replies, two ends, two status texts.
  ASSERT_TRUE(subscriber.WaitForMessages(9));
  int statuses = 0;
  for (const auto& message : subscriber.Messages()) statuses += message.payload == "Status: GRPC_STATUS_OK";
  EXPECT_EQ(statuses, 2);
}

TEST_F(StreamCallTest, AThreadStartedAtStateExitedIsReportedAndRuns) {
  TraceCapture traces;
  *info_->context->streamThreadState = STREAM_THREAD_EXITED;
  kwmtest::MqttSubscriber subscriber(broker_.Host(), broker_.Port());
  ASSERT_TRUE(subscriber.Subscribe("x"));
  ASSERT_EQ(Start("x", 1, 0, true), 0);
  EXPECT_EQ(CountTraces(traces, "in an unexpected state"), 1);
  EXPECT_EQ(State(), STREAM_THREAD_RUNNING);
  ASSERT_TRUE(subscriber.WaitForMessages(3));
}

TEST_F(StreamCallTest, RefusedTopicStartsNothing) {
  grpc_status_code status = GRPC_STATUS_OK;
  EXPECT_EQ(Start("a/#", 1, 0, true, &status), 1);
  EXPECT_EQ(status, GRPC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(State(), STREAM_THREAD_INIT);
  // The tag stays filed (the daemon removes it); the teardown frees it.
  EXPECT_EQ(info_->context->tagMap->size(), 1u);
}

TEST_F(StreamCallTest, TeardownMidStreamCancelsJoinsAndFreesEverything) {
  TraceCapture traces;
  kwmtest::MqttSubscriber subscriber(broker_.Host(), broker_.Port());
  ASSERT_TRUE(subscriber.Subscribe("long"));
  ASSERT_EQ(Start("long", 100000, 5, true), 0);
  ASSERT_EQ(Start("never", 1, 0, false), 0);
  ASSERT_TRUE(subscriber.WaitForMessages(2));
  connection_.End();  // bounded: the calls are cancelled, the thread joined, the queue drained
  EXPECT_EQ(CountTraces(traces, "Executing thrift stream thread exit handler"), 1);
  // Nothing of the cut-off request ends with a status text.
  for (const auto& message : subscriber.Messages()) {
    EXPECT_EQ(message.payload.rfind("Status: ", 0), std::string::npos);
  }
}

}  // namespace
