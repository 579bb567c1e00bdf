#include "daemon/RegistryService.h"

#include "Registry.h"  // generated from examples/kwmd_registry.thrift
#include "daemon/ThriftReplies.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ProtoDescManager.h"

namespace kwmd {

namespace {

// Answers a registration the registry refused without a text of its own (it leaves the text
// as it was on a few failures, such as a directory it could not create, which it traces under
// the grpc trace flag).
std::string FallbackError(const std::string& registerId) {
  return "Service registration for register id " + registerId +
         " failed; the registry traces why under the grpc trace flag";
}

void RegisterService(const BuiltinCall& call) {
  kwmd_thrift::Registry_RegisterService_args args;
  args.read(call.in());
  FinishArguments(call.in());
  const kwmd_thrift::RegisterRequest& request = args.request;
  if (!args.__isset.request || !request.__isset.descriptor || !request.__isset.register_id) {
    WriteStatus(call.out(), call.method(), call.seqid(), GRPC_STATUS_INVALID_ARGUMENT,
                "RegisterRequest (argument field 1) with its descriptor (1) and register_id (2) "
                "not received\n");
    return;
  }

  std::string err;
  const bool failed = ProtoDescManager::GetInstance()->RegisterService(
      request.descriptor, request.register_id, request.target, request.skip_login_check, err);
  if (failed && err.empty()) err = FallbackError(request.register_id);
  LogManager::GetInstance()->TraceThrift("%s: register id %s %s%s", "RegisterService",
                                         request.register_id.c_str(),
                                         failed ? "refused: " : "registered", err.c_str());

  kwmd_thrift::Registry_RegisterService_result result;
  result.success.registered = !failed;
  result.success.error = failed ? err : std::string();
  result.__isset.success = true;
  call.WriteResult(result);
}

}  // namespace

const std::vector<BuiltinMethod>& RegistryServiceMethods() {
  static const std::vector<BuiltinMethod> methods = {
      {"RegisterService", AdmitLocalPeerOrAuthorizedUser, RegisterService},
  };
  return methods;
}

}  // namespace kwmd
