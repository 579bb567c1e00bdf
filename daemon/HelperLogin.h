// A login through the login helper program "/usr/libexec/pell" (resolved under the file root):
// the helper is started for the one login, sent the user name and password, its greeting and
// answer are read through a management socket over its output, and it is killed (if still
// running) and reaped before the call returns. Runs on the calling thread; holds no lock.
#pragma once

#include <string>

namespace kwmd {

struct HelperLoginOutcome {
  bool loggedIn = false;   // the helper vouched for `loginName`
  std::string loginName;   // the account the helper names (the session's user)
  std::string reason;      // why not, for the trace (never holds the password)
};

// Each read from the helper waits at most `timeoutSeconds` (0: no limit).
HelperLoginOutcome LogInThroughHelper(const std::string& user, const std::string& password,
                                      int timeoutSeconds);

// How long a read from the helper waits by default.
constexpr int kDefaultHelperTimeoutSeconds = 10;

}  // namespace kwmd
