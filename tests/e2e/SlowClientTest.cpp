// kwmd against clients that are slow on purpose: a request that arrives, or a reply that is
// taken, a byte now and then. From its first byte a Thrift message must keep up the Thrift
// object's min-transfer-rate after read-timeout; one that falls behind loses its connection, and
// with it the pool thread and package reference that everybody else is waiting for. On the gRPC
// port a trickled HTTP/2 preface holds its own connection only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TMemoryBuffer;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// The rule under test, made quick: a message may take 1 s plus its bytes at 4 MB/s.
constexpr int kReadTimeoutSeconds = 1;
constexpr int kMinTransferRate = 4000000;
// How often a trickling client sends or takes a little.
constexpr int kTickMs = 50;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The bytes of one call as the sample API's Thrift client sends it; `make` fills the client's
// call on `client`.
template <typename Make>
std::string CallBytes(Make make) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  sample_thrift::SampleClient client(std::make_shared<TMultiplexedProtocol>(
      std::make_shared<TBinaryProtocol>(buffer), "sample.Sample"));
  make(client);
  return buffer->getBufferAsString();
}

// A TCP connection to a loopback port (see LoopbackConnection for `receiveBuffer`), closed
// with the object.
class RawConnection {
 public:
  explicit RawConnection(int port, int receiveBuffer = 0)
      : fd_(LoopbackConnection(port, "", receiveBuffer)) {}
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const char* data, size_t len) {
    while (len > 0) {
      ssize_t n = send(fd_, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  bool ClosedByPeer() const { return SocketEndedByPeer(fd_); }

 private:
  const int fd_;
};

// Clients that each send the first `burst` bytes of one call at once, then the rest a byte a
// tick until kwmd closes their connection.
class Tricklers {
 public:
  Tricklers(int port, std::string call, size_t burst)
      : port_(port), call_(std::move(call)), burst_(burst) {}

  // Connects `count` more, each sending its burst at once.
  void Add(int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>(port_);
      client->connection.Send(call_.data(), burst_);
      client->sent = burst_;
      clients_.push_back(std::move(client));
    }
  }
  // Trickles until every connection was closed by kwmd, at most `boundMs`; whether all were.
  bool RunUntilAllClosed(int boundMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(boundMs);
    while (Clock::now() < end) {
      std::vector<pollfd> open;
      std::vector<Client*> owners;
      for (auto& client : clients_) {
        if (!client->closed) {
          open.push_back({client->connection.fd(), POLLIN, 0});
          owners.push_back(client.get());
        }
      }
      if (open.empty()) return true;
      // A close shows as readable (the end of the stream) or as an error.
      int ready = poll(open.data(), open.size(), kTickMs);
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < open.size(); ++i) {
        if (ready > 0 && open[i].revents != 0 && owners[i]->connection.ClosedByPeer()) {
          owners[i]->closed = true;
          owners[i]->closedAt = now;
        }
      }
      if (ready != 0) continue;
      for (Client* client : owners) {
        if (client->closed || client->sent >= call_.size()) continue;
        if (!client->connection.Send(&call_[client->sent], 1)) {
          client->closed = true;
          client->closedAt = now;
        }
        ++client->sent;
      }
    }
    return false;
  }
  // When the first connection was closed (the epoch when none was).
  Clock::time_point FirstClose() const {
    Clock::time_point first = Clock::time_point::max();
    for (const auto& client : clients_) {
      if (client->closed && client->closedAt < first) first = client->closedAt;
    }
    return first == Clock::time_point::max() ? Clock::time_point() : first;
  }
  size_t Closed() const {
    size_t closed = 0;
    for (const auto& client : clients_) closed += client->closed;
    return closed;
  }
  size_t size() const { return clients_.size(); }

 private:
  struct Client {
    explicit Client(int port) : connection(port) {}
    RawConnection connection;
    size_t sent = 0;
    bool closed = false;
    Clock::time_point closedAt;
  };

  int port_;
  std::string call_;
  size_t burst_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// A Get on a connection of its own, in a thread of its own: when it has sent its call, and when
// its reply came.
class Bystander {
 public:
  explicit Bystander(int port)
      : thread_([this, port] {
          try {
            SampleConnection connection(port);
            sample_thrift::GetRequest request;
            request.__set_key("alpha");
            connection.client.send_Get(request);
            sent_ = true;
            sample_thrift::Record reply;
            connection.client.recv_Get(reply);
            served_ = reply.name == "alpha";
          } catch (const std::exception& e) {
            error_ = e.what();
          }
          answeredAt_ = Clock::now();
        }) {}
  ~Bystander() { Join(); }

  bool Sent() const { return sent_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join: whether the reply was the right one, and when it came.
  bool served() const { return served_; }
  const std::string& error() const { return error_; }
  Clock::time_point answeredAt() const { return answeredAt_; }

 private:
  std::atomic<bool> sent_{false};
  bool served_ = false;
  std::string error_;
  Clock::time_point answeredAt_;
  std::thread thread_;
};

class SlowClientTest : public SampleServiceTest {
 protected:
  void StartKwmd(int sessions, const std::string& thriftAttributes = "") {
    std::string config = Kwmd::ConfigText(ServiceAddress(), sessions) +
                         "system services extension-service request-response thrift = "
                         "read-timeout=" +
                         std::to_string(kReadTimeoutSeconds) +
                         " min-transfer-rate=" + std::to_string(kMinTransferRate) + " " +
                         thriftAttributes +
                         "\nsystem services extension-service traceoptions flag grpc\n";
    ASSERT_TRUE(kwmd_.Start(config)) << kwmd_.output();
    // The figures of a kwmd that has served a call and let its connection and channel go.
    const int fresh = FiguresOf(kwmd_.pid()).descriptors;
    Bystander warm(kwmd_.port());
    warm.Join();
    ASSERT_TRUE(warm.served()) << warm.error();
    ASSERT_TRUE(kwmtest::WaitFor([&] { return FiguresOf(kwmd_.pid()).descriptors <= fresh; }));
    referencesPerCall_ = ReferencesReleased("/sample.Sample/Get");
    ASSERT_GT(referencesPerCall_, 0u);
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
    }
  }
  // Waits until kwmd's descriptors are back to `idle`, and its threads too but for the few that
  // gRPC's core starts and ends as it likes; kwmd still serves.
  void ExpectBackTo(const ProcessFigures& idle) {
    Bystander after(kwmd_.port());
    after.Join();
    EXPECT_TRUE(after.served()) << after.error();
    EXPECT_TRUE(kwmtest::WaitFor([&] {
      ProcessFigures now = FiguresOf(kwmd_.pid());
      return now.threads <= idle.threads + 4 && now.descriptors <= idle.descriptors;
    })) << FiguresOf(kwmd_.pid()).threads << " threads, " << FiguresOf(kwmd_.pid()).descriptors
        << " descriptors; idle " << idle.threads << " and " << idle.descriptors;
    RecordFigures("after", FiguresOf(kwmd_.pid()));
  }

  // How many calls of `rpcPath` have let their package reference go.
  size_t ReferencesReleased(const std::string& rpcPath) {
    const std::string traces = kwmd_.Traces();
    const std::string line = "DecrRefCount: rpc request is " + rpcPath + "\n";
    size_t count = 0;
    for (auto at = traces.find(line); at != std::string::npos; at = traces.find(line, at + 1)) {
      ++count;
    }
    return count;
  }

  Kwmd kwmd_;
  size_t referencesPerCall_ = 0;  // what one served call releases
};

// 64 connections trickle a 100 KB call, a byte every 50 ms: each is closed a read time-out after
// kwmd took it up, however long the trickle could go on, so every round of them frees the pool
// threads. A bystander queued behind the first round is served within a second of its end.
TEST_F(SlowClientTest, CallsTrickledBelowTheMinimumRateLoseTheirConnectionsAndThreads) {
  constexpr int kSessions = 16;
  const int tricklers = kwmtest::kSanitized ? kSessions : 64;
  StartKwmd(kSessions);
  const ProcessFigures idle = FiguresOf(kwmd_.pid());
  RecordFigures("idle", idle);

  // The call's header and the key's length go at once: the RPC is looked up, its package
  // reference taken, and only the key trickles.
  Tricklers trickle(kwmd_.port(),
                    CallBytes([](sample_thrift::SampleClient& client) {
                      sample_thrift::GetRequest request;
                      request.__set_key(std::string(100000, 'k'));
                      client.send_Get(request);
                    }),
                    64);
  const Clock::time_point started = Clock::now();
  trickle.Add(kSessions);
  // Every session is taken before the bystander and the other tricklers queue up.
  ASSERT_TRUE(kwmtest::WaitFor(
      [&] { return FiguresOf(kwmd_.pid()).descriptors >= idle.descriptors + kSessions; }));
  Bystander bystander(kwmd_.port());
  ASSERT_TRUE(kwmtest::WaitFor([&] { return bystander.Sent(); }));
  trickle.Add(tricklers - kSessions);
  RecordFigures("held", FiguresOf(kwmd_.pid()));

  const int rounds = tricklers / kSessions;
  EXPECT_TRUE(trickle.RunUntilAllClosed(rounds * (kReadTimeoutSeconds + 2) * 1000))
      << trickle.Closed() << " of " << trickle.size() << " closed";
  bystander.Join();
  EXPECT_TRUE(bystander.served()) << bystander.error();
  const double firstClose = SecondsBetween(started, trickle.FirstClose());
  const double bystanderLatency = SecondsBetween(started, bystander.answeredAt());
  RecordProperty("first_close_ms", static_cast<int>(firstClose * 1000));
  RecordProperty("bystander_ms", static_cast<int>(bystanderLatency * 1000));
  RecordProperty("all_closed_ms", static_cast<int>(SecondsBetween(started, Clock::now()) * 1000));
  EXPECT_GE(firstClose, kReadTimeoutSeconds * 0.9);
  EXPECT_LT(bystanderLatency - firstClose, 1.0) << "first close after " << firstClose << " s";
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("ServerBufferedTransport: closing the connection of "
                                        "127.0.0.1:"));
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("its request took "));
  ExpectBackTo(idle);
  // Every call let its package reference go: each trickler's, and those of the three calls
  // served (the fixture's two and the bystander).
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return ReferencesReleased("/sample.Sample/Get") ==
           static_cast<size_t>(tricklers) + 3 * referencesPerCall_;
  })) << ReferencesReleased("/sample.Sample/Get");
}

// A client that takes an 8 MB reply a little at a time, with the only pool thread: the reply
// must be taken at the minimum rate too. The kernel's buffers take what they can at once; the
// rest is a trickle, and the connection is closed once the reply falls behind.
TEST_F(SlowClientTest, AReplyTakenBelowTheMinimumRateLosesItsConnectionAndItsThread) {
  constexpr int kSamples = 2000000;  // 8 MB of Thrift each way, 2 MB of protobuf
  StartKwmd(1, "max-message-size=16777216");
  const ProcessFigures idle = FiguresOf(kwmd_.pid());
  RecordFigures("idle", idle);

  RawConnection slow(kwmd_.port(), 4096);
  ASSERT_TRUE(slow.open());
  const std::string call = CallBytes([](sample_thrift::SampleClient& client) {
    sample_thrift::Record record;
    record.__set_samples(std::vector<int32_t>(kSamples, 1));
    client.send_Echo(record);
  });
  ASSERT_TRUE(slow.Send(call.data(), call.size()));
  pollfd first{slow.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&first, 1, 20000), 1) << "no reply";
  const Clock::time_point replyStarted = Clock::now();
  Bystander bystander(kwmd_.port());
  ASSERT_TRUE(kwmtest::WaitFor([&] { return bystander.Sent(); }));
  RecordFigures("held", FiguresOf(kwmd_.pid()));

  // Take 64 bytes a tick until kwmd gives up on the reply: each tick ends early only when the
  // connection does.
  size_t taken = 0;
  Clock::time_point closedAt;
  const Clock::time_point end = replyStarted + std::chrono::seconds(30);
  while (closedAt == Clock::time_point() && Clock::now() < end) {
    pollfd ended{slow.fd(), POLLRDHUP, 0};
    poll(&ended, 1, kTickMs);
    char bytes[64];
    ssize_t n = recv(slow.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) taken += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closedAt = Clock::now();
  }
  ASSERT_NE(closedAt, Clock::time_point())
      << "still taking the reply after 30 s, " << taken << " bytes taken; traces end with "
      << kwmd_.Traces().substr(kwmd_.Traces().size() > 3000 ? kwmd_.Traces().size() - 3000 : 0);
  EXPECT_LT(taken, call.size());
  bystander.Join();
  EXPECT_TRUE(bystander.served()) << bystander.error();
  const double held = SecondsBetween(replyStarted, closedAt);
  RecordProperty("reply_held_ms", static_cast<int>(held * 1000));
  RecordProperty("taken_bytes", static_cast<int>(taken));
  RecordProperty("bystander_after_close_ms",
                 static_cast<int>(SecondsBetween(closedAt, bystander.answeredAt()) * 1000));
  // At most the read time-out plus the whole reply at the minimum rate (the kernel may have
  // taken most of it at once), and a little more for a loaded machine.
  EXPECT_LT(held, kReadTimeoutSeconds + static_cast<double>(call.size()) / kMinTransferRate + 1.5);
  EXPECT_LT(SecondsBetween(closedAt, bystander.answeredAt()), 1.0);
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("its reply took "));
  EXPECT_EQ(ReferencesReleased("/sample.Sample/Echo"), referencesPerCall_);
  ExpectBackTo(idle);
}

// A connection to the gRPC port that trickles its HTTP/2 preface holds nothing but itself: it
// stays open over the second or so of its trickle (the Thrift rate rule does not reach the gRPC
// port), while another client's calls are served at once.
TEST(SlowGrpcClientTest, ATrickledPrefaceHoldsOnlyItsOwnConnection) {
  kwmtest::TestServiceProcess service;
  ASSERT_TRUE(service.ok());
  ProxyKwmd kwmd;
  ASSERT_TRUE(kwmd.Start(ProxyKwmd::For(service.target()))) << kwmd.kwmd().output();
  auto bystander = kwmd.NewStub();
  RawConnection trickler(kwmd.grpcPort());
  ASSERT_TRUE(trickler.open());
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  double slowestCallMs = 0;
  for (size_t sent = 0; sent < preface.size(); ++sent) {
    ASSERT_TRUE(trickler.Send(&preface[sent], 1));
    pollfd ended{trickler.fd(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&ended, 1, kTickMs), 0) << "closed after " << sent + 1 << " bytes";
    kwmtest::Blob request, reply;
    request.ParseFromString(MessageOfSize(64));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    const Clock::time_point called = Clock::now();
    ASSERT_TRUE(bystander->Echo(&context, request, &reply).ok());
    slowestCallMs = std::max(slowestCallMs, SecondsBetween(called, Clock::now()) * 1000);
  }
  RecordProperty("slowest_bystander_call_us", static_cast<int>(slowestCallMs * 1000));
  EXPECT_LT(slowestCallMs, 1000.0);
  EXPECT_FALSE(trickler.ClosedByPeer());
}

}  // namespace
}  // namespace e2e
