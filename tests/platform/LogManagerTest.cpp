// LogManager: every trace function reaches the trace file with its flag and the level 243, and
// gRPC's own log lines are traced under the "libgrpc" flag.
#include <gtest/gtest.h>

#include <functional>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include "libkwm/infra/LogManager.h"
#include "platform/ConfigDb.h"
#include "tests/support/TraceCapture.h"

namespace {

using kwmtest::TraceCapture;

// The format attribute sits on a separate declaration because GCC does not accept it on a
// definition. The function itself exists to make a va_list, which the table's lambda cannot build
// from plain arguments.
void CallGeneralVa(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void CallGeneralVa(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogManager::GetInstance()->TraceGeneral(fmt, args);
  va_end(args);
}

TEST(LogManagerTest, EveryTraceFunctionHasItsFlagAndLevel243) {
  struct Row {
    const char* what;
    int flag;
    std::function<void()> call;
  };
  LogManager* log = LogManager::GetInstance();
  // Each call prints its own name and flag, so the expected text follows from the row: TraceTimer
  // with flag 0 gives "TraceTimer: 0".
  const Row rows[] = {
      {"TraceTimer", 0, [&] { log->TraceTimer("%s: %d", "TraceTimer", 0); }},
      {"TraceTimeouts", 1, [&] { log->TraceTimeouts("%s: %d", "TraceTimeouts", 1); }},
      {"TraceGeneral", 3, [&] { log->TraceGeneral("%s: %d", "TraceGeneral", 3); }},
      {"TraceGeneral(va_list)", 3, [&] { CallGeneralVa("%s: %d", "TraceGeneral(va_list)", 3); }},
      {"TraceConfig", 4, [&] { log->TraceConfig("%s: %d", "TraceConfig", 4); }},
      {"TraceThrift", 5, [&] { log->TraceThrift("%s: %d", "TraceThrift", 5); }},
      {"TraceGrpc", 6, [&] { log->TraceGrpc("%s: %d", "TraceGrpc", 6); }},
      {"TraceGrpcLib", 7, [&] { log->TraceGrpcLib("%s: %d", "TraceGrpcLib", 7); }},
      {"TraceNotification", 8, [&] { log->TraceNotification("%s: %d", "TraceNotification", 8); }},
      {"TraceAll", 9, [&] { log->TraceAll("%s: %d", "TraceAll", 9); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new capture for each row, so the single record belongs to this call. The size is asserted
    // first because records[0] needs an element.
    TraceCapture capture;
    row.call();
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].flag, row.flag);
    EXPECT_EQ(records[0].level, 243u);
    EXPECT_EQ(records[0].text, std::string(row.what) + ": " + std::to_string(row.flag));
  }
}

TEST(LogManagerTest, SingletonAndPaths) {
  LogManager* log = LogManager::GetInstance();
  EXPECT_EQ(log, LogManager::GetInstance());
  EXPECT_STREQ(log->getTraceFilePath(), "/var/log/kwm");
  // Three names and a closing nullptr, the same path under which the next test sets its trace
  // flag.
  const char** path = log->getDaemonConfigPathForTraceFile();
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path[0], "system");
  EXPECT_STREQ(path[1], "services");
  EXPECT_STREQ(path[2], "extension-service");
  EXPECT_EQ(path[3], nullptr);
}

// Runs last in this file: it installs gRPC's log callback for the rest of the process.
TEST(LogManagerTest, GrpcLogLinesAreTracedUnderLibgrpc) {
  platform::ConfigDb::Clear();
  // The flag is in place before InitLibGrpcTrace is called. There is no fixture here, so the test
  // clears the database itself at both ends.
  platform::ConfigDb::Set(
      {"system", "services", "extension-service", "traceoptions", "flag", "libgrpc"});
  LogManager::InitLibGrpcTrace();
  TraceCapture capture;
  // The file name is cut to what follows the last slash, so src/core/surface/call.c at 123 is
  // traced as "call.c:123: m". A null file leaves nothing before the colon.
  gpr_log("src/core/surface/call.c", 123, GPR_LOG_SEVERITY_ERROR, "%s", "m");
  gpr_log("plain.cc", 9, GPR_LOG_SEVERITY_DEBUG, "%s", "debug lines pass too");
  gpr_log(nullptr, 10, GPR_LOG_SEVERITY_INFO, "%s", "no file");
  // gRPC's own threads trace too once the tracers are on: look for our lines among theirs.
  auto traced = [&](const std::string& text) { return capture.Has(7, text); };
  // Flag 7 is the one TraceGrpcLib uses in the table above.
  EXPECT_TRUE(traced("call.c:123: m"));
  EXPECT_TRUE(traced("plain.cc:9: debug lines pass too"));
  EXPECT_TRUE(traced(":10: no file"));
  platform::ConfigDb::Clear();
}

}  // namespace
