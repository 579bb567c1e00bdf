#include "daemon/HelperLogin.h"

#include <signal.h>

#include <memory>

#include <boost/algorithm/string/trim.hpp>

#include "libkwm/infra/LoginHelperExchange.h"
#include "platform/FileRoot.h"

namespace kwmd {

namespace {

constexpr const char* kHelperPath = "/usr/libexec/pell";
// The helper's answer is a few hundred bytes: a reader that grows past this stops reading.
constexpr int kMaxHelperOutput = 1 << 20;

// The helper record for one login; the helper never outlives it.
class Helper {
 public:
  Helper() : child_(child_create(platform::ResolvePath(kHelperPath).c_str())) {}
  ~Helper() {
    if (!child_) return;
    if (child_wait(child_, nullptr, 1) == 0) {
      child_kill(child_, SIGKILL);
      child_wait(child_, nullptr, 0);
    }
    child_destroy(child_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  child_s* get() const { return child_; }

 private:
  child_s* child_;
};

struct SocketCloser {
  void operator()(mgmt_sock_s* socket) const { mgmt_sock_destroy(socket); }
};

}  // namespace

HelperLoginOutcome LogInThroughHelper(const std::string& user, const std::string& password,
                                      int timeoutSeconds) {
  HelperLoginOutcome outcome;
  Helper helper;
  if (!helper.get()) {
    outcome.reason = "out of memory";
    return outcome;
  }
  if (ProcessAuthRequest(user, password, helper.get()) != 0) {
    outcome.reason = "the helper could not be given the request";
    return outcome;
  }
  std::unique_ptr<mgmt_sock_s, SocketCloser> socket(
      mgmt_sock_fdopen(child_take_read_pipe(helper.get()), timeoutSeconds, kMaxHelperOutput));
  if (!socket) {
    outcome.reason = "out of memory";
    return outcome;
  }
  std::string err;
  if (ProcessAuthHandShake(socket.get(), err) != 0) {
    outcome.reason = err.empty() ? "the helper did not greet" : "the helper refused: " + err;
    return outcome;
  }
  std::string status, message, authInfo;
  int answer = ProcessAuthResponse(socket.get(), status, message, outcome.loginName, authInfo);
  boost::algorithm::trim(status);
  if (answer != 0 || status != "success" || outcome.loginName.empty()) {
    outcome.reason = answer != 0 && message.empty() ? "the helper gave no answer"
                                                    : "the helper refused: " + message;
    outcome.loginName.clear();
    return outcome;
  }
  outcome.loggedIn = true;
  return outcome;
}

}  // namespace kwmd
