// Peer information over real descriptors, and the thread cancellation switches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/PeerInfo.h"
#include "tests/support/AcceptedConnection.h"
#include "tests/support/TraceCapture.h"

namespace {

// The accepted end of a TCP connection over loopback in `family`; the client's port goes to
// *clientPort, and the caller closes *clientFd and the result. -1 when it cannot be made.
int AcceptedLoopback(int family, int* clientFd, int* clientPort) {
  const char* loopback = family == AF_INET ? "127.0.0.1" : "::1";
  return kwmtest::AcceptedConnection(loopback, loopback, clientFd, clientPort);
}

// Each row makes a descriptor together with the outcome expected for it. The outputs start from
// marker values, so the comparison catches an output written when it should be left alone as well
// as a wrong value.
TEST(PeerInfo, DescribesThePeerOfRealDescriptors) {
  kwmtest::TraceCapture traces;
  struct Outcome {
    int result;
    std::string family, address, port, err;
    bool isLocal;
    bool isLocalSet = true;  // false: the call must leave isLocal as it was (true)
  };
  // A function rather than a fixed outcome, because the port and the descriptor number are known
  // only once the descriptor exists. Whatever goes into toClose is closed after the checks.
  struct Row {
    const char* what;
    // Makes the descriptor and what GetClientConnInfo must give; returns the descriptor.
    std::function<int(Outcome&, std::vector<int>& toClose)> make;
  };
  const std::string untouched = "untouched";
  const Row rows[] = {
      {"accepted IPv4 loopback socket",
       [&](Outcome& want, std::vector<int>& toClose) {
         int client = -1, port = 0;
         int fd = AcceptedLoopback(AF_INET, &client, &port);
         toClose = {client, fd};
         // The peer of the accepted end is the client, so its port is the one expected: a client
         // on port 40123 must give "40123". A loopback address does not count as local; isLocal is
         // false here.
         want = {0, "ipv4", "127.0.0.1", std::to_string(port), untouched, false};
         return fd;
       }},
      {"accepted IPv6 loopback socket",
       [&](Outcome& want, std::vector<int>& toClose) {
         int client = -1, port = 0;
         int fd = AcceptedLoopback(AF_INET6, &client, &port);
         toClose = {client, fd};
         want = {0, "ipv6", "::1", std::to_string(port), untouched, false};
         return fd;
       }},
      {"Unix-domain pair: local, nothing else touched",
       [&](Outcome& want, std::vector<int>& toClose) {
         int pair[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
         toClose = {pair[0], pair[1]};
         // Success without an address: isLocal alone tells the caller what the peer is, and the
         // strings keep their markers.
         want = {0, untouched, untouched, untouched, untouched, true};
         return pair[0];
       }},
      {"closed descriptor",
       [&](Outcome& want, std::vector<int>&) {
         // The number stays non-negative, so it passes the check below, but it no longer names
         // anything and getpeername gives EBADF. It is not put into toClose, since closing it
         // again could hit a descriptor opened since under the same number.
         int fd = open("/dev/null", O_RDONLY);
         close(fd);
         want = {1, untouched, untouched, untouched, strerror(EBADF), true, false};
         return fd;
       }},
      {"pipe",
       [&](Outcome& want, std::vector<int>& toClose) {
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         toClose = {ends[0], ends[1]};
         // An open descriptor that is no socket fails in getpeername as well, with ENOTSOCK. As
         // for the closed one, isLocal must not be written.
         want = {1, untouched, untouched, untouched, strerror(ENOTSOCK), true, false};
         return ends[0];
       }},
      {"netlink socket: a family of no client",
       [&](Outcome& want, std::vector<int>& toClose) {
         int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
         toClose = {fd};
         // Here getpeername itself succeeds and the family is what gets refused, so err keeps its
         // marker although the result is 1. Unlike the two failures above, isLocal is written, as
         // false.
         want = {1, untouched, untouched, untouched, untouched, false};
         return fd;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome want;
    std::vector<int> toClose;
    int fd = row.make(want, toClose);
    ASSERT_GE(fd, 0);
    // When the call must set isLocal, it starts as the opposite of the wanted value, so a
    // forgotten write shows: the Unix-domain row wants true and starts with false. When the call
    // must leave it alone, it starts as the wanted value, true, and any write of false shows.
    Outcome got{-1,        untouched, untouched,
                untouched, untouched, want.isLocalSet ? !want.isLocal : want.isLocal};
    got.result = GetClientConnInfo(fd, got.family, got.address, got.port, got.err, got.isLocal);
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.family, want.family);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.isLocal, want.isLocal);
    for (int end : toClose) close(end);
    const std::string fdText = std::to_string(fd);
    // An expected error text marks the rows where getpeername fails; a result of 1 without one
    // marks the refused family. Traces pile up over the rows, so the descriptor number and the
    // error text tie a trace to its row.
    if (want.err != untouched) {
      EXPECT_TRUE(
          traces.Has(LogManager::kFlagGrpc, "GetClientConnInfo: getpeername for client fd " +
                                                fdText + " failed with error: " + want.err));
    } else if (want.result == 1) {
      EXPECT_TRUE(
          traces.Has(LogManager::kFlagGrpc,
                     "GetClientConnInfo: Unrecognized socket family for client fd " + fdText));
    }
  }
}

// POSIX has no call that only reads the cancel state, so this sets one to receive the previous
// state and then puts that back.
int CancelState() {
  int state = -1;
  int ignored;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  pthread_setcancelstate(state, &ignored);
  return state;
}

TEST(ThreadCancel, SwitchesSetTheCallingThreadsState) {
  EXPECT_EQ(DisableThreadCancel(), 0);
  EXPECT_EQ(CancelState(), PTHREAD_CANCEL_DISABLE);
  // Enabling comes last, which also leaves the test thread in the default state for the tests that
  // follow.
  EXPECT_EQ(EnableThreadCancel(), 0);
  EXPECT_EQ(CancelState(), PTHREAD_CANCEL_ENABLE);
}

}  // namespace
