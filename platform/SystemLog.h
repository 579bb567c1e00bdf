// Stand-in for the system log: events with a priority (syslog's numbering) and a tag. Every
// event goes to syslog(3); tests can also capture them.
#pragma once

#include <functional>
#include <string>
#include <vector>

extern "C" {
// An event: `tag` names it (and, by convention, also begins the message); `fields` is the
// system's optional structured field list (a NULL-terminated array of `const char*` field
// names, one row of the caller's field table), NULL for none.
void logging_event(int priority, const char* tag, const void* fields, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A plain line without a tag.
void logging(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
}

namespace platform {

struct SystemLogRecord {
  int priority;
  std::string tag;   // empty for logging()
  std::string text;  // the formatted message
  std::vector<std::string> fields;  // the event's field list, empty for none
};

// Installs (or, with an empty function, removes) a capture that receives every record after it
// went to syslog. Called under the log's own leaf lock.
void SetSystemLogCapture(std::function<void(const SystemLogRecord&)> capture);

}  // namespace platform
