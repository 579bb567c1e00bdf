// The child-process runner of the end-to-end tests and benchmarks.
#include "tests/e2e/DaemonProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/TempDir.h"

namespace e2e {
namespace {

// The child's output is read all the while it runs: one that writes far more than a pipe holds
// while its caller waits on something else goes on, and all it wrote is there afterwards.
TEST(DaemonProcessTest, AChattyChildLeftAloneIsNotBlocked) {
  kwmtest::TempDir dir;
  const int bytes = 1 << 20;
  DaemonProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c",
                           "echo listening on 127.0.0.1:1; head -c " + std::to_string(bytes) +
                               " /dev/zero | tr '\\0' x >&2; touch " + dir.path() +
                               "/done; exec sleep 30"}))
      << child.output();
  EXPECT_TRUE(kwmtest::WaitFor([&] { return dir.Exists("done"); }));
  const std::string output = child.output();
  EXPECT_EQ(std::count(output.begin(), output.end(), 'x'), bytes);
}

}  // namespace
}  // namespace e2e
