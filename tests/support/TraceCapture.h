// Captures every trace call of the daemon's trace file for the lifetime of the object, from
// any thread: tests assert the texts that the library traces.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/DaemonTraceFile.h"

namespace kwmtest {

class TraceCapture {
 public:
  TraceCapture() {
    Calvory::DaemonTraceFile::SetCapture([this](const Calvory::TraceRecord& r) {
      std::lock_guard<std::mutex> guard(lock_);
      records_.push_back(r);
    });
  }
  ~TraceCapture() { Calvory::DaemonTraceFile::SetCapture(nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<Calvory::TraceRecord> Records() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }
  // Whether a trace of `flag` had exactly the text `text`.
  bool Has(int flag, const std::string& text) {
    for (const auto& r : Records())
      if (r.flag == flag && r.text == text) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Calvory::TraceRecord> records_;
};

// How many traces, of any flag, contain `part`.
inline int CountTraces(TraceCapture& traces, const std::string& part) {
  int n = 0;
  for (const auto& r : traces.Records())
    if (r.text.find(part) != std::string::npos) ++n;
  return n;
}

}  // namespace kwmtest
