#include "tests/support/PamLogin.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace kwmtest {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What runs a process under pam_wrapper and nss_wrapper with the fixture. A constant array:
// it is read from static initializers of other files.
constexpr std::pair<const char*, const char*> kWrapperEnvironment[] = {
    {"LD_PRELOAD", KWM_PAM_PRELOAD},
    {"PAM_WRAPPER", "1"},
    {"PAM_WRAPPER_SERVICE_DIR", KWM_PAM_SERVICE_DIR},
    // No RTLD_DEEPBIND, which the sanitizers refuse: this pam_wrapper ignores its own switch
    // and reads uid_wrapper's one; nss_wrapper has its own.
    {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
    {"UID_WRAPPER_DISABLE_DEEPBIND", "1"},
    {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
    {"NSS_WRAPPER_PASSWD", KWM_NSS_PASSWD},
    {"NSS_WRAPPER_GROUP", KWM_NSS_GROUP},
};

// Whether a pam_wrapper directory belongs to nobody: its pid file names a process that is gone,
// or it has none five minutes after it was made (its owner was killed while setting up).
bool IsStalePamWrapperDir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const std::string pid = ReadAll((dir / "pid").string());
  if (!pid.empty()) {
    char* end = nullptr;
    const long owner = strtol(pid.c_str(), &end, 10);
    return owner > 0 && *end == '\0' && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
  }
  if (fs::exists(dir / "pid", ignored)) return false;  // being written
  const auto modified = fs::last_write_time(dir, ignored);
  return !ignored && fs::file_time_type::clock::now() - modified >= std::chrono::minutes(5);
}

// pam_wrapper gives each process one of 62 directories /tmp/pam.X and removes a stale one itself
// only when the pid in it is below 65536; once all 62 are taken every new process under
// pam_wrapper fails. Removed under the set-up lock, so that no process is making its directory
// meanwhile.
void RemoveStalePamWrapperDirs() {
  namespace fs = std::filesystem;
  PamWrapperSetUpLock noSetUpMeanwhile;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 5 || name.compare(0, 4, "pam.") != 0) continue;
    if (entry.is_directory(ignored) && IsStalePamWrapperDir(entry.path())) {
      fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

PamWrapperSetUpLock::PamWrapperSetUpLock()
    : fd_(open(KWM_PAM_WRAPPER_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

PamWrapperSetUpLock::~PamWrapperSetUpLock() {
  if (fd_ >= 0) close(fd_);
}

void ReexecUnderPamWrapper() {
  if (PamWrapped() || getenv("KWMTEST_NO_PAM_WRAPPER") != nullptr) return;
  RemoveStalePamWrapperDirs();
  // The command line as it was given, from /proc: this runs before main.
  std::string cmdline = ReadAll("/proc/self/cmdline");
  std::vector<char*> argv;
  for (size_t at = 0; at < cmdline.size(); at += strlen(&cmdline[at]) + 1) argv.push_back(&cmdline[at]);
  argv.push_back(nullptr);
  for (const auto& entry : kWrapperEnvironment) setenv(entry.first, entry.second, 1);
  execv("/proc/self/exe", argv.data());
  // Not reached unless exec failed: the PAM tests then skip.
  unsetenv("PAM_WRAPPER");
}

bool PamWrapped() {
  const char* pam = getenv("PAM_WRAPPER");
  return pam != nullptr && strcmp(pam, "1") == 0 && getenv("NSS_WRAPPER_PASSWD") != nullptr;
}

PamFiles::PamFiles(const TempDir& dir)
    : passdb(dir.path() + "/passdb"), log(dir.path() + "/pam.log"), hold(dir.path() + "/hold") {
  dir.WriteFile("passdb", ReadAll(KWM_PAM_PASSDB));
  mkfifo(hold.c_str(), 0600);
}

void PamFiles::UseInThisProcess() const {
  setenv("PAM_MATRIX_PASSWD", passdb.c_str(), 1);
  setenv("KWMTEST_PAM_LOG", log.c_str(), 1);
  setenv("KWMTEST_PAM_HOLD", hold.c_str(), 1);
}

std::string PamFiles::Log() const { return ReadAll(log); }

const int kPamFailDelayMs = KWM_PAM_FAIL_DELAY_MS;

std::vector<std::string> PamChildEnvironment(const PamFiles& files, PamStack stack) {
  RemoveStalePamWrapperDirs();
  std::vector<std::string> environment;
  for (const auto& entry : kWrapperEnvironment) {
    const bool serviceDir = strcmp(entry.first, "PAM_WRAPPER_SERVICE_DIR") == 0;
    const char* value = serviceDir && stack == PamStack::kFailDelay
                            ? KWM_PAM_FAILDELAY_SERVICE_DIR
                            : entry.second;
    environment.push_back(std::string(entry.first) + "=" + value);
  }
  environment.push_back("PAM_MATRIX_PASSWD=" + files.passdb);
  environment.push_back("KWMTEST_PAM_LOG=" + files.log);
  environment.push_back("KWMTEST_PAM_HOLD=" + files.hold);
  return environment;
}

void InstallLoginClasses(const std::string& root) {
  std::filesystem::create_directories(root + "/etc/kwm");
  std::ofstream(root + "/etc/kwm/login.classes") << ReadAll(KWM_LOGIN_CLASSES);
}

}  // namespace kwmtest
