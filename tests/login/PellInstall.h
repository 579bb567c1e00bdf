// The login helper installed as "/usr/libexec/pell" under a temporary file root: our pell, run
// under the tests' PAM fixture (pam_wrapper and nss_wrapper, tests/support/PamLogin.h) with a
// private copy of its password database, to which further accounts can be added.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/FileRoot.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TempDir.h"

namespace logintest {

class PellInstall {
 public:
  // `accounts`: further "user:password" lines for the "login" service.
  explicit PellInstall(const std::string& accounts = "") : root_(true), pam_(pamDir_) {
    std::ofstream passdb(pam_.passdb, std::ios::app);
    for (size_t at = 0; at < accounts.size();) {
      size_t end = accounts.find('\n', at);
      if (end == std::string::npos) end = accounts.size();
      if (end > at) passdb << accounts.substr(at, end - at) << ":login\n";
      at = end + 1;
    }
    InstallScript("exec " + std::string(KWM_PELL_BINARY) + " \"$@\"");
  }

  // Replaces the helper by a shell script run under the PAM fixture's environment.
  void InstallScript(const std::string& body) {
    std::string script = "#!/bin/sh\n";
    for (const std::string& entry : kwmtest::PamChildEnvironment(pam_))
      script += "export '" + entry + "'\n";
    root_.WriteFile("usr/libexec/pell", script + body + "\n");
    chmod(HelperPath().c_str(), 0755);
  }

  // The helper's path as the daemon resolves it.
  static std::string HelperPath() { return platform::ResolvePath("/usr/libexec/pell"); }

 private:
  kwmtest::TempDir root_;
  kwmtest::TempDir pamDir_;
  kwmtest::PamFiles pam_;
};

}  // namespace logintest
