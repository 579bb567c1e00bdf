/*
 * Passes NETCONF calls that arrive over Thrift to the process-wide NetConfSessionManager and
 * writes back what it returns. Every handler goes through ReadArguments first, which ends the call
 * itself when no peer is configured. The handlers that get a printed reply hand it to
 * AnswerPrinted, while the commit fills in a code and an error text of its own. A reply refused
 * for its length reaches the answer through a record in the XML session library, cleared before
 * the operation and taken after it on the same thread. UseNetconfPeer has to run before any of
 * this works.
 */
#include "daemon/NetconfService.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Netconf.h"  // generated from examples/kwmd_netconf.thrift
#include "daemon/DaemonConfig.h"
#include "daemon/ThriftReplies.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/NetConfSessionManager.h"
#include "platform/XmlSession.h"

namespace kwmd {

namespace {

// Written by UseNetconfPeer and read by the handlers. It starts false, so calls are answered
// UNAVAILABLE until a peer with a socket was set.
std::atomic<bool> g_peer_configured{false};

const char kNoPeer[] =
    "NETCONF is not available: no NETCONF peer is configured (system services "
    "extension-service netconf = socket=PATH)";
const char kNoReply[] =
    "The NETCONF operation got no reply (no session, not sent, no answer or an unprintable "
    "one); kwmd traces why under the general trace flag";

NetConfSessionManager* Netconf() { return NetConfSessionManager::GetInstance(); }

// Why the operation on this thread got no reply when the XML session library refused one for
// its length since the last call; "" otherwise.
std::string RefusedReplyText() {
  // A length of 0 means that nothing was refused. A refused length of 5000 with a bound of 4096
  // gives "NETCONF reply of 5000 bytes is larger than the maximum message size of 4096 bytes".
  const platform::RefusedReply refused = platform::TakeRefusedReply();
  if (refused.length == 0) return "";
  return "NETCONF reply of " + std::to_string(refused.length) +
         " bytes is larger than the maximum message size of " + std::to_string(refused.bound) +
         " bytes";
}

// Reads the arguments; false (answered UNAVAILABLE) when there is no peer to send them to.
template <typename Args>
bool ReadArguments(const BuiltinCall& call, Args& args) {
  // The arguments are read before the peer check, so the call's message is consumed even when the
  // answer is a refusal.
  args.read(call.in());
  FinishArguments(call.in());
  platform::TakeRefusedReply();  // what an earlier operation left is not this one's
  if (g_peer_configured.load()) return true;
  WriteStatus(call.out(), call.method(), call.seqid(), GRPC_STATUS_UNAVAILABLE, kNoPeer);
  return false;
}

// Answers a printed reply (freed here), or UNAVAILABLE for none.
template <typename Result>
void AnswerPrinted(const BuiltinCall& call, char* printed) {
  if (printed == nullptr) {
    const std::string refused = RefusedReplyText();
    WriteStatus(call.out(), call.method(), call.seqid(), GRPC_STATUS_UNAVAILABLE,
                refused.empty() ? kNoReply : refused);
    return;
  }
  Result result;
  // The text is copied into the result, so the printed buffer can be freed before the write and
  // does not leak if the write throws.
  result.success = printed;
  // Thrift's generated code writes the success field only when this flag is set; without it the
  // client would see a call with no result.
  result.__isset.success = true;
  free(printed);
  call.WriteResult(result);
}

void ExecuteCliCommand(const BuiltinCall& call) {
  kwmd_thrift::Netconf_ExecuteCliCommand_args args;
  if (!ReadArguments(call, args)) return;
  AnswerPrinted<kwmd_thrift::Netconf_ExecuteCliCommand_result>(
      call, Netconf()->ExecuteCliCommand(args.command, args.format));
}

void ExecuteNetConfRpc(const BuiltinCall& call) {
  kwmd_thrift::Netconf_ExecuteNetConfRpc_args args;
  if (!ReadArguments(call, args)) return;
  AnswerPrinted<kwmd_thrift::Netconf_ExecuteNetConfRpc_result>(
      call, Netconf()->ExecuteNetConfRpc(args.rpc, args.params, args.format));
}

void ExecuteXMLCommand(const BuiltinCall& call) {
  kwmd_thrift::Netconf_ExecuteXMLCommand_args args;
  if (!ReadArguments(call, args)) return;
  AnswerPrinted<kwmd_thrift::Netconf_ExecuteXMLCommand_result>(
      call, Netconf()->ExecuteXMLCommand(args.xml));
}

void CommitNetConfConfig(const BuiltinCall& call) {
  kwmd_thrift::Netconf_CommitNetConfConfig_args args;
  if (!ReadArguments(call, args)) return;
  kwmd_thrift::CommitRequest& request = args.request;
  kwmd_thrift::Netconf_CommitNetConfConfig_result result;
  // The manager appends to or fills the result's own err string. A failed commit is still a normal
  // Thrift result, told apart by its code.
  result.success.code = Netconf()->CommitNetConfConfig(
      request.config, result.success.err, request.format, request.action, request.commit_xml,
      static_cast<unsigned int>(request.mode));
  result.__isset.success = true;
  const std::string refused = RefusedReplyText();
  if (!refused.empty()) {
    // An empty err becomes the refusal text alone; an err of "failed" becomes "failed:NETCONF
    // reply of ...".
    std::string& err = result.success.err;
    err += (err.empty() ? "" : ":") + refused;
  }
  // The configuration may carry secrets: it goes no further than this call.
  request.config.assign(request.config.size(), '\0');
  call.WriteResult(result);
}

}  // namespace

const std::vector<BuiltinMethod>& NetconfServiceMethods() {
  static const std::vector<BuiltinMethod> methods = {
      {"ExecuteCliCommand", AdmitLoggedInUnlessSkipped, ExecuteCliCommand},
      {"ExecuteNetConfRpc", AdmitLoggedInUnlessSkipped, ExecuteNetConfRpc},
      {"ExecuteXMLCommand", AdmitLoggedInUnlessSkipped, ExecuteXMLCommand},
      {"CommitNetConfConfig", AdmitLoggedInUnlessSkipped, CommitNetConfConfig},
  };
  return methods;
}

void UseNetconfPeer(const NetconfSettings& settings) {
  NetConfSessionManager::GetInstance();
  platform::SetXmlSessionSocket(settings.socket);
  platform::SetXmlSessionReplyTimeout(settings.replyTimeoutSeconds * 1000);
  platform::SetXmlSessionMaxReply(static_cast<uint32_t>(settings.maxReplyBytes));
  // Stored last, so a handler that reads true also finds the socket, timeout and size bound in
  // place. An empty socket stores false.
  g_peer_configured.store(!settings.socket.empty());
}

}  // namespace kwmd
