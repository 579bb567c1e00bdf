// The connectivity watcher driven directly, with tags built as the daemon builds them and real
// channels to ports nothing listens on: the registry, the watch loop closing the session of a
// failed channel exactly once, tags that come back after their session ended (and a newer one
// filed the same key), the teardown's withdrawal, and Terminate while sessions end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/ConnectivityManager.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"
#include "tests/connectivity/WatcherSupport.h"
#include "tests/support/TempDir.h"

namespace {

using kwmtest::ChannelToNowhere;
using kwmtest::ConnectionThread;
using kwmtest::CountTraces;
using kwmtest::Fail;
using kwmtest::PeerSession;
using kwmtest::TraceCapture;
using kwmtest::WaitFor;
using kwmtest::WatchLoop;

constexpr int kGrpc = LogManager::kFlagGrpc;
constexpr int kGeneral = LogManager::kFlagGeneral;

ConnectivityManager* Watcher() { return ConnectivityManager::GetInstance(); }

std::string WillBeTerminated(const std::string& key) {
  return "DeleteChannel: Session for Client " + key +
         " will be terminated as a channel transitioned to FATAL/TRANSIENT FAILURE";
}

// On `pool`, a session with `renewed`'s peer string files a channel and ends (its watch comes
// back whenever the loop takes it); then `renewed` opens and files a channel of its own, which
// is returned. The ended session's channel goes to *ended when asked for.
grpc_channel* EndAndRenew(ConnectionThread& pool, PeerSession& renewed,
                          grpc_channel** ended = nullptr) {
  PeerSession old(pool, renewed.peer());
  old.Open();
  grpc_channel* oldChannel = old.AddWatchedChannel("sample-serviced");
  if (ended != nullptr) *ended = oldChannel;
  old.End();
  renewed.Open();
  return renewed.AddWatchedChannel("sample-serviced");
}

// Every test starts with a fresh watcher and leaves none behind.
class WatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { ConnectivityManager::ResetInstance(); }
  TraceCapture traces_;
};

TEST(ConnectivityStateNames, EveryStateHasItsName) {
  const std::pair<int, const char*> rows[] = {
      {0, "GRPC_CHANNEL_IDLE"},          {1, "GRPC_CHANNEL_CONNECTING"},
      {2, "GRPC_CHANNEL_READY"},         {3, "GRPC_CHANNEL_TRANSIENT_FAILURE"},
      {4, "GRPC_CHANNEL_FATAL_FAILURE"}, {5, ""},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(
        ConnectivityManager::GetChannelState(static_cast<grpc_connectivity_state>(row.first)),
        row.second)
        << row.first;
  }
}

// The registry with the watch loop running, one row per behaviour. Each row acts, then waits
// for the traces it expects; none of them may trace a second close.
TEST_F(WatcherTest, RegistryOperations) {
  struct Row {
    const char* what;
    std::function<void()> run;
    std::vector<std::pair<int, std::string>> traces;  // (flag, text part) expected
    std::vector<std::string> absent;                  // text parts never traced
  };
  grpc_channel* twice = ChannelToNowhere();
  grpc_channel* failing = ChannelToNowhere();
  const Row rows[] = {
      {"a channel filed twice: the second tag is freed, the first still fires",
       [&] {
         EXPECT_EQ(
             Watcher()->AddChannel(connTag::ForGrpcClient("twice", twice, "first", "ipv4:a:1")), 0);
         EXPECT_EQ(
             Watcher()->AddChannel(connTag::ForGrpcClient("twice", twice, "second", "ipv4:a:1")),
             0);
         Fail(twice);
       },
       {{kGrpc, "Listen: Grpc channel to first transitioned from GRPC_CHANNEL_IDLE state to"},
        {kGrpc, WillBeTerminated("twice")}},
       {"Grpc channel to second"}},
      {"DeleteChannel of a key nobody filed changes nothing",
       [] { Watcher()->DeleteChannel(std::string("nobody")); },
       {{kGrpc, "DeleteChannel: Tag map is empty for client nobody"}},
       {}},
      {"a client id is kept once and removed once",
       [] {
         EXPECT_FALSE(Watcher()->AddClientId("app-1"));
         EXPECT_TRUE(Watcher()->AddClientId("app-1"));
         Watcher()->DeleteClientId("app-1");
         Watcher()->DeleteClientId("app-1");  // absent: nothing
         EXPECT_FALSE(Watcher()->AddClientId("app-1"));
         Watcher()->DeleteClientId("app-1");
       },
       {{kGeneral, "AddClientId: client id app-1 added to id set"},
        {kGeneral, "AddClientId: client id app-1 exists already"},
        {kGeneral, "DeleteClientId: client id app-1 removed from id set"}},
       {}},
      {"a failed channel of a gRPC client is withdrawn; there is no registry to terminate it",
       [&] {
         EXPECT_EQ(Watcher()->AddChannel(connTag::ForGrpcClient("ipv4:127.0.0.1:7", failing,
                                                                "to-nowhere", "ipv4:127.0.0.1:7")),
                   0);
         Fail(failing);
       },
       {{kGrpc, "to GRPC_CHANNEL_TRANSIENT_FAILURE"},
        {kGrpc, "DeleteChannel: Deleting entries in tag map for client ipv4:127.0.0.1:7"},
        {kGrpc, WillBeTerminated("ipv4:127.0.0.1:7")},
        {kGrpc, "No gRPC client registry: client ipv4:127.0.0.1:7 is not terminated"}},
       {}},
  };
  WatchLoop loop;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
    for (const auto& expected : row.traces) {
      EXPECT_TRUE(WaitFor([&] {
        for (const auto& r : traces_.Records())
          if (r.flag == expected.first && r.text.find(expected.second) != std::string::npos)
            return true;
        return false;
      })) << expected.second;
    }
    for (const std::string& part : row.absent) EXPECT_EQ(CountTraces(traces_, part), 0) << part;
  }
  EXPECT_EQ(CountTraces(traces_, "will be terminated"), 2);

  // The withdrawn key is gone; its channels go as a session's teardown lets them go.
  traces_.Clear();
  Watcher()->DeleteChannel(std::string("ipv4:127.0.0.1:7"));
  EXPECT_TRUE(traces_.Has(kGrpc, "DeleteChannel: Tag map is empty for client ipv4:127.0.0.1:7"));
  grpc_channel_destroy(twice);
  grpc_channel_destroy(failing);
  EXPECT_EQ(loop.Stop(), 0);
}

TEST_F(WatcherTest, TerminateBeforeListenRanIsRefusedAndAfterwardsNoChannelIsFiled) {
  EXPECT_EQ(Watcher()->Terminate(), 1);
  EXPECT_TRUE(traces_.Has(kGrpc, "Terminate: Connectivity Manager thread id is NULL"));
  EXPECT_FALSE(Watcher()->isThreadRunning());

  {
    WatchLoop loop;
    EXPECT_TRUE(Watcher()->isThreadRunning());
    EXPECT_EQ(loop.Stop(), 0);
  }
  EXPECT_TRUE(traces_.Has(kGrpc, "Terminate: Terminating Connectivity Manager"));
  EXPECT_FALSE(Watcher()->isThreadRunning());
  // Terminated: a channel would be armed on no queue, so it is refused and stays the caller's.
  grpc_channel* channel = ChannelToNowhere();
  connTag* tag = connTag::ForGrpcClient("late", channel, "nowhere", "late");
  EXPECT_EQ(Watcher()->AddChannel(tag), 1);
  delete tag;
  // So is a tag without an owner record.
  connTag bare;
  bare.channel = channel;
  EXPECT_EQ(Watcher()->AddChannel(&bare), 1);
  grpc_channel_destroy(channel);
  EXPECT_EQ(Watcher()->Terminate(), 1);
}

// Two channels of one connection fail together: the connection is closed once; the second tag
// finds the session's channels withdrawn and is freed without a second close.
TEST_F(WatcherTest, TwoFailedChannelsOfOneSessionCloseItOnce) {
  WatchLoop loop;
  ConnectionThread pool;
  PeerSession session(pool, "localhost:40001");
  session.Open();
  grpc_channel* first = session.AddWatchedChannel("first-serviced");
  grpc_channel* second = session.AddWatchedChannel("second-serviced");
  Fail(first);
  Fail(second);
  EXPECT_TRUE(WaitFor([&] { return session.closes() >= 1; }));
  session.End();  // destroys both channels: every watch completes
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(session.closes(), 1);
  EXPECT_EQ(CountTraces(traces_, WillBeTerminated("localhost:40001")), 1);
}

// A failed channel of an outside gRPC client, filed as the daemon files it (in the client's
// session and with the watcher, keyed by the session's peer string): the registry marks the
// client terminated and wakes the daemon through the client's pipe, once; the daemon's
// DestroyClientInfo then withdraws and destroys the channel.
TEST_F(WatcherTest, AFailedChannelTerminatesItsGrpcClientThroughTheRegistry) {
  WatchLoop loop;
  GrpcInfoManager* registry = ConfigManager::GetInstance()->GetGrpcInfoManager();
  int fd = -1;
  std::string peer = "ipv4:127.0.0.1:7", rpc = "/p.S/M", err;
  grpcClientInfo* info = registry->CreateClientInfo(peer, fd, rpc, err);
  ASSERT_NE(info, nullptr) << err;
  GrpcClientManager* session = info->clientMgr;
  grpc_channel* first = ChannelToNowhere();
  grpc_channel* second = ChannelToNowhere();
  session->AddMoviChannel("first-serviced", first);
  session->AddMoviChannel("second-serviced", second);
  for (grpc_channel* channel : {first, second}) {
    ASSERT_EQ(Watcher()->AddChannel(
                  connTag::ForGrpcClient(session->GetPeerStr(), channel, "to-nowhere", peer)),
              0);
  }
  Fail(first);
  Fail(second);
  EXPECT_TRUE(WaitFor([&] { return session->IsClientTerminate(); }));
  EXPECT_TRUE(WaitFor([&] { return CountTraces(traces_, "TerminateClient: Client " + peer) > 0; }));
  EXPECT_EQ(pipeRead(info->terminatePipe[0]), 1);
  registry->DestroyClientInfo(peer);
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(CountTraces(traces_, WillBeTerminated(peer)), 1);
  EXPECT_EQ(CountTraces(traces_, "No gRPC client registry"), 0);
  ConfigManager::ResetInstanceForTesting();
}

// The teardown withdraws the channels before it destroys them and forgets the client id, both
// when a connection ends and when a stale context is discarded on a reused pool thread; the
// watches that complete afterwards close nothing.
TEST_F(WatcherTest, TeardownWithdrawsChannelsAndClientId) {
  WatchLoop loop;
  struct Row {
    const char* what;
    bool staleDiscard;
  };
  for (const Row row : {Row{"deleteContext", false}, Row{"stale context discarded", true}}) {
    SCOPED_TRACE(row.what);
    traces_.Clear();
    ConnectionThread pool;
    PeerSession session(pool, "localhost:40002");
    session.Open();
    session.AddWatchedChannel("sample-serviced");
    pool.Run(
        [] { EXPECT_FALSE(Watcher()->AddClientId(ClientManager::GetInstance()->GetClientId())); });
    PeerSession next(pool, "localhost:40003");
    if (row.staleDiscard) {
      next.Open();  // finds the earlier context on its thread
    } else {
      session.End();
    }
    EXPECT_TRUE(traces_.Has(
        kGrpc, "DeleteChannel: Deleting entries in tag map for client localhost:40002"));
    EXPECT_TRUE(
        traces_.Has(kGeneral, "DeleteClientId: client id localhost:40002 removed from id set"));
    EXPECT_FALSE(Watcher()->AddClientId("localhost:40002"));
    Watcher()->DeleteClientId("localhost:40002");
    if (row.staleDiscard) next.End();
  }
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(CountTraces(traces_, "will be terminated"), 0);
}

// A pool thread serves one connection after another. The watcher closes the connection of a
// failed channel only while the thread's context still has the tag's key and holds its channel.
TEST_F(WatcherTest, CloseThriftClientClosesOnlyTheSessionThatHoldsTheChannel) {
  ConnectionThread pool;
  PeerSession current(pool, "localhost:40004");
  // The earlier channel is destroyed; its address may come back for the current one.
  grpc_channel* earlierChannel = nullptr;
  grpc_channel* currentChannel = EndAndRenew(pool, current, &earlierChannel);

  struct Row {
    const char* what;
    std::string key;
    grpc_channel* channel;
    int closes;
  };
  const Row rows[] = {
      {"the earlier session's tag", "localhost:40004",
       earlierChannel == currentChannel ? nullptr : earlierChannel, 0},
      {"another peer's key", "localhost:40005", currentChannel, 0},
      {"the current session's own tag", "localhost:40004", currentChannel, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Watcher()->CloseThriftClient(pool.tid(), row.key, row.channel);
    EXPECT_EQ(current.closes(), row.closes);
  }
  current.End();
  {
    WatchLoop loop;  // takes the watches that completed, then terminates
    EXPECT_EQ(loop.Stop(), 0);
  }
  EXPECT_EQ(CountTraces(traces_, "will be terminated"), 0);
}

// A session ends and a new one files the same key with a new channel before the old watch has
// come back: the old tag is freed, and the new session is neither closed nor unwatched.
TEST_F(WatcherTest, WatchOfAnEndedSessionLeavesTheNewerSessionWithTheSameKeyAlone) {
  ConnectionThread pool;
  PeerSession renewed(pool, "localhost:40006");
  grpc_channel* channel = EndAndRenew(pool, renewed);  // the loop does not run yet

  WatchLoop loop;
  EXPECT_TRUE(WaitFor([&] {
    return traces_.Has(kGrpc,
                       "DeleteChannel: Channel to sample-serviced is no longer filed for client "
                       "localhost:40006");
  }));
  EXPECT_EQ(renewed.closes(), 0);
  // Still watched: its own failure closes it.
  Fail(channel);
  EXPECT_TRUE(WaitFor([&] { return renewed.closes() == 1; }));
  renewed.End();
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(CountTraces(traces_, "will be terminated"), 1);
}

// The same, 1,000 times with the loop running (so the old watch comes back before or after the
// new filing), while another thread keeps failing channels of sessions of its own.
TEST_F(WatcherTest, KeyReuseCyclesUnderLoad) {
  constexpr int kCycles = 1000;
  WatchLoop loop;
  std::atomic<bool> done{false};
  std::atomic<int> failedClosed{0};
  std::thread failer([&] {
    ConnectionThread pool;
    for (int i = 0; !done; ++i) {
      PeerSession session(pool, "localhost:failing-" + std::to_string(i % 3));
      session.Open();
      Fail(session.AddWatchedChannel("failing-serviced"));
      if (WaitFor([&] { return session.closes() == 1 || done; }) && session.closes() == 1) {
        ++failedClosed;
      }
    }
  });
  ConnectionThread pool;
  int wronglyClosed = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    PeerSession renewed(pool, "localhost:40007");
    grpc_channel* channel = EndAndRenew(pool, renewed);
    if (cycle % 100 == 99) {
      Fail(channel);  // still watched: closed by its own failure
      EXPECT_TRUE(WaitFor([&] { return renewed.closes() == 1; })) << cycle;
    } else if (renewed.closes() != 0) {
      ++wronglyClosed;
    }
    renewed.End();
  }
  done = true;
  failer.join();
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(wronglyClosed, 0);
  EXPECT_GT(failedClosed.load(), 0);
}

// Terminate while sessions end and their channels change state: nothing aborts, nothing is
// closed any more, Terminate returns 0 once the last channel is destroyed, every tag is freed.
TEST_F(WatcherTest, TerminateWhileSessionsEndAndChannelsChangeState) {
  auto loop = std::make_unique<WatchLoop>();
  std::vector<std::unique_ptr<ConnectionThread>> pools;
  std::vector<std::unique_ptr<PeerSession>> sessions;
  std::vector<grpc_channel*> channels;
  for (int i = 0; i < 8; ++i) {
    pools.push_back(std::make_unique<ConnectionThread>());
    sessions.push_back(
        std::make_unique<PeerSession>(*pools.back(), "localhost:" + std::to_string(41000 + i)));
    sessions.back()->Open();
    for (int c = 0; c < 3; ++c) {
      channels.push_back(sessions.back()->AddWatchedChannel("d" + std::to_string(c)));
    }
  }
  std::atomic<int> result{-1};
  std::thread terminating([&] { result = loop->Stop(); });
  EXPECT_TRUE(
      WaitFor([&] { return traces_.Has(kGrpc, "Terminate: Terminating Connectivity Manager"); }));
  for (grpc_channel* channel : channels) Fail(channel);
  // Terminating: nothing new is watched.
  grpc_channel* late = ChannelToNowhere();
  connTag* tag = connTag::ForGrpcClient("late", late, "nowhere", "late");
  EXPECT_EQ(Watcher()->AddChannel(tag), 1);
  delete tag;
  grpc_channel_destroy(late);
  for (auto& session : sessions) session->End();
  terminating.join();
  EXPECT_EQ(result.load(), 0);
  int closes = 0;
  for (auto& session : sessions) closes += session->closes();
  EXPECT_EQ(closes, 0) << "a session was closed after Terminate began";
  EXPECT_EQ(CountTraces(traces_, "will be terminated"), 0);
}

}  // namespace
