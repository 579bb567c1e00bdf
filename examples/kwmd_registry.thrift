// kwmd's own registry service: registers an API package while kwmd runs. Clients multiplex it
// as "kwmd.Registry" over the same connection and protocol as the packages' RPCs.
//
// A connection from a loopback address or a local socket may register; any other must first
// log in (kwmd.Session) as a user whose login class permits it, whatever skip-authentication
// says. Else it gets an exception reply naming GRPC_STATUS_UNAUTHENTICATED ("Client is not
// authenticated") or GRPC_STATUS_PERMISSION_DENIED and nothing is loaded or written. A call
// without a request struct, or one missing the descriptor or the register id, gets one naming
// GRPC_STATUS_INVALID_ARGUMENT. A registration the registry refuses is answered normally, with
// registered false and the registry's own text in error.

namespace cpp kwmd_thrift
namespace py kwmd_registry

struct RegisterRequest {
  1: optional string descriptor,         // the descriptor text (JSON) of the service's packages
  2: optional string register_id,        // stored as /opt/lib/movi/<register_id>.json
  3: optional string target,             // host:port serving every RPC; empty: each RPC's dName
  4: optional bool skip_login_check = false,  // calls of these packages skip the login check
}

struct RegisterReply {
  1: bool registered,                    // true: loaded, served at once and stored for restarts
  2: string error,                       // why not, as the registry says it; empty on success
}

service Registry {
  RegisterReply RegisterService(1: RegisterRequest request),
}
