// The login checks that kwmd's Thrift login (kwmd.Session) and the logins that outside gRPC
// clients bring in their call metadata share: what may be put to PAM at all, and the password
// check through PAM or, when it is configured, the login helper program. Run on the calling
// thread; hold no lock of the daemon or the library while PAM or the helper works. Nothing here
// traces the password.
#pragma once

#include <string>

#include "daemon/DaemonConfig.h"

namespace kwmd {

// How logins are checked from now on. Set once, before the servers serve.
void UseLoginHelper(const LoginHelperSettings& settings);

// Why the login cannot be put to PAM (or the helper) at all (a password of more than 4096 bytes
// or with a NUL byte, a user name or a client id that gRPC metadata cannot carry: a byte outside
// printable ASCII, more than 256 of them), or "" when it can.
std::string LoginRefusal(const std::string& user, const std::string& password,
                         const std::string& clientId);

// The user name as it may be traced: printable, and only when it could be a name at all.
std::string TraceableUser(const std::string& user);

// Checks the password; true with `sessionUser` the account the login stands for (the user, or the
// login name the helper vouched for), false with `reason` for the trace ("login of USER refused:
// authentication failed", "the login helper refused USER: WHY").
bool CheckPassword(const std::string& user, const std::string& password, std::string& sessionUser,
                   std::string& reason);

}  // namespace kwmd
