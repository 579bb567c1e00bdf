// ClientManager over in-memory connections: the connection events, the neutral results on a
// thread without a context, closing sessions from another thread, the vosd and tamd
// notifications, and the reset of the instance.
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/TestServiceProcess.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using kwmtest::Manager;
using kwmtest::MemoryConnection;
using kwmtest::RecordingTransport;
using kwmtest::SystemLogCapture;
using kwmtest::TraceCapture;

constexpr int kThrift = LogManager::kFlagThrift;
constexpr int kTimeouts = LogManager::kFlagTimeouts;

TEST(ClientContextTest, FreshRecordHoldsItsDefaults) {
  ClientContext ctx;
  EXPECT_TRUE(ctx.user.empty());
  EXPECT_TRUE(ctx.clientId.empty());
  EXPECT_TRUE(ctx.peerStr.empty());
  EXPECT_EQ(ctx.netConfSession, nullptr);
  EXPECT_TRUE(ctx.netConfDB.empty());
  EXPECT_TRUE(ctx.ephInstance.empty());
  EXPECT_FALSE(ctx.deleteOnDisconnect);
  EXPECT_FALSE(ctx.commitCheck);
  EXPECT_FALSE(ctx.noPreConfig);
  EXPECT_EQ(ctx.tamdGateway, 0u);
  EXPECT_EQ(ctx.vosdSession, nullptr);
  EXPECT_EQ(ctx.vosdClientId, -1);
  EXPECT_FALSE(ctx.authenticated);
  EXPECT_FALSE(ctx.streamThreadTerminate);
  EXPECT_FALSE(ctx.inputProtocol || ctx.outputProtocol || ctx.streamTransport || ctx.streamBuffer ||
               ctx.streamProtocol);
  EXPECT_EQ(ctx.streamThreadId, nullptr);
  EXPECT_EQ(ctx.streamMutex, nullptr);
  EXPECT_EQ(ctx.tagMutex, nullptr);
  EXPECT_EQ(ctx.streamThreadState, nullptr);
  ASSERT_NE(ctx.channelMap, nullptr);
  EXPECT_TRUE(ctx.channelMap->empty());
  EXPECT_EQ(ctx.tagMap, nullptr);
  EXPECT_EQ(ctx.completionQueue, nullptr);
  EXPECT_EQ(ctx.streamCompletionQueue, nullptr);
  EXPECT_EQ(ctx.eventPublisher, nullptr);
  EXPECT_EQ(ctx.streamCallInfo, nullptr);
  delete ctx.channelMap;  // the manager's teardown does this for a filed context
}

TEST(ClientManagerEvents, ConnectionOpensAndEndsItsContext) {
  TraceCapture traces;
  SystemLogCapture events;
  MemoryConnection conn;
  conn.Open();

  EXPECT_TRUE(traces.Has(kThrift, "createContext:Thrift client session created Host: Unknown"));
  EXPECT_EQ(events.TextsOf("KWM_APPLICATION_CONNECT"),
            std::vector<std::string>{
                "KWM_APPLICATION_CONNECT: Thrift Application connected Host: Unknown"});
  ClientContext* ctx = conn.Context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->peerStr, "Unknown");
  EXPECT_EQ(ctx->inputProtocol, conn.input);
  EXPECT_EQ(ctx->outputProtocol, conn.output);
  EXPECT_EQ(conn.input->getRecursionLimit(), 100u);
  EXPECT_EQ(conn.output->getRecursionLimit(), 100u);
  EXPECT_TRUE(ctx->deleteOnDisconnect && ctx->commitCheck && ctx->noPreConfig);
  EXPECT_EQ(Manager()->GetContext(nullptr, true), nullptr) << "the test thread has none";

  conn.Run([&] {
    Manager()->processContext(nullptr, conn.input->getTransport());
    EXPECT_EQ(Manager()->GetPeerStr(), "Unknown");
    // The client id starts as the peer string and is kept from then on.
    EXPECT_STREQ(Manager()->GetClientId(), "Unknown");
    EXPECT_EQ(ctx->clientId, "Unknown");
    std::string user = "alice";
    Manager()->UpdateSessionAuthentication(user, true, "app-7");
    EXPECT_STREQ(Manager()->GetClientId(), "app-7");
    EXPECT_TRUE(Manager()->SessionAuthenticated());
    Manager()->UpdateSessionAuthentication(user, false, "");
    EXPECT_FALSE(Manager()->SessionAuthenticated());
    EXPECT_STREQ(Manager()->GetClientId(), "Unknown");
  });
  EXPECT_TRUE(traces.Has(kThrift, "processContext:Thrift client session Process started"));
  EXPECT_TRUE(traces.Has(kThrift, "UpdateSessionAuthentication:User authentication failed "));

  conn.End();
  EXPECT_EQ(conn.Context(), nullptr);
  EXPECT_TRUE(traces.Has(kThrift, "deleteContext:Thrift client session got closed Host: Unknown"));
  EXPECT_FALSE(traces.Has(kThrift, "deleteContext:Something wrong, its wrong context..."));

  // A second end finds no context: the event is still emitted, and nothing is freed.
  conn.End();
  EXPECT_TRUE(traces.Has(kThrift, "deleteContext:Something wrong, its wrong context..."));
  EXPECT_EQ(events.TextsOf("KWM_APPLICATION_DISCONNECT"),
            std::vector<std::string>(
                2, "KWM_APPLICATION_DISCONNECT: Thrift Application disconnected Host: Unknown"));
}

// A context left behind on a reused pool thread must not hand the previous client's login,
// channels and queue to the next connection.
TEST(ClientManagerEvents, LeftoverContextOnReusedThreadIsDiscarded) {
  TraceCapture traces;
  kwmtest::TestServiceProcess service;
  ASSERT_TRUE(service.ok());
  MemoryConnection conn;
  conn.Open();
  conn.Run([&] {
    std::string user = "alice";
    Manager()->UpdateSessionAuthentication(user, true, "alice-app");
    ASSERT_EQ(Manager()->CreateCompletionQueue(nullptr), 0);
    Manager()->AddMoviChannel(
        "kwmtest", Manager()->CreateMoviChannel(service.target().c_str(), nullptr, nullptr));
    Manager()->SetStreamThreadId(new pthread_t());
  });

  auto nextInput = std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>());
  auto nextOutput = std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>());
  conn.Run([&] { Manager()->createContext(nextInput, nextOutput); });

  EXPECT_TRUE(traces.Has(kThrift, "createContext:Something wrong, its wrong context..."));
  EXPECT_TRUE(traces.Has(kThrift, "createContext:Discarding stale client context Host: Unknown"));
  EXPECT_TRUE(
      traces.Has(kThrift, "createContext: Cleaning out the channel map for client alice-app"));
  ClientContext* fresh = conn.Context();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->inputProtocol, nextInput);
  EXPECT_EQ(fresh->outputProtocol, nextOutput);
  conn.Run([&] {
    EXPECT_FALSE(Manager()->SessionAuthenticated());
    EXPECT_STREQ(Manager()->GetClientId(), "Unknown");
    EXPECT_EQ(Manager()->GetMoviChannel("kwmtest"), nullptr);
    EXPECT_EQ(Manager()->GetCompletionQueue(), nullptr);
    EXPECT_EQ(Manager()->GetStreamThreadId(), nullptr);
  });
  // The sanitizer build shows that the discarded channel, queue and thread id were freed.
}

// Every accessor on a thread without a context gives its neutral result, and the setters
// change nothing, not even another thread's context.
TEST(ClientManagerNeutral, EveryAccessorIsNeutralWithoutAContext) {
  TraceCapture traces;
  MemoryConnection other;
  other.Open();
  grpc_channel* filed = nullptr;
  grpc_completion_queue* queue = nullptr;
  other.Run([&] {
    std::string user = "alice";
    Manager()->UpdateSessionAuthentication(user, true, "alice-app");
    Manager()->SetNetConfDB("app_1");
    ASSERT_EQ(Manager()->CreateCompletionQueue(nullptr), 0);
    queue = Manager()->GetCompletionQueue();
    filed = Manager()->CreateMoviChannel("127.0.0.1:1", nullptr, nullptr);
    Manager()->AddMoviChannel("vosd", filed);
  });

  ClientManager* m = Manager();
  int marker = 0;
  struct Row {
    const char* what;
    std::function<bool()> neutral;
  };
  const std::vector<Row> rows = {
      {"GetPeerStr", [&] { return m->GetPeerStr().empty(); }},
      {"GetClientId", [&] { return m->GetClientId() == nullptr; }},
      {"SessionAuthenticated", [&] { return !m->SessionAuthenticated(); }},
      {"SetStreamThreadId",
       [&] {
         pthread_t id{};
         m->SetStreamThreadId(&id);  // not kept, so a stack object is safe
         return m->GetStreamThreadId() == nullptr;
       }},
      {"GetStreamThreadId", [&] { return m->GetStreamThreadId() == nullptr; }},
      {"GetStreamBuffer", [&] { return !m->GetStreamBuffer(); }},
      {"GetStreamProtocol", [&] { return !m->GetStreamProtocol(); }},
      {"GetStreamCompletionQueue", [&] { return m->GetStreamCompletionQueue() == nullptr; }},
      {"CreateCompletionQueue",
       [&] { return m->CreateCompletionQueue(nullptr) == 1 && !m->GetCompletionQueue(); }},
      {"GetCompletionQueue", [&] { return m->GetCompletionQueue() == nullptr; }},
      {"GetMoviChannel", [&] { return m->GetMoviChannel("vosd") == nullptr; }},
      {"AddMoviChannel",
       [&] {
         grpc_channel* mine = m->CreateMoviChannel("127.0.0.1:1", nullptr, nullptr);
         m->AddMoviChannel("tamd", mine);
         bool filedNowhere = m->GetMoviChannel("tamd") == nullptr;
         grpc_channel_destroy(mine);  // still the caller's
         return filedNowhere;
       }},
      {"GetVosdSession", [&] { return m->GetVosdSession() == nullptr; }},
      {"GetTamdGateway", [&] { return m->GetTamdGateway() == 0; }},
      {"SetNetConfDB",
       [&] {
         m->SetNetConfDB("app_2");
         return m->GetNetConfDB().empty();
       }},
      {"GetNetConfDB", [&] { return m->GetNetConfDB().empty(); }},
      {"SetNetConfSession",
       [&] {
         m->SetNetConfSession(&marker);
         return m->GetNetConfSession() == nullptr;
       }},
      {"GetNetConfSession", [&] { return m->GetNetConfSession() == nullptr; }},
      {"NetConfSessionDown",
       [&] {
         m->NetConfSessionDown();
         return true;
       }},
      {"UpdateSessionAuthentication",
       [&] {
         std::string user = "mallory";
         m->UpdateSessionAuthentication(user, true, "mallory-app");
         return !m->SessionAuthenticated() && m->GetClientId() == nullptr;
       }},
      {"AddUserToMetadata",
       [&] {
         std::map<std::string, std::string> metadata;
         return m->AddUserToMetadata(&metadata) == 1 && metadata.empty() &&
                traces.Has(kThrift, "AddUserToMetadata: context is NULL");
       }},
      {"CloseClientSession",
       [&] {
         pthread_t self = pthread_self();
         m->CloseClientSession(&self);
         m->CloseClientSession(static_cast<ClientContext*>(nullptr));
         return true;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(row.neutral());
  }

  ClientContext* ctx = other.Context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->user, "alice");
  EXPECT_EQ(ctx->clientId, "alice-app");
  EXPECT_TRUE(ctx->authenticated);
  EXPECT_EQ(ctx->netConfDB, "app_1");
  EXPECT_EQ(ctx->netConfSession, nullptr);
  EXPECT_EQ(ctx->completionQueue, queue);
  EXPECT_EQ(*ctx->channelMap, (ClientContext::ChannelMap{{"vosd", filed}}));
  EXPECT_EQ(static_cast<RecordingTransport*>(other.input->getTransport().get())->closes(), 0);
}

// Closing from another thread: both transports are closed, a failing input close is traced
// and does not keep the output open, and nothing is freed.
TEST(ClientManagerClose, ClosesBothTransportsEvenWhenOneThrows) {
  struct Row {
    const char* what;
    std::string inputFailure, outputFailure;
    std::vector<std::string> traced;
  };
  const std::vector<Row> rows = {
      {"both close", "", "", {}},
      {"input throws",
       "input gone",
       "",
       {"CloseClientSession:Client input close failed: input gone"}},
      {"output throws",
       "",
       "output gone",
       {"CloseClientSession:Client output close failed: output gone"}},
      {"both throw",
       "in",
       "out",
       {"CloseClientSession:Client input close failed: in",
        "CloseClientSession:Client output close failed: out"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TraceCapture traces;
    auto in = std::make_shared<RecordingTransport>(row.inputFailure);
    auto out = std::make_shared<RecordingTransport>(row.outputFailure);
    MemoryConnection conn(in, out);
    conn.Open();
    pthread_t tid = conn.tid();
    Manager()->CloseClientSession(&tid);
    EXPECT_EQ(in->closes(), 1);
    EXPECT_EQ(out->closes(), 1);
    EXPECT_EQ(kwmtest::CountTraces(traces, "close failed"), static_cast<int>(row.traced.size()));
    for (const std::string& text : row.traced) EXPECT_TRUE(traces.Has(kThrift, text)) << text;
    EXPECT_NE(conn.Context(), nullptr) << "the connection's own thread frees its context";
  }
}

// The vosd and tamd notifications end exactly the connections that hold such a session.
TEST(ClientManagerClose, NotificationsCloseExactlyTheSessionsThatHoldThem) {
  static int vosdSession = 0;
  struct Row {
    const char* what;
    std::function<void(ClientManager*)> notify;
    std::function<void(ClientContext*)> hold;       // gives a context the session
    std::function<void(ClientContext*)> holdOther;  // gives it the other kind only
    const char* broken;
    const char* event;
  };
  const std::vector<Row> rows = {
      {"vosd", [](ClientManager* m) { m->NotifyVosdSessionDown(); },
       [](ClientContext* c) { c->vosdSession = &vosdSession; },
       [](ClientContext* c) { c->tamdGateway = 9; }, "NotifyVosdSessionDown:VOSD Session broken...",
       "KWM_SERVICE_DAEMON_DISCONNECT: VOSD Service daemon disconnect"},
      {"tamd", [](ClientManager* m) { m->NotifyTamdSessionDown(); },
       [](ClientContext* c) { c->tamdGateway = 7; },
       [](ClientContext* c) { c->vosdSession = &vosdSession; },
       "NotifyTamdSessionDown:TAMD Session broken...",
       "KWM_SERVICE_DAEMON_DISCONNECT: TAMD Service daemon disconnect"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // No context holds one: the event is still emitted, and nothing is closed.
      TraceCapture traces;
      SystemLogCapture events;
      auto in = std::make_shared<RecordingTransport>();
      MemoryConnection plain(in);
      plain.Open();
      row.notify(Manager());
      EXPECT_TRUE(traces.Has(kTimeouts, row.broken));
      EXPECT_EQ(events.TextsOf("KWM_SERVICE_DAEMON_DISCONNECT"),
                std::vector<std::string>{row.event});
      EXPECT_EQ(in->closes(), 0);
    }
    std::vector<std::shared_ptr<RecordingTransport>> ins, outs;
    std::vector<std::unique_ptr<MemoryConnection>> conns;
    for (int i = 0; i < 3; ++i) {
      ins.push_back(std::make_shared<RecordingTransport>());
      outs.push_back(std::make_shared<RecordingTransport>());
      conns.push_back(std::make_unique<MemoryConnection>(ins.back(), outs.back()));
      conns.back()->Open();
    }
    conns[0]->Run([&] { row.holdOther(conns[0]->Context()); });
    conns[1]->Run([&] { row.hold(conns[1]->Context()); });
    conns[2]->Run([&] { row.hold(conns[2]->Context()); });
    row.notify(Manager());
    const int expected[] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ins[i]->closes(), expected[i]) << "connection " << i;
      EXPECT_EQ(outs[i]->closes(), expected[i]) << "connection " << i;
    }
  }
}

TEST(ClientManagerInstance, ResetInstanceGivesANewInstanceAndContextMap) {
  TraceCapture traces;
  ClientManager* old = Manager();
  EXPECT_EQ(Manager(), old);
  MemoryConnection left;
  left.Open();
  ClientContext* abandoned = left.Context();
  ASSERT_NE(abandoned, nullptr);

  ClientManager::ResetInstance();
  ClientManager* next = Manager();
  EXPECT_NE(next, old);
  EXPECT_EQ(Manager(), next);
  EXPECT_TRUE(
      traces.Has(kThrift, "GetInstance: 1 client contexts of the previous server abandoned"));
  // The new map is empty: the earlier connection's context is no longer found.
  EXPECT_EQ(left.Context(), nullptr);
  left.End();
  EXPECT_TRUE(traces.Has(kThrift, "deleteContext:Something wrong, its wrong context..."));

  // The new instance serves new connections.
  MemoryConnection fresh;
  fresh.Open();
  EXPECT_NE(fresh.Context(), nullptr);
  fresh.End();
  EXPECT_EQ(fresh.Context(), nullptr);

  // The library never frees what a reset forgot; the daemon (here the test) does.
  delete abandoned->channelMap;
  delete abandoned;
  delete old;
}

}  // namespace
