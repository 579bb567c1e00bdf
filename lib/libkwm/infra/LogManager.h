// The library's one trace facility: a process-wide singleton over the daemon's trace file.
// Every trace function is bound to one trace flag and passes the level 243. Created by the
// first GetInstance (which the daemon calls before it starts any thread that traces) and never
// deleted. Thread-safe: the base class serialises the writes.
#pragma once

#include <cstdarg>

#include "platform/DaemonTraceFile.h"

#define KWM_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

class LogManager : public Calvory::DaemonTraceFile {
 public:
  static LogManager* GetInstance();

  LogManager();
  ~LogManager() override;

  const char** getDaemonConfigPathForTraceFile() override;
  const char* getTraceFilePath() override;

  // Member functions: the implicit this is argument 1, so the format is argument 2.
  void TraceTimer(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceTimeouts(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceGeneral(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceGeneral(const char* fmt, va_list args) KWM_PRINTF(2, 0);
  void TraceConfig(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceThrift(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceGrpc(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceGrpcLib(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceNotification(const char* fmt, ...) KWM_PRINTF(2, 3);
  void TraceAll(const char* fmt, ...) KWM_PRINTF(2, 3);

  // Connects gRPC's logging and tracers to the "libgrpc" trace flag. Called by the daemon.
  static void InitLibGrpcTrace();

  // Trace flag numbers of the daemon's trace file.
  enum Flag {
    kFlagTimer = 0,
    kFlagTimeouts = 1,
    kFlagGeneral = 3,
    kFlagConfig = 4,
    kFlagThrift = 5,
    kFlagGrpc = 6,
    kFlagGrpcLib = 7,
    kFlagNotification = 8,
    kFlagAll = 9,
  };
  static constexpr unsigned int kTraceLevel = 243;

 private:
  static LogManager* instance_;  // made once by GetInstance, never freed
};

