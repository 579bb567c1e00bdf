// Loopback TCP ports for tests, picked at run time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kwmtest {

// A socket bound to a free loopback port (port 0, read back), or -1; the port goes to *port.
inline int BoundLoopbackSocket(int* port) {
  *port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port that nothing listens on right now (bound, then closed again), or 0. Someone
// else may take it before the caller does: a caller that listens on it tries again on failure.
inline int ClosedLoopbackPort() {
  int port = 0;
  int fd = BoundLoopbackSocket(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

// `count` distinct loopback ports that nothing listens on right now (all bound at once, then
// closed again), or fewer when no more can be bound; the same caveat as ClosedLoopbackPort.
// Ports picked one by one may repeat: the kernel may give a closed port out again.
inline std::vector<int> ClosedLoopbackPorts(int count) {
  std::vector<int> ports, fds;
  for (int i = 0; i < count; ++i) {
    int port = 0;
    int fd = BoundLoopbackSocket(&port);
    if (fd < 0) break;
    fds.push_back(fd);
    ports.push_back(port);
  }
  for (int fd : fds) ::close(fd);
  return ports;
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
