#include "tests/support/TestServiceProcess.h"

#include <cstdlib>

#include "tests/support/ChildProcess.h"

namespace kwmtest {

namespace {

const int kStartTimeoutMs = 10000;

}  // namespace

TestServiceProcess::TestServiceProcess() {
  std::string line;
  pid_ = StartChildReadingLine(ExecutablePath(), {}, kStartTimeoutMs, line);
  port_ = atoi(line.c_str());
  if (port_ == 0) Kill();
}

TestServiceProcess::~TestServiceProcess() { Kill(); }

void TestServiceProcess::Kill() { KillChild(pid_); }

std::string TestServiceProcess::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestServiceProcess::MethodPath(const std::string& method) {
  return "/kwmtest.TestService/" + method;
}

const char* TestServiceProcess::ExecutablePath() { return KWM_TEST_SERVICE_PATH; }

}  // namespace kwmtest
