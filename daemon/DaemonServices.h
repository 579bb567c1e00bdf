// The operations that the extension-service daemon offers the library, with what the library
// passes and relies on. The library calls them; the daemon implements them:
//   - the MQTT publisher of streaming Thrift clients (MoviEventsPublisher.h);
//   - the two session-close callbacks, which the daemon's sibling-daemon session code provides
//     and registers with the client manager;
//   - the server control below, implemented by the daemon's gRPC and Thrift servers.
// The descriptors of an RPC are used only while that RPC's package reference is held.
#pragma once

#include <cstdint>

#include "daemon/MoviEventsPublisher.h"

// Unregisters a client's tamd gateway, given its handle. Registered as an untyped pointer
// (ClientManager::RegisterTamdGatewayHandler) and called by the session teardown under the
// client manager's monitor. The same type as ClientManager::TamdGatewayHandler.
typedef void (*TamdGatewayHandler)(uint32_t gateway);

// Closes a client's vosd session, given the session. Registered as an untyped pointer
// (ClientManager::RegisterVosdCloseSession) and called by the session teardown under the
// client manager's monitor. The same type as ClientManager::VosdCloseSession.
typedef void (*VosdCloseSession)(void* session);

// Start the accept thread of the gRPC or the Thrift server. They return 0 when the thread was
// started; otherwise non-zero with errno telling why. The configuration manager calls them after
// it stored the new settings, so the server reads them through the configuration accessors.
// Implemented by the daemon's servers.
int kwm_grpc_start_accept_thread();
int kwm_thrift_start_accept_thread();

// The daemon's gRPC server as the configuration manager sees it: the daemon records its server
// object (SetGrpcServer) and its thread (SetGrpcServerThread) once the server runs; the library
// never frees either. Implemented by the daemon's gRPC server.
class KGrpcServer {
 public:
  virtual ~KGrpcServer() = default;
  // Makes the thread that runs the server end: the configuration manager joins that thread
  // right after this returns.
  virtual void KGrpcServerStop() = 0;
};
// The Thrift server is Thrift's TThreadPoolServer; its stop() must likewise make the thread that
// runs serve() end.
