/*
 * Runs the tokenizer on a socket's reader, then recomputes the socket's pending bit from the bytes
 * left over; the plain variant passes through the namespace one.
 */
#include "reader/mgmt_sock.h"

#include <errno.h>

#include "platform/SystemLog.h"

extern "C" {

char* mgmt_sock_get_xml_namespace(mgmt_sock_s* socket, int* type, const char** ns,
                                  const char** rest, unsigned xflags) {
  // On this path type, ns and rest stay unwritten.
  if (!socket) {
    errno = EINVAL;
    return nullptr;
  }
  if (!socket->ms_fbp) {
    logging(0, "%s:%d: insist '%s' failed", "cvx/mgmt_sock", 151, "msp->ms_fbp != NULL");
    if (type) *type = FBUF_XML_EOF;
    return nullptr;
  }
  char* token = fbuf_get_xml_namespace(socket->ms_fbp, type, ns, rest, xflags);
  // Cleared on every call, even one without a token, so a bit set earlier cannot outlast the bytes
  // it stood for.
  socket->ms_flags &= ~MS_INPUT_PENDING;
  if (socket->ms_fbp->pending > 0) socket->ms_flags |= MS_INPUT_PENDING;
  return token;
}

char* mgmt_sock_get_xml(mgmt_sock_s* socket, int* type, const char** rest, unsigned xflags) {
  return mgmt_sock_get_xml_namespace(socket, type, nullptr, rest, xflags);
}

}  // extern "C"
