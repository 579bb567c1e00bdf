// XML tokens of a management socket's reader (see fbuf_get_xml_namespace), keeping the
// socket's MS_INPUT_PENDING bit: set when bytes remain in the reader after the token.
#pragma once

#include "platform/MgmtSock.h"

#ifdef __cplusplus
extern "C" {
#endif

// NULL with errno EINVAL for a NULL socket; a socket without a reader answers as at the end of
// the input (type 7), after an insist line in the system log.
char* mgmt_sock_get_xml_namespace(mgmt_sock_s* socket, int* type, const char** ns,
                                  const char** rest, unsigned xflags);
char* mgmt_sock_get_xml(mgmt_sock_s* socket, int* type, const char** rest, unsigned xflags);

#ifdef __cplusplus
}
#endif
