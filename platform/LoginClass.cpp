#include "platform/LoginClass.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/FileRoot.h"

struct login_cap {
  std::map<std::string, std::string> caps;
};

namespace {

const char kClassFile[] = "/etc/kwm/login.classes";

std::mutex g_overlapLock;
int g_open = 0;  // guarded by g_overlapLock
int g_peak = 0;  // guarded by g_overlapLock

char* HeapCopy(const std::string& text) { return strdup(text.c_str()); }

// Calls `entry(kind, name, rest)` for every entry line of the file.
template <typename Entry>
void ReadEntries(Entry entry) {
  std::ifstream in(platform::ResolvePath(kClassFile));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, name;
    if (!(words >> kind >> name) || kind[0] == '#') continue;
    entry(kind, name, words);
  }
}

}  // namespace

extern "C" {

char* login_getuserclass(const char* user) {
  if (user == nullptr) return nullptr;
  std::string found;
  bool has = false;
  ReadEntries([&](const std::string& kind, const std::string& name, std::istringstream& rest) {
    std::string cls;
    if (!has && kind == "user" && name == user && (rest >> cls)) {
      found = cls;
      has = true;
    }
  });
  return has ? HeapCopy(found) : nullptr;
}

login_cap_t* login_getclass(const char* name) {
  if (name == nullptr) return nullptr;
  auto* lc = new login_cap();
  bool defined = false;
  ReadEntries([&](const std::string& kind, const std::string& cls, std::istringstream& rest) {
    if (kind != "class" || cls != name) return;
    defined = true;
    std::string cap;
    while (rest >> cap) {
      std::string::size_type equals = cap.find('=');
      if (equals != std::string::npos) lc->caps.emplace(cap.substr(0, equals), cap.substr(equals + 1));
    }
  });
  if (!defined) {
    delete lc;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_overlapLock);
  if (++g_open > g_peak) g_peak = g_open;
  return lc;
}

char* login_getcapstr(login_cap_t* lc, const char* cap, const char* def, const char* error) {
  (void)error;
  if (lc == nullptr || cap == nullptr) return nullptr;
  auto found = lc->caps.find(cap);
  if (found != lc->caps.end()) return HeapCopy(found->second);
  return def != nullptr ? strdup(def) : nullptr;
}

void login_close(login_cap_t* lc) {
  if (lc == nullptr) return;
  delete lc;
  std::lock_guard<std::mutex> guard(g_overlapLock);
  --g_open;
}

}  // extern "C"

namespace platform {

int LoginClassPeakOverlap() {
  std::lock_guard<std::mutex> guard(g_overlapLock);
  return g_peak;
}

void ResetLoginClassOverlap() {
  std::lock_guard<std::mutex> guard(g_overlapLock);
  g_peak = g_open;
}

}  // namespace platform
