#include "daemon/BuiltinServices.h"

#include "libkwm/infra/ServerBufferedTransport.h"

#include <thrift/TApplicationException.h>

#include "daemon/NetconfService.h"
#include "daemon/RegistryService.h"
#include "daemon/SessionService.h"
#include "daemon/ThriftReplies.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/LogManager.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocol;

namespace kwmd {

namespace {

struct BuiltinService {
  const char* name;
  const std::vector<BuiltinMethod>& (*methods)();
};

// Every built-in service, by its multiplexed name.
const BuiltinService kBuiltinServices[] = {
    {"kwmd.Registry", RegistryServiceMethods},
    {"kwmd.Session", SessionServiceMethods},
    {"kwmd.Netconf", NetconfServiceMethods},
};

const BuiltinService* FindService(const std::string& name) {
  for (const BuiltinService& service : kBuiltinServices) {
    if (name == service.name) return &service;
  }
  return nullptr;
}

const BuiltinMethod* FindMethod(const BuiltinService& service, const std::string& name) {
  for (const BuiltinMethod& method : service.methods()) {
    if (name == method.name) return &method;
  }
  return nullptr;
}

}  // namespace

PeerLocality BuiltinCall::Peer(std::string* address) const {
  apache::thrift::transport::TSocket* socket = SocketUnder(in_->getTransport());
  if (socket == nullptr) {
    if (address) address->clear();
    return PeerLocality::kUnknown;
  }
  return PeerLocalityOf(socket->getSocketFD(), address);
}

void BuiltinCall::EndReply() const {
  out_->writeMessageEnd();
  out_->getTransport()->writeEnd();
  out_->getTransport()->flush();
}

bool AdmitLocalPeerOrAuthorizedUser(const BuiltinCall& call, grpc_status_code& code,
                                    std::string& details) {
  if (call.Peer() == PeerLocality::kLocal) {
    // A local registrar needs no login: its connection's login clock stops as at a login.
    ServerBufferedTransport::StopLoginClock();
    return true;
  }
  ClientManager* clients = ClientManager::GetInstance();
  if (!clients->SessionAuthenticated()) {
    code = GRPC_STATUS_UNAUTHENTICATED;
    details = "Client is not authenticated";
    return false;
  }
  // Asked again at every call: the login class may have changed since the login.
  if (!clients->SessionAuthorized()) {
    code = GRPC_STATUS_PERMISSION_DENIED;
    details = call.service() + " refuses this connection: its user's login class does not permit it";
    return false;
  }
  return true;
}

bool AdmitLoggedInUnlessSkipped(const BuiltinCall& call, grpc_status_code& code,
                                std::string& details) {
  if (call.skipAuthentication() || ClientManager::GetInstance()->SessionAuthenticated()) {
    return true;
  }
  code = GRPC_STATUS_UNAUTHENTICATED;
  details = "Client is not authenticated";
  return false;
}

bool DispatchBuiltinCall(TProtocol* in, TProtocol* out, const std::string& service,
                         const std::string& method, int32_t seqid) {
  const BuiltinService* found = FindService(service);
  if (found == nullptr) return false;
  const BuiltinMethod* entry = FindMethod(*found, method);
  if (entry == nullptr) {
    DropArguments(in);
    WriteApplicationException(
        out, method, seqid, TApplicationException::UNKNOWN_METHOD,
        "Invalid method name: '" + method + "' (no RPC /" + service + "/" + method + ")");
    return true;
  }
  BuiltinCall call(in, out, service, method, seqid,
                   ConfigManager::GetInstance()->GetThriftSkipAuthentication());
  grpc_status_code code = GRPC_STATUS_OK;
  std::string details;
  if (!entry->admit(call, code, details)) {
    DropArguments(in);
    LogManager::GetInstance()->TraceThrift("%s: %s/%s refused: %s", "process", service.c_str(),
                                           method.c_str(), details.c_str());
    WriteStatus(out, method, seqid, code, details);
    return true;
  }
  entry->handle(call);
  return true;
}

}  // namespace kwmd
