// Stand-in for the system's trace-file class. A daemon derives from it, names its trace file
// and the configuration path of its trace options, and traces by flag number:
//   flag 0 timer, 1 timeouts, 3 general, 4 config, 5 thrift, 6 grpc, 7 libgrpc,
//   8 notification, 9 all
// A flag is enabled when the configuration holds the object
//   <config path> "traceoptions" "flag" <flag name>
// and "all" enables every flag. Lines of enabled flags are appended to the trace file (its path
// resolved under the file root). The file is bounded: once a line would take it past its size
// it is renamed to <path>.0 (an older <path>.0 to <path>.1, and so on) and a new one begun,
// keeping at most `files` files in all:
//   <config path> "traceoptions" "file" = size=BYTES files=N     (default 10m and 3)
// where BYTES may end in k, m or g. A test capture, when installed, sees every trace call.
//
// The derived class's two virtual operations are read lazily, at the first trace, never in the
// constructor. The class's lock is a leaf lock: it is taken with every library lock held and
// from gRPC's own threads, and nothing is called back while it is held.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ConfigDb.h"

namespace Calvory {

struct TraceRecord {
  int flag;
  unsigned int level;
  std::string text;
};

class DaemonTraceFile {
 public:
  DaemonTraceFile();
  virtual ~DaemonTraceFile();

  DaemonTraceFile(const DaemonTraceFile&) = delete;
  DaemonTraceFile& operator=(const DaemonTraceFile&) = delete;

  // Formats and writes one line when `flag` is enabled (or a capture is installed). A disabled
  // flag costs two atomic loads and no formatting.
  void trace(int flag, unsigned int level, const char* fmt, va_list args);

  // Consulted at the first trace (and after each configuration change).
  virtual const char** getDaemonConfigPathForTraceFile();
  virtual const char* getTraceFilePath();

  // Whether lines of `flag` currently reach the trace file.
  bool isFlagEnabled(int flag);

  // Whether a trace call of `flag` would do anything (the flag is enabled or a capture is
  // installed). Inline and lock-free: callers test it before they even start an argument list.
  bool wouldTrace(int flag) {
    if (configGeneration_.load(std::memory_order_acquire) != platform::ConfigDb::Generation())
      RefreshIfStale();
    if (static_cast<unsigned int>(flag) >= 32) return false;
    return ((enabledMask_.load(std::memory_order_relaxed) >> flag) & 1u) != 0 ||
           captureInstalled_.load(std::memory_order_relaxed);
  }

  // The configuration name of a flag number ("grpc" for 6), NULL for an unknown number.
  static const char* FlagName(int flag);

  // Test seam: receives every trace call, enabled or not, with the formatted text.
  static void SetCapture(std::function<void(const TraceRecord&)> capture);

 private:
  void RefreshIfStale();
  void ReadConfigurationLocked();
  void WriteLine(const std::string& text);
  void OpenLocked();
  void RotateLocked();

  std::mutex lock_;                         // leaf lock; guards the fields below
  bool initialised_ = false;                // guarded by lock_
  std::string filePath_;                    // guarded by lock_: resolved path of the trace file
  std::vector<std::string> configPath_;     // guarded by lock_
  FILE* file_ = nullptr;                    // guarded by lock_
  unsigned long long fileBytes_ = 0;        // guarded by lock_: size of the open file
  unsigned long long maxFileBytes_ = kDefaultMaxFileBytes;  // guarded by lock_
  int maxFiles_ = kDefaultMaxFiles;                         // guarded by lock_

 public:
  static constexpr unsigned long long kDefaultMaxFileBytes = 10ULL * 1024 * 1024;
  static constexpr int kDefaultMaxFiles = 3;

 private:
  std::atomic<unsigned int> enabledMask_{0};          // one bit per flag number
  std::atomic<unsigned long> configGeneration_{~0UL};  // generation the mask was read at
  static std::atomic<bool> captureInstalled_;
};

}  // namespace Calvory
