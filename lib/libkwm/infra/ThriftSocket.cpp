/*
 * Finds the socket beneath a connection's Thrift layers and tells from a descriptor whether its
 * peer is on this machine. The verdict comes from the peer's numeric address, and whatever cannot
 * be shown to be local is reported as remote or unknown.
 */
#include "libkwm/infra/ThriftSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstring>
#include <string>

#include "libkwm/infra/PeerInfo.h"

using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;

// Peels one layer per round; classes derived from the buffered transport match as well. The
// pointer returned owns nothing, so it is good only while the connection's transports live.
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

// Whether the numeric address `text` of `family` ("ipv4" or "ipv6") is a loopback address.
bool IsLoopback(const std::string& family, const std::string& text) {
  if (family == "ipv4") {
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && IsLoopbackV4(v4);
  }
  in6_addr v6{};
  // Text that does not parse is not loopback, so its peer counts as remote.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  in_addr mapped{};
  std::memcpy(&mapped.s_addr, v6.s6_addr + 12, 4);
  return IsLoopbackV4(mapped);
}

}  // namespace

PeerLocality PeerLocalityOf(int fd, std::string* address) {
  std::string family, text, port, err;
  bool isLocal = false;
  if (address) address->clear();
  if (fd < 0 || GetClientConnInfo(fd, family, text, port, err, isLocal) != 0) {
    return PeerLocality::kUnknown;
  }
  if (isLocal) {
    if (address) *address = "unix";
    return PeerLocality::kLocal;
  }
  if (address) *address = text;
  return IsLoopback(family, text) ? PeerLocality::kLocal : PeerLocality::kRemote;
}
