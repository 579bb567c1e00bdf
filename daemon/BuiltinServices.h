// kwmd's own Thrift services, multiplexed as "kwmd.<Name>" beside the registry's packages and
// served ahead of them: a call whose service is one of these never reaches the registry.
//
// A service is a table of methods, each with who may call it (its admission) and the handler
// that reads the arguments and writes the reply. A new service adds its table to the list in
// BuiltinServices.cpp, one line. Calls run on the connection's pool thread, holding no lock of
// the daemon or the library; a handler may block for as long as its work takes, which holds up
// only its own connection.
#pragma once

#include <grpc/status.h>
#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libkwm/infra/ThriftSocket.h"

namespace kwmd {

// One call of a built-in method. Its arguments are still on the wire when the handler starts.
class BuiltinCall {
 public:
  BuiltinCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
              const std::string& service, const std::string& method, int32_t seqid,
              bool skipAuthentication = false)
      : in_(in),
        out_(out),
        service_(service),
        method_(method),
        seqid_(seqid),
        skipAuthentication_(skipAuthentication) {}

  apache::thrift::protocol::TProtocol* in() const { return in_; }
  apache::thrift::protocol::TProtocol* out() const { return out_; }
  const std::string& service() const { return service_; }
  const std::string& method() const { return method_; }
  int32_t seqid() const { return seqid_; }
  // The server's skip-authentication toggle.
  bool skipAuthentication() const { return skipAuthentication_; }

  // Where the connection's peer is; `address` receives its numeric address when given.
  PeerLocality Peer(std::string* address = nullptr) const;

  // Writes the reply of a successful call: `result` is the method's generated result struct
  // (its success field set), written under the method's name.
  template <typename Result>
  void WriteResult(const Result& result) const {
    out_->writeMessageBegin(method_, apache::thrift::protocol::T_REPLY, seqid_);
    result.write(out_);
    EndReply();
  }

 private:
  void EndReply() const;

  apache::thrift::protocol::TProtocol* in_;
  apache::thrift::protocol::TProtocol* out_;
  const std::string& service_;
  const std::string& method_;
  int32_t seqid_;
  bool skipAuthentication_;
};

// Whether a call may run. On false, `code` and `details` say why; the dispatcher then drops the
// arguments unread and answers with an exception reply naming that status.
typedef bool (*BuiltinAdmission)(const BuiltinCall& call, grpc_status_code& code,
                                 std::string& details);
// Reads the arguments (through their end: FinishArguments) and writes the reply.
typedef void (*BuiltinHandler)(const BuiltinCall& call);

struct BuiltinMethod {
  const char* name;
  BuiltinAdmission admit;
  BuiltinHandler handle;
};

// Admits a connection from a loopback address or a local socket, and any other that is logged
// in (kwmd.Session) as a user whose login class permits it; the others get
// GRPC_STATUS_UNAUTHENTICATED "Client is not authenticated" (not logged in) or
// GRPC_STATUS_PERMISSION_DENIED. The server's skip-authentication toggle plays no part.
bool AdmitLocalPeerOrAuthorizedUser(const BuiltinCall& call, grpc_status_code& code,
                                    std::string& details);

// The login check of a package's call: unless the server skips authentication, the connection
// must be logged in (kwmd.Session), else GRPC_STATUS_UNAUTHENTICATED "Client is not
// authenticated".
bool AdmitLoggedInUnlessSkipped(const BuiltinCall& call, grpc_status_code& code,
                                std::string& details);

// Answers the call when `service` is one of kwmd's own: true then (the call is complete); false
// leaves everything untouched for the registry's packages. The server's skip-authentication
// toggle is read only for a call of kwmd's own services.
bool DispatchBuiltinCall(apache::thrift::protocol::TProtocol* in,
                         apache::thrift::protocol::TProtocol* out, const std::string& service,
                         const std::string& method, int32_t seqid);

}  // namespace kwmd
