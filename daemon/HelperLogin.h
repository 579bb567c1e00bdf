// A login through the login helper program "/usr/libexec/pell" (resolved under the file root):
// the helper is started for the one login as the leader of a process group of its own, sent
// the user name and password, its greeting and answer are read through a management socket
// over its output, and its group is killed and the helper reaped before the call returns. The
// whole exchange ends at one deadline, whatever the helper or what it started do with the
// pipes. Runs on the calling thread; holds no lock while it waits.
#pragma once

#include <string>

namespace kwmd {

struct HelperLoginOutcome {
  bool loggedIn = false;   // the helper vouched for `loginName`
  std::string loginName;   // the account the helper names (the session's user)
  std::string reason;      // why not, for the trace (never holds the password)
};

// The exchange (the request written, the greeting and the answer read) ends `timeoutSeconds`
// after the helper was started (0: no limit); then the login is refused ("the helper did not
// finish within N s").
HelperLoginOutcome LogInThroughHelper(const std::string& user, const std::string& password,
                                      int timeoutSeconds);

// At the daemon's stop: every helper still running is killed with its group, and no helper is
// started any more (those logins are refused), so that no login waits on a helper.
void EndHelperLogins();
// The helpers started and not yet reaped: logins still waiting on their helper.
int HelperLoginsWaiting();

// How long the exchange with the helper may take by default.
constexpr int kDefaultHelperTimeoutSeconds = 10;

}  // namespace kwmd
