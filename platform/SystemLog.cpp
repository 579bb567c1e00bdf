#include "platform/SystemLog.h"

#include <cstdarg>
#include <mutex>
#include <syslog.h>

#include "platform/Format.h"

namespace {

std::mutex& CaptureLock() {
  static std::mutex lock;
  return lock;
}
std::function<void(const platform::SystemLogRecord&)>& Capture() {  // guarded by CaptureLock()
  static std::function<void(const platform::SystemLogRecord&)> capture;
  return capture;
}

void Emit(int priority, const char* tag, const void* fields, const std::string& text) {
  syslog(priority, "%s", text.c_str());
  std::lock_guard<std::mutex> guard(CaptureLock());
  if (!Capture()) return;
  platform::SystemLogRecord record{priority, tag ? tag : "", text, {}};
  if (fields)
    for (auto name = static_cast<const char* const*>(fields); *name; ++name)
      record.fields.emplace_back(*name);
  Capture()(record);
}

}  // namespace

extern "C" void logging_event(int priority, const char* tag, const void* fields, const char* fmt,
                              ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = platform::FormatV(fmt, args);
  va_end(args);
  Emit(priority, tag, fields, text);
}

extern "C" void logging(int priority, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = platform::FormatV(fmt, args);
  va_end(args);
  Emit(priority, nullptr, nullptr, text);
}

namespace platform {

void SetSystemLogCapture(std::function<void(const SystemLogRecord&)> capture) {
  std::lock_guard<std::mutex> guard(CaptureLock());
  Capture() = std::move(capture);
}

}  // namespace platform
