// kwmd's own session service: logs a connection in. Clients multiplex it as "kwmd.Session" over
// the same connection as the packages' RPCs; a login holds for that connection until it ends.
//
// The user and password are checked through PAM's "login" service, then the user's login class
// must grant "perm" "all" or "maintenance". A refusal answers success false and "Login failed"
// (kwmd traces why); the connection stays logged out. After a login every call of the
// connection carries the metadata "user" and, when given, the client id as "client-id".

namespace cpp kwmd_thrift
namespace py kwmd_session

struct LoginRequest {
  1: optional string user,
  2: optional string password,
  3: optional string client_id,   // the connection's client id; empty: its host and port
}

struct LoginReply {
  1: bool success,
  2: string message,
}

service Session {
  LoginReply Login(1: LoginRequest request),
}
