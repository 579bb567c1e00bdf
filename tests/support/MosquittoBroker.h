// A real mosquitto broker for tests, and a libmosquitto subscriber that records what it gets.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kwmtest {

// One mosquitto process listening on 127.0.0.1 at a port picked free at run time. The
// constructor starts it and returns once it accepts connections (Running() tells whether it
// did); the destructor ends it and removes its files.
class MosquittoBroker {
 public:
  MosquittoBroker();
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  bool Running() const { return pid_ > 0; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  // What the broker wrote to its standard output and error so far.
  std::string Log() const;

  // SIGKILL, then reaps the process: the broker is gone without a word to its clients.
  void Kill();
  // SIGSTOP and SIGCONT: a broker that holds its connections open and answers nothing.
  void Pause();
  void Resume();
  // Starts the broker again on the same port after Kill; returns whether it accepts again.
  bool Restart();

 private:
  bool Start();
  bool WaitUntilAccepting();

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
};

// A libmosquitto client subscribed to topics of a broker. Thread-safe: messages arrive on the
// client's own network thread.
class MqttSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;  // the exact bytes, NULs included
  };

  MqttSubscriber(const std::string& host, int port);
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  bool Connected() const;
  // Subscribes at QoS 1 and waits for the broker's acknowledgement.
  bool Subscribe(const std::string& topic, int timeoutMs = 5000);
  // Waits until at least `count` messages arrived.
  bool WaitForMessages(size_t count, int timeoutMs = 5000);
  std::vector<Message> Messages() const;

 private:
  static void OnConnect(mosquitto* handle, void* self, int rc);
  static void OnSubscribe(mosquitto* handle, void* self, int mid, int qosCount,
                          const int* grantedQos);
  static void OnMessage(mosquitto* handle, void* self, const mosquitto_message* message);

  mosquitto* handle_ = nullptr;
  bool loopStarted_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;          // guarded by mutex_
  std::vector<int> subscribed_;     // guarded by mutex_: acknowledged subscription ids
  std::vector<Message> messages_;   // guarded by mutex_
};

}  // namespace kwmtest
