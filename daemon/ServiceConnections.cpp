#include "daemon/ServiceConnections.h"

#include "daemon/GrpcProxyCall.h"

namespace kwmd {

namespace {

// gRPC keeps arguments it does not know, and channels whose arguments differ share no
// connection.
const char kSlotArgument[] = "kwmd.connection_slot";

}  // namespace

grpc_arg ConnectionSlots::Next() {
  const unsigned slot = next_.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return IntegerArg(kSlotArgument, static_cast<int>(slot));
}

ConnectionSlots& ThriftConnectionSlots() {
  static ConnectionSlots slots;
  return slots;
}

}  // namespace kwmd
