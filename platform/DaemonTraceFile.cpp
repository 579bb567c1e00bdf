/*
 * Appends timestamped lines to a size-bounded trace file for flags enabled in the configuration,
 * and hands the same text to an optional process-wide capture. A trace call first compares the
 * cached configuration generation with the current one and rereads the options when they differ,
 * so the usual check needs only atomics. The file is opened at the first line written and rotated
 * before a line that would overfill it. Functions ending in Locked expect lock_ to be held; the
 * capture has its own lock, shared by all instances.
 */
#include "platform/DaemonTraceFile.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/ConfigDb.h"
#include "platform/FileRoot.h"
#include "platform/Format.h"

namespace Calvory {
namespace {

// The index is the flag number and the bit in the enabled mask, so the order must stay. The
// nullptr keeps number 2 unnamed and the later numbers in place.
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

// The path base + "traceoptions" + below.
std::vector<std::string> TraceOptionPath(const std::vector<std::string>& base,
                                         std::initializer_list<const char*> below) {
  std::vector<std::string> path = base;
  path.push_back("traceoptions");
  path.insert(path.end(), below.begin(), below.end());
  return path;
}

// Only the object's existence counts; the temporary holder releases it before the function
// returns.
bool FlagConfigured(const std::vector<std::string>& base, const char* name) {
  return static_cast<bool>(platform::HeldObject(TraceOptionPath(base, {"flag", name})));
}

// A positive decimal number, optionally followed by k, m or g (powers of 1024); 0 when the text
// is none.
unsigned long long ParseSize(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || errno != 0 || *text == '-') return 0;
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++end; break;
    case 'm': case 'M': shift = 20; ++end; break;
    case 'g': case 'G': shift = 30; ++end; break;
    default: return 0;
  }
  // Rejects trailing text such as "10mb" and values whose shift would lose high bits. "10m" passes
  // and gives 10 << 20 = 10485760.
  if (*end != '\0' || value > (~0ULL >> shift)) return 0;
  return value << shift;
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
  // The two virtual operations are asked once, and their results are copied; later rereads refresh
  // only the options.
  if (!initialised_) {
    initialised_ = true;
    if (const char* path = getTraceFilePath()) filePath_ = platform::ResolvePath(path);
    if (const char** config = getDaemonConfigPathForTraceFile()) {
      for (const char** p = config; *p; ++p) configPath_.emplace_back(*p);
    }
  }
  // Taken before the options are read: a change made during the reading leaves an older number
  // stored, so the next check reads again.
  unsigned long generation = platform::ConfigDb::Generation();
  unsigned int mask = 0;
  maxFileBytes_ = kDefaultMaxFileBytes;
  maxFiles_ = kDefaultMaxFiles;
  if (!configPath_.empty()) {
    platform::HeldObject file(TraceOptionPath(configPath_, {"file"}));
    std::string size, files;
    if (file.Attribute("size", size)) {
      if (unsigned long long bytes = ParseSize(size.c_str())) maxFileBytes_ = bytes;
    }
    unsigned long long count = file.Attribute("files", files) ? ParseSize(files.c_str()) : 0;
    // A count outside 1 to 1000 keeps the default. Suffixes apply here too, so "1k" is 1024 and
    // leaves 3.
    if (count >= 1 && count <= 1000) maxFiles_ = static_cast<int>(count);
  }
  if (!configPath_.empty()) {
    if (FlagConfigured(configPath_, kFlagNames[kAllFlag])) {
      mask = ~0u;
    } else {
      for (int flag = 0; flag < kFlagCount; ++flag) {
        if (kFlagNames[flag] && FlagConfigured(configPath_, kFlagNames[flag])) mask |= 1u << flag;
      }
    }
  }
  // The mask goes first, so a thread that sees the new generation also sees the mask belonging to
  // it.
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
  if (!file_) OpenLocked();
  if (!file_) return;
  const unsigned long long lineBytes = std::strlen(stamp) + 1 + text.size() + 1;
  // An empty file takes even an oversized line, since rotating would not make it fit. With a limit
  // of 100 and 80 bytes present, a 20-byte line still fits and a 21-byte one rotates.
  if (fileBytes_ != 0 && fileBytes_ + lineBytes > maxFileBytes_) {
    RotateLocked();
    if (!file_) return;
  }
  std::fprintf(file_, "%s %s\n", stamp, text.c_str());
  std::fflush(file_);
  fileBytes_ += lineBytes;
}

void DaemonTraceFile::OpenLocked() {
  if (filePath_.empty()) return;
  file_ = std::fopen(filePath_.c_str(), "ae");  // e: close-on-exec
  if (!file_) return;
  struct stat info;
  // Appending continues an existing file, so its present size must count towards the limit.
  fileBytes_ = fstat(fileno(file_), &info) == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
}

// <path>.(n-2) becomes <path>.(n-1), ..., <path> becomes <path>.0; a new <path> is begun.
void DaemonTraceFile::RotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  auto older = [this](int index) { return filePath_ + "." + std::to_string(index); };
  if (maxFiles_ <= 1) {
    std::remove(filePath_.c_str());
  } else {
    // Drops the oldest, then renames from old to new so that no file is overwritten before it has
    // moved. With 3 files: .1 is removed, .0 becomes .1, and the current file becomes .0.
    std::remove(older(maxFiles_ - 2).c_str());
    for (int index = maxFiles_ - 3; index >= 0; --index) {
      std::rename(older(index).c_str(), older(index + 1).c_str());
    }
    std::rename(filePath_.c_str(), older(0).c_str());
  }
  OpenLocked();
}

void DaemonTraceFile::trace(int flag, unsigned int level, const char* fmt, va_list args) {
  if (!wouldTrace(flag)) return;
  bool enabled = isFlagEnabled(flag);
  bool capturing = captureInstalled_.load(std::memory_order_relaxed);
  // Formatted once for both receivers, because args can be consumed only once.
  std::string text = platform::FormatV(fmt, args);
  if (enabled) WriteLine(text);
  if (capturing) {
    std::lock_guard<std::mutex> guard(CaptureLock());
    // Tested again under the lock, as the capture may have been cleared since the flag was loaded.
    // It runs with CaptureLock held, so it must not call SetCapture or trace.
    if (Capture()) Capture()({flag, level, text});
  }
}

}  // namespace Calvory
