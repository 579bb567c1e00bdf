// The daemon's MQTT publisher: one per streaming Thrift client, over libmosquitto.
//
// Owned by the client's session. The connection thread creates it and calls Init; the client's
// stream thread calls Publish (under the client's stream mutex), Sync and Wait; the session
// teardown calls SetDestroyPublisher(true), possibly while the stream thread is inside one of
// those calls, and deletes the object once the stream thread was joined. No two threads call
// Publish, Sync or Wait at once; SetDestroyPublisher may come from any thread at any time.
//
// Each publisher has its own broker connection, driven by a network thread of its own that
// sends what Publish queued, takes the broker's acknowledgements and reconnects after a lost
// connection. Every message goes out at QoS 1, in the order of the Publish calls, so Wait can
// tell when the broker has taken them. No call blocks for longer than the bounds in
// BrokerSettings, so a dead or hung broker cannot freeze a session teardown.
//
// What a publisher holds is bounded: Sync waits while maxUnacknowledged messages are not yet
// taken by the broker, so the stream thread reads its service daemon no faster than the broker
// takes the replies. A broker that takes none of them for stallTimeoutMs has stalled: Sync stops
// waiting and says so until the broker takes a message again (the stream thread then ends its
// client's streams, and the daemon refuses new ones).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct mosquitto;

class MoviEventsPublisher {
 public:
  // Where the publishers of the process connect and how long they may block. Set by the daemon
  // (and by tests) before publishers are made; each publisher reads it once, in Init.
  struct BrokerSettings {
    std::string host = "127.0.0.1";  // an address, or a name that Init resolves
    int port = 1883;
    int keepAliveSeconds = 60;
    // Bound of Init's wait for the broker to accept the connection.
    int connectTimeoutMs = 2000;
    // Bound of Wait.
    int waitTimeoutMs = 2000;
    // Bound of the destructor's wait for the broker to take the disconnect.
    int disconnectTimeoutMs = 500;
    // Pause before each reconnection attempt after a lost connection.
    int reconnectDelayMs = 1000;
    // Messages published and not yet taken by the broker, at which Sync waits.
    int maxUnacknowledged = 1000;
    // How long the broker may take none of them before it counts as stalled.
    int stallTimeoutMs = 30000;
  };
  static void SetBrokerSettings(const BrokerSettings& settings);
  static BrokerSettings GetBrokerSettings();

  // `name` is the publisher's name ("orvex-thrift-stream-msg-publisher-" and the client id); a
  // NULL name counts as empty. The MQTT client id is the name followed by a suffix that is
  // unique to this object, so that two publishers of one name do not push each other off the
  // broker.
  explicit MoviEventsPublisher(const char* name);
  // Disconnects (waiting at most disconnectTimeoutMs for the broker) and stops the network
  // thread.
  ~MoviEventsPublisher();
  MoviEventsPublisher(const MoviEventsPublisher&) = delete;
  MoviEventsPublisher& operator=(const MoviEventsPublisher&) = delete;

  // Connects to the broker of BrokerSettings. Returns 0 when the broker accepted the
  // connection, 1 when it cannot be reached or refused it (within connectTimeoutMs).
  int Init();

  // Queues `len` bytes of `data` (NULL allowed when `len` is 0) for `topic`; the bytes are
  // copied before it returns. Returns 0 when queued, 1 when not (not connected, bad topic,
  // message too large, no Init). `last` marks the final message of a request; delivery is the
  // same for every message.
  int Publish(const char* topic, const void* data, unsigned int len, bool last);

  // What Sync returns when the broker has stalled.
  static constexpr int kSyncStalled = 2;
  // Once maxUnacknowledged messages are not yet taken by the broker, waits until it has taken
  // half of them, it has stalled (taken none for stallTimeoutMs), or SetDestroyPublisher(true).
  // Returns kSyncStalled when the broker has stalled, at once while it takes nothing more;
  // otherwise 0 when connected and every message published so far was taken, 1 when not.
  int Sync();
  // Whether the broker has stalled and taken nothing since.
  bool Stalled() const;
  // The details of a stream ended for a stalled broker.
  std::string StallText() const;

  // Waits until the broker has taken every message published so far, at most waitTimeoutMs,
  // and returns at once after SetDestroyPublisher(true) or while the broker has stalled.
  // Returns 0 when every message was taken and no Publish failed since the previous Wait, 1
  // otherwise.
  int Wait();

  // `true` tells the publisher that it is about to be deleted: a Sync or Wait in progress or to
  // come returns without waiting further.
  void SetDestroyPublisher(bool destroy);

  const std::string& GetName() const { return name_; }
  const std::string& GetClientId() const { return clientId_; }

 private:
  struct MosquittoDeleter {
    void operator()(mosquitto* handle) const;
  };

  static void OnConnect(mosquitto* handle, void* self, int rc);
  static void OnDisconnect(mosquitto* handle, void* self, int rc);
  static void OnPublish(mosquitto* handle, void* self, int mid);

  bool WaitForConnectResult(int timeoutMs);
  void RunNetworkLoop();
  void ReconnectAfterDelay();
  void DisconnectWithin(int timeoutMs);
  void StopNetworkLoop();
  void RecordPublished(int mid);

  const std::string name_;
  const std::string clientId_;
  BrokerSettings settings_;                          // written by Init only
  std::unique_ptr<mosquitto, MosquittoDeleter> handle_;  // written by Init and the destructor
  std::thread networkThread_;                        // started by Init, joined by StopNetworkLoop

  // What Sync returns when it reports no stall: 0 when connected and nothing is in flight, else
  // 1. Requires stateMutex_ held.
  int SyncResultLocked() const;
  // Where a Sync at the bound resumes: half the bound of unacknowledged messages.
  size_t ResumeAt() const;

  mutable std::mutex stateMutex_;  // leaf lock: never held while calling into libmosquitto
  std::condition_variable stateChanged_;
  bool connected_ = false;            // guarded by stateMutex_
  int connackRc_ = -1;                // guarded by stateMutex_; the broker's answer, -1 none yet
  int disconnects_ = 0;               // guarded by stateMutex_
  bool stopping_ = false;             // guarded by stateMutex_
  bool destroying_ = false;           // guarded by stateMutex_
  int failedPublishes_ = 0;           // guarded by stateMutex_; since the last Wait
  std::set<int> inFlight_;            // guarded by stateMutex_; published, not yet acknowledged
  std::set<int> ackedEarly_;          // guarded by stateMutex_; acknowledged before Publish
                                      // recorded them
  bool stalled_ = false;              // guarded by stateMutex_; set by Sync, cleared by the
                                      // broker's next acknowledgement
  std::chrono::steady_clock::time_point lastTaken_;  // guarded by stateMutex_
};
