#include "daemon/LoginChecks.h"

#include <mutex>

#include "daemon/HelperLogin.h"
#include "libkwm/infra/ServiceUtility.h"

namespace kwmd {

namespace {

// Longest user name and client id taken: both end up in traces and in every call's metadata.
constexpr size_t kMaxUser = 256;
constexpr size_t kMaxClientId = 256;
// Longest password taken: PAM and the login helper get no more (escaped for the helper, a
// password can grow sixfold).
constexpr size_t kMaxPassword = 4096;

// Written by UseLoginHelper at start and at every reload, while the servers' threads log in.
std::mutex helperSettingsLock;
LoginHelperSettings helperSettings;  // guarded by helperSettingsLock

LoginHelperSettings HelperSettings() {
  std::lock_guard<std::mutex> hold(helperSettingsLock);
  return helperSettings;
}

// gRPC carries a metadata value of a text key only as printable ASCII.
bool IsMetadataText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool IsUserName(const std::string& user) {
  return !user.empty() && user.size() <= kMaxUser && IsMetadataText(user);
}

}  // namespace

void UseLoginHelper(const LoginHelperSettings& settings) {
  std::lock_guard<std::mutex> hold(helperSettingsLock);
  helperSettings = settings;
}

std::string LoginRefusal(const std::string& user, const std::string& password,
                         const std::string& clientId) {
  // The name goes into every call's metadata and into traces: a NUL, a control character or
  // anything beyond ASCII is no name an account can have.
  if (!IsUserName(user)) return "the user name is not 1 to 256 printable ASCII characters";
  if (password.size() > kMaxPassword) return "the password is longer than 4096 bytes";
  if (password.find('\0') != std::string::npos) return "the password holds a NUL byte";
  if (clientId.size() > kMaxClientId || !IsMetadataText(clientId)) {
    return "the client id is not up to 256 printable ASCII characters";
  }
  return "";
}

std::string TraceableUser(const std::string& user) {
  return IsUserName(user) ? user : "(unprintable)";
}

bool CheckPassword(const std::string& user, const std::string& password, std::string& sessionUser,
                   std::string& reason) {
  sessionUser = user;
  const LoginHelperSettings helper = HelperSettings();
  if (!helper.enabled) {
    std::string secret = password;
    const bool ok = ServiceUtility::GetInstance()->AuthenticateUser(sessionUser, secret);
    secret.assign(secret.size(), '\0');
    if (!ok) reason = "login of " + user + " refused: authentication failed";
    return ok;
  }
  HelperLoginOutcome outcome = LogInThroughHelper(user, password, helper.timeoutSeconds);
  if (outcome.loggedIn && !IsUserName(outcome.loginName)) {
    outcome.loggedIn = false;
    outcome.reason = "the helper named a login name that metadata cannot carry";
  }
  if (!outcome.loggedIn) {
    reason = "the login helper refused " + user + ": " + outcome.reason;
    return false;
  }
  sessionUser = outcome.loginName;
  return true;
}

}  // namespace kwmd
