// Captures every system-log record for the lifetime of the object, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/SystemLog.h"

namespace kwmtest {

class SystemLogRecords {
 public:
  SystemLogRecords() {
    platform::SetSystemLogCapture([this](const platform::SystemLogRecord& r) {
      std::lock_guard<std::mutex> guard(lock_);
      records_.push_back(r);
    });
  }
  ~SystemLogRecords() { platform::SetSystemLogCapture(nullptr); }
  SystemLogRecords(const SystemLogRecords&) = delete;
  SystemLogRecords& operator=(const SystemLogRecords&) = delete;

  std::vector<platform::SystemLogRecord> Records() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<platform::SystemLogRecord> records_;
};

}  // namespace kwmtest
