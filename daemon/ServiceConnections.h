// How the channels of kwmd's Thrift clients to a service daemon share connections.
// gRPC gives channels to one target with the same arguments one connection between them all:
// every reply to every client then comes in through one socket and one transport, whose
// reader hands each reply on to the thread that waits for it. Here a client's channel takes the
// next of kSlots connection slots in turn (a channel argument that sets its connection apart),
// so the calls of many clients are spread over kSlots connections, and idle clients add no
// connection beyond kSlots per service daemon. More slots are not better: with gRPC's epoll
// engine one thread polls every connection at a time, and at 64 callers 8 slots gave
// about 30 % more calls/s than 64 (an idle Thrift client's thread waits on its socket, not on gRPC).
//
// Thread-safe.
#pragma once

#include <grpc/grpc.h>

#include <atomic>

namespace kwmd {

class ConnectionSlots {
 public:
  static constexpr int kSlots = 8;  // measured: see above

  // The channel argument that puts the next channel made on the next slot.
  grpc_arg Next();

 private:
  std::atomic<unsigned> next_{0};
};

// The slots of the Thrift clients' channels.
ConnectionSlots& ThriftConnectionSlots();

}  // namespace kwmd
