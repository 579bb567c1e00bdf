// The socket under a Thrift connection's transports, and where its peer is.
#pragma once

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransport.h>

#include <memory>
#include <string>

// Where a connection's peer is, as far as granting local-only operations goes.
enum class PeerLocality {
  kLocal,    // a loopback address (127.0.0.0/8, ::1, IPv4-mapped loopback) or a local socket
  kRemote,   // any other address
  kUnknown,  // no socket, or its peer could not be asked
};

// The socket under the buffering layers the daemon's server puts over a connection, or NULL
// for a transport that is no socket (a memory buffer, a test transport).
apache::thrift::transport::TSocket* SocketUnder(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

// Where the peer of the connected socket `fd` is. With `address` given, it receives the peer's
// numeric address ("unix" for a local socket; empty when unknown).
PeerLocality PeerLocalityOf(int fd, std::string* address = nullptr);
