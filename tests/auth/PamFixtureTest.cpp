// The tests' PAM fixture itself: processes that set pam_wrapper up at once, some coming upon the
// directories of processes killed earlier, each keep their own service directory and log in.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/PamLogin.h"
#include "tests/support/TempDir.h"

KWMTEST_RUN_UNDER_PAM();

namespace {

// A pid no process has now: a child that has been reaped.
pid_t GonePid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Leaves `count` free names of pam_wrapper's as a process killed under pam_wrapper leaves its
// directory: the service files and the pid of a process that is gone.
void LeaveDirectoriesOfKilledProcesses(int count) {
  const std::string pid = std::to_string(GonePid());
  kwmtest::PamWrapperSetUpLock noSetUpMeanwhile;
  const std::string letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (char letter : letters) {
    if (count == 0) return;
    const std::string dir = std::string("/tmp/pam.") + letter;
    if (mkdir(dir.c_str(), 0755) != 0) continue;
    std::ofstream(dir + "/pid") << pid;
    std::ofstream(dir + "/login") << "auth required pam_deny.so\n";
    --count;
  }
}

// A process that logs in as alice after `waitMs`, under pam_wrapper from its start.
pid_t StartProbe(const std::vector<std::string>& environment, int waitMs) {
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char user[] = "alice", password[] = "alice-pw-1";
  std::string wait = std::to_string(waitMs);
  char* argv[] = {const_cast<char*>(KWM_PAM_LOGIN_PROBE), user, password, &wait[0], nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, KWM_PAM_LOGIN_PROBE, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// The probe's exit status, or -1 when it did not end within 20 s (it is killed then).
int ExitStatusOf(pid_t pid) {
  int status = 0;
  if (!kwmtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PamFixtureTest, ProcessesSettingUpAtOnceEachLogIn) {
  if (!kwmtest::PamWrapped()) GTEST_SKIP() << "needs pam_wrapper and nss_wrapper";
  kwmtest::TempDir dir;
  kwmtest::PamFiles files(dir);
  // Few enough that the fixture's other processes running meanwhile find names left.
  constexpr int kProbes = 8, kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LeaveDirectoriesOfKilledProcesses(2);
    std::vector<pid_t> probes;
    // Logins spread over 35 ms, so that some come after others have ended.
    for (int i = 0; i < kProbes; ++i) {
      probes.push_back(StartProbe(kwmtest::PamChildEnvironment(files), i * 5));
    }
    for (pid_t probe : probes) {
      ASSERT_GT(probe, 0);
      EXPECT_EQ(ExitStatusOf(probe), 0) << "probe " << probe;
    }
  }
}

}  // namespace
