// The daemon's side of one proxied outside gRPC call. kwmd's gRPC server accepts the call on the
// server thread, each on its own pluck completion queue, and hands it to the thread of its
// client (the connection's watcher), which proxies the client's calls one after the other:
//   1. the RPC is looked up in the registry (unknown: UNIMPLEMENTED), the package reference held
//      only while the serving daemon, the login-check setting and the streaming flag are read;
//   2. the login check: a session not logged in may log in with the call's metadata "username",
//      "password" and optionally "client-id"; a call that needs a login without one is refused;
//   3. the session's channel to the serving daemon, made on first use and filed with the
//      connectivity watcher;
//   4. a GrpcToMovi of the call, its metadata ("user" of a logged-in session only: the client's
//      own metadata is never forwarded), and the library's call start, which also starts the
//      client's handler thread when it does not run.
// A call refused before the call start is answered here (its request drained, then the status).
//
// Threads: the client's thread alone calls ProxyGrpcCall for a client; the client's record stays
// registered while it runs (the same thread destroys it), and the record's channel map and
// handler-thread state are touched by no other daemon thread meanwhile.
#pragma once

#include <grpc/grpc.h>

#include <memory>
#include <string>

class GrpcClientManager;
struct grpcMoviCallInfo;

namespace kwmd {

// The details of the refusals the daemon answers itself.
constexpr char kLoginFailedText[] = "Login failed";
constexpr char kNotAuthenticatedText[] = "Client is not authenticated";
constexpr char kCallBlockedText[] = "gRPC call is blocked as RegisterService RPC is invoked";

// One accepted call until it is proxied or answered: owns the call, its pluck queue (bound to the
// call alone), its details (from new) and its client metadata.
struct AcceptedGrpcCall {
  AcceptedGrpcCall();
  ~AcceptedGrpcCall();  // releases what was not handed over
  AcceptedGrpcCall(const AcceptedGrpcCall&) = delete;
  AcceptedGrpcCall& operator=(const AcceptedGrpcCall&) = delete;

  std::string Method() const;

  grpc_call* call = nullptr;
  grpc_completion_queue* callCq = nullptr;   // made for pluck
  grpc_call_details* details = nullptr;      // from new
  grpc_metadata_array metadata;              // the client's, as received
};

// What the proxy takes from kwmd's configuration; read at each start of the gRPC server.
struct ProxySettings {
  int maxMessageBytes = 4 * 1024 * 1024;  // both ways, on every channel to a serving daemon
};

// A channel argument `key` = `value` (`key` must outlive the argument).
grpc_arg IntegerArg(const char* key, int value);

// What became of a call ProxyGrpcCall was given.
enum class ProxyOutcome {
  kStarted,             // in flight to the serving daemon
  kAnswered,            // answered here (refused, or its start failed)
  kLoginRefused,        // answered UNAUTHENTICATED: no login, or a refused one
  kRequestNeverArrived  // the client reset it before its request came; nobody was answered
};
struct ProxyResult {
  ProxyOutcome outcome = ProxyOutcome::kAnswered;
  // The session is logged in, or the call was of a package that skips the login check.
  bool loginClockStops = false;
};

// Proxies `accepted` of the registered client `peer` (the registry's key), whose handler record
// `info` its set-up made (InitCallInfo, once: the running handler thread reads the record). Every
// outcome reaches the client: the serving daemon's answer through the handler thread, or a
// status from here.
ProxyResult ProxyGrpcCall(std::unique_ptr<AcceptedGrpcCall> accepted, std::string peer,
                          grpcMoviCallInfo* info, const ProxySettings& settings);

// Ends `accepted` at once with `status` and `details` (the core sends them as the call's
// trailers and resets the stream), without waiting for anything: for refusals on the thread
// that serves every client.
void CancelGrpcCall(std::unique_ptr<AcceptedGrpcCall> accepted, grpc_status_code status,
                    const std::string& details);

}  // namespace kwmd
