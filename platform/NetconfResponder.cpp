#include "platform/NetconfResponder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace platform {

namespace {

const char kReplyOpen[] = "<rpc-reply xmlns=\"http://xml.orvex.net/netconf/1.0\">\n";
const char kReplyClose[] = "\n</rpc-reply>";

std::string EscapeText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

const char* FaultName(NetconfResponder::Fault fault) {
  switch (fault) {
    case NetconfResponder::Fault::kFailSend: return "fail-send";
    case NetconfResponder::Fault::kNoReply: return "no-reply";
    case NetconfResponder::Fault::kError: return "error";
    case NetconfResponder::Fault::kWarning: return "warning";
    case NetconfResponder::Fault::kReply: return "reply";
    case NetconfResponder::Fault::kUnprintable: return "unprintable";
  }
  return "";
}

}  // namespace

void NetconfResponder::FailLaunches(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  failLaunches_ = count;
}

void NetconfResponder::Script(const Rule& rule) {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back(rule);
}

void NetconfResponder::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.clear();
  failLaunches_ = 0;
  sessions_.clear();
}

int NetconfResponder::Launch() {
  std::lock_guard<std::mutex> guard(lock_);
  if (failLaunches_ > 0) {
    --failLaunches_;
    return -1;
  }
  Session session;
  session.id = nextId_++;
  sessions_.push_back(session);
  return session.id;
}

bool NetconfResponder::TakeRule(const std::string& root, Rule& rule) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->root.empty() && it->root != root) continue;
    rule = *it;
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return true;
  }
  return false;
}

NetconfResponder::Answer NetconfResponder::Receive(int session, const std::string& text) {
  bool wellFormed = false;
  const std::string root = RootElement(text, &wellFormed);
  std::lock_guard<std::mutex> guard(lock_);
  Answer answer;
  Rule rule;
  const bool scripted = TakeRule(root, rule);
  if (scripted && rule.fault == Fault::kFailSend) {
    answer.sent = false;
    return answer;
  }
  for (Session& entry : sessions_) {
    if (entry.id == session) entry.received.push_back({text, wellFormed});
  }
  answer.replied = true;
  answer.reply = DefaultReply(root, text);
  if (!scripted) return answer;
  switch (rule.fault) {
    case Fault::kNoReply: answer.replied = false; answer.reply.clear(); break;
    case Fault::kError: answer.reply = ErrorReply(root, "error", rule.text); break;
    case Fault::kWarning: answer.reply = ErrorReply(root, "warning", rule.text); break;
    case Fault::kReply: answer.reply = rule.text; break;
    case Fault::kUnprintable: answer.printable = false; break;
    case Fault::kFailSend: break;
  }
  return answer;
}

void NetconfResponder::Terminate(int session) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Session& entry : sessions_) {
    if (entry.id == session) entry.terminated = true;
  }
}

std::vector<NetconfResponder::Session> NetconfResponder::Sessions() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_;
}

// "S <id> <terminated> <count>\n" per session, then per text "T <wellFormed> <length>\n" and
// the text's bytes.
std::string NetconfResponder::SessionsText() const {
  std::string out;
  for (const Session& session : Sessions()) {
    out += "S " + std::to_string(session.id) + " " + (session.terminated ? "1" : "0") + " " +
           std::to_string(session.received.size()) + "\n";
    for (const Received& received : session.received) {
      out += std::string("T ") + (received.wellFormed ? "1" : "0") + " " +
             std::to_string(received.text.size()) + "\n" + received.text;
    }
  }
  return out;
}

std::vector<NetconfResponder::Session> NetconfResponder::ParseSessionsText(
    const std::string& text) {
  std::vector<Session> sessions;
  size_t pos = 0;
  auto line = [&](std::string& out) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    out = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string header;
  while (line(header)) {
    Session session;
    int terminated = 0;
    size_t count = 0;
    if (sscanf(header.c_str(), "S %d %d %zu", &session.id, &terminated, &count) != 3) break;
    session.terminated = terminated != 0;
    for (size_t i = 0; i < count; ++i) {
      std::string entry;
      int wellFormed = 0;
      size_t length = 0;
      if (!line(entry) || sscanf(entry.c_str(), "T %d %zu", &wellFormed, &length) != 2 ||
          pos + length > text.size()) {
        return sessions;
      }
      session.received.push_back({text.substr(pos, length), wellFormed != 0});
      pos += length;
    }
    sessions.push_back(session);
  }
  return sessions;
}

std::string NetconfResponder::RootElement(const std::string& text, bool* wellFormed) {
  if (wellFormed) *wellFormed = false;
  if (text.size() > static_cast<size_t>(INT32_MAX)) return "";
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return "";
  std::string root;
  if (xmlNodePtr element = xmlDocGetRootElement(doc)) {
    root = reinterpret_cast<const char*>(element->name);
    if (wellFormed) *wellFormed = true;
  }
  xmlFreeDoc(doc);
  return root;
}

std::string NetconfResponder::DefaultReply(const std::string& root, const std::string& text) {
  std::string body;
  if (root == "open-configuration" || root == "lock-configuration" ||
      root == "unlock-configuration" || root == "close-configuration") {
    body = "<ok/>";
  } else if (root == "load-configuration") {
    body = "<load-configuration-results>\n<ok/>\n</load-configuration-results>";
  } else if (root == "commit-configuration") {
    body =
        "<commit-results>\n<routing-engine>\n<name>re0</name>\n<commit-success/>\n"
        "</routing-engine>\n</commit-results>";
  } else {
    body = "<output>" + EscapeText(text) + "</output>";
  }
  return kReplyOpen + body + kReplyClose;
}

std::string NetconfResponder::ErrorReply(const std::string& root, const std::string& severity,
                                         const std::string& message) {
  std::string error = "<rpc-error>\n<error-severity>" + severity +
                      "</error-severity>\n<error-message>\n" + EscapeText(message) +
                      "\n</error-message>\n</rpc-error>";
  if (root == "load-configuration") {
    error = "<load-configuration-results>\n" + error + "\n</load-configuration-results>";
  }
  return kReplyOpen + error + kReplyClose;
}

std::string NetconfResponder::RuleText(const Rule& rule) {
  return std::string(FaultName(rule.fault)) + " " + std::to_string(rule.times) + " " +
         rule.root + "\n" + rule.text;
}

bool NetconfResponder::ParseRuleText(const std::string& text, Rule& rule) {
  size_t newline = text.find('\n');
  if (newline == std::string::npos) return false;
  std::istringstream header(text.substr(0, newline));
  std::string fault;
  if (!(header >> fault >> rule.times)) return false;
  header >> rule.root;
  rule.text = text.substr(newline + 1);
  for (Fault candidate : {Fault::kFailSend, Fault::kNoReply, Fault::kError, Fault::kWarning,
                          Fault::kReply, Fault::kUnprintable}) {
    if (fault == FaultName(candidate)) {
      rule.fault = candidate;
      return true;
    }
  }
  return false;
}

namespace netconf_wire {

namespace {

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` on `fd` until `deadline` (ms, negative: none); false on a timeout.
bool WaitFor(int fd, short events, long long deadline) {
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - NowMs();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, wait);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const char* data, size_t size, long long deadline) {
  while (size > 0) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    ssize_t written = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size, long long deadline) {
  while (size > 0) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    ssize_t got = recv(fd, data, size, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

long long DeadlineOf(int timeoutMs) { return timeoutMs < 0 ? -1 : NowMs() + timeoutMs; }

// One request on a fresh control connection and its answer.
bool Control(const std::string& socketPath, const std::string& request, std::string& answer) {
  int fd = ConnectUnix(socketPath);
  if (fd < 0) return false;
  const bool ok = WriteFrame(fd, request, 5000) && ReadFrame(fd, answer, 5000);
  close(fd);
  return ok;
}

}  // namespace

bool WriteFrame(int fd, const std::string& frame, int timeoutMs) {
  if (frame.size() > kMaxFrame) return false;
  const long long deadline = DeadlineOf(timeoutMs);
  uint32_t length = htonl(static_cast<uint32_t>(frame.size()));
  return WriteAll(fd, reinterpret_cast<const char*>(&length), sizeof length, deadline) &&
         WriteAll(fd, frame.data(), frame.size(), deadline);
}

bool ReadFrame(int fd, std::string& frame, int timeoutMs, uint32_t maxBytes,
               uint32_t* refusedLength) {
  const long long deadline = DeadlineOf(timeoutMs);
  uint32_t length = 0;
  if (!ReadAll(fd, reinterpret_cast<char*>(&length), sizeof length, deadline)) return false;
  length = ntohl(length);
  if (length > kMaxFrame || length > maxBytes) {
    if (refusedLength != nullptr) *refusedLength = length;
    return false;
  }
  frame.assign(length, '\0');
  return ReadAll(fd, &frame[0], length, deadline);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool QuerySessions(const std::string& socketPath, std::string& text) {
  std::string answer;
  if (!Control(socketPath, "Csessions", answer) || answer.empty() || answer[0] != 'D') {
    return false;
  }
  text = answer.substr(1);
  return true;
}

bool SendRule(const std::string& socketPath, const NetconfResponder::Rule& rule) {
  std::string answer;
  return Control(socketPath, "Crule " + NetconfResponder::RuleText(rule), answer) &&
         answer == "O";
}

bool SendReset(const std::string& socketPath) {
  std::string answer;
  return Control(socketPath, "Creset", answer) && answer == "O";
}

}  // namespace netconf_wire

}  // namespace platform
