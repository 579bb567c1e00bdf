// The session of one outside gRPC client over real sockets and accepted calls: the connection
// check, tag ids (also when rand repeats itself), removing tags with or without their server
// side, the client id, the user metadata, the handler record and the teardown; and the server
// side of a proxied call released while a batch is pending on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>

#include "libkwm/infra/ConnectivityManager.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/GrpcToMovi.h"
#include "libkwm/infra/LogManager.h"
#include "tests/grpcclient/AcceptedCalls.h"
#include "tests/support/AcceptedConnection.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"

// The library draws tag ids with rand(); a test thread can script what it returns.
namespace {
thread_local std::deque<int>* g_scriptedRand = nullptr;
std::atomic<int> g_randCounter{1000};
}  // namespace

extern "C" int rand() {
  if (g_scriptedRand != nullptr && !g_scriptedRand->empty()) {
    int value = g_scriptedRand->front();
    g_scriptedRand->pop_front();
    return value;
  }
  return g_randCounter++;
}

namespace {

using kwmtest::CountTraces;
using kwmtest::TraceCapture;

constexpr int kGrpc = LogManager::kFlagGrpc;

TEST(GrpcClientManager, IsClientConnectedComparesTheSocketsPeerWithTheRecordedOne) {
  struct Row {
    const char* what;
    const char* listenAt;
    const char* connectFrom;
    const char* protocol;
    const char* address;
    int portOffset;  // added to the real port: a wrong port
    bool connected;
  };
  const Row rows[] = {
      {"ipv4 as recorded", "127.0.0.1", "127.0.0.1", "ipv4", "127.0.0.1", 0, true},
      {"ipv4, another port", "127.0.0.1", "127.0.0.1", "ipv4", "127.0.0.1", 1, false},
      {"ipv4 recorded as ipv6", "127.0.0.1", "127.0.0.1", "ipv6", "127.0.0.1", 0, false},
      {"ipv4 recorded as unix", "127.0.0.1", "127.0.0.1", "unix", "", 0, false},
      {"ipv6 in brackets", "::1", "::1", "ipv6", "[::1]", 0, true},
      {"ipv6 in encoded brackets", "::1", "::1", "ipv6", "%5B::1%5D", 0, true},
      {"ipv6 spelled longer", "::1", "::1", "ipv6", "[0:0:0:0:0:0:0:1]", 0, true},
      {"ipv6, another address", "::1", "::1", "ipv6", "[::2]", 0, false},
      {"ipv4 client of a dual-stack listener", "::", "127.0.0.1", "ipv4", "127.0.0.1", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int clientPort = 0, clientFd = -1;
    int fd = kwmtest::AcceptedConnection(row.listenAt, row.connectFrom, &clientFd, &clientPort);
    if (fd < 0) {
      ADD_FAILURE() << "no connection over " << row.listenAt;
      continue;
    }
    TraceCapture traces;
    GrpcClientManager manager(row.protocol, row.address,
                              std::to_string(clientPort + row.portOffset), fd);
    EXPECT_EQ(manager.IsClientConnected(), row.connected);
    EXPECT_EQ(CountTraces(traces, "src address or port mismatch for the client"),
              row.connected ? 0 : 1);
    close(fd);
    close(clientFd);
  }
}

TEST(GrpcClientManager, IsClientConnectedOnLocalAndClosedSockets) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  TraceCapture traces;
  EXPECT_TRUE(GrpcClientManager("unix", "", "", pair[0]).IsClientConnected());
  EXPECT_FALSE(GrpcClientManager("ipv4", "127.0.0.1", "1", pair[0]).IsClientConnected());
  EXPECT_TRUE(traces.Has(kGrpc,
                         "IsClientConnected: src address or port mismatch for the client "
                         "ipv4:127.0.0.1:1. Got protocol unix, address , port 0"));
  close(pair[0]);
  close(pair[1]);
  EXPECT_FALSE(GrpcClientManager("unix", "", "", pair[0]).IsClientConnected());
  EXPECT_TRUE(traces.Has(kGrpc,
                         "IsClientConnected: getpeername for the client unix:: failed "
                         "with error: Bad file descriptor"));
}

TEST(GrpcClientManager, TagIdsAreDrawnAgainWhileInUse) {
  TraceCapture traces;
  GrpcClientManager manager("ipv4", "10.0.0.1", "1", -1);
  std::deque<int> script = {7, 7, 7, 9};
  g_scriptedRand = &script;
  std::string first, second;
  EXPECT_EQ(manager.AddCallTag(first, new moviClientTag()), 0);
  EXPECT_EQ(manager.AddCallTag(second, new moviClientTag()), 0);
  g_scriptedRand = nullptr;
  EXPECT_EQ(first, "request_7");
  EXPECT_EQ(second, "request_9");
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(manager.OpenCallCount(), 2u);
  EXPECT_TRUE(traces.Has(kGrpc, "AddCallTag: Tag id request_9 added to tag map for client "));
  // Tags still filed go with the manager, with both sides of their calls.
}

TEST(GrpcClientManager, DelCallTagKeepsOrFreesTheServerSide) {
  kwmtest::CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  TraceCapture traces;
  GrpcClientManager manager("ipv4", "10.0.0.1", "1", -1);
  auto serverCall = [&] {
    kwmtest::AcceptedCall accepted = acceptor.Accept();
    gpr_timespec deadline = gpr_inf_future(GPR_CLOCK_REALTIME);
    return new GrpcToMovi(accepted.call, accepted.callCq, accepted.callDetails, deadline, "/p.S/M",
                          "host", 5, nullptr);
  };

  auto* kept = new moviClientTag();
  GrpcToMovi* survivor = serverCall();
  kept->serverCall = survivor;
  std::string keptId, freedId;
  manager.AddCallTag(keptId, kept);
  EXPECT_EQ(manager.DelCallTag(keptId, true), 0);
  // The tag is gone; its server side is the caller's, still usable.
  EXPECT_EQ(CountTraces(traces, "~GrpcToMovi: Invoking destrutor"), 0);
  EXPECT_STREQ(survivor->GetGrpcCallMethod(), "/p.S/M");

  auto* freed = new moviClientTag();
  freed->serverCall = serverCall();
  manager.AddCallTag(freedId, freed);
  EXPECT_EQ(manager.DelCallTag(freedId, false), 0);
  EXPECT_EQ(CountTraces(traces, "~GrpcToMovi: Invoking destrutor"), 1);
  EXPECT_TRUE(
      traces.Has(kGrpc, "DelCallTag: Tag id " + freedId + " is removed from tag map for client "));

  EXPECT_EQ(manager.DelCallTag(freedId, false), 1);
  EXPECT_TRUE(traces.Has(kGrpc, "DelCallTag: Tag id " + freedId + " not found for client "));
  EXPECT_EQ(manager.OpenCallCount(), 0u);
  delete survivor;
  EXPECT_EQ(CountTraces(traces, "~GrpcToMovi: Invoking destrutor"), 2);
}

TEST(GrpcToMovi, CopiesMethodAndHostAndReleasesAPendingReceive) {
  kwmtest::CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  kwmtest::AcceptedCall accepted = acceptor.Accept();
  gpr_timespec deadline = gpr_inf_future(GPR_CLOCK_REALTIME);
  std::string method = "/p.S/Method", host = "daemon-host";
  auto* serverCall = new GrpcToMovi(accepted.call, accepted.callCq, accepted.callDetails, deadline,
                                    method.c_str(), host.c_str(), 5, nullptr);
  method.assign(64, 'x');  // the daemon's texts go before the object does
  host.clear();
  EXPECT_STREQ(serverCall->GetGrpcCallMethod(), "/p.S/Method");
  EXPECT_STREQ(serverCall->GetGrpcCallHost(), "daemon-host");
  EXPECT_EQ(serverCall->GetGrpcClientCallCq(), accepted.callCq);

  // The client sends nothing: the receive stays pending into recvBuffer when the object goes.
  moviClientTag tag;
  serverCall->ResetOpCount();
  grpc_op& op = serverCall->grpcOps[serverCall->opCount++];
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &serverCall->recvBuffer;
  ASSERT_EQ(serverCall->StartBatch(&tag), GRPC_CALL_OK);
  delete serverCall;  // no abort for events left on the queue, no write into freed memory
}

// Each test leaves no connectivity watcher behind.
class WithWatcher : public ::testing::Test {
 protected:
  void TearDown() override { ConnectivityManager::ResetInstance(); }
};

TEST_F(WithWatcher, ClientIdUserMetadataAndHandlerRecord) {
  TraceCapture traces;
  GrpcClientManager manager("ipv4", "10.0.0.1", "7", -1);
  EXPECT_STREQ(manager.GetClientId(), "ipv4:10.0.0.1:7");
  EXPECT_STREQ(manager.GetClientId(), "ipv4:10.0.0.1:7");
  EXPECT_EQ(CountTraces(traces, "client id ipv4:10.0.0.1:7 added to id set"), 1);
  EXPECT_TRUE(ConnectivityManager::GetInstance()->AddClientId("ipv4:10.0.0.1:7"));

  grpc_call_info_s record;
  EXPECT_EQ(manager.AddUserToMetadata(nullptr), 1);
  EXPECT_TRUE(traces.Has(kGrpc, "AddUserToMetadata: callInfo structure is NULL"));
  EXPECT_EQ(manager.AddUserToMetadata(&record), 1);
  EXPECT_TRUE(traces.Has(kGrpc, "AddUserToMetadata: user name is NULL"));
  EXPECT_EQ(record.metadataMap, nullptr);
  manager.UpdateSessionAuthentication("alice", true, "app-1");
  EXPECT_STREQ(manager.GetClientId(), "app-1");
  EXPECT_TRUE(manager.IsClientAuthenticated());
  EXPECT_EQ(manager.AddUserToMetadata(&record), 0);
  manager.UpdateSessionAuthentication("bob", true, "app-1");
  EXPECT_EQ(manager.AddUserToMetadata(&record), 0);
  ASSERT_NE(record.metadataMap, nullptr);
  EXPECT_EQ(*record.metadataMap, (MetadataMap{{"user", "bob"}}));
  DestroyMetadataMap(record.metadataMap);

  grpcMoviCallInfo* first = nullptr;
  grpcMoviCallInfo* second = nullptr;
  manager.InitCallInfo(&first);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->handlerState, HANDLER_THREAD_INIT);
  *first->handlerState = HANDLER_THREAD_RUNNING;
  manager.InitCallInfo(&second);
  EXPECT_EQ(second, first);
  EXPECT_EQ(*second->handlerState, HANDLER_THREAD_RUNNING);
}

// The handler thread as the proxy runs it: it takes the client's queue until it shuts down.
void* DrainUntilShutdown(void* arg) {
  auto* manager = static_cast<GrpcClientManager*>(arg);
  while (grpc_completion_queue_next(manager->GetCompletionQueue(),
                                    gpr_inf_future(GPR_CLOCK_REALTIME), nullptr)
             .type != GRPC_QUEUE_SHUTDOWN) {
  }
  return nullptr;
}

TEST_F(WithWatcher, TeardownJoinsTheHandlerThreadOnlyWhenItWasStarted) {
  TraceCapture traces;
  {
    // Never got a queue: no join, no queue.
    GrpcClientManager bare("ipv4", "10.0.0.1", "1", -1);
    std::string id;
    bare.AddCallTag(id, new moviClientTag());
  }
  EXPECT_EQ(CountTraces(traces, "Removing tag with id"), 1);
  {
    // A queue and thread storage, but the thread was never started: nothing is joined.
    GrpcClientManager idle("ipv4", "10.0.0.2", "1", -1);
    EXPECT_EQ(idle.CreateCompletionQueue(nullptr), 0);
    idle.SetHandlerThreadId(new pthread_t());
    grpcMoviCallInfo* info = nullptr;
    idle.InitCallInfo(&info);
  }
  auto* manager = new GrpcClientManager("ipv4", "10.0.0.3", "1", -1);
  EXPECT_EQ(manager->CreateCompletionQueue(nullptr), 0);
  EXPECT_EQ(manager->CreateCompletionQueue(reinterpret_cast<void*>(1)), 0);  // kept as it is
  grpc_channel* channel = manager->CreateMoviChannel("127.0.0.1:1", nullptr, nullptr);
  ASSERT_NE(channel, nullptr);
  manager->AddMoviChannel("sample-serviced", channel);
  EXPECT_EQ(manager->GetMoviChannel("sample-serviced"), channel);
  EXPECT_EQ(manager->GetMoviChannel("other"), nullptr);
  auto* thread = new pthread_t();
  manager->SetHandlerThreadId(thread);
  ASSERT_EQ(pthread_create(thread, nullptr, DrainUntilShutdown, manager), 0);
  manager->SetHandlerThreadStarted();
  delete manager;  // returns once the thread ended and was joined
  EXPECT_TRUE(
      traces.Has(kGrpc, "CreateCompletionQueue:GRPC Completion queue created Successfully"));
  EXPECT_TRUE(traces.Has(kGrpc, "~GrpcClientManager: Cleaning out the channel map for client "));
}

}  // namespace
