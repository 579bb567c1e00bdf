// Peer information of a client socket, and the calling thread's cancellation switches. Plain
// functions without state: any thread may call them.
#pragma once

#include <string>

// Describes the peer of the socket `fd`. IPv4 and IPv6: `family` "ipv4" or "ipv6", `address`
// its text form (IPv6 without brackets), `port` the peer's port in decimal, `isLocal` false;
// returns 0. A local (Unix-domain) socket: `isLocal` true, the other outputs untouched; 0.
// Returns 1 when the peer cannot be asked (`err` holds the system's text, for example for a
// closed descriptor or one that is no socket) or its family is another one (`isLocal` false,
// `err` untouched).
int GetClientConnInfo(int fd, std::string& family, std::string& address, std::string& port,
                      std::string& err, bool& isLocal);

// Enable or disable cancellation of the calling thread (pthread_setcancelstate). Return 0, or
// the error number of the failed call after a trace.
int EnableThreadCancel();
int DisableThreadCancel();
