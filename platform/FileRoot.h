// The file root: one setting under which the system's fixed paths ("/usr/lib/movi/",
// "/opt/lib/movi/", "/var/log/kwm", "/usr/libexec/pell") are opened. Empty by default, so
// on a real system every path is used as it stands. Texts that name a path (traces, errors)
// always use the system path, never the resolved one.
#pragma once

#include <string>

namespace platform {

// Sets the root; "" restores the default. Call before any thread opens a system path.
void SetFileRoot(const std::string& root);
const std::string& GetFileRoot();

// The path to open for the system path `systemPath`: root + systemPath.
std::string ResolvePath(const std::string& systemPath);

}  // namespace platform
