/*
 * Answers the Login call, which authenticates the calling connection. LogIn applies the refusal
 * checks, then the password check, then the authorization check, and records the outcome in
 * ClientManager. The client gets one fixed text for success and one for failure, while the reason
 * for a failure goes only to the Thrift trace.
 */
#include "daemon/SessionService.h"

#include "libkwm/infra/ServerBufferedTransport.h"

#include "Session.h"  // generated from examples/kwmd_session.thrift
#include "daemon/LoginChecks.h"
#include "daemon/ThriftReplies.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/LogManager.h"

namespace kwmd {

namespace {

const char kLoginFailed[] = "Login failed";
const char kLoginSucceeded[] = "Login successful";

LogManager* Log() { return LogManager::GetInstance(); }

// Logs the calling connection in; true when it is logged in and authorized.
bool LogIn(kwmd_thrift::LoginRequest& request) {
  // A non-empty refusal ends the attempt before the password is checked or the session updated.
  std::string refusal = LoginRefusal(request.user, request.password, request.client_id);
  if (!refusal.empty()) {
    Log()->TraceThrift("%s: login of %s refused: %s", "Login",
                       TraceableUser(request.user).c_str(), refusal.c_str());
    return false;
  }
  ClientManager* clients = ClientManager::GetInstance();
  std::string user, reason;
  const bool authenticated = CheckPassword(request.user, request.password, user, reason);
  // A failed check is recorded too, with authenticated false.
  clients->UpdateSessionAuthentication(user, authenticated, request.client_id);
  if (!authenticated) {
    Log()->TraceThrift("%s: %s", "Login", reason.c_str());
    return false;
  }
  // Authorization is asked for only after the session was recorded as authenticated. When it is
  // denied, the update below takes that back, so the connection is not left authenticated.
  if (!clients->SessionAuthorized()) {
    clients->UpdateSessionAuthentication(user, false, request.client_id);
    Log()->TraceThrift("%s: login of %s refused: the login class does not permit it", "Login",
                       user.c_str());
    return false;
  }
  Log()->TraceThrift("%s: %s logged in", "Login", user.c_str());
  // Reached only after every check passed, so a failed attempt does not stop the clock.
  ServerBufferedTransport::StopLoginClock();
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

const std::vector<BuiltinMethod>& SessionServiceMethods() {
  // Built once, on the first call; the returned reference stays valid afterwards.
  static const std::vector<BuiltinMethod> methods = {
      {"Login", AdmitAnyone, Login},
  };
  return methods;
}

}  // namespace kwmd
