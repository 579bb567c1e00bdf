// How the channels of kwmd's clients to a service daemon share connections. gRPC gives channels
// to one target with the same arguments one connection between them all: every reply to every
// client then comes in through one socket, which one thread reads for all, handing each reply
// on to the thread that waits for it (a wake-up and a switch per call), and the calls of all
// clients queue on one transport. Here a client's channel takes the next of kSlots connection
// slots in turn (a channel argument that sets its connection apart): up to kSlots clients that
// call at once have a connection each, whose replies the thread waiting for them reads itself,
// while idle clients add no connection beyond kSlots per service daemon. (An idle Thrift client's
// thread waits on its socket, not on gRPC: it reads no reply of the clients it shares with.)
//
// Thread-safe.
#pragma once

#include <grpc/grpc.h>

#include <atomic>

namespace kwmd {

class ConnectionSlots {
 public:
  static constexpr int kSlots = 64;

  // The channel argument that puts the next channel made on the next slot.
  grpc_arg Next();

 private:
  std::atomic<unsigned> next_{0};
};

// The slots of the Thrift clients' channels.
ConnectionSlots& ThriftConnectionSlots();

}  // namespace kwmd
