#include "libkwm/infra/LogManager.h"

#include <cstring>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include "platform/ConfigDb.h"

LogManager* LogManager::instance_ = nullptr;

namespace {

const char* kTraceFilePath = "/var/log/kwm";
const char* kTraceConfigPath[] = {"system", "services", "extension-service", nullptr};
const char* kGrpcLibFlagPath[] = {"system",      "services", "extension-service", "traceoptions",
                                  "flag",        "libgrpc",  nullptr};

// gRPC's log callback: every line, whatever its severity, goes to the "libgrpc" flag with the
// file's base name.
void GrpcLibLogHandler(gpr_log_func_args* args) {
  const char* file = args->file ? args->file : "";
  const char* slash = std::strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  LogManager::GetInstance()->TraceGrpcLib("%s:%d: %s", base, args->line,
                                          args->message ? args->message : "");
}

}  // namespace

// The translators trace once per field: a disabled flag returns before the argument list is
// even started.
#define KWM_FORWARD_TRACE(flag)              \
  do {                                       \
    if (!wouldTrace(flag)) return;           \
    va_list args;                            \
    va_start(args, fmt);                     \
    trace((flag), kTraceLevel, fmt, args);   \
    va_end(args);                            \
  } while (0)

LogManager* LogManager::GetInstance() {
  // Made once, whoever asks first (a static's initialization): gRPC's own threads trace
  // through it as soon as the libgrpc flag has set the log function, which may be before any
  // thread of ours has asked. Asked once per traced field: a guard load, no call.
  static LogManager* const made = (instance_ = new LogManager());
  return made;
}

LogManager::LogManager() : Calvory::DaemonTraceFile() {}
LogManager::~LogManager() = default;

const char** LogManager::getDaemonConfigPathForTraceFile() { return kTraceConfigPath; }
const char* LogManager::getTraceFilePath() { return kTraceFilePath; }

void LogManager::TraceTimer(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagTimer); }
void LogManager::TraceTimeouts(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagTimeouts); }
void LogManager::TraceGeneral(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagGeneral); }
void LogManager::TraceGeneral(const char* fmt, va_list args) {
  trace(kFlagGeneral, kTraceLevel, fmt, args);
}
void LogManager::TraceConfig(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagConfig); }
void LogManager::TraceThrift(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagThrift); }
void LogManager::TraceGrpc(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagGrpc); }
void LogManager::TraceGrpcLib(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagGrpcLib); }
void LogManager::TraceNotification(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagNotification); }
void LogManager::TraceAll(const char* fmt, ...) { KWM_FORWARD_TRACE(kFlagAll); }

void LogManager::InitLibGrpcTrace() {
  if (platform::HeldObject(kGrpcLibFlagPath)) {  // only its presence counts
    gpr_set_log_function(GrpcLibLogHandler);
    // gRPC drops lines below its minimum severity before the callback sees them, so the
    // tracers alone would reach the trace file only at ERROR.
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
    grpc_tracer_set_enabled("all", 1);
  } else {
    grpc_tracer_set_enabled("all", 0);
  }
}
