// The batches the proxy starts on accepted calls: the error batch by what the outside client is
// still owed, the status batch's room, the compression rewrite of the initial metadata, and the
// call start's answers before a call is handed over.
//
// grpc_call_start_batch is wrapped here (this executable's definition takes the place of the
// runtime's for the library too): every batch is recorded with its operations, and a read of an
// internal call can be refused on request.
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/GrpcToMovi.h"
#include "libkwm/infra/LogManager.h"
#include "tests/grpcclient/AcceptedCalls.h"
#include "tests/grpcproxy/ProxyHarness.h"
#include "tests/support/GrpcByteBuffers.h"
#include "tests/support/RealStartBatch.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"

namespace {

struct RecordedBatch {
  grpc_call* call;
  std::vector<grpc_op_type> ops;
  kwmtest::CoreMetadata initialMetadata;  // of a SEND_INITIAL_METADATA
  grpc_status_code status = GRPC_STATUS_OK;  // of a SEND_STATUS_FROM_SERVER
  std::string details;
  grpc_call_error result;
};

std::mutex g_lock;
std::vector<RecordedBatch> g_batches;  // guarded by g_lock
// Calls whose first batch was an internal call's (initial metadata, message, close and the
// receive of the initial metadata in one batch); guarded by g_lock.
std::set<grpc_call*> g_internalCalls;
// When set, the next read of an internal call is refused (and the flag cleared).
std::atomic<bool> g_refuseInternalRead{false};

bool IsInternalFirstBatch(const RecordedBatch& batch) {
  return batch.ops == std::vector<grpc_op_type>{GRPC_OP_SEND_INITIAL_METADATA,
                                                GRPC_OP_SEND_MESSAGE,
                                                GRPC_OP_SEND_CLOSE_FROM_CLIENT,
                                                GRPC_OP_RECV_INITIAL_METADATA};
}

RecordedBatch Describe(grpc_call* call, const grpc_op* ops, size_t nops) {
  RecordedBatch batch{call, {}, {}, GRPC_STATUS_OK, "", GRPC_CALL_OK};
  for (size_t i = 0; i < nops; ++i) {
    batch.ops.push_back(ops[i].op);
    if (ops[i].op == GRPC_OP_SEND_INITIAL_METADATA) {
      for (size_t j = 0; j < ops[i].data.send_initial_metadata.count; ++j) {
        const grpc_metadata& entry = ops[i].data.send_initial_metadata.metadata[j];
        batch.initialMetadata.emplace_back(kwmtest::SliceText(entry.key),
                                           kwmtest::SliceText(entry.value));
      }
    }
    if (ops[i].op == GRPC_OP_SEND_STATUS_FROM_SERVER) {
      batch.status = ops[i].data.send_status_from_server.status;
      const grpc_slice* details = ops[i].data.send_status_from_server.status_details;
      if (details != nullptr) batch.details = kwmtest::SliceText(*details);
    }
  }
  return batch;
}

}  // namespace

extern "C" grpc_call_error grpc_call_start_batch(grpc_call* call, const grpc_op* ops, size_t nops,
                                                 void* tag, void* reserved) {
  RecordedBatch batch = Describe(call, ops, nops);
  bool refuse = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (IsInternalFirstBatch(batch)) g_internalCalls.insert(call);
    refuse = batch.ops == std::vector<grpc_op_type>{GRPC_OP_RECV_MESSAGE} &&
             g_internalCalls.count(call) != 0 && g_refuseInternalRead.exchange(false);
  }
  batch.result = refuse ? GRPC_CALL_ERROR : kwmtest::RealStartBatch(call, ops, nops, tag, reserved);
  std::lock_guard<std::mutex> hold(g_lock);
  g_batches.push_back(batch);
  return batch.result;
}

namespace {

using kwmtest::AcceptedCall;
using kwmtest::CallAcceptor;
using kwmtest::CoreMetadata;
using kwmtest::CountTraces;
using kwmtest::TraceCapture;
using Ops = std::vector<grpc_op_type>;

constexpr int kGrpc = LogManager::kFlagGrpc;
const char kMethod[] = "/kwmtest.Probe/Call";

std::vector<RecordedBatch> BatchesOn(grpc_call* call) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<RecordedBatch> found;
  for (const RecordedBatch& batch : g_batches)
    if (batch.call == call) found.push_back(batch);
  return found;
}

// The server side of one accepted call, as the daemon makes it. The batches recorded so far are
// forgotten: a call may take the address of one released before.
GrpcToMovi* ServerSideOf(const AcceptedCall& accepted, int maxOps = 5) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_batches.clear();
  }
  gpr_timespec deadline = gpr_inf_future(GPR_CLOCK_REALTIME);
  return new GrpcToMovi(accepted.call, accepted.callCq, accepted.callDetails, deadline, kMethod,
                        "", maxOps, nullptr);
}

TEST(GrpcProxyBatchTest, TheErrorBatchHoldsWhatTheClientIsStillOwed) {
  const Ops statusOnly = {GRPC_OP_SEND_STATUS_FROM_SERVER, GRPC_OP_RECV_CLOSE_ON_SERVER};
  struct Row {
    const char* what;
    std::vector<int> before;  // server operations made first, in order
    Ops errorBatch;
  };
  const Row rows[] = {
      {"nothing yet",
       {},
       {GRPC_OP_RECV_MESSAGE, GRPC_OP_SEND_INITIAL_METADATA, GRPC_OP_SEND_STATUS_FROM_SERVER,
        GRPC_OP_RECV_CLOSE_ON_SERVER}},
      {"the request received",
       {kServerOpRecvMessage},
       {GRPC_OP_SEND_INITIAL_METADATA, GRPC_OP_SEND_STATUS_FROM_SERVER,
        GRPC_OP_RECV_CLOSE_ON_SERVER}},
      {"the initial metadata sent", {kServerOpRecvMessage, kServerOpSendInitialMetadata}, statusOnly},
      {"a reply sent",
       {kServerOpRecvMessage, kServerOpSendInitialMetadata, kServerOpSendMessage},
       statusOnly},
      {"the status sent", {kServerOpRecvMessage, kServerOpSendStatus}, {}},
      {"an earlier error batch", {kServerOpSendError}, {}},
  };
  CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AcceptedCall accepted = acceptor.Accept();
    GrpcToMovi* sc = ServerSideOf(accepted);
    moviClientTag tag;
    // The client never closes: batches holding a receive or the close are not waited for.
    for (int op : row.before) {
      sc->ResetOpCount();
      int rc = 0;
      if (op == kServerOpRecvMessage) rc = sc->RecvMessage(&tag, true, false);
      if (op == kServerOpSendInitialMetadata) rc = sc->SendInitialMetadata(&tag, nullptr, true, true);
      if (op == kServerOpSendMessage) {
        sc->sendBuffer = kwmtest::ByteBufferOf("reply");
        rc = sc->SendMessage(&tag, true, true);
      }
      if (op == kServerOpSendStatus) rc = sc->SendStatus(&tag, nullptr, true, false);
      if (op == kServerOpSendError) rc = sc->SendError(&tag, true, false);
      EXPECT_EQ(rc, 0) << op;
    }
    tag.status = GRPC_STATUS_UNAVAILABLE;
    tag.message = "it failed";
    EXPECT_EQ(sc->SendError(&tag, true, false), 0);
    EXPECT_EQ(tag.serverOp, kServerOpSendError);
    std::vector<RecordedBatch> batches = BatchesOn(accepted.call);
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.back().ops, row.errorBatch);
    EXPECT_EQ(batches.back().result, GRPC_CALL_OK);
    if (!row.errorBatch.empty()) {
      EXPECT_EQ(batches.back().status, GRPC_STATUS_UNAVAILABLE);
      EXPECT_EQ(batches.back().details, "it failed");
    }
    delete sc;
  }
}

TEST(GrpcProxyBatchTest, TheStatusBatchNeedsTwoFreeEntries) {
  CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  struct Row {
    int filled;
    int result;
  };
  for (const Row& row : {Row{4, 1}, Row{3, 0}}) {
    SCOPED_TRACE(row.filled);
    TraceCapture traces;
    AcceptedCall accepted = acceptor.Accept();
    GrpcToMovi* sc = ServerSideOf(accepted, 5);
    for (int i = 0; i < row.filled; ++i) sc->grpcOps[i].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
    sc->opCount = row.filled;
    moviClientTag tag;
    EXPECT_EQ(sc->SendStatus(&tag, nullptr, false, false), row.result);
    if (row.result == 1) {
      EXPECT_EQ(sc->opCount, row.filled);  // nothing filled
      EXPECT_EQ(tag.status, GRPC_STATUS_UNAVAILABLE);
      EXPECT_EQ(tag.message, "op count error during send status");
      EXPECT_TRUE(traces.Has(
          kGrpc, "SendStatus:Total operation count exceeded for RPC: /kwmtest.Probe/Call"));
    } else {
      EXPECT_EQ(sc->opCount, row.filled + 2);
      EXPECT_EQ(sc->grpcOps[row.filled].op, GRPC_OP_SEND_STATUS_FROM_SERVER);
      EXPECT_EQ(sc->grpcOps[row.filled + 1].op, GRPC_OP_RECV_CLOSE_ON_SERVER);
    }
    EXPECT_TRUE(BatchesOn(accepted.call).empty());
    delete sc;
  }
}

TEST(GrpcProxyBatchTest, ACompressionRequestIsRewrittenIntoTheRuntimesKey) {
  const std::string request = kMoviCompressionRequestKey;
  const std::string runtime = kGrpcCompressionRequestKey;
  struct Row {
    const char* what;
    std::string configured;
    CoreMetadata daemonSent;
    CoreMetadata clientGets;
    int compressionTraces;
    bool requested;
  };
  const Row rows[] = {
      {"requested, gzip configured",
       "gzip",
       {{"a", "1"}, {request, "yes"}, {"b", "2"}},
       {{"a", "1"}, {runtime, "gzip"}, {"b", "2"}},
       1,
       true},
      {"requested, none configured", "", {{"a", "1"}, {request, "yes"}, {"b", "2"}},
       {{"a", "1"}, {"b", "2"}}, 0, true},
      {"requested twice", "gzip", {{request, "x"}, {"a", "1"}, {request, "y"}},
       {{runtime, "gzip"}, {"a", "1"}, {runtime, "gzip"}}, 2, true},
      {"not requested", "gzip", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, 0, false},
      {"no metadata", "gzip", {}, {}, 0, false},
  };
  kwmtest::ConfiguredCompression config;
  CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    config.Set(row.configured);
    TraceCapture traces;
    std::vector<grpc_metadata> entries(row.daemonSent.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = grpc_metadata{};
      entries[i].key = grpc_slice_from_static_string(row.daemonSent[i].first.c_str());
      entries[i].value = grpc_slice_from_static_string(row.daemonSent[i].second.c_str());
    }
    grpc_metadata_array md{entries.size(), entries.size(), entries.data()};
    EXPECT_EQ(GrpcToMovi::IsCompressionRequested(&md), row.requested ? 1 : 0);

    AcceptedCall accepted = acceptor.Accept();
    GrpcToMovi* sc = ServerSideOf(accepted);
    moviClientTag tag;
    EXPECT_EQ(sc->SendInitialMetadata(&tag, &md, true, false), 0);
    EXPECT_EQ(md.count, row.daemonSent.size());  // the daemon's array is left as it was
    std::vector<RecordedBatch> batches = BatchesOn(accepted.call);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].ops, Ops{GRPC_OP_SEND_INITIAL_METADATA});
    EXPECT_EQ(batches[0].initialMetadata, row.clientGets);
    EXPECT_EQ(CountTraces(traces, "SendInitialMetadata : Compression 'gzip' requested for RPC: " +
                                      std::string(kMethod)),
              row.compressionTraces);
    delete sc;
  }
}

// A registered client for call starts made by hand on accepted calls.
class RegisteredClient {
 public:
  RegisteredClient() {
    std::string peer = kPeer, rpc = "setup", err;
    int fd = -1;
    grpcClientInfo* record = Registry()->CreateClientInfo(peer, fd, rpc, err);
    manager = record->clientMgr;
    manager->CreateCompletionQueue(nullptr);
    manager->SetHandlerThreadId(new pthread_t());
    manager->InitCallInfo(&info);
  }
  ~RegisteredClient() { Registry()->DestroyClientInfo(kPeer); }
  static GrpcInfoManager* Registry() { return ConfigManager::GetInstance()->GetGrpcInfoManager(); }
  // The call start of `sc` for `peer`, without a channel (the call is never started).
  int Start(GrpcToMovi* sc, std::string peer) {
    bool startHandler = true;
    return sc->CreateUnaryCall(info, nullptr, manager->GetCompletionQueue(), "client",
                               manager->GetHandlerThreadId(), peer, startHandler, nullptr);
  }

  static constexpr const char* kPeer = "ipv4:127.0.0.1:2";
  GrpcClientManager* manager = nullptr;
  grpcMoviCallInfo* info = nullptr;
};

TEST(GrpcProxyBatchTest, AQueueShutDownBeforeTheRequestEndsTheStartWithNothingSent) {
  CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  RegisteredClient client;
  AcceptedCall accepted = acceptor.Accept();  // the client sends no message
  GrpcToMovi* sc = ServerSideOf(accepted);
  std::atomic<int> result{-1};
  std::thread start([&] { result = client.Start(sc, RegisteredClient::kPeer); });
  ASSERT_TRUE(kwmtest::WaitFor([&] { return !BatchesOn(accepted.call).empty(); }));
  grpc_completion_queue_shutdown(accepted.callCq);
  grpc_call_cancel(accepted.call, nullptr);  // a shut-down queue shows only once the receive ends
  start.join();
  EXPECT_EQ(result, 1);
  std::vector<RecordedBatch> batches = BatchesOn(accepted.call);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].ops, Ops{GRPC_OP_RECV_MESSAGE});
  EXPECT_EQ(client.manager->OpenCallCount(), 0u);
  EXPECT_EQ(*client.info->handlerState, HANDLER_THREAD_INIT);
  delete sc;
}

TEST(GrpcProxyBatchTest, APeerWithoutARecordIsAnsweredWith14AndNothingElseChanges) {
  CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  RegisteredClient client;
  AcceptedCall accepted = acceptor.Accept();
  GrpcToMovi* sc = ServerSideOf(accepted);
  EXPECT_EQ(client.Start(sc, "ipv4:127.0.0.1:3"), 1);
  std::vector<RecordedBatch> batches = BatchesOn(accepted.call);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].ops, (Ops{GRPC_OP_RECV_MESSAGE, GRPC_OP_SEND_INITIAL_METADATA,
                                 GRPC_OP_SEND_STATUS_FROM_SERVER, GRPC_OP_RECV_CLOSE_ON_SERVER}));
  EXPECT_EQ(batches[0].status, GRPC_STATUS_UNAVAILABLE);
  EXPECT_EQ(batches[0].details, "Client info not found for peer ipv4:127.0.0.1:3");
  EXPECT_EQ(client.info->clientMgr, nullptr);  // the record is untouched
  EXPECT_EQ(*client.info->handlerState, HANDLER_THREAD_INIT);
  delete sc;
}

// A failure after the initial metadata went out: the error batch carries the status alone, and
// the outside client gets it.
TEST(GrpcProxyBatchTest, AFailureMidCallSendsTheStatusWithoutRepeatingTheMetadata) {
  kwmtest::CoreServerScript script;
  script.echoRequest = true;
  script.initialMetadata = {{"x-from", "daemon"}};
  kwmtest::CoreTestServer daemon(script);
  kwmtest::ProxyHarness harness(daemon.target());
  ASSERT_TRUE(harness.ok());
  grpc_channel* channel = kwmtest::OutsideChannel(harness.target());
  g_refuseInternalRead = true;
  kwmtest::OutsideAnswer answer;
  {
    kwmtest::OutsideCall call(channel, "/kwmtest.TestService/Echo", std::string("request"));
    answer = call.RunToEnd();
  }
  grpc_channel_destroy(channel);
  EXPECT_FALSE(g_refuseInternalRead);
  ASSERT_TRUE(answer.finished);
  EXPECT_EQ(answer.status, GRPC_STATUS_UNAVAILABLE);
  EXPECT_EQ(answer.details, "Error fetching data from daemon for streaming");
  EXPECT_TRUE(answer.messages.empty());
  EXPECT_EQ(answer.initialMetadata.back(), (std::pair<std::string, std::string>("x-from", "daemon")));
  EXPECT_TRUE(kwmtest::WaitFor([&] { return harness.manager()->OpenCallCount() == 0; }));
}

}  // namespace
