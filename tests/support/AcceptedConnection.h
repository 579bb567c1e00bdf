// Real TCP connections for tests that need both ends of a socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kwmtest {

// A socket address for the numeric `text` (IPv4 or IPv6, without brackets) and `port`; false
// when the text is neither.
inline bool NumericAddress(const char* text, int port, sockaddr_storage& address,
                           socklen_t& length) {
  address = sockaddr_storage{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) return false;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  length = sizeof(sockaddr_in6);
  return true;
}

inline int PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                   : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// The accepted end of a connection from `clientAddress` to a listener on `listenAddress` at a
// free port (an IPv6 listener takes IPv4 clients too). The connecting socket goes to *clientFd
// and its port to *clientPort; the caller closes both. -1 when it cannot be made.
inline int AcceptedConnection(const char* listenAddress, const char* clientAddress, int* clientFd,
                              int* clientPort) {
  sockaddr_storage at{}, to{};
  socklen_t atLength = 0, toLength = 0;
  if (!NumericAddress(listenAddress, 0, at, atLength)) return -1;
  int listener = socket(at.ss_family, SOCK_STREAM, 0);
  int off = 0;
  if (at.ss_family == AF_INET6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), atLength) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &atLength) != 0 ||
      !NumericAddress(clientAddress, PortOf(at), to, toLength)) {
    if (listener >= 0) close(listener);
    return -1;
  }
  *clientFd = socket(to.ss_family, SOCK_STREAM, 0);
  if (connect(*clientFd, reinterpret_cast<sockaddr*>(&to), toLength) != 0) {
    close(*clientFd);
    close(listener);
    return -1;
  }
  int accepted = accept(listener, nullptr, nullptr);
  close(listener);
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  getsockname(*clientFd, reinterpret_cast<sockaddr*>(&own), &ownLength);
  *clientPort = PortOf(own);
  return accepted;
}

}  // namespace kwmtest
