#include "libkwm/infra/PeerInfo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdio>

#include "libkwm/infra/LogManager.h"

namespace {

// Room for any peer address the system gives back.
constexpr socklen_t kPeerAddressRoom = 128;

int SetCancelState(int state, const char* who, const char* name) {
  int rc = pthread_setcancelstate(state, nullptr);
  if (rc != 0) {
    LogManager::GetInstance()->TraceGeneral("%s: %s set failed due to %s", who, name, strerror(rc));
  }
  return rc;
}

}  // namespace

int GetClientConnInfo(int fd, std::string& family, std::string& address, std::string& port,
                      std::string& err, bool& isLocal) {
  alignas(sockaddr_storage) unsigned char room[kPeerAddressRoom] = {};
  auto* peer = reinterpret_cast<sockaddr*>(room);
  socklen_t length = sizeof room;
  if (getpeername(fd, peer, &length) != 0) {
    err = strerror(errno);
    LogManager::GetInstance()->TraceGrpc("%s: getpeername for client fd %d failed with error: %s",
                                         __func__, fd, err.c_str());
    return 1;
  }
  char text[INET6_ADDRSTRLEN] = {};
  unsigned int peerPort = 0;
  switch (peer->sa_family) {
    case AF_INET: {
      auto* in4 = reinterpret_cast<sockaddr_in*>(room);
      inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
      family = "ipv4";
      peerPort = ntohs(in4->sin_port);
      break;
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(room);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      family = "ipv6";
      peerPort = ntohs(in6->sin6_port);
      break;
    }
    case AF_LOCAL:
      isLocal = true;
      return 0;
    default:
      LogManager::GetInstance()->TraceGrpc("%s: Unrecognized socket family for client fd %d",
                                           __func__, fd);
      isLocal = false;
      return 1;
  }
  address = text;
  isLocal = false;
  char decimal[16];
  std::snprintf(decimal, sizeof decimal, "%u", peerPort);
  port = decimal;
  return 0;
}

int EnableThreadCancel() {
  return SetCancelState(PTHREAD_CANCEL_ENABLE, __func__, "PTHREAD_CANCEL_ENABLE");
}

int DisableThreadCancel() {
  return SetCancelState(PTHREAD_CANCEL_DISABLE, __func__, "PTHREAD_CANCEL_DISABLE");
}
