#include "platform/DaemonTraceFile.h"

#include <sys/time.h>
#include <time.h>

#include "platform/ConfigDb.h"
#include "platform/FileRoot.h"
#include "platform/Format.h"

namespace Calvory {
namespace {

const char* const kFlagNames[] = {"timer",   "timeouts", nullptr,  "general",      "config",
                                  "thrift",  "grpc",     "libgrpc", "notification", "all"};
constexpr int kFlagCount = sizeof(kFlagNames) / sizeof(kFlagNames[0]);
constexpr int kAllFlag = 9;

std::mutex& CaptureLock() {
  static std::mutex lock;
  return lock;
}
std::function<void(const TraceRecord&)>& Capture() {  // guarded by CaptureLock()
  static std::function<void(const TraceRecord&)> capture;
  return capture;
}

bool FlagConfigured(const std::vector<std::string>& base, const char* name) {
  std::vector<const char*> path;
  for (const std::string& p : base) path.push_back(p.c_str());
  path.push_back("traceoptions");
  path.push_back("flag");
  path.push_back(name);
  path.push_back(nullptr);
  tav_object_t* object = nullptr;
  return tav_get_object_by_path(nullptr, path.data(), &object, 0) != 0;
}

}  // namespace

std::atomic<bool> DaemonTraceFile::captureInstalled_{false};

DaemonTraceFile::DaemonTraceFile() = default;

DaemonTraceFile::~DaemonTraceFile() {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

const char** DaemonTraceFile::getDaemonConfigPathForTraceFile() { return nullptr; }
const char* DaemonTraceFile::getTraceFilePath() { return nullptr; }

const char* DaemonTraceFile::FlagName(int flag) {
  if (flag < 0 || flag >= kFlagCount) return nullptr;
  return kFlagNames[flag];
}

void DaemonTraceFile::SetCapture(std::function<void(const TraceRecord&)> capture) {
  std::lock_guard<std::mutex> guard(CaptureLock());
  captureInstalled_.store(static_cast<bool>(capture));
  Capture() = std::move(capture);
}

void DaemonTraceFile::ReadConfigurationLocked() {
  if (!initialised_) {
    initialised_ = true;
    if (const char* path = getTraceFilePath()) filePath_ = platform::ResolvePath(path);
    if (const char** config = getDaemonConfigPathForTraceFile()) {
      for (const char** p = config; *p; ++p) configPath_.emplace_back(*p);
    }
  }
  unsigned long generation = platform::ConfigDb::Generation();
  unsigned int mask = 0;
  if (!configPath_.empty()) {
    if (FlagConfigured(configPath_, kFlagNames[kAllFlag])) {
      mask = ~0u;
    } else {
      for (int flag = 0; flag < kFlagCount; ++flag) {
        if (kFlagNames[flag] && FlagConfigured(configPath_, kFlagNames[flag])) mask |= 1u << flag;
      }
    }
  }
  enabledMask_.store(mask);
  configGeneration_.store(generation);
}

void DaemonTraceFile::RefreshIfStale() {
  if (configGeneration_.load(std::memory_order_acquire) == platform::ConfigDb::Generation()) return;
  std::lock_guard<std::mutex> guard(lock_);
  ReadConfigurationLocked();
}

bool DaemonTraceFile::isFlagEnabled(int flag) {
  if (flag < 0 || flag >= kFlagCount) return false;
  RefreshIfStale();
  return (enabledMask_.load(std::memory_order_relaxed) >> flag) & 1u;
}

void DaemonTraceFile::WriteLine(const std::string& text) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm parts;
  localtime_r(&now.tv_sec, &parts);
  char stamp[40];
  size_t n = strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S", &parts);
  std::snprintf(stamp + n, sizeof(stamp) - n, ".%06ld", static_cast<long>(now.tv_usec));

  std::lock_guard<std::mutex> guard(lock_);
  if (!file_ && !filePath_.empty()) file_ = std::fopen(filePath_.c_str(), "a");
  if (!file_) return;
  std::fprintf(file_, "%s %s\n", stamp, text.c_str());
  std::fflush(file_);
}

void DaemonTraceFile::trace(int flag, unsigned int level, const char* fmt, va_list args) {
  if (!wouldTrace(flag)) return;
  bool enabled = isFlagEnabled(flag);
  bool capturing = captureInstalled_.load(std::memory_order_relaxed);
  std::string text = platform::FormatV(fmt, args);
  if (enabled) WriteLine(text);
  if (capturing) {
    std::lock_guard<std::mutex> guard(CaptureLock());
    if (Capture()) Capture()({flag, level, text});
  }
}

}  // namespace Calvory
