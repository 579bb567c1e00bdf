#include "libkwm/infra/ThriftSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstring>
#include <string>

using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;

TSocket* SocketUnder(std::shared_ptr<TTransport> transport) {
  while (transport) {
    if (auto* socket = dynamic_cast<TSocket*>(transport.get())) return socket;
    if (auto* buffered = dynamic_cast<TBufferedTransport*>(transport.get())) {
      transport = buffered->getUnderlyingTransport();
    } else if (auto* framed = dynamic_cast<TFramedTransport*>(transport.get())) {
      transport = framed->getUnderlyingTransport();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

namespace {

bool IsLoopbackV4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool IsLoopbackV6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  in_addr mapped{};
  std::memcpy(&mapped.s_addr, address.s6_addr + 12, 4);
  return IsLoopbackV4(mapped);
}

}  // namespace

PeerLocality PeerLocalityOf(int fd, std::string* address) {
  if (address) address->clear();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return PeerLocality::kUnknown;
  }
  char text[INET6_ADDRSTRLEN] = "";
  switch (peer.ss_family) {
    case AF_UNIX:
      if (address) *address = "unix";
      return PeerLocality::kLocal;
    case AF_INET: {
      const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
      if (address && inet_ntop(AF_INET, &v4, text, sizeof text)) *address = text;
      return IsLoopbackV4(v4) ? PeerLocality::kLocal : PeerLocality::kRemote;
    }
    case AF_INET6: {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
      if (address && inet_ntop(AF_INET6, &v6, text, sizeof text)) *address = text;
      return IsLoopbackV6(v6) ? PeerLocality::kLocal : PeerLocality::kRemote;
    }
    default:
      return PeerLocality::kUnknown;
  }
}
