// Stand-in for the system's management-socket record, here made over the read end of a
// child's output. The library's mgmt_sock_ wrappers read its reader (`ms_fbp`) and keep
// MS_INPUT_PENDING in `ms_flags`. Made and destroyed by its one user; not thread-safe.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include "reader/fbuf.h"

#define MS_INPUT_PENDING 0x20000000u

struct mgmt_sock_s {
  fbuf_t* ms_fbp;         // the socket's reader; owns the descriptor
  unsigned int ms_flags;  // MS_ bits
};
typedef struct mgmt_sock_s mgmt_sock_t;

// A socket reading `fd` (which it takes over and closes), each fill waiting at most
// `timeoutSeconds` (0: no limit) and its buffer growing to at most `maxBytes` (0: no limit).
// NULL when memory runs out; `fd` is closed then too.
inline mgmt_sock_s* mgmt_sock_fdopen(int fd, int timeoutSeconds, int maxBytes) {
  auto* socket = static_cast<mgmt_sock_s*>(calloc(1, sizeof(mgmt_sock_s)));
  fbuf_t* reader = socket ? fbuf_fdopen(fd, FBUF_OWN_FD) : nullptr;
  if (!reader) {
    free(socket);
    close(fd);
    return nullptr;
  }
  reader->timeout = timeoutSeconds;
  reader->max_size = maxBytes;
  socket->ms_fbp = reader;
  return socket;
}

inline void mgmt_sock_destroy(mgmt_sock_s* socket) {
  if (!socket) return;
  fbuf_close(socket->ms_fbp);
  free(socket);
}
