#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/FileRoot.h"

namespace kwmtest {

TempDir::TempDir(bool asFileRoot) : asFileRoot_(asFileRoot) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kwm-test-XXXXXX").string();
  if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (asFileRoot_) platform::SetFileRoot(path_);
}

TempDir::~TempDir() {
  if (asFileRoot_) platform::SetFileRoot("");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Make(const std::string& rel) const {
  std::filesystem::path full = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(full.parent_path());
  return full.string();
}

void TempDir::WriteFile(const std::string& rel, const std::string& bytes) const {
  std::ofstream out(Make(rel), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + rel);
}

std::string TempDir::ReadFile(const std::string& rel) const {
  std::ifstream in(std::filesystem::path(path_) / rel, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool TempDir::Exists(const std::string& rel) const {
  return std::filesystem::exists(std::filesystem::path(path_) / rel);
}

}  // namespace kwmtest
