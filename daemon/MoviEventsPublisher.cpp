#include "daemon/MoviEventsPublisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <system_error>

#include "libkwm/infra/LogManager.h"
#include "platform/ChildProcess.h"

namespace {

constexpr int kQos = 1;
// How long one turn of the network loop may sit in select; also how late the loop notices a
// stop that came while there was nothing to send.
constexpr int kLoopSliceMs = 50;
constexpr int kFlushSliceMs = 10;

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

MoviEventsPublisher::BrokerSettings& Settings() {  // guarded by SettingsMutex()
  static MoviEventsPublisher::BrokerSettings settings;
  return settings;
}

void EnsureMosquittoLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The name, then a suffix that no other publisher of any process is likely to share: a random
// number drawn once per process and a count of the publishers made by this process.
std::string UniqueClientId(const std::string& name) {
  static const unsigned int processNonce = std::random_device{}();
  static std::atomic<unsigned long> count{0};
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "-%08x-%lu", processNonce, ++count);
  return name + suffix;
}

LogManager* Log() { return LogManager::GetInstance(); }

}  // namespace

void MoviEventsPublisher::SetBrokerSettings(const BrokerSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Settings() = settings;
}

MoviEventsPublisher::BrokerSettings MoviEventsPublisher::GetBrokerSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return Settings();
}

void MoviEventsPublisher::MosquittoDeleter::operator()(mosquitto* handle) const {
  mosquitto_destroy(handle);
}

MoviEventsPublisher::MoviEventsPublisher(const char* name)
    : name_(name ? name : ""), clientId_(UniqueClientId(name_)) {}

MoviEventsPublisher::~MoviEventsPublisher() {
  StopNetworkLoop();
  handle_.reset();
}

int MoviEventsPublisher::Init() {
  if (handle_) return 0;  // connected before; the network thread keeps the connection up
  EnsureMosquittoLibrary();
  settings_ = GetBrokerSettings();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connected_ = false;
    connackRc_ = -1;
    disconnects_ = 0;
    stopping_ = false;
  }
  // mosquitto_new also makes the process ignore SIGPIPE, so a write to a dead broker fails
  // with EPIPE instead of ending the daemon.
  handle_.reset(mosquitto_new(clientId_.c_str(), true, this));
  if (!handle_) {
    Log()->TraceNotification("%s: %s cannot create an MQTT client", __func__, name_.c_str());
    return 1;
  }
  mosquitto* handle = handle_.get();
  mosquitto_threaded_set(handle, true);  // the network loop is a thread of ours
  // A request's messages are small and go out one after the other: without this, each waits
  // for the broker's acknowledgement of the one before (Nagle).
  mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(handle, &MoviEventsPublisher::OnConnect);
  mosquitto_disconnect_callback_set(handle, &MoviEventsPublisher::OnDisconnect);
  mosquitto_publish_callback_set(handle, &MoviEventsPublisher::OnPublish);

  int rc = mosquitto_connect_async(handle, settings_.host.c_str(), settings_.port,
                                   settings_.keepAliveSeconds);
  // libmosquitto makes its socket without close-on-exec (again at every reconnect: OnConnect).
  if (rc == MOSQ_ERR_SUCCESS) platform::MarkCloseOnExec(mosquitto_socket(handle));
  if (rc != MOSQ_ERR_SUCCESS) {
    Log()->TraceNotification("%s: %s cannot reach the MQTT broker at %s:%d: %s", __func__,
                             name_.c_str(), settings_.host.c_str(), settings_.port,
                             mosquitto_strerror(rc));
    handle_.reset();
    return 1;
  }
  try {
    networkThread_ = std::thread(&MoviEventsPublisher::RunNetworkLoop, this);
  } catch (const std::system_error& e) {
    Log()->TraceNotification("%s: %s cannot start its network thread: %s", __func__,
                             name_.c_str(), e.what());
    handle_.reset();
    return 1;
  }
  if (!WaitForConnectResult(settings_.connectTimeoutMs)) {
    Log()->TraceNotification("%s: %s got no connection from the MQTT broker at %s:%d", __func__,
                             name_.c_str(), settings_.host.c_str(), settings_.port);
    StopNetworkLoop();
    handle_.reset();
    return 1;
  }
  Log()->TraceNotification("%s: %s connected to the MQTT broker at %s:%d as %s", __func__,
                           name_.c_str(), settings_.host.c_str(), settings_.port,
                           clientId_.c_str());
  return 0;
}

int MoviEventsPublisher::Publish(const char* topic, const void* data, unsigned int len,
                                 bool last) {
  int rc = MOSQ_ERR_INVAL;
  int mid = 0;
  if (handle_ && topic && len <= INT_MAX && (data || len == 0)) {
    rc = mosquitto_publish(handle_.get(), &mid, topic, static_cast<int>(len),
                           len ? data : nullptr, kQos, false);
  } else if (!handle_) {
    rc = MOSQ_ERR_NO_CONN;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      ++failedPublishes_;
    }
    Log()->TraceNotification("%s: %s cannot publish %u bytes%s to %s: %s", __func__,
                             name_.c_str(), len, last ? " (last)" : "", topic ? topic : "(null)",
                             mosquitto_strerror(rc));
    return 1;
  }
  RecordPublished(mid);
  return 0;
}

int MoviEventsPublisher::SyncResultLocked() const {
  return connected_ && inFlight_.empty() ? 0 : 1;
}

int MoviEventsPublisher::Sync() {
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (stalled_) return kSyncStalled;
  const auto bound = static_cast<size_t>(std::max(1, settings_.maxUnacknowledged));
  if (inFlight_.size() < bound || destroying_) return SyncResultLocked();
  // Once at the bound, the wait goes on until half of it was taken (OnPublish wakes it only
  // then: once per many acknowledgements rather than for each). The broker has stalled once it
  // took nothing for the stall time-out, counted from the start of this wait or its last
  // acknowledgement, whichever came later.
  const size_t resumeAt = ResumeAt();
  const auto waitStart = std::chrono::steady_clock::now();
  for (;;) {
    if (inFlight_.size() <= resumeAt || destroying_) return SyncResultLocked();
    const auto stallAt =
        std::max(waitStart, lastTaken_) + std::chrono::milliseconds(settings_.stallTimeoutMs);
    if (std::chrono::steady_clock::now() >= stallAt) break;
    stateChanged_.wait_until(lock, stallAt);
  }
  stalled_ = true;
  const size_t held = inFlight_.size();
  lock.unlock();
  Log()->TraceNotification("%s: %s: the MQTT broker took none of the %zu messages held for it "
                           "in %d ms; the client's streams are ended",
                           __func__, name_.c_str(), held, settings_.stallTimeoutMs);
  return kSyncStalled;
}

bool MoviEventsPublisher::Stalled() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stalled_;
}

std::string MoviEventsPublisher::StallText() const {
  return "MQTT broker stalled: it took no stream message for " +
         std::to_string(settings_.stallTimeoutMs) + " ms while " +
         std::to_string(std::max(1, settings_.maxUnacknowledged)) + " waited for it";
}

int MoviEventsPublisher::Wait() {
  size_t left = 0;
  int failed = 0;
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stateChanged_.wait_for(lock, std::chrono::milliseconds(settings_.waitTimeoutMs),
                           [this] { return inFlight_.empty() || destroying_ || stalled_; });
    left = inFlight_.size();
    failed = failedPublishes_;
    failedPublishes_ = 0;
  }
  if (left == 0 && failed == 0) return 0;
  Log()->TraceNotification("%s: %s: %zu messages not taken by the MQTT broker, %d not published",
                           __func__, name_.c_str(), left, failed);
  return 1;
}

void MoviEventsPublisher::SetDestroyPublisher(bool destroy) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    destroying_ = destroy;
  }
  stateChanged_.notify_all();
}

// Callbacks: called on the network thread, from inside mosquitto_loop.

void MoviEventsPublisher::OnConnect(mosquitto* handle, void* self, int rc) {
  platform::MarkCloseOnExec(mosquitto_socket(handle));
  auto* publisher = static_cast<MoviEventsPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(publisher->stateMutex_);
    publisher->connackRc_ = rc;
    publisher->connected_ = rc == 0;
  }
  publisher->stateChanged_.notify_all();
}

void MoviEventsPublisher::OnDisconnect(mosquitto*, void* self, int) {
  auto* publisher = static_cast<MoviEventsPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(publisher->stateMutex_);
    publisher->connected_ = false;
    ++publisher->disconnects_;
  }
  publisher->stateChanged_.notify_all();
}

void MoviEventsPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto* publisher = static_cast<MoviEventsPublisher*>(self);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(publisher->stateMutex_);
    const bool taken = publisher->inFlight_.erase(mid) != 0;
    if (!taken) publisher->ackedEarly_.insert(mid);
    publisher->lastTaken_ = std::chrono::steady_clock::now();
    publisher->stalled_ = false;
    // What waits on acknowledgements waits for Sync's resume point or an empty queue (which
    // is below it); a wait for the stall time-out needs no wake: it looks at lastTaken_ when
    // its time comes.
    wake = taken && publisher->inFlight_.size() <= publisher->ResumeAt();
  }
  if (wake) publisher->stateChanged_.notify_all();
}

size_t MoviEventsPublisher::ResumeAt() const {
  return static_cast<size_t>(std::max(1, settings_.maxUnacknowledged)) / 2;
}

// The broker's acknowledgement can arrive before mosquitto_publish has returned the message id.
void MoviEventsPublisher::RecordPublished(int mid) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (ackedEarly_.erase(mid) == 0) inFlight_.insert(mid);
}

// True when the broker accepted the connection; false when it refused it, the connection
// failed, or nothing happened within `timeoutMs`.
bool MoviEventsPublisher::WaitForConnectResult(int timeoutMs) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return connackRc_ >= 0 || disconnects_ > 0; });
  return connected_;
}

void MoviEventsPublisher::RunNetworkLoop() {
  mosquitto* handle = handle_.get();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (stopping_) break;
    }
    if (mosquitto_loop(handle, kLoopSliceMs, 1) != MOSQ_ERR_SUCCESS) ReconnectAfterDelay();
  }
  DisconnectWithin(settings_.disconnectTimeoutMs);
}

void MoviEventsPublisher::ReconnectAfterDelay() {
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (stateChanged_.wait_for(lock, std::chrono::milliseconds(settings_.reconnectDelayMs),
                               [this] { return stopping_; })) {
      return;
    }
  }
  mosquitto_reconnect_async(handle_.get());  // a failure shows in the next turn of the loop
}

// Sends the disconnect and lets the loop run until the connection is closed, at most
// `timeoutMs`, so that a broker that does not read cannot hold the caller.
void MoviEventsPublisher::DisconnectWithin(int timeoutMs) {
  mosquitto* handle = handle_.get();
  mosquitto_disconnect(handle);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(handle, kFlushSliceMs, 1) != MOSQ_ERR_SUCCESS) return;
  }
}

void MoviEventsPublisher::StopNetworkLoop() {
  if (!networkThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stopping_ = true;
  }
  stateChanged_.notify_all();
  // Wakes the network thread out of its select at once when there is a connection.
  mosquitto_disconnect(handle_.get());
  networkThread_.join();
}
