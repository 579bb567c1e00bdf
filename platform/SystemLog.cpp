#include "platform/SystemLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {

std::mutex& CaptureLock() {
  static std::mutex lock;
  return lock;
}
std::function<void(const platform::SystemLogRecord&)>& Capture() {  // guarded by CaptureLock()
  static std::function<void(const platform::SystemLogRecord&)> capture;
  return capture;
}

std::string Format(const char* fmt, va_list args) {
  if (!fmt) return std::string();
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  return text;
}

void Emit(int priority, const char* tag, const std::string& text) {
  syslog(priority, "%s", text.c_str());
  std::lock_guard<std::mutex> guard(CaptureLock());
  if (Capture()) Capture()({priority, tag ? tag : "", text});
}

}  // namespace

extern "C" void logging_event(int priority, const char* tag, const void* fields, const char* fmt,
                              ...) {
  (void)fields;
  va_list args;
  va_start(args, fmt);
  std::string text = Format(fmt, args);
  va_end(args);
  Emit(priority, tag, text);
}

extern "C" void logging(int priority, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = Format(fmt, args);
  va_end(args);
  Emit(priority, nullptr, text);
}

namespace platform {

void SetSystemLogCapture(std::function<void(const SystemLogRecord&)> capture) {
  std::lock_guard<std::mutex> guard(CaptureLock());
  Capture() = std::move(capture);
}

}  // namespace platform
