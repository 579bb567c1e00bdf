#include "platform/FileRoot.h"

namespace platform {
namespace {
std::string& Root() {
  static std::string root;
  return root;
}
}  // namespace

void SetFileRoot(const std::string& root) {
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") trimmed.clear();
  Root() = trimmed;
}

const std::string& GetFileRoot() { return Root(); }

std::string ResolvePath(const std::string& systemPath) { return Root() + systemPath; }

}  // namespace platform
