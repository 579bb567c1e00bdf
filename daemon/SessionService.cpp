#include "daemon/SessionService.h"

#include "Session.h"  // generated from examples/kwmd_session.thrift
#include "daemon/HelperLogin.h"
#include "daemon/ThriftReplies.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ServiceUtility.h"

namespace kwmd {

namespace {

const char kLoginFailed[] = "Login failed";
const char kLoginSucceeded[] = "Login successful";
// Longest user name and client id taken: both end up in traces and in every call's metadata.
constexpr size_t kMaxUser = 256;
constexpr size_t kMaxClientId = 256;

// Written once by UseLoginHelper before the server serves; read by the pool threads after.
LoginHelperSettings helperSettings;

LogManager* Log() { return LogManager::GetInstance(); }

// gRPC carries a metadata value of a text key only as printable ASCII.
bool IsMetadataText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Why the request cannot be put to PAM at all, or "" when it can.
std::string RequestRefusal(const kwmd_thrift::LoginRequest& request) {
  // The name goes into every call's metadata and into traces: a NUL, a control character or
  // anything beyond ASCII is no name an account can have.
  if (request.user.empty() || request.user.size() > kMaxUser || !IsMetadataText(request.user)) {
    return "the user name is not 1 to 256 printable ASCII characters";
  }
  if (request.password.find('\0') != std::string::npos) return "the password holds a NUL byte";
  if (request.client_id.size() > kMaxClientId || !IsMetadataText(request.client_id)) {
    return "the client id is not up to 256 printable ASCII characters";
  }
  return "";
}

// The user name as it may be traced: printable, and only when it could be a name at all.
std::string Shown(const std::string& user) {
  if (user.size() > kMaxUser || !IsMetadataText(user)) return "(unprintable)";
  return user;
}

// Checks the password through PAM, or through the login helper when it is configured; `user`
// becomes the account the helper vouched for.
bool Authenticate(kwmd_thrift::LoginRequest& request, std::string& user) {
  if (!helperSettings.enabled)
    return ServiceUtility::GetInstance()->AuthenticateUser(user, request.password);
  HelperLoginOutcome outcome =
      LogInThroughHelper(request.user, request.password, helperSettings.timeoutSeconds);
  if (outcome.loggedIn &&
      (outcome.loginName.size() > kMaxUser || !IsMetadataText(outcome.loginName))) {
    outcome.loggedIn = false;
    outcome.reason = "the helper named a login name that metadata cannot carry";
  }
  if (!outcome.loggedIn) {
    Log()->TraceThrift("%s: the login helper refused %s: %s", "Login", request.user.c_str(),
                       outcome.reason.c_str());
    return false;
  }
  user = outcome.loginName;
  return true;
}

// Logs the calling connection in; true when it is logged in and authorized.
bool LogIn(kwmd_thrift::LoginRequest& request) {
  std::string refusal = RequestRefusal(request);
  if (!refusal.empty()) {
    Log()->TraceThrift("%s: login of %s refused: %s", "Login", Shown(request.user).c_str(),
                       refusal.c_str());
    return false;
  }
  ClientManager* clients = ClientManager::GetInstance();
  std::string user = request.user;
  const bool authenticated = Authenticate(request, user);
  clients->UpdateSessionAuthentication(user, authenticated, request.client_id);
  if (!authenticated) {
    Log()->TraceThrift("%s: login of %s refused: authentication failed", "Login",
                       request.user.c_str());
    return false;
  }
  if (!clients->SessionAuthorized()) {
    clients->UpdateSessionAuthentication(user, false, request.client_id);
    Log()->TraceThrift("%s: login of %s refused: the login class does not permit it", "Login",
                       user.c_str());
    return false;
  }
  Log()->TraceThrift("%s: %s logged in", "Login", user.c_str());
  return true;
}

void Login(const BuiltinCall& call) {
  kwmd_thrift::Session_Login_args args;
  args.read(call.in());
  FinishArguments(call.in());

  kwmd_thrift::Session_Login_result result;
  result.success.success = LogIn(args.request);
  result.success.message = result.success.success ? kLoginSucceeded : kLoginFailed;
  result.__isset.success = true;
  // The password goes no further than this call.
  args.request.password.assign(args.request.password.size(), '\0');
  call.WriteResult(result);
}

// Every connection may log in: that is what lets it pass the login check.
bool AdmitAnyone(const BuiltinCall&, grpc_status_code&, std::string&) { return true; }

}  // namespace

void UseLoginHelper(const LoginHelperSettings& settings) { helperSettings = settings; }

const std::vector<BuiltinMethod>& SessionServiceMethods() {
  static const std::vector<BuiltinMethod> methods = {
      {"Login", AdmitAnyone, Login},
  };
  return methods;
}

}  // namespace kwmd
