// sample-client: calls the sample API through kwmd with the client code that the Thrift
// compiler generated from sample.thrift, and prints every reply.
//
//   sample-client [--connect HOST:PORT] [--mqtt HOST:PORT]
//                 (defaults 127.0.0.1:9090 and the broker kwmd publishes to, 127.0.0.1:1883)
//
// Makes a few calls, one of which the sample service answers with NOT_FOUND, then a streaming
// call (Watch) whose records it receives from the MQTT broker (libmosquitto), and exits 0 when
// every call behaved as the sample service promises.
#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "Sample.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: sample-client [--connect HOST:PORT] [--mqtt HOST:PORT]\n");
  return 2;
}

bool SplitAddress(const std::string& address, std::string& host, int& port) {
  std::string::size_type colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = std::atoi(address.c_str() + colon + 1);
  return port > 0;
}

// A libmosquitto subscriber of one topic that keeps what arrives until the status text that
// ends a stream.
class StreamSubscriber {
 public:
  StreamSubscriber(const std::string& host, int port, const std::string& topic) : topic_(topic) {
    mosquitto_lib_init();
    handle_ = mosquitto_new(nullptr, true, this);
    if (handle_ == nullptr) return;
    mosquitto_connect_callback_set(handle_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<StreamSubscriber*>(self)->topic_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<StreamSubscriber*>(self)->Note([](StreamSubscriber& s) { s.subscribed_ = true; });
    });
    mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
      std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
      static_cast<StreamSubscriber*>(self)->Note(
          [&](StreamSubscriber& s) { s.messages_.push_back(payload); });
    });
    if (mosquitto_connect(handle_, host.c_str(), port, 30) == MOSQ_ERR_SUCCESS) {
      running_ = mosquitto_loop_start(handle_) == MOSQ_ERR_SUCCESS;
    }
  }
  ~StreamSubscriber() {
    if (running_) {
      mosquitto_disconnect(handle_);
      mosquitto_loop_stop(handle_, false);
    }
    mosquitto_destroy(handle_);
    mosquitto_lib_cleanup();
  }

  bool WaitSubscribed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return running_ && changed_.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed_; });
  }
  // The messages of one stream: every record, the empty end, then the status text.
  std::vector<std::string> WaitForStream() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] {
      return !messages_.empty() && messages_.back().rfind("Status: ", 0) == 0;
    });
    std::vector<std::string> stream;
    stream.swap(messages_);
    return stream;
  }

 private:
  template <typename Change>
  void Note(Change change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change(*this);
    }
    changed_.notify_all();
  }

  std::string topic_;
  mosquitto* handle_ = nullptr;
  bool running_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;             // guarded by mutex_
  std::vector<std::string> messages_;   // guarded by mutex_
};

// Runs one Watch and prints what its topic receives; returns whether it ended with `status`.
bool ShowStream(sample_thrift::SampleClient& client, StreamSubscriber& subscriber,
                const std::string& topic, const std::vector<std::string>& keys,
                const std::string& status) {
  std::cout << "Watch(keys=[";
  for (size_t i = 0; i < keys.size(); ++i) std::cout << (i ? ", " : "") << keys[i];
  std::cout << "]) published to " << topic << "\n";
  sample_thrift::WatchRequest request;
  request.__set_keys(keys);
  try {
    std::cout << "  -> acknowledged: " << (client.Watch(request, topic) ? "true" : "false") << "\n";
  } catch (const TApplicationException& e) {
    std::cout << "  -> error (TApplicationException type " << e.getType() << "): " << e.what() << "\n";
    return false;
  }
  std::vector<std::string> messages = subscriber.WaitForStream();
  for (const std::string& message : messages) {
    if (message.empty()) {
      std::cout << "  <- (empty message: end of stream)\n";
    } else if (message.rfind("Status: ", 0) == 0) {
      std::cout << "  <- " << message << "\n";
    } else {
      auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
          reinterpret_cast<uint8_t*>(const_cast<char*>(message.data())),
          static_cast<uint32_t>(message.size()));
      TBinaryProtocol protocol(buffer);
      sample_thrift::Record record;
      record.read(&protocol);
      std::cout << "  <- " << record << "\n";
    }
  }
  return !messages.empty() && messages.back() == status;
}

// Runs one call and prints its reply (or its exception); returns whether it succeeded.
template <typename Call>
bool Show(const char* what, Call call) {
  std::cout << what << "\n";
  try {
    auto reply = call();
    std::cout << "  -> " << reply << "\n";
    return true;
  } catch (const TApplicationException& e) {
    std::cout << "  -> error (TApplicationException type " << e.getType() << "): " << e.what()
              << "\n";
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:9090";
  std::string mqtt = "127.0.0.1:1883";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc) {
      target = argv[++i];
    } else if (std::strcmp(argv[i], "--mqtt") == 0 && i + 1 < argc) {
      mqtt = argv[++i];
    } else {
      return Usage();
    }
  }
  std::string host, mqttHost;
  int port = 0, mqttPort = 0;
  if (!SplitAddress(target, host, port) || !SplitAddress(mqtt, mqttHost, mqttPort)) return Usage();

  auto socket = std::make_shared<TSocket>(host, port);
  auto transport = std::make_shared<TBufferedTransport>(socket);
  auto protocol = std::make_shared<TBinaryProtocol>(transport);
  sample_thrift::SampleClient client(std::make_shared<TMultiplexedProtocol>(protocol, "sample.Sample"));

  bool ok = true;
  try {
    transport->open();

    sample_thrift::GetRequest alpha;
    alpha.__set_key("alpha");
    ok &= Show("Get(key=alpha)", [&] {
      sample_thrift::Record reply;
      client.Get(reply, alpha);
      return reply;
    });

    sample_thrift::GetRequest missing;
    missing.__set_key("missing");
    // The sample service has no such record: NOT_FOUND is the expected answer.
    ok &= !Show("Get(key=missing)", [&] {
      sample_thrift::Record reply;
      client.Get(reply, missing);
      return reply;
    });

    sample_thrift::Record record;
    record.__set_name("echoed");
    record.__set_id("12345678901234567890");
    record.__set_tags({"a", "b"});
    sample_thrift::Contact phone;
    phone.__set_phone("+1 555 0199");
    record.__set_contact(phone);
    ok &= Show("Echo(name=echoed, id=12345678901234567890, tags=[a, b], phone=+1 555 0199)",
               [&] {
                 sample_thrift::Record reply;
                 client.Echo(reply, record);
                 return reply;
               });

    ok &= Show("WhoAmI()", [&] {
      sample_thrift::Caller reply;
      client.WhoAmI(reply, sample_thrift::Empty());
      return reply;
    });

    // The subscriber is in place before the call, so it misses nothing of the stream.
    const std::string topic = "sample/watch/cpp-" + std::to_string(getpid());
    StreamSubscriber subscriber(mqttHost, mqttPort, topic);
    if (!subscriber.WaitSubscribed()) {
      std::cerr << "sample-client: cannot subscribe at the MQTT broker " << mqtt << "\n";
      return 1;
    }
    ok &= ShowStream(client, subscriber, topic, {"alpha", "beta"}, "Status: GRPC_STATUS_OK");
    ok &= ShowStream(client, subscriber, topic, {"beta", "missing"},
                     "Status: GRPC_STATUS_NOT_FOUND, Details: nope");
    transport->close();
  } catch (const TException& e) {
    std::cerr << "sample-client: " << e.what() << "\n";
    return 1;
  }
  return ok ? 0 : 1;
}
