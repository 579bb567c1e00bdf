#include "platform/XmlSession.h"

#include <libxml/parser.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <mutex>
#include <new>

#include "platform/NetconfResponder.h"

namespace orvex {

struct xs_session_s {
  platform::NetconfResponder* responder = nullptr;  // in process; else `fd`
  int responderId = -1;
  int fd = -1;
  uint32_t sent = 0;          // RPCs sent on the socket; replies carry this number
  bool replyDue = false;      // an RPC was sent and its reply not yet taken
  // The peer did not answer in time, or sent a reply above the bound that was left unread:
  // what it sends later could not be told apart from the answers to later RPCs, so nothing
  // more is sent on this session.
  bool broken = false;
  platform::NetconfResponder::Answer answer;  // in process: the answer to the last RPC
};

}  // namespace orvex

namespace {

std::mutex g_settings_lock;
platform::NetconfResponder* g_responder = nullptr;  // guarded by g_settings_lock
std::string g_socket_path;                          // guarded by g_settings_lock
std::atomic<int> g_reply_timeout_ms{10000};
std::atomic<uint32_t> g_max_reply{platform::netconf_wire::kMaxFrame};
// The last reply refused on this thread, until TakeRefusedReply.
thread_local platform::RefusedReply t_refused_reply;

// What precedes the reply text in an answer frame: "A", the RPC's number, the printable flag.
constexpr uint32_t kAnswerHeaderBytes = 6;

// A reply: the node set first, so that the set's address is the record's.
struct ReplyRecord {
  xmlNodeSet set;
  xmlDocPtr doc;
  char* text;  // malloc'ed
  bool printable;
};
static_assert(offsetof(ReplyRecord, set) == 0, "the set must start the record");

xmlNodeSet* MakeReply(const std::string& text, bool printable) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  auto* record = static_cast<ReplyRecord*>(calloc(1, sizeof(ReplyRecord)));
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  int count = 0;
  for (xmlNodePtr child = root ? root->children : nullptr; child; child = child->next) ++count;
  auto* nodes = static_cast<xmlNodePtr*>(calloc(count > 0 ? count : 1, sizeof(xmlNodePtr)));
  if (record == nullptr || copy == nullptr || nodes == nullptr) {
    free(record);
    free(copy);
    free(nodes);
    xmlFreeDoc(doc);
    return nullptr;
  }
  int i = 0;
  for (xmlNodePtr child = root ? root->children : nullptr; child; child = child->next) {
    nodes[i++] = child;
  }
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  record->set.nodeNr = count;
  record->set.nodeMax = count;
  record->set.nodeTab = nodes;
  record->doc = doc;
  record->text = copy;
  record->printable = printable;
  return &record->set;
}

// The socket side of a launch: a connection, then the launch request and its answer.
int LaunchOnSocket(const std::string& path, int timeoutMs) {
  int fd = platform::netconf_wire::ConnectUnix(path);
  if (fd < 0) return -1;
  std::string answer;
  if (!platform::netconf_wire::WriteFrame(fd, "L", timeoutMs) ||
      !platform::netconf_wire::ReadFrame(fd, answer, timeoutMs) || answer.empty() ||
      answer[0] != 'L') {
    close(fd);
    return -1;
  }
  return fd;
}

uint32_t SequenceOf(const std::string& frame) {
  uint32_t number = 0;
  for (size_t i = 1; i < 5 && i < frame.size(); ++i) {
    number = (number << 8) | static_cast<unsigned char>(frame[i]);
  }
  return number;
}

}  // namespace

orvex::xs_session_s* xs_session_launch_netconf(const char*, const char*, int) {
  platform::NetconfResponder* responder;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    responder = g_responder;
    path = g_socket_path;
  }
  auto* session = new (std::nothrow) orvex::xs_session_s();
  if (session == nullptr) return nullptr;
  if (responder != nullptr) {
    session->responder = responder;
    session->responderId = responder->Launch();
    if (session->responderId >= 0) return session;
  } else if (!path.empty()) {
    session->fd = LaunchOnSocket(path, g_reply_timeout_ms.load());
    if (session->fd >= 0) return session;
  }
  delete session;
  return nullptr;
}

int xs_rpc_send_netconf(orvex::xs_session_s* session, const char* rpc) {
  if (session == nullptr || rpc == nullptr) return -1;
  session->replyDue = false;
  if (session->broken) return -1;
  if (session->responder != nullptr) {
    session->answer = session->responder->Receive(session->responderId, rpc);
    if (!session->answer.sent) return -1;
    session->replyDue = true;
    return 0;
  }
  const int timeout = g_reply_timeout_ms.load();
  std::string ack;
  ++session->sent;
  if (!platform::netconf_wire::WriteFrame(session->fd, std::string("R") + rpc, timeout) ||
      !platform::netconf_wire::ReadFrame(session->fd, ack, timeout)) {
    session->broken = true;
    return -1;
  }
  if (ack != "S") return -1;
  session->replyDue = true;
  return 0;
}

xmlNodeSet* xs_rpc_get_reply_netconf(orvex::xs_session_s* session) {
  if (session == nullptr || !session->replyDue) return nullptr;
  session->replyDue = false;
  const uint32_t maxReply = g_max_reply.load();
  if (session->responder != nullptr) {
    if (!session->answer.replied) return nullptr;
    if (session->answer.reply.size() > maxReply) {
      t_refused_reply = {static_cast<uint32_t>(session->answer.reply.size()), maxReply};
      session->broken = true;
      return nullptr;
    }
    return MakeReply(session->answer.reply, session->answer.printable);
  }
  // "A", the RPC's number (4 bytes), the printable flag ('1' or '0'), the reply text. A reply
  // to an earlier RPC that came too late is passed over.
  std::string frame;
  uint32_t refused = 0;
  while (platform::netconf_wire::ReadFrame(session->fd, frame, g_reply_timeout_ms.load(),
                                           maxReply + kAnswerHeaderBytes, &refused)) {
    if (frame.size() < kAnswerHeaderBytes || frame[0] != 'A') break;
    if (SequenceOf(frame) != session->sent) continue;
    return MakeReply(frame.substr(kAnswerHeaderBytes), frame[5] == '1');
  }
  if (refused > kAnswerHeaderBytes) t_refused_reply = {refused - kAnswerHeaderBytes, maxReply};
  session->broken = true;
  return nullptr;
}

char* xs_print_nodeset_to_buffer(xmlNodeSet* reply) {
  if (reply == nullptr) return nullptr;
  auto* record = reinterpret_cast<ReplyRecord*>(reply);
  if (!record->printable) return nullptr;
  return strdup(record->text);
}

void xs_node_set_free_rpc_reply_netconf(xmlNodeSet** reply) {
  if (reply == nullptr || *reply == nullptr) return;
  auto* record = reinterpret_cast<ReplyRecord*>(*reply);
  free(record->set.nodeTab);
  xmlFreeDoc(record->doc);
  free(record->text);
  free(record);
  *reply = nullptr;
}

void xs_session_terminate(orvex::xs_session_s* session) {
  if (session == nullptr) return;
  if (session->responder != nullptr) session->responder->Terminate(session->responderId);
  if (session->fd >= 0) close(session->fd);
  delete session;
}

bool xs_session_usable(const orvex::xs_session_s* session) {
  return session != nullptr && !session->broken;
}

namespace platform {

void SetXmlSessionResponder(NetconfResponder* responder) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_responder = responder;
}

void SetXmlSessionSocket(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_socket_path = path;
}

void SetXmlSessionReplyTimeout(int milliseconds) { g_reply_timeout_ms.store(milliseconds); }

void SetXmlSessionMaxReply(uint32_t bytes) { g_max_reply.store(bytes); }

RefusedReply TakeRefusedReply() {
  const RefusedReply refused = t_refused_reply;
  t_refused_reply = RefusedReply();
  return refused;
}

}  // namespace platform
