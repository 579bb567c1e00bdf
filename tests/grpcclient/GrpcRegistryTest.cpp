// The gRPC client registry over real sockets and real accepted calls: how peer strings are
// split, one record per peer, terminating a client through its pipe, and destroying records with
// calls still queued.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"
#include "tests/grpcclient/AcceptedCalls.h"
#include "tests/support/AcceptedConnection.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"

namespace {

using kwmtest::TraceCapture;

constexpr int kGrpc = LogManager::kFlagGrpc;

// A connected loopback TCP pair; `server` is the accepted end (the registry's client socket).
struct TcpPair {
  TcpPair() {
    int port = 0;
    server = kwmtest::AcceptedConnection("127.0.0.1", "127.0.0.1", &client, &port);
    peer = "ipv4:127.0.0.1:" + std::to_string(port);
  }
  ~TcpPair() {
    close(client);
    close(server);
  }
  int client = -1, server = -1;
  std::string peer;  // the accepted socket's peer as gRPC writes it
};

// Bytes waiting in a pipe's read end, read without blocking.
int PendingBytes(int readEnd) {
  int flags = fcntl(readEnd, F_GETFL);
  fcntl(readEnd, F_SETFL, flags | O_NONBLOCK);
  int got = pipeRead(readEnd);
  fcntl(readEnd, F_SETFL, flags);
  return got < 0 ? 0 : got;
}

TEST(GrpcRegistry, PeerStringsAreSplitIntoProtocolAddressAndPort) {
  struct Row {
    const char* peer;
    const char* peerStr;  // the session's protocol:address:port
  };
  const Row rows[] = {
      {"ipv4:127.0.0.1:5000", "ipv4:127.0.0.1:5000"},
      {"ipv6:[::1]:5000", "ipv6:[::1]:5000"},
      {"ipv6:%5B::1%5D:34108", "ipv6:%5B::1%5D:34108"},
      {"nocolon", "nocolon:nocolon:nocolon"},  // protocol, address and port are all of it
      {"one:x", "one:x:x"},                    // a single ':' gives address and port alike
      {"unix:", "unix::"},
      // Local peers keep everything after "unix:", so the daemon can tell connections apart.
      {"unix:/run/kwm.sock#7", "unix:/run/kwm.sock#7:"},
      {"unix:/run/kwm.sock#8", "unix:/run/kwm.sock#8:"},
  };
  GrpcInfoManager registry;
  int fd = -1;
  std::string rpc = "/p.S/M";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peer);
    std::string err = "untouched";
    grpcClientInfo* info = registry.CreateClientInfo(row.peer, fd, rpc, err);
    ASSERT_NE(info, nullptr) << err;
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(info->clientMgr->GetPeerStr(), row.peerStr);
    EXPECT_EQ(registry.GetClientInfo(row.peer), info);
    EXPECT_NE(info->terminatePipe[0], -1);
    EXPECT_NE(info->callPipe[1], -1);
  }
  EXPECT_EQ(registry.ClientCountForTesting(), std::size(rows));
}

TEST(GrpcRegistry, ARegisteredPeerIsRefusedAndKeepsItsRecord) {
  TraceCapture traces;
  GrpcInfoManager registry;
  int fd = -1;
  std::string rpc = "/p.S/M", err;
  grpcClientInfo* first = registry.CreateClientInfo("ipv4:10.0.0.1:1", fd, rpc, err);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(registry.CreateClientInfo("ipv4:10.0.0.1:1", fd, rpc, err), nullptr);
  EXPECT_EQ(err, "KGrpcServer: Client info for peer ipv4:10.0.0.1:1 exists already for RPC /p.S/M");
  EXPECT_EQ(registry.GetClientInfo("ipv4:10.0.0.1:1"), first);
  EXPECT_TRUE(traces.Has(kGrpc,
                         "CreateClientInfo: client info for peer ipv4:10.0.0.1:1 created "
                         "successfully"));
}

TEST(GrpcRegistry, TerminateClient) {
  TraceCapture traces;
  GrpcInfoManager registry;
  TcpPair tcp;
  std::string rpc = "/p.S/M", err;
  grpcClientInfo* info = registry.CreateClientInfo(tcp.peer, tcp.server, rpc, err);
  ASSERT_NE(info, nullptr) << err;
  bool terminated = true;

  std::string unknown = "ipv4:10.9.9.9:1";
  EXPECT_EQ(registry.TerminateClient(unknown, false, terminated), 1);
  EXPECT_FALSE(terminated);
  EXPECT_TRUE(traces.Has(kGrpc, "TerminateClient: Client ipv4:10.9.9.9:1 not found in client map"));

  // Its socket still belongs to the peer: nothing is marked or written.
  EXPECT_EQ(registry.TerminateClient(tcp.peer, true, terminated), 0);
  EXPECT_FALSE(terminated);
  EXPECT_FALSE(info->clientMgr->IsClientTerminate());
  EXPECT_EQ(PendingBytes(info->terminatePipe[0]), 0);

  // Two requests, two bytes.
  EXPECT_EQ(registry.TerminateClient(tcp.peer, false, terminated), 0);
  EXPECT_TRUE(terminated);
  EXPECT_EQ(registry.TerminateClient(tcp.peer, false, terminated), 0);
  EXPECT_TRUE(info->clientMgr->IsClientTerminate());
  EXPECT_EQ(PendingBytes(info->terminatePipe[0]), 2);
  EXPECT_TRUE(traces.Has(kGrpc, "TerminateClient: Client " + tcp.peer + " will be terminated"));
  // The record stays registered until the daemon destroys it.
  EXPECT_EQ(registry.GetClientInfo(tcp.peer), info);

  // A socket that no longer belongs to its peer is terminated by the checked request too.
  grpcClientInfo* moved = registry.CreateClientInfo("ipv4:127.0.0.1:1", tcp.server, rpc, err);
  ASSERT_NE(moved, nullptr);
  std::string movedPeer = "ipv4:127.0.0.1:1";
  EXPECT_EQ(registry.TerminateClient(movedPeer, true, terminated), 0);
  EXPECT_TRUE(terminated);
}

TEST(GrpcRegistry, DestroyingARecordFreesTheCallsStillQueued) {
  TraceCapture traces;
  kwmtest::CallAcceptor acceptor;
  ASSERT_TRUE(acceptor.ok());
  GrpcInfoManager registry;
  int fd = -1;
  std::string rpc = "/p.S/M", err;
  for (const char* peer : {"ipv4:10.0.0.1:1", "ipv4:10.0.0.2:2"}) {
    grpcClientInfo* info = registry.CreateClientInfo(peer, fd, rpc, err);
    ASSERT_NE(info, nullptr);
    info->clientMgr->UpdateSessionAuthentication("alice", true, "");
    for (int i = 0; i < 2; ++i) {
      kwmtest::AcceptedCall accepted = acceptor.Accept();
      auto* record = new grpc_call_info_s();
      record->call = accepted.call;
      record->callCq = accepted.callCq;
      record->callDetails = accepted.callDetails;
      record->method = "/p.S/M";
      EXPECT_EQ(info->clientMgr->AddUserToMetadata(record), 0);
      info->callQueue->push(record);
    }
  }
  // Sanitized builds report anything of the four records left behind.
  registry.DestroyClientInfo("ipv4:10.0.0.1:1");
  EXPECT_TRUE(traces.Has(kGrpc, "DestroyClientInfo: peer ipv4:10.0.0.1:1 deleted from client map"));
  EXPECT_EQ(registry.GetClientInfo("ipv4:10.0.0.1:1"), nullptr);
  registry.DestroyClientInfo("ipv4:10.0.0.1:1");
  EXPECT_TRUE(traces.Has(kGrpc, "DestroyClientInfo: peer ipv4:10.0.0.1:1 not found in client map"));
  registry.PurgeClientInfo();
  EXPECT_EQ(registry.ClientCountForTesting(), 0u);
  registry.PurgeClientInfo();  // empty: nothing
}

TEST(GrpcRegistry, PipeReadDrainsEveryPendingSignal) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pipeWrite(ends[1]), 1);
  EXPECT_EQ(pipeRead(ends[0]), 5);
  close(ends[1]);
  EXPECT_EQ(pipeRead(ends[0]), 0);
  close(ends[0]);
  TraceCapture traces;
  EXPECT_EQ(pipeWrite(ends[1]), -1);
  EXPECT_TRUE(traces.Has(kGrpc, "pipeWrite: pipe write failed due to Bad file descriptor"));
}

}  // namespace
