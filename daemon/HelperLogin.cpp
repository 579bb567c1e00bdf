#include "daemon/HelperLogin.h"

#include <signal.h>

#include <memory>

#include <boost/algorithm/string/trim.hpp>

#include "libkwm/infra/LoginHelperExchange.h"
#include "platform/Deadline.h"
#include "platform/FileRoot.h"

namespace kwmd {

namespace {

constexpr const char* kHelperPath = "/usr/libexec/pell";
// The helper's answer is a few hundred bytes: a reader that grows past this stops reading.
constexpr int kMaxHelperOutput = 1 << 20;

// The helper record for one login, ending at the exchange's deadline. The helper never
// outlives it: its whole process group is killed (what the helper left behind in it too), then
// the helper is reaped.
class Helper {
 public:
  explicit Helper(const timespec& deadline)
      : child_(child_create(platform::ResolvePath(kHelperPath).c_str())) {
    child_set_deadline(child_, &deadline);
  }
  ~Helper() {
    if (!child_) return;
    // Killed before it is reaped: until then the group's id cannot have been reused.
    child_kill(child_, SIGKILL);
    child_wait(child_, nullptr, 0);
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

// The exchange itself; `outcome.reason` says why it failed. True when it failed short of the
// helper's answer (the request not taken, no greeting, no complete answer): a deadline that
// has passed then is the cause.
bool Exchange(const std::string& user, const std::string& password, int timeoutSeconds,
              const timespec& deadline, Helper& helper, HelperLoginOutcome& outcome) {
  if (ProcessAuthRequest(user, password, helper.get()) != 0) {
    outcome.reason = "the helper could not be given the request";
    return true;
  }
  std::unique_ptr<mgmt_sock_s, SocketCloser> socket(
      mgmt_sock_fdopen(child_take_read_pipe(helper.get()), timeoutSeconds, kMaxHelperOutput));
  if (!socket) {
    outcome.reason = "out of memory";
    return false;
  }
  socket->ms_fbp->deadline = deadline;
  std::string err;
  if (ProcessAuthHandShake(socket.get(), err) != 0) {
    outcome.reason = err.empty() ? "the helper did not greet" : "the helper refused: " + err;
    return err.empty();
  }
  std::string status, message, authInfo;
  int answer = ProcessAuthResponse(socket.get(), status, message, outcome.loginName, authInfo);
  boost::algorithm::trim(status);
  if (answer != 0 || status != "success" || outcome.loginName.empty()) {
    const bool noAnswer = answer != 0 && message.empty();
    outcome.reason = noAnswer ? "the helper gave no answer" : "the helper refused: " + message;
    outcome.loginName.clear();
    return noAnswer;
  }
  outcome.loggedIn = true;
  return false;
}

}  // namespace

HelperLoginOutcome LogInThroughHelper(const std::string& user, const std::string& password,
                                      int timeoutSeconds) {
  HelperLoginOutcome outcome;
  const timespec deadline = platform::DeadlineAfter(timeoutSeconds);
  Helper helper(deadline);
  if (!helper.get()) {
    outcome.reason = "out of memory";
    return outcome;
  }
  const bool cutShort = Exchange(user, password, timeoutSeconds, deadline, helper, outcome);
  if (cutShort && platform::DeadlinePassed(deadline)) {
    outcome.reason = "the helper did not finish within " + std::to_string(timeoutSeconds) + " s";
  }
  return outcome;
}

void EndHelperLogins() { child_end_all(); }

int HelperLoginsWaiting() { return child_running_count(); }

}  // namespace kwmd
