// The login helper installed as "/usr/libexec/pell" under a temporary file root, running our
// pell under pam_wrapper with a "login" service of pam_matrix over the accounts given.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/FileRoot.h"
#include "tests/support/TempDir.h"

namespace logintest {

class PellInstall {
 public:
  // `accounts`: "user:password" lines.
  explicit PellInstall(const std::string& accounts) : root_(true) {
    std::string passdb;
    for (size_t at = 0; at < accounts.size();) {
      size_t end = accounts.find('\n', at);
      if (end == std::string::npos) end = accounts.size();
      if (end > at) passdb += accounts.substr(at, end - at) + ":login\n";
      at = end + 1;
    }
    root_.WriteFile("pam/passdb", passdb);
    std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" +
                         root_.path() + "/pam/passdb\n";
    root_.WriteFile("pam/services/login", "auth required " + matrix + "account required " + matrix);
    root_.WriteFile("pam/services/other", "auth required " + matrix + "account required " + matrix);
    InstallScript("exec " + std::string(KWM_PELL_BINARY) + " \"$@\"");
  }

  // Replaces the helper by a shell script (run under the same environment).
  void InstallScript(const std::string& body) {
    // pam_wrapper 1.1.4 reads its switch against deep binding (which the sanitizers' runtimes
    // refuse) under UID_WRAPPER_DISABLE_DEEPBIND; later versions under the PAM_ name.
    std::string script = "#!/bin/sh\n"
                         "export LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 "
                         "PAM_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1 "
                         "PAM_WRAPPER_SERVICE_DIR=" +
                         root_.path() + "/pam/services\n" + body + "\n";
    root_.WriteFile("usr/libexec/pell", script);
    chmod(HelperPath().c_str(), 0755);
  }

  // The helper's path as the daemon resolves it.
  static std::string HelperPath() { return platform::ResolvePath("/usr/libexec/pell"); }

 private:
  kwmtest::TempDir root_;
};

}  // namespace logintest
