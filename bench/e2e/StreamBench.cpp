// Streaming replies from the service to an MQTT subscriber through kwmd, against the two legs
// alone: the service streaming straight to a grpc++ client, and the same bytes published by a
// plain libmosquitto publisher at QoS 1.
//
//   e2e_stream_bench [--messages N] [--max-unacknowledged M]
//
// Starts a mosquitto broker, the grpc++ test service and kwmd (no trace flags), then for 1 and
// 16 streams at once and replies of 100 B and 4 KiB sends N (default 5000) replies per stream as
// fast as each path takes them, and prints messages per second with the p50 and p99 latency from
// the service's send (a monotonic time stamp in every reply) to the subscriber. With
// --max-unacknowledged kwmd's publishers hold at most M messages the broker has not taken
// (the mqtt-broker object's setting) instead of the default.
#include <mosquitto.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "TestService.h"
#include "test_service.grpc.pb.h"
#include "tests/e2e/DaemonProcess.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/TestServiceProcess.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC is one clock for the whole machine, so a stamp taken by the service or a
// publisher can be subtracted from a reading taken here. It says nothing across two hosts.
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The cast comes before the multiplication so that the product is 64 bits wide: 2 s and 5 ns
  // give 2000000005.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The stamp in a published "result" struct, or -1 when the message holds none.
int64_t StampOf(const void* data, int len) {
  // The buffer only observes the message's bytes, without copying or owning them, so they must
  // stay valid until the read below is over. The const_cast serves the constructor's signature.
  auto buffer = std::make_shared<TMemoryBuffer>(
      static_cast<uint8_t*>(const_cast<void*>(data)), static_cast<uint32_t>(len));
  TBinaryProtocol protocol(buffer);
  kwmtest_thrift::StreamReply reply;
  try {
    // Bytes that are cut short or are no Thrift struct make the read throw, which becomes -1 for
    // the caller.
    reply.read(&protocol);
  } catch (const std::exception&) {
    return -1;
  }
  int64_t ns = -1;
  // A payload under 8 bytes leaves ns at -1. memcpy is used because the string's bytes need not be
  // aligned for an int64_t.
  if (reply.payload.size() >= sizeof ns) memcpy(&ns, reply.payload.data(), sizeof ns);
  return ns;
}

// One subscriber of one topic: records the latency of every reply until the status text.
class Subscriber {
 public:
  // Returns once the broker has confirmed the subscription, or after five seconds. Callers start
  // their streams after this, so that the first replies find a subscriber.
  Subscriber(const kwmtest::MosquittoBroker& broker, const std::string& topic) : topic_(topic) {
    // With no client id the library makes one up, which it allows only for a clean session (true).
    // `this` comes back as `self` in the callbacks, so the object must stay at its address;
    // SubscribeAll holds it by unique_ptr.
    handle_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
    // The callbacks are set before connecting, so none can be missed. Subscribing from the connect
    // callback also renews the subscription after a reconnect, which a clean session would
    // otherwise lose.
    mosquitto_connect_callback_set(handle_, [](mosquitto* m, void* self, int) {
      mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Subscriber*>(self)->Mark([](Subscriber& s) { s.subscribed_ = true; });
    });
    mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Subscriber*>(self)->OnMessage(m);
    });
    mosquitto_connect(handle_, broker.Host().c_str(), broker.Port(), 60);
    // From here the callbacks run on the library's own thread, so the fields they share with the
    // callers are used under mutex_.
    mosquitto_loop_start(handle_);
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an acknowledgement that arrived before this wait began.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed_; });
  }
  // The order matters: the disconnect lets the network thread end, the unforced stop joins it, and
  // only then is the handle freed. No callback can then touch members that are being destroyed.
  ~Subscriber() {
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
  }
  // False means the status text did not come in time. Once done_ is set, further calls return at
  // once, which PlainMqtt relies on when its publisher thread and then Collect both wait.
  bool WaitDone(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; });
  }
  // Hands out a copy made under the lock, because after a timed-out wait the network thread may
  // still be appending.
  std::vector<double> LatenciesUs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latenciesUs_;
  }
  Clock::time_point DoneAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return doneAt_;
  }

 private:
  // Changes a flag under the lock and notifies after releasing it, so that a woken waiter does not
  // run straight into a held mutex.
  template <typename Change>
  void Mark(Change change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change(*this);
    }
    changed_.notify_all();
  }
  void OnMessage(const mosquitto_message* m) {
    // The clock is read before any parsing, so that decoding the reply does not add to its
    // latency.
    int64_t now = MonotonicNs();
    if (m->payloadlen == 0) return;  // the end of the stream
    const char* text = static_cast<const char*>(m->payload);
    // The length is checked before the eight characters are compared. A Thrift reply cannot match:
    // its first byte is a field type, 8 for the i32 index, and never the letter S.
    if (m->payloadlen >= 8 && memcmp(text, "Status: ", 8) == 0) {
      Mark([](Subscriber& s) {
        s.done_ = true;
        s.doneAt_ = Clock::now();
      });
      return;
    }
    int64_t stamp = StampOf(m->payload, m->payloadlen);
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages without a usable stamp are dropped, and so are missing from the message count too.
    // Nanoseconds become microseconds: a difference of 1500000 is stored as 1500.0.
    if (stamp > 0) latenciesUs_.push_back((now - stamp) / 1000.0);
  }

  std::string topic_;
  mosquitto* handle_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  bool done_ = false;
  Clock::time_point doneAt_;
  std::vector<double> latenciesUs_;
};

struct Result {
  double messagesPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  // Counts the recorded latencies, so 16 streams of 5000 replies give 80000 when none is lost.
  size_t messages = 0;
};

Result Summarise(std::vector<double> all, double seconds) {
  std::sort(all.begin(), all.end());
  Result result;
  result.messages = all.size();
  // The time is zero when no stream reached its status text, since Collect then leaves the end at
  // the start; the rate is reported as 0 instead of dividing.
  result.messagesPerSecond = seconds > 0 ? all.size() / seconds : 0;
  if (!all.empty()) {
    result.p50Us = all[all.size() / 2];
    // Both percentiles are plain indexes into the sorted values: 5000 of them give index 2500 for
    // p50 and 4950 for p99, and a single value serves as both.
    result.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// One subscriber per stream, each on a topic of its own (named in `topics`).
std::vector<std::unique_ptr<Subscriber>> SubscribeAll(const kwmtest::MosquittoBroker& broker,
                                                      const char* path, int streams,
                                                      std::vector<std::string>& topics) {
  // The run number keeps late messages of one measurement out of the next. The warm-up uses
  // bench/kwmd/1/0, and the first libmosquitto row uses bench/mqtt/3/0. The counter has no lock,
  // so this must stay on the main thread.
  static int run = 0;
  ++run;
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < streams; ++i) {
    topics.push_back(std::string("bench/") + path + "/" + std::to_string(run) + "/" +
                     std::to_string(i));
    subscribers.push_back(std::make_unique<Subscriber>(broker, topics.back()));
  }
  return subscribers;
}

// The latencies of every subscriber, over the time from `start` to the last status text.
Result Collect(std::vector<std::unique_ptr<Subscriber>>& subscribers, Clock::time_point start) {
  std::vector<double> all;
  Clock::time_point end = start;
  for (auto& subscriber : subscribers) {
    // A stream that times out is reported, but the latencies it did record still count.
    if (!subscriber->WaitDone(120)) std::fprintf(stderr, "a stream did not end\n");
    std::vector<double> mine = subscriber->LatenciesUs();
    all.insert(all.end(), mine.begin(), mine.end());
    // Each end time was noted when the status text arrived, so waiting for the subscribers in turn
    // does not lengthen the run. A stream that never ended has the clock's epoch here, which max
    // ignores.
    end = std::max(end, subscriber->DoneAt());
  }
  return Summarise(all, std::chrono::duration<double>(end - start).count());
}

kwmtest_thrift::StreamRequest ThriftRequest(int count, int size, int delayMs) {
  kwmtest_thrift::StreamRequest request;
  request.__set_count(count);
  if (delayMs > 0) request.__set_delay_ms(delayMs);
  request.__set_payload_size(size);
  request.__set_stamp(true);
  return request;
}

// `streams` Thrift clients of kwmd, each streaming `count` replies to a topic of its own.
Result ThroughKwmd(const kwmtest::MosquittoBroker& broker, int kwmdPort, int streams, int count,
                   int size, int delayMs = 0) {
  std::vector<std::string> topics;
  std::vector<std::unique_ptr<Subscriber>> subscribers = SubscribeAll(broker, "kwmd", streams, topics);
  struct Client {
    std::shared_ptr<TSocket> socket;
    std::shared_ptr<TBufferedTransport> transport;
    std::unique_ptr<kwmtest_thrift::TestServiceClient> client;
  };
  std::vector<Client> clients(static_cast<size_t>(streams));
  for (Client& c : clients) {
    c.socket = std::make_shared<TSocket>("127.0.0.1", kwmdPort);
    c.transport = std::make_shared<TBufferedTransport>(c.socket);
    c.client = std::make_unique<kwmtest_thrift::TestServiceClient>(std::make_shared<TMultiplexedProtocol>(
        std::make_shared<TBinaryProtocol>(c.transport), "kwmtest.TestService"));
    // The connections are opened before the clock starts, so connecting is not part of the
    // measured time.
    c.transport->open();
  }
  Clock::time_point start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    // The calls are made in turn from this thread, so each must return before the next stream is
    // requested.
    clients[static_cast<size_t>(i)].client->Stream(ThriftRequest(count, size, delayMs), topics[static_cast<size_t>(i)]);
  }
  return Collect(subscribers, start);
}

// `streams` grpc++ clients reading the service's stream directly.
Result DirectGrpc(const std::string& target, int streams, int count, int size, int delayMs = 0) {
  // One vector per thread, all created up front: the threads append without a lock, and the outer
  // vector never moves under them.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(streams));
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    // `i` is copied because the loop changes it; the rest is captured by reference, which holds
    // because the threads are joined before the function returns.
    threads.emplace_back([&, i] {
      auto stub = kwmtest::TestService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                    grpc::ChannelArguments()));  // a connection of its own
      grpc::ClientContext context;
      kwmtest::StreamRequest request;
      request.set_count(count);
      request.set_payload_size(size);
      request.set_stamp(true);
      request.set_delay_ms(delayMs);
      auto reader = stub->Stream(&context, request);
      kwmtest::StreamReply reply;
      while (reader->Read(&reply)) {
        int64_t now = MonotonicNs(), stamp = 0;
        // Needs a payload of at least 8 bytes; main asks for 100 and 4096.
        memcpy(&stamp, reply.payload().data(), sizeof stamp);
        latencies[static_cast<size_t>(i)].push_back((now - stamp) / 1000.0);
      }
      reader->Finish();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The time runs until the slowest stream has ended, and includes creating the stubs and threads.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  return Summarise(all, seconds);
}

// The bytes kwmd publishes for one reply of `size` payload bytes.
std::string PublishedReply(int index, int size) {
  kwmtest_thrift::StreamReply reply;
  reply.__set_index(index);
  reply.__set_payload(std::string(static_cast<size_t>(size), 'p'));
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  reply.write(&protocol);
  return buffer->getBufferAsString();
}

// `streams` plain libmosquitto publishers at QoS 1, each publishing `count` such messages.
Result PlainMqtt(const kwmtest::MosquittoBroker& broker, int streams, int count, int size,
                 int delayMs = 0) {
  std::vector<std::string> topics;
  std::vector<std::unique_ptr<Subscriber>> subscribers = SubscribeAll(broker, "mqtt", streams, topics);
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      mosquitto* publisher = mosquitto_new(nullptr, true, nullptr);
      mosquitto_int_option(publisher, MOSQ_OPT_TCP_NODELAY, 1);
      mosquitto_connect(publisher, broker.Host().c_str(), broker.Port(), 60);
      mosquitto_loop_start(publisher);
      const std::string& topic = topics[static_cast<size_t>(i)];
      // Encoded once and then only restamped, so that building the message costs nothing per
      // publish. The index stays 1 throughout.
      std::string message = PublishedReply(1, size);
      // The payload starts after the index field (7 bytes) and the payload header (7 bytes).
      const size_t stampAt = 14;
      for (int n = 0; n < count; ++n) {
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // Taken after the pacing sleep and before the publish, so the latency includes time queued
        // inside libmosquitto but not the pause.
        int64_t stamp = MonotonicNs();
        // With 100 payload bytes at offsets 14 to 113, the stamp overwrites 14 to 21. A QoS 1
        // publish keeps its own copy, so the buffer can be reused at once.
        memcpy(&message[stampAt], &stamp, sizeof stamp);
        mosquitto_publish(publisher, nullptr, topic.c_str(), static_cast<int>(message.size()),
                          message.data(), 1, false);
      }
      // Ends the stream with the two messages OnMessage knows: an empty one, which it ignores, and
      // the status text, which marks it done. One publisher's messages on one topic stay in order,
      // so the status follows the replies.
      mosquitto_publish(publisher, nullptr, topic.c_str(), 0, nullptr, 1, false);
      const char status[] = "Status: GRPC_STATUS_OK";
      // Minus one leaves out the terminating zero: 22 of the 23 bytes are sent.
      mosquitto_publish(publisher, nullptr, topic.c_str(), sizeof status - 1, status, 1, false);
      // Publishing only queues a message, so disconnecting before the subscriber has seen the
      // status could lose the tail of the stream.
      subscribers[static_cast<size_t>(i)]->WaitDone(120);
      mosquitto_disconnect(publisher);
      mosquitto_loop_stop(publisher, false);
      mosquitto_destroy(publisher);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return Collect(subscribers, start);
}

std::string MakeRoot() {
  char pattern[] = "/tmp/kwm-stream-bench-XXXXXX";
  // mkdtemp writes the chosen name into the array, which is why the pattern is not a string
  // literal.
  std::string root = mkdtemp(pattern);
  std::string command = "mkdir -p " + root + "/usr/lib/movi " + root + "/var/log && cp " +
                        TEST_SERVICE_DESCRIPTOR_PATH + " " + root + "/usr/lib/movi/";
  if (std::system(command.c_str()) != 0) std::exit(1);
  return root;
}

void PrintRow(const char* path, int streams, int size, const Result& r, const char* pace = "") {
  std::printf("| %-26s | %2d%s | %5d B | %9.0f | %8.0f / %8.0f | %zu |\n", path, streams, pace,
              size, r.messagesPerSecond, r.p50Us, r.p99Us, r.messages);
  // Flushed so that a row appears as soon as it is measured, even when the output goes to a pipe.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 5000;
  std::string maxUnacknowledged;
  // Options are read in pairs: an unknown name is skipped with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--max-unacknowledged") == 0) maxUnacknowledged = argv[i + 1];
  }
  // Has to come before any other libmosquitto call, and before the threads that use the library.
  mosquitto_lib_init();
  kwmtest::MosquittoBroker broker;
  kwmtest::TestServiceProcess service;
  if (!broker.Running() || !service.ok()) {
    std::fprintf(stderr, "the broker or the test service did not start\n");
    return 1;
  }
  std::string root = MakeRoot();
  {
    // The inner block closes the file, and so flushes it, before kwmd is started with it.
    std::ofstream config(root + "/kwmd.conf");
    config << "system services extension-service\n"
              "system services extension-service request-response thrift = sessions=64 "
              "skip-authentication=true\n"
              "system services extension-service request-response thrift clear-text = "
              "address=127.0.0.1 port=0\n"
              "system services extension-service service-daemon kwm-test-service = address="
           << service.target() << "\n";
    if (!maxUnacknowledged.empty()) {
      config << "system services extension-service mqtt-broker = max-unacknowledged="
             << maxUnacknowledged << "\n";
    }
  }
  e2e::DaemonProcess kwmd;
  if (!kwmd.Start({e2e::KwmdPath(), "--config", root + "/kwmd.conf", "--file-root", root, "--mqtt",
                   "127.0.0.1:" + std::to_string(broker.Port())})) {
    std::fprintf(stderr, "kwmd did not start:\n%s\n", kwmd.output().c_str());
    return 1;
  }
  // Prints the first line of kwmd's output. Without a newline, npos + 1 wraps to 0 and nothing is
  // printed.
  std::printf("%s", kwmd.output().substr(0, kwmd.output().find('\n') + 1).c_str());
  std::printf("%d replies per stream; latency from the service's send to the subscriber\n", count);
  std::printf("| path                       | streams | reply | messages/s | p50 / p99 us | messages |\n");
  std::printf("|---|---|---|---|---|---|\n");
  ThroughKwmd(broker, kwmd.port(), 1, 200, 100);  // warm-up: connections, threads, caches
  for (int streams : {1, 16}) {
    for (int size : {100, 4096}) {
      // Each measurement is an argument of its PrintRow, so the paths run one after another and do
      // not compete for the machine.
      PrintRow("kwmd (service -> MQTT)", streams, size,
               ThroughKwmd(broker, kwmd.port(), streams, count, size));
      PrintRow("grpc++ direct", streams, size, DirectGrpc(service.target(), streams, count, size));
      PrintRow("libmosquitto QoS 1", streams, size, PlainMqtt(broker, streams, count, size));
    }
  }
  // Paced at one reply per millisecond per stream: the latency of each path without queueing.
  const int paced = std::max(1, count / 10);
  // The default 5000 gives 500 paced replies, about half a second per stream. The pace limits the
  // rate to about 1000 messages per second per stream, so the latency columns are the ones to
  // compare.
  for (int streams : {1, 16}) {
    for (int size : {100, 4096}) {
      PrintRow("kwmd (service -> MQTT)", streams, size,
               ThroughKwmd(broker, kwmd.port(), streams, paced, size, 1), " paced");
      PrintRow("grpc++ direct", streams, size,
               DirectGrpc(service.target(), streams, paced, size, 1), " paced");
      PrintRow("libmosquitto QoS 1", streams, size, PlainMqtt(broker, streams, paced, size, 1),
               " paced");
    }
  }
  // kwmd is stopped before its root, which holds its configuration and log directory, is deleted.
  kwmd.Stop();
  std::system(("rm -rf " + root).c_str());
  return 0;
}
