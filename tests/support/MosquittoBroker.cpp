/*
 * Runs a mosquitto process on a loopback port and records what a libmosquitto client receives from
 * it. The broker side writes a config file into its own temporary directory, spawns the binary
 * with output going to a log there, and polls the port until a connection succeeds; pid_ is
 * positive only while there is a child to signal or reap. On the subscriber side, library
 * callbacks run on the network thread, store results under mutex_ and notify changed_, and the
 * public calls wait on that condition with a time limit.
 */
#include "tests/support/MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace kwmtest {
namespace {

constexpr int kStartTimeoutMs = 10000;
// With kStartTimeoutMs this bounds the constructor at about 50 s (5 x 10 s); a broker that exits
// early ends its attempt sooner.
constexpr int kStartAttempts = 5;

bool AcceptsConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// libmosquitto must be initialised before its other calls; call_once keeps this to one run even
// when subscribers are made on several threads.
void EnsureMosquittoLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MosquittoBroker::MosquittoBroker() {
  char dirTemplate[] = "/tmp/kwm-mosquitto-XXXXXX";
  // On failure dir_ stays empty and port_ 0, so the destructor removes nothing and Restart()
  // returns false.
  if (!::mkdtemp(dirTemplate)) return;
  dir_ = dirTemplate;
  // Another process may take the picked port before the broker binds it: pick again.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = ClosedLoopbackPort();
    if (port_ > 0 && Start()) return;
  }
}

MosquittoBroker::~MosquittoBroker() {
  // The broker goes first, so that it no longer writes to the log; rmdir then needs the directory
  // empty.
  Kill();
  if (dir_.empty()) return;
  ::unlink((dir_ + "/mosquitto.conf").c_str());
  ::unlink((dir_ + "/mosquitto.log").c_str());
  ::rmdir(dir_.c_str());
}

bool MosquittoBroker::Start() {
  const std::string config = dir_ + "/mosquitto.conf";
  const std::string log = dir_ + "/mosquitto.log";
  {
    // The inner scope closes the file, so its text is written out before the broker is spawned to
    // read it.
    std::ofstream out(config, std::ios::trunc);
    out << "listener " << port_ << " " << host_ << "\n"
        << "allow_anonymous true\n"
        << "set_tcp_nodelay true\n"
        << "max_queued_messages 0\n";
    if (!out) return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps the output of earlier runs, so after Restart() Log() returns both. This action
  // must precede the dup2, which sends standard error to the same file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char binary[] = KWM_MOSQUITTO_BROKER;
  char configFlag[] = "-c";
  // argv takes pointers to non-const char, hence the writable, NUL-terminated copies.
  std::vector<char> configPath(config.begin(), config.end());
  configPath.push_back('\0');
  char* argv[] = {binary, configFlag, configPath.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly; pid_ is set only after success.
  if (rc != 0) return false;
  pid_ = pid;
  if (WaitUntilAccepting()) return true;
  Kill();
  return false;
}

// Polls with a bound until the broker takes a TCP connection, or has exited (port taken).
bool MosquittoBroker::WaitUntilAccepting() {
  bool exited = false;
  bool accepting = WaitFor(
      [&] {
        int status = 0;
        // WNOHANG yields 0 while the broker runs and its pid once it has exited. That call also
        // reaps it, so pid_ is cleared to keep Kill() from signalling a number the system may
        // reuse.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited = true;
          pid_ = -1;
          return true;
        }
        return AcceptsConnection(port_);
      },
      kStartTimeoutMs);
  // The poll also ends with true when the broker exits, so exited tells the two cases apart.
  return accepting && !exited;
}

std::string MosquittoBroker::Log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void MosquittoBroker::Kill() {
  // The guard matters: kill() with pid -1 would signal every process this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void MosquittoBroker::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

bool MosquittoBroker::Restart() {
  Kill();
  // Keeps port_, so clients can reconnect to the same address; unlike the constructor it tries no
  // other port.
  return port_ > 0 && Start();
}

MqttSubscriber::MqttSubscriber(const std::string& host, int port) {
  EnsureMosquittoLibrary();
  static std::atomic<int> count{0};
  // A broker drops an existing client when another connects with the same id, so ids combine
  // process and counter: the second subscriber of process 4321 is "kwmtest-subscriber-4321-2".
  std::string id = "kwmtest-subscriber-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++count);
  handle_ = mosquitto_new(id.c_str(), true, this);
  if (!handle_) return;
  mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
  // Set before connecting, so that the network thread cannot deliver an event without a handler.
  mosquitto_connect_callback_set(handle_, &MqttSubscriber::OnConnect);
  mosquitto_subscribe_callback_set(handle_, &MqttSubscriber::OnSubscribe);
  mosquitto_message_callback_set(handle_, &MqttSubscriber::OnMessage);
  if (mosquitto_connect(handle_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) return;
  loopStarted_ = mosquitto_loop_start(handle_) == MOSQ_ERR_SUCCESS;
  if (!loopStarted_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns after at most 5 s either way; Connected() tells the outcome.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return connected_; });
}

MqttSubscriber::~MqttSubscriber() {
  if (!handle_) return;
  if (loopStarted_) {
    mosquitto_disconnect(handle_);
    // Without force this joins the network thread, which ends because of the disconnect above.
    // Only then may the handle and the members used by the callbacks go.
    mosquitto_loop_stop(handle_, false);
  }
  mosquitto_destroy(handle_);
}

bool MqttSubscriber::Connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

bool MqttSubscriber::Subscribe(const std::string& topic, int timeoutMs) {
  if (!handle_) return false;
  int mid = 0;
  if (mosquitto_subscribe(handle_, &mid, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // The acknowledgement may arrive before this wait begins; OnSubscribe keeps each id, so it is
    // still found.
    return std::find(subscribed_.begin(), subscribed_.end(), mid) != subscribed_.end();
  });
}

// Counts messages on all topics since construction: after 3 have arrived, waiting for 2 more takes
// a count of 5.
bool MqttSubscriber::WaitForMessages(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return messages_.size() >= count; });
}

std::vector<MqttSubscriber::Message> MqttSubscriber::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void MqttSubscriber::OnConnect(mosquitto*, void* self, int rc) {
  auto* subscriber = static_cast<MqttSubscriber*>(self);
  {
    std::lock_guard<std::mutex> lock(subscriber->mutex_);
    subscriber->connected_ = rc == 0;
  }
  subscriber->changed_.notify_all();
}

void MqttSubscriber::OnSubscribe(mosquitto*, void* self, int mid, int, const int*) {
  auto* subscriber = static_cast<MqttSubscriber*>(self);
  {
    std::lock_guard<std::mutex> lock(subscriber->mutex_);
    subscriber->subscribed_.push_back(mid);
  }
  subscriber->changed_.notify_all();
}

void MqttSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* subscriber = static_cast<MqttSubscriber*>(self);
  // The library frees the message after the callback, so it is copied, outside the lock. The
  // payload goes by length because it may contain NULs, and an empty one stays "".
  Message copy;
  copy.topic = message->topic ? message->topic : "";
  if (message->payloadlen > 0) {
    copy.payload.assign(static_cast<const char*>(message->payload),
                        static_cast<size_t>(message->payloadlen));
  }
  {
    std::lock_guard<std::mutex> lock(subscriber->mutex_);
    subscriber->messages_.push_back(std::move(copy));
  }
  subscriber->changed_.notify_all();
}

}  // namespace kwmtest
