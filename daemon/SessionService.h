// kwmd.Session (examples/kwmd_session.thrift): logs the calling connection in. Login runs on the
// connection's pool thread, holding no lock of the daemon or the library while PAM works:
//   1. a password of more than 4096 bytes or with a NUL byte, a user name or a client id that
//      gRPC metadata cannot carry (a NUL or another byte outside printable ASCII, more than 256
//      of them) is refused before PAM or the helper sees it;
//   2. PAM authenticates the user (ServiceUtility::AuthenticateUser), or, when the login helper
//      is configured, the helper program does (LogInThroughHelper) and the session's user is
//      the login name it vouches for;
//   3. the outcome is recorded in the connection's session (UpdateSessionAuthentication);
//   4. a logged-in user must be authorized by its login class (SessionAuthorized), or the
//      session is logged out again.
// A refusal answers success false with "Login failed"; the reason is traced, the password never.
// Every connection may call it, whatever the login check says.
#pragma once

#include <vector>

#include "daemon/BuiltinServices.h"
#include "daemon/LoginChecks.h"

namespace kwmd {

const std::vector<BuiltinMethod>& SessionServiceMethods();

}  // namespace kwmd
