#include "libkwm/infra/NetConfSessionManager.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <string.h>

#include <boost/algorithm/string/trim.hpp>
#include <cstdlib>
#include <unordered_set>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ServiceUtility.h"

const std::string template_open_eph_configuration =
    std::string(9, ' ') + "<open-configuration>" + std::string(19, ' ') +
    "<ephemeral-instance>$instance-name</ephemeral-instance>" + std::string(22, ' ') +
    "<no-pre-config/>" + std::string(22, ' ') + "<commit-check/>" + std::string(22, ' ') +
    "<delete-on-disconnect/>" + std::string(10, ' ') + "</open-configuration>";

NetConfSessionManager* NetConfSessionManager::instance_ = nullptr;

namespace {

constexpr int kRefused = 2000;
constexpr int kNoAnswer = -1;
constexpr unsigned int kModeEphemeral = 3;
constexpr unsigned int kModeBatch = 2;

const char kLockText[] = "<lock-configuration/>";
const char kRollbackText[] = "<load-configuration rollback=\"0\"/>";
const char kCloseText[] = "<close-configuration/>";
const char kBatchOpenText[] = "<open-configuration> <batch/>  </open-configuration>";
const char kDefaultCommitText[] =
    "<commit-configuration> <synchronize/> <log>kwm config</log> </commit-configuration>";
const char kNoSession[] = "No netconf sessions available";
const char kOpenFailed[] = "NetConf open session failed!";
const char kGettingFailed[] = "Failed getting response!";

LogManager* Log() { return LogManager::GetInstance(); }

void Trace(const char* who, const std::string& text) {
  Log()->TraceGeneral("%s:%s", who, text.c_str());
}

// What a trace says of a text that may carry secrets.
std::string Sized(const std::string& what, size_t bytes) {
  return what + " of " + std::to_string(bytes) + " bytes";
}

// A format or action as a trace may show it: the known names, else "other".
std::string ShownName(const std::string& name, std::initializer_list<const char*> known) {
  for (const char* candidate : known) {
    if (name == candidate) return name;
  }
  return "other";
}

// Traces a printed reply by its length and frees it.
void TraceAndFreePrinted(const char* who, char* printed) {
  if (printed == nullptr) return;
  Trace(who, Sized("reply", strlen(printed)));
  free(printed);
}

bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// libxml2's messages would go to the process's standard error: silenced on this thread while
// the object lives.
class QuietXmlErrors {
 public:
  QuietXmlErrors()
      : generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, &QuietXmlErrors::Drop);
    xmlSetStructuredErrorFunc(nullptr, &QuietXmlErrors::DropStructured);
  }
  ~QuietXmlErrors() {
    xmlSetGenericErrorFunc(genericContext_, generic_);
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
  }

 private:
  static void Drop(void*, const char*, ...) {}
  static void DropStructured(void*, xmlErrorPtr) {}

  xmlGenericErrorFunc generic_;
  void* genericContext_;
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
};

// Whether `text` is well-formed XML content (what may stand between an element's tags).
bool IsXmlContent(const std::string& text) {
  QuietXmlErrors quiet;
  return xmlParseBalancedChunkMemory(nullptr, nullptr, nullptr, 0,
                                     reinterpret_cast<const xmlChar*>(text.c_str()),
                                     nullptr) == 0;
}

// Why the body or the commit text of a commit cannot be sent, or "" when they can.
std::string CommitRefusal(const std::string& config, const std::string& format,
                          const std::string& action, const std::string& commitXml) {
  if (HoldsNul(config) || HoldsNul(commitXml)) {
    return "The configuration or the commit text holds a NUL byte";
  }
  if (format == "xml" && action != "factory-default" && !IsXmlContent(config)) {
    return "The configuration of format xml is not well-formed XML content";
  }
  return "";
}

bool IsElementNamed(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const char* NameOf(const xmlNode* node) {
  return node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "";
}

// The trimmed content of `node`'s first child, or NULL when it has none.
bool FirstChildContent(const xmlNode* node, std::string& out) {
  if (node->children == nullptr || node->children->content == nullptr) return false;
  out = reinterpret_cast<const char*>(node->children->content);
  boost::trim(out);
  return true;
}

// The RPC text's format attribute and the command element's opening for `format`.
const char* RpcFormatAttribute(const std::string& format) {
  if (format == "text") return " format=\"text\">";
  if (format == "xml") return " format=\"xml\">";
  return " format=\"json\">";
}

const char* CommandOpening(const std::string& format) {
  if (format == "text") return "<command format=\"text\">";
  if (format == "xml") return "<command format=\"xml\">";
  return "<command format=\"json\">";
}

bool IsXmlName(const std::string& name) {
  return !name.empty() && !HoldsNul(name) &&
         xmlValidateName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) == 0;
}

}  // namespace

NetConfSessionManager* NetConfSessionManager::GetInstance() {
  if (instance_ == nullptr) instance_ = new NetConfSessionManager();
  return instance_;
}

orvex::xs_session_s* NetConfSessionManager::AcquireNetConfOpSession() {
  orvex::xs_session_s* session = xs_session_launch_netconf(nullptr, nullptr, 0);
  if (session == nullptr) Trace(__func__, kOpenFailed);
  return session;
}

void NetConfSessionManager::ReleaseNetConfOpSession(orvex::xs_session_s* session) {
  if (session != nullptr) xs_session_terminate(session);
}

bool NetConfSessionManager::OpenConfiguration(orvex::xs_session_s* session,
                                              const std::string& text, std::string& err) {
  // The open texts are fixed, or made of a database or instance name: no secret in them.
  Trace("AcquireNetConfCfgSession", text);
  if (xs_rpc_send_netconf(session, text.c_str()) != 0) return false;
  xmlNodeSet* reply = xs_rpc_get_reply_netconf(session);
  if (reply == nullptr) return false;
  int code = 0;
  std::string msg;
  ProcessCommitReplyXML(reply, code, msg);
  TraceAndFreePrinted("AcquireNetConfCfgSession", xs_print_nodeset_to_buffer(reply));
  xs_node_set_free_rpc_reply_netconf(&reply);
  if (code == 0) return true;
  err = msg;
  return false;
}

orvex::xs_session_s* NetConfSessionManager::AcquireNetConfCfgSession(std::string& err,
                                                                     unsigned int mode) {
  orvex::xs_session_s* session = xs_session_launch_netconf(nullptr, nullptr, 0);
  if (session == nullptr) {
    Trace(__func__, kOpenFailed);
    return nullptr;
  }
  ClientManager* clients = ClientManager::GetInstance();
  // Only a name taken here goes back on failure: another name the client holds belongs to its
  // kept session.
  bool tookName = false;
  bool opened = false;
  if (mode == kModeEphemeral) {
    std::string open;
    clients->GetEphSessionTag(open);
    if (open.empty()) {
      open = template_open_eph_configuration;
      std::string name = clients->AcquireNetConfDBName();
      tookName = !name.empty();
      if (tookName) GetNetConfOpenConfigXML(open, name);
      else open.clear();
    }
    opened = !open.empty() && OpenConfiguration(session, open, err);
  } else if (mode == kModeBatch) {
    opened = OpenConfiguration(session, kBatchOpenText, err);
  } else {
    opened = LockConfiguration(session, &err) == 0;
  }
  if (opened) return session;
  ReleaseNetConfOpSession(session);
  if (tookName) clients->ReleaseNetConfDBName();
  return nullptr;
}

void NetConfSessionManager::GetNetConfOpenConfigXML(std::string& xml, std::string dbName) {
  std::map<std::string, std::string> vars = {{"instance-name", dbName}};
  ServiceUtility::GetConfigString(xml, vars);
}

int NetConfSessionManager::LockConfiguration(orvex::xs_session_s* session, std::string* err) {
  if (session == nullptr) return -1;
  if (xs_rpc_send_netconf(session, kLockText) != 0) {
    Trace(__func__, "Failed send...");
    return -1;
  }
  Trace(__func__, "Sent Lock configuration...");
  xmlNodeSet* reply = xs_rpc_get_reply_netconf(session);
  if (reply == nullptr) return -1;
  TraceAndFreePrinted(__func__, xs_print_nodeset_to_buffer(reply));
  // While another user holds the lock, loading would go into the shared configuration.
  int code = 0;
  std::string msg;
  ProcessCommitReplyXML(reply, code, msg);
  xs_node_set_free_rpc_reply_netconf(&reply);
  if (code == 0) return 0;
  Trace(__func__, "Lock refused");
  if (err != nullptr) *err = msg;
  return -1;
}

void NetConfSessionManager::Rollback0(orvex::xs_session_s* session) {
  if (xs_rpc_send_netconf(session, kRollbackText) != 0) {
    Trace(__func__, "Failed send...");
    return;
  }
  xmlNodeSet* reply = xs_rpc_get_reply_netconf(session);
  if (reply == nullptr) return;
  Trace(__func__, "Sent Rollback 0...");
  TraceAndFreePrinted(__func__, xs_print_nodeset_to_buffer(reply));
  xs_node_set_free_rpc_reply_netconf(&reply);
}

void NetConfSessionManager::ReleaseNetConfCfgSession(orvex::xs_session_s* session) {
  if (session == nullptr) return;
  // No reply is due to a close that was not sent: waiting for one would only hold the caller
  // (the teardown holds the client manager's monitor) for the whole reply timeout.
  if (xs_rpc_send_netconf(session, kCloseText) == 0) {
    xmlNodeSet* reply = xs_rpc_get_reply_netconf(session);
    xs_node_set_free_rpc_reply_netconf(&reply);
  }
  xs_session_terminate(session);
}

void NetConfSessionManager::GetConfigTagInfo(std::string& format, std::string& action,
                                             std::string& actionAttr, std::string& formatAttr,
                                             std::string& openTag, std::string& closeTag) {
  for (const char* known : {"replace", "merge", "patch", "override", "factory-default", "update"}) {
    if (action == known) actionAttr = std::string("action=\"") + known + "\"";
  }
  if (format == "text") {
    formatAttr = " format=\"text\"";
    openTag = " <configuration-text> ";
    closeTag = " </configuration-text> ";
  } else if (format == "set") {
    formatAttr = " format=\"text\"";
    actionAttr = "action=\"set\"";
    openTag = " <configuration-set> ";
    closeTag = " </configuration-set> ";
  } else if (format == "xml" || format == "json") {
    formatAttr = " format=\"" + format + "\"";
    openTag = " <configuration> ";
    closeTag = " </configuration> ";
  }
  if (action == "patch") {
    openTag = " <configuration-patch> ";
    closeTag = " </configuration-patch> ";
  }
}

int NetConfSessionManager::CommitNetConfConfig(std::string& config, std::string& err,
                                               std::string format, std::string action,
                                               std::string commitXml, unsigned int mode) {
  int code = kRefused;
  std::string refusal = CommitRefusal(config, format, action, commitXml);
  if (!refusal.empty()) {
    // A body that is not well-formed could close the load request and append an RPC of its own.
    err = refusal;
    Trace(__func__, refusal + ": nothing sent");
    return kRefused;
  }

  ClientManager* clients = ClientManager::GetInstance();
  orvex::xs_session_s* session = nullptr;
  const bool kept = mode == kModeEphemeral;
  if (kept) {
    session = static_cast<orvex::xs_session_s*>(clients->GetNetConfSession());
    if (session == nullptr) {
      session = AcquireNetConfCfgSession(err, mode);
      clients->SetNetConfSession(session);
    }
  } else {
    session = AcquireNetConfCfgSession(err, mode);
  }
  if (session == nullptr) {
    Trace(__func__, kNoSession);
    return kRefused;
  }

  std::string actionAttr, formatAttr, openTag, closeTag;
  GetConfigTagInfo(format, action, actionAttr, formatAttr, openTag, closeTag);
  std::string request = "<load-configuration " + actionAttr + formatAttr + " >";
  if (action != "factory-default") {
    request += openTag;
    request += format == "xml" ? config : ServiceUtility::EscapeXmlText(config);
    request += closeTag;
  }
  request += "</load-configuration>";

  xmlNodeSet* reply = nullptr;
  char* printed = nullptr;
  Trace(__func__, Sized("load request (format " +
                            ShownName(format, {"text", "set", "xml", "json"}) + ", action " +
                            ShownName(action, {"replace", "merge", "patch", "override",
                                               "factory-default", "update"}) +
                            ")",
                        request.size()));
  const std::string& commitText = commitXml.empty() ? kDefaultCommitText : commitXml;
  if (xs_rpc_send_netconf(session, request.c_str()) != 0) {
    Trace(__func__, "Failed sending.");
  } else if (Trace(__func__, "Config sent."),
             (reply = xs_rpc_get_reply_netconf(session)) == nullptr ||
                 (printed = xs_print_nodeset_to_buffer(reply)) == nullptr) {
    code = kNoAnswer;
  } else {
    TraceAndFreePrinted(__func__, printed);
    ProcessLoadReplyXML(reply, code, err);
    xs_node_set_free_rpc_reply_netconf(&reply);
    if (code != 0) {
      Log()->TraceGeneral("%s:%s %s", __func__, "Load failed -- ", err.c_str());
      Rollback0(session);
    } else {
      Trace(__func__, commitXml.empty() ? commitText : Sized("commit request", commitText.size()));
      if (xs_rpc_send_netconf(session, commitText.c_str()) != 0) {
        Trace(__func__, "Failed send...");
        code = kNoAnswer;
      } else if ((reply = xs_rpc_get_reply_netconf(session)) == nullptr) {
        code = kNoAnswer;
      } else {
        ProcessCommitReplyXML(reply, code, err);
        if (code != 0) {
          Log()->TraceGeneral("%s:%s %s", __func__, "Commit failed -- ", err.c_str());
          Rollback0(session);
        } else if ((printed = xs_print_nodeset_to_buffer(reply)) == nullptr) {
          Rollback0(session);
          code = kNoAnswer;
        } else {
          TraceAndFreePrinted(__func__, printed);
        }
      }
    }
  }
  xs_node_set_free_rpc_reply_netconf(&reply);
  if (!kept) {
    ReleaseNetConfCfgSession(session);
  } else if (!xs_session_usable(session)) {
    // A kept session that can carry nothing more would refuse every later commit: it goes, as
    // at the connection's end, and the next commit opens a new one.
    Trace(__func__, "NETCONF session unusable: closed, the next commit opens a new one");
    ReleaseNetConfCfgSession(session);
    clients->SetNetConfSession(nullptr);
    clients->ReleaseNetConfDBName();
  }
  return code;
}

void NetConfSessionManager::ProcessLoadReplyXML(xmlNodeSet* reply, int& code, std::string& msg) {
  msg.clear();
  if (reply == nullptr) return;
  for (int i = 0; i < reply->nodeNr; ++i) {
    xmlNode* node = reply->nodeTab[i];
    if (node == nullptr || node->type != XML_ELEMENT_NODE) {
      Trace(__func__, "Invalid node type");
      continue;
    }
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
      Log()->TraceGeneral("%s:%s%s", __func__, "node name: ", NameOf(child));
      if (IsElementNamed(child, "ok")) {
        code = 0;
        return;
      }
      if (IsElementNamed(child, "rpc-error")) {
        GetRPCError(child->children, code, msg);
        if (code != 0) return;
      }
    }
  }
}

void NetConfSessionManager::ProcessCommitReplyXML(xmlNodeSet* reply, int& code,
                                                  std::string& msg) {
  if (reply == nullptr) return;
  // The set's entries are siblings of one another, so a walk from one entry reaches the later
  // ones too: each node is looked at once, or a message would be joined twice.
  std::unordered_set<const xmlNode*> walked;
  // Once an rpc-error that is not a warning was met, no later "ok" or warning makes the reply a
  // success.
  bool refused = false;
  for (int i = 0; i < reply->nodeNr; ++i) {
    xmlNode* node = reply->nodeTab[i];
    if (node == nullptr || node->type != XML_ELEMENT_NODE) continue;
    for (xmlNode* sibling = node; sibling != nullptr && walked.insert(sibling).second;
         sibling = sibling->next) {
      if (IsElementNamed(sibling, "ok")) {
        code = refused ? kRefused : 0;
        return;
      }
      if (IsElementNamed(sibling, "rpc-error")) {
        int errorCode = 0;
        GetRPCError(sibling->children, errorCode, msg);
        refused = refused || errorCode != 0;
        code = refused ? kRefused : errorCode;
        if (errorCode != 0) break;
      }
    }
  }
}

void NetConfSessionManager::GetRPCError(xmlNode* child, int& code, std::string& msg) {
  code = kRefused;
  for (xmlNode* node = child; node != nullptr; node = node->next) {
    Log()->TraceGeneral("%s:%s%s", __func__, "child name: ", NameOf(node));
    std::string content;
    if (IsElementNamed(node, "error-message")) {
      if (FirstChildContent(node, content)) {
        if (!msg.empty()) msg += ":";
        msg += content;
      }
    } else if (IsElementNamed(node, "error-severity")) {
      if (node->children != nullptr && node->children->content != nullptr &&
          strcmp(reinterpret_cast<const char*>(node->children->content), "warning") == 0) {
        code = 0;
      }
    } else if (IsElementNamed(node, "error-info")) {
      xmlNode* second = node->children != nullptr ? node->children->next : nullptr;
      if (IsElementNamed(second, "bad-element") && FirstChildContent(second, content)) {
        msg += " bad-element:" + content;
      }
    }
  }
  boost::trim(msg);
}

orvex::xs_session_s* NetConfSessionManager::OneShotSession(const char* who) {
  orvex::xs_session_s* session = AcquireNetConfOpSession();
  if (session == nullptr) Trace(who, kNoSession);
  return session;
}

char* NetConfSessionManager::RunOneShot(const char* who, orvex::xs_session_s* session,
                                        const std::string& text, const std::string& shown) {
  Trace(who, shown);
  char* result = nullptr;
  xmlNodeSet* reply = nullptr;
  if (HoldsNul(text)) {
    // The library takes the text up to its first NUL: the peer would get a cut-off RPC.
    Trace(who, "RPC text holds a NUL byte: nothing sent");
  } else if (xs_rpc_send_netconf(session, text.c_str()) != 0) {
    Trace(who, "Failed send!");
  } else if (Trace(who, "Sent RPC.."), (reply = xs_rpc_get_reply_netconf(session)) == nullptr) {
    Trace(who, kGettingFailed);
  } else if ((result = xs_print_nodeset_to_buffer(reply)) == nullptr) {
    Trace(who, kGettingFailed);
  } else {
    Trace(who, Sized("reply", strlen(result)));
  }
  xs_node_set_free_rpc_reply_netconf(&reply);
  ReleaseNetConfOpSession(session);
  return result;
}

char* NetConfSessionManager::ExecuteXMLCommand(std::string xml) {
  orvex::xs_session_s* session = OneShotSession(__func__);
  if (session == nullptr) return nullptr;
  char* result = RunOneShot(__func__, session, xml, Sized("RPC", xml.size()));
  if (result != nullptr) ServiceUtility::StripXMLns(reinterpret_cast<unsigned char*>(result));
  return result;
}

char* NetConfSessionManager::ExecuteCliCommand(std::string command, std::string format) {
  orvex::xs_session_s* session = OneShotSession(__func__);
  if (session == nullptr) return nullptr;
  boost::trim(command);
  std::string text = CommandOpening(format);
  text += ServiceUtility::EscapeXmlText(command);
  text += "</command>";
  return RunOneShot(__func__, session, text,
                    Sized("command (format " + ShownName(format, {"text", "xml", "json"}) + ")",
                          text.size()));
}

char* NetConfSessionManager::ExecuteNetConfRpc(std::string rpc,
                                               const std::map<std::string, std::string>& params,
                                               std::string format) {
  orvex::xs_session_s* session = OneShotSession(__func__);
  if (session == nullptr) return nullptr;
  boost::trim(rpc);
  bool names = IsXmlName(rpc);
  for (const auto& param : params) names = names && IsXmlName(param.first);
  if (!names) {
    Trace(__func__, "An RPC or parameter name is not an XML name: nothing sent");
    ReleaseNetConfOpSession(session);
    return nullptr;
  }
  std::string text = "<" + rpc + RpcFormatAttribute(format);
  for (const auto& param : params) {
    if (param.second == "True") {
      text += "<" + param.first + "/>";
    } else {
      text += "<" + param.first + ">" + ServiceUtility::EscapeXmlText(param.second) + "</" +
              param.first + ">";
    }
  }
  text += "</" + rpc + ">";
  return RunOneShot(__func__, session, text,
                    Sized("RPC (format " + ShownName(format, {"text", "xml", "json"}) + ", " +
                              std::to_string(params.size()) + " parameters)",
                          text.size()));
}
