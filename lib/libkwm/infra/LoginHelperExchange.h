// The exchange with the login helper program "/usr/libexec/pell": the login request written to
// its standard input, then its greeting and its answer read from its output as XML tokens.
//
// The daemon makes the child record (for the helper's path, with the exchange's deadline) and,
// after ProcessAuthRequest has started the helper, a management socket over the helper's output
// whose reader ends at the same deadline; then it calls ProcessAuthHandShake and
// ProcessAuthResponse, and finally kills the helper's process group and reaps the helper. The
// functions keep no state: one thread uses one child and one socket.
#pragma once

#include <string>

#include "platform/ChildProcess.h"
#include "platform/MgmtSock.h"

// Starts the helper with its standard input and output on pipes, as the leader of a process
// group of its own, and writes the whole login request without blocking past the child
// record's deadline. 0 when the helper runs and has every byte; 1 when it cannot be started or
// the write fails or meets the deadline (traced). A write to a helper that has gone fails with
// EPIPE only where SIGPIPE is ignored, as the daemon does.
int ProcessAuthRequest(std::string user, std::string response, child_s* child);

// Reads the greeting up to its "session start" comment. 0 when it came complete without an
// error element; 1 otherwise, with the error element's text (when there was one) in `err`.
// The helper's output ending (or timing out) before the greeting is complete is 1.
int ProcessAuthHandShake(mgmt_sock_s* socket, std::string& err);

// Reads the answer up to the rpc-reply's close tag, filling the outputs with the texts of the
// status, message, login-name and authentication-info elements (entities decoded). 0 when the
// answer was complete and held no error element; 1 when it held one, or when the helper's
// output ended before the answer did (the outputs then hold what came).
int ProcessAuthResponse(mgmt_sock_s* socket, std::string& status, std::string& message,
                        std::string& loginName, std::string& authInfo);

// The login request for `user` and `response`, as written to the helper (one text without
// line breaks, the root element left open, both values XML-escaped).
std::string BuildLoginRequest(const std::string& user, const std::string& response);
