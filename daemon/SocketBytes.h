// What the kernel counted of a TCP connection, read beside the owner of the socket (kwmd hands
// its clear-text gRPC connections to gRPC's core and keeps a second descriptor of each).
#pragma once

#include <cstdint>

namespace kwmd {

// The bytes the peer has sent on the connected TCP socket `fd` so far; -1 when they cannot be
// read.
int64_t BytesReceivedOn(int fd);

}  // namespace kwmd
