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
#include "platform/ServerControl.h"

// Unregisters a client's tamd gateway, given its handle. Registered as an untyped pointer
// (ClientManager::RegisterTamdGatewayHandler) and called by the session teardown under the
// client manager's monitor. The same type as ClientManager::TamdGatewayHandler.
typedef void (*TamdGatewayHandler)(uint32_t gateway);

// Closes a client's vosd session, given the session. Registered as an untyped pointer
// (ClientManager::RegisterVosdCloseSession) and called by the session teardown under the
// client manager's monitor. The same type as ClientManager::VosdCloseSession.
typedef void (*VosdCloseSession)(void* session);

// The server control (the starts of the two servers' accept threads and the gRPC server's
// stop, platform/ServerControl.h) is declared at the platform seam; the daemon's servers
// implement it and install their starts there.
// The Thrift server is Thrift's TThreadPoolServer; its stop() must likewise make the thread that
// runs serve() end.
