// A temporary directory for one test, removed with everything in it when the object goes.
// With `asFileRoot` it also becomes the platform's file root for its lifetime.
#pragma once

#include <string>

namespace kwmtest {

class TempDir {
 public:
  explicit TempDir(bool asFileRoot = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + rel, creating the parent directories of rel.
  std::string Make(const std::string& rel) const;
  void WriteFile(const std::string& rel, const std::string& bytes) const;
  std::string ReadFile(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string path_;
  bool asFileRoot_;
};

// Waits up to `timeoutMs` for `cond` to hold, polling; returns whether it held.
template <typename Cond>
bool WaitFor(Cond cond, int timeoutMs = 10000);

// How long `work` took, in milliseconds.
template <typename Work>
long MillisOf(Work work);

}  // namespace kwmtest

#include <chrono>
#include <thread>

template <typename Cond>
bool kwmtest::WaitFor(Cond cond, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <typename Work>
long kwmtest::MillisOf(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}
