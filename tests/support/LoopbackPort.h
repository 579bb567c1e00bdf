// Loopback TCP ports for tests, picked at run time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace kwmtest {

// The address of loopback port `port`.
inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket bound to loopback port `port` (0: a free one), or -1 when it is taken.
inline int BoundToLoopbackPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket bound to a free loopback port (port 0, read back), or -1; the port goes to *port.
inline int BoundLoopbackSocket(int* port) {
  *port = 0;
  int fd = BoundToLoopbackPort(0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A TCP connection to loopback port `port` that has sent `bytes` (none: a bare connection),
// with a receive buffer of `receiveBuffer` bytes when that is set (set before the connection,
// so the window it offers stays that small); -1 when it cannot be made. The caller closes it.
inline int LoopbackConnection(int port, const std::string& bytes = "", int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const sockaddr_in addr = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first port of the kernel's ephemeral range (what port 0 binds, and every client socket
// takes): 32768 when it cannot be read.
inline int FirstEphemeralPort() {
  int low = 32768, high = 60999;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  return low;
}

// `count` distinct loopback ports that nothing is bound to right now (all bound at once, then
// closed again), or fewer when no more can be found. They lie below the ephemeral range, so no
// client connection of this machine takes one meanwhile (a port picked with port 0 may be a
// client's local port a moment later, and a server moved onto it then fails to bind); another
// test that picks the same way may, rarely: a caller that listens on one tries again on failure.
inline std::vector<int> ClosedLoopbackPorts(int count) {
  const int low = 10000;
  const int high = std::max(low + 1000, FirstEphemeralPort());
  static std::atomic<unsigned> draws{static_cast<unsigned>(::getpid()) * 7919u};
  std::vector<int> ports, fds;
  for (int tries = 0; static_cast<int>(ports.size()) < count && tries < 1000; ++tries) {
    const int port = low + static_cast<int>((draws++ * 2654435761u) % unsigned(high - low));
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    int fd = BoundToLoopbackPort(port);
    if (fd < 0) continue;
    fds.push_back(fd);
    ports.push_back(port);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// One loopback port as ClosedLoopbackPorts picks them, or 0.
inline int ClosedLoopbackPort() {
  std::vector<int> ports = ClosedLoopbackPorts(1);
  return ports.empty() ? 0 : ports[0];
}

// A socket listening on a free loopback port with `backlog`, or -1; the port goes to *port. The
// kernel accepts connections on it, and nobody ever answers them unless the caller does.
inline int ListeningLoopbackSocket(int backlog, int* port) {
  int fd = BoundLoopbackSocket(port);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    *port = 0;
    return -1;
  }
  return fd;
}

}  // namespace kwmtest
