// Where the PAM login fixture of the tests is (tests/support/PamLogin.cmake): the test module's
// service directory, pam_matrix's passwords, nss_wrapper's accounts and the login classes.
#pragma once

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace kwmtest {

// Whether this process runs under pam_wrapper and nss_wrapper; PAM tests skip otherwise.
bool PamWrapped();

// Runs the test executable again under pam_wrapper and nss_wrapper with the fixture's service
// directory and accounts, unless it runs so already (or KWMTEST_NO_PAM_WRAPPER is set). Called
// from a static initializer of a test executable that logs in itself (KWMTEST_RUN_UNDER_PAM).
void ReexecUnderPamWrapper();

// Holds, for as long as it lives, the lock under which every process of the fixture sets
// pam_wrapper up (pam/pam_wrapper_serial.c): no process makes its directory /tmp/pam.X meanwhile.
class PamWrapperSetUpLock {
 public:
  PamWrapperSetUpLock();
  ~PamWrapperSetUpLock();
  PamWrapperSetUpLock(const PamWrapperSetUpLock&) = delete;
  PamWrapperSetUpLock& operator=(const PamWrapperSetUpLock&) = delete;

 private:
  int fd_;
};

// Per process: a private copy of the password database (PAM_MATRIX_PASSWD) and the test
// module's call log (KWMTEST_PAM_LOG) and hold FIFO (KWMTEST_PAM_HOLD), in `dir`.
struct PamFiles {
  explicit PamFiles(const TempDir& dir);
  // Points this process's PAM stack at the files (it logs in itself).
  void UseInThisProcess() const;
  // The test module's call log so far.
  std::string Log() const;
  std::string passdb, log, hold;
};

// The "login" stacks a child process may log in through: the fixture's, or the fixture's headed
// by pam_faildelay, which makes PAM delay a failed authentication by kPamFailDelayMs (libpam
// varies each delay by up to half either way).
enum class PamStack { kFixture, kFailDelay };
extern const int kPamFailDelayMs;

// The environment entries ("NAME=value") that make a child process log in through `stack` with
// `files`.
std::vector<std::string> PamChildEnvironment(const PamFiles& files,
                                             PamStack stack = PamStack::kFixture);

// Writes the fixture's login classes as "/etc/kwm/login.classes" under `root`.
void InstallLoginClasses(const std::string& root);
inline void InstallLoginClasses(const TempDir& root) { InstallLoginClasses(root.path()); }

}  // namespace kwmtest

#define KWMTEST_RUN_UNDER_PAM()                                        \
  static const int kwmtest_pam_reexec_ = (kwmtest::ReexecUnderPamWrapper(), 0)
