// The client manager as the event handler of a real Thrift thread-pool server with real socket
// clients: each connection sees only its own context, an ended connection releases its
// context, and a session closed from another thread ends its connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SessionProbe.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/KThriftServerLib.h"
#include "libkwm/infra/LogManager.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"

namespace {

using apache::thrift::TMultiplexedProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::server::TThreadPoolServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using kwmtest::Manager;
using kwmtest::TraceCapture;

// Runs on the connection's pool thread, like the daemon's handlers.
class ProbeHandler : public kwmtest::SessionProbeIf {
 public:
  void Login(const std::string& user, const std::string& clientId) override {
    std::string name = user;
    Manager()->UpdateSessionAuthentication(name, true, clientId);
  }
  void WhoAmI(std::string& out) override {
    std::map<std::string, std::string> metadata;
    Manager()->AddUserToMetadata(&metadata);
    const char* id = Manager()->GetClientId();
    std::ostringstream text;
    text << (metadata.count("user") ? metadata["user"] : "-") << ' ' << (id ? id : "(none)") << ' '
         << Manager()->GetPeerStr() << ' ' << static_cast<unsigned long>(pthread_self());
    out = text.str();
  }
  bool Connect(const std::string& target) override {
    if (Manager()->GetCompletionQueue() == nullptr && Manager()->CreateCompletionQueue(nullptr))
      return false;
    grpc_channel* channel = Manager()->CreateMoviChannel(target.c_str(), nullptr, nullptr);
    Manager()->AddMoviChannel("probe", channel);
    if (Manager()->GetMoviChannel("probe") != channel) {
      grpc_channel_destroy(channel);
      return false;
    }
    return true;
  }
};

// A thread-pool server on a free loopback port with the client manager as its event handler
// and the probe behind a multiplexed processor taken from the processor holder, as the daemon
// sets its server up.
class ProbeServer {
 public:
  ProbeServer() {
    auto processor = std::make_shared<TMultiplexedProcessor>();
    processor->registerProcessor("SessionProbe", std::make_shared<kwmtest::SessionProbeProcessor>(
                                                     std::make_shared<ProbeHandler>()));
    KThriftServerLib::SetServerProcessor(processor);
    // A port seen free can be taken before the server binds it: try again on a new one.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      Start(kwmtest::ClosedLoopbackPort());
    }
  }
  ~ProbeServer() { Stop(); }

  int port() const { return port_; }
  void Stop() {
    if (!serving_.joinable()) return;
    server_->stop();
    serving_.join();
    KThriftServerLib::DestroyServerProcessor();
  }

 private:
  void Start(int port) {
    auto socket = std::make_shared<TServerSocket>("127.0.0.1", port);
    // Shared with the callback and the serving thread, which may outlive this call.
    auto state = std::make_shared<std::atomic<int>>(0);  // 1 bound, 2 failed
    socket->setListenCallback([state](THRIFT_SOCKET) { *state = 1; });
    auto workers = ThreadManager::newSimpleThreadManager(4);
    workers->threadFactory(std::make_shared<ThreadFactory>());
    workers->start();
    auto server =
        std::make_shared<TThreadPoolServer>(KThriftServerLib::GetServerProcessor(), socket,
                                            std::make_shared<TBufferedTransportFactory>(),
                                            std::make_shared<TBinaryProtocolFactory>(), workers);
    // The server must never free the manager: a shared pointer that deletes nothing.
    server->setServerEventHandler(std::shared_ptr<ClientManager>(Manager(), [](ClientManager*) {}));
    std::thread serving([server, state] {
      try {
        server->serve();
      } catch (const TTransportException&) {
        *state = 2;
      }
    });
    kwmtest::WaitFor([&] { return *state != 0; }, 5000);
    if (*state == 1) {
      server_ = server;
      serving_ = std::move(serving);
      port_ = port;
    } else {
      serving.join();
    }
  }

  std::shared_ptr<TThreadPoolServer> server_;
  std::thread serving_;
  int port_ = 0;
};

// A real socket client of the probe service.
struct ProbeClient {
  explicit ProbeClient(int port)
      : socket(std::make_shared<TSocket>("127.0.0.1", port)),
        transport(std::make_shared<TBufferedTransport>(socket)),
        client(std::make_shared<TMultiplexedProtocol>(std::make_shared<TBinaryProtocol>(transport),
                                                      "SessionProbe")) {
    // The server may still be between its bind and its listen.
    kwmtest::WaitFor(
        [&] {
          try {
            transport->open();
            return true;
          } catch (const TTransportException&) {
            return false;
          }
        },
        5000);
  }
  // The fields of WhoAmI: user, client id, peer, serving thread.
  std::vector<std::string> WhoAmI() {
    std::string text;
    client.WhoAmI(text);
    std::istringstream in(text);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
  }
  pthread_t Thread() { return static_cast<pthread_t>(std::stoul(WhoAmI().at(3))); }

  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TBufferedTransport> transport;
  kwmtest::SessionProbeClient client;
};

int LocalPort(TSocket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(socket.getSocketFD(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool ContextGone(pthread_t thread) {
  return kwmtest::WaitFor([&] { return Manager()->GetContext(&thread, true) == nullptr; }, 5000);
}

TEST(ClientManagerServer, TwoConnectionsAtOnceEachSeeOnlyTheirOwnContext) {
  ProbeServer server;
  ASSERT_NE(server.port(), 0);
  ProbeClient a(server.port()), b(server.port()), anonymous(server.port());
  a.client.Login("alice", "alice-app");
  b.client.Login("bob", "bob-app");

  std::vector<std::string> seenByA = a.WhoAmI(), seenByB = b.WhoAmI();
  ASSERT_EQ(seenByA.size(), 4u);
  ASSERT_EQ(seenByB.size(), 4u);
  EXPECT_EQ(seenByA[0], "alice");
  EXPECT_EQ(seenByA[1], "alice-app");
  EXPECT_EQ(seenByB[0], "bob");
  EXPECT_EQ(seenByB[1], "bob-app");
  EXPECT_NE(seenByA[2], seenByB[2]) << "each context holds its own peer";
  EXPECT_NE(seenByA[3], seenByB[3]) << "one pool thread per connection";
  // The peer is the transport's origin, "host:port" of the client's socket.
  EXPECT_EQ(seenByA[2].substr(seenByA[2].rfind(':') + 1), std::to_string(LocalPort(*a.socket)))
      << seenByA[2];

  // A connection without a login: no user, and the peer string serves as its client id.
  std::vector<std::string> seen = anonymous.WhoAmI();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "-");
  EXPECT_EQ(seen[1], seen[2]);
}

TEST(ClientManagerServer, EndedConnectionReleasesItsContext) {
  TraceCapture traces;
  kwmtest::SystemLogCapture events;
  kwmtest::TestServiceProcess service;
  ASSERT_TRUE(service.ok());
  ProbeServer server;
  ASSERT_NE(server.port(), 0);

  pthread_t first, second;
  {
    ProbeClient client(server.port());
    ASSERT_TRUE(client.client.Connect(service.target()));
    first = client.Thread();
    ASSERT_NE(Manager()->GetContext(&first, true), nullptr);
    client.transport->close();
  }
  EXPECT_TRUE(ContextGone(first));
  EXPECT_EQ(kwmtest::CountTraces(traces, "deleteContext: Cleaning out the channel map for client "),
            1);
  EXPECT_EQ(events.TextsOf("KWM_APPLICATION_DISCONNECT").size(), 1u);

  // Stopping the server ends the connections still open, and their contexts go too.
  ProbeClient open(server.port());
  ASSERT_TRUE(open.client.Connect(service.target()));
  second = open.Thread();
  server.Stop();
  EXPECT_TRUE(ContextGone(second));
  // The sanitizer build shows that the channels and queues were released with them.
}

// Closing a session from another thread (the connectivity watcher, a broken vosd session)
// ends the connection through its socket; the pool thread notices, releases its context and
// closes its own transports.
TEST(ClientManagerServer, SessionClosedFromAnotherThreadEndsItsConnection) {
  TraceCapture traces;
  ProbeServer server;
  ASSERT_NE(server.port(), 0);
  ProbeClient victim(server.port()), bystander(server.port());
  victim.client.Login("alice", "alice-app");
  pthread_t thread = victim.Thread();

  Manager()->CloseClientSession(&thread);
  EXPECT_TRUE(ContextGone(thread));
  EXPECT_EQ(kwmtest::CountTraces(traces, "close failed"), 0);
  EXPECT_THROW(victim.WhoAmI(), TTransportException);

  // Other connections are untouched, and new ones are served.
  EXPECT_EQ(bystander.WhoAmI().at(0), "-");
  ProbeClient next(server.port());
  EXPECT_EQ(next.WhoAmI().size(), 4u);
}

}  // namespace
