// The trace-file stand-in: which flags reach the file, when the derived class is consulted,
// and what a capture sees.
#include <gtest/gtest.h>

#include <cstdarg>
#include <sstream>
#include <vector>

#include "platform/ConfigDb.h"
#include "platform/DaemonTraceFile.h"
#include "tests/support/TempDir.h"

namespace {

// The traceoptions below this path decide which flags are on for the probe. The tests spell the
// same names when they set them.
const char* kConfigPath[] = {"system", "services", "probe", nullptr};

class ProbeTraceFile : public Calvory::DaemonTraceFile {
 public:
  // These counters show when, and how often, the base class asks for the two paths.
  int pathCalls = 0;
  int configCalls = 0;
  const char** getDaemonConfigPathForTraceFile() override {
    ++configCalls;
    return kConfigPath;
  }
  const char* getTraceFilePath() override {
    ++pathCalls;
    return "/var/log/probe";
  }
  // The base class's trace takes a va_list, so this wrapper builds one. The attribute says 3 and
  // 4, not 2 and 3, because the implicit this counts as the first argument.
  void Trace(int flag, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, fmt);
    trace(flag, 243, fmt, args);
    va_end(args);
  }
};

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::ConfigDb::Clear(); }
  void TearDown() override { platform::ConfigDb::Clear(); }
  // What the trace file writes to /var/log/probe is read back below this directory as
  // var/log/probe.
  kwmtest::TempDir root_{true};
};

TEST_F(TraceFileTest, ReadsTheVirtualsLazilyAndWritesOnlyEnabledFlags) {
  root_.Make("var/log/probe");
  ProbeTraceFile file;
  // A base constructor cannot reach a derived override, so the paths have to be asked for later,
  // at first use.
  EXPECT_EQ(file.pathCalls, 0);
  EXPECT_EQ(file.configCalls, 0);

  platform::ConfigDb::Set({"system", "services", "probe", "traceoptions", "flag", "grpc"});
  file.Trace(6, "%s: enabled %d", "Op", 1);
  file.Trace(5, "%s: disabled", "Op");
  // Two traces, one of them disabled, and still one call each: the answers are kept after the
  // first time.
  EXPECT_EQ(file.pathCalls, 1);
  EXPECT_EQ(file.configCalls, 1);
  EXPECT_TRUE(file.isFlagEnabled(6));
  EXPECT_FALSE(file.isFlagEnabled(5));

  std::string text = root_.ReadFile("var/log/probe");
  // The leading space leaves room for what the file puts before the text. The format has no
  // newline, so the file adds it.
  EXPECT_NE(text.find(" Op: enabled 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("disabled"), std::string::npos) << text;
}

TEST_F(TraceFileTest, AllEnablesEveryFlagAndConfigurationChangesApply) {
  ProbeTraceFile file;
  EXPECT_FALSE(file.isFlagEnabled(0));
  // The object has already answered false for flag 0, so a flag state remembered from that first
  // question would fail here.
  platform::ConfigDb::Set({"system", "services", "probe", "traceoptions", "flag", "all"});
  for (int flag : {0, 1, 3, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(file.isFlagEnabled(flag)) << flag;
  platform::ConfigDb::Remove({"system", "services", "probe", "traceoptions"});
  EXPECT_FALSE(file.isFlagEnabled(9));
}

TEST_F(TraceFileTest, CaptureSeesDisabledFlagsWithLevel) {
  std::vector<Calvory::TraceRecord> seen;
  // The hook is static and the lambda refers to the local seen, so it must be taken off before
  // seen goes away. No flag is configured in this test, yet the record arrives.
  Calvory::DaemonTraceFile::SetCapture([&](const Calvory::TraceRecord& r) { seen.push_back(r); });
  ProbeTraceFile file;
  file.Trace(3, "%s:%d", "x", 7);
  Calvory::DaemonTraceFile::SetCapture(nullptr);
  file.Trace(3, "after");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].flag, 3);
  EXPECT_EQ(seen[0].level, 243u);
  EXPECT_EQ(seen[0].text, "x:7");
}

TEST(ConfigDbTest, PresenceAttributesAndText) {
  platform::ConfigDb::Clear();
  std::string err;
  // Comment lines and blank lines are skipped.
  ASSERT_TRUE(platform::ConfigDb::LoadText("# comment\n\nsystem services a = port=9090 b=x\n", err))
      << err;
  const char* path[] = {"system", "services", "a", nullptr};
  tav_object_t* object = nullptr;
  ASSERT_NE(tav_get_object_by_path(nullptr, path, &object, 0), 0);
  EXPECT_STREQ(tav_get_attribute(object, "port"), "9090");
  EXPECT_STREQ(tav_get_attribute(object, "b"), "x");
  EXPECT_EQ(tav_get_attribute(object, "c"), nullptr);
  tav_release_object(&object);
  const char* missing[] = {"system", "nope", nullptr};
  // The release above set object to null, and a failed lookup leaves it null.
  EXPECT_EQ(tav_get_object_by_path(nullptr, missing, &object, 0), 0);
  EXPECT_EQ(object, nullptr);
  // The pair "=bad" has no name before its equals sign, so the text is refused with a reason in
  // err.
  EXPECT_FALSE(platform::ConfigDb::LoadText("system = =bad\n", err));
  EXPECT_FALSE(err.empty());
  platform::ConfigDb::Clear();
}

}  // namespace

// The trace file is bounded: at its size it moves to <path>.0, older ones move up, and no more
// than the configured number of files is kept. Lines are never split or lost between the kept
// files.
TEST_F(TraceFileTest, RotatesAtItsSizeKeepingTheConfiguredNumberOfFiles) {
  root_.Make("var/log/probe");
  platform::ConfigDb::Set({"system", "services", "probe", "traceoptions", "flag", "grpc"});
  // "1k" means 1024 bytes, the limit checked below. The "3" counts the current file too: probe,
  // probe.0 and probe.1, so probe.2 must not appear.
  platform::ConfigDb::SetAttribute({"system", "services", "probe", "traceoptions", "file"}, "size",
                                   "1k");
  platform::ConfigDb::SetAttribute({"system", "services", "probe", "traceoptions", "file"},
                                   "files", "3");
  ProbeTraceFile file;
  // The message is 29 characters and a newline, so 200 lines need at least 6000 bytes. Three files
  // hold at most 3072, which means the oldest lines must be dropped.
  constexpr int kLines = 200;
  for (int line = 0; line < kLines; ++line) file.Trace(6, "line %03d of the rotation test", line);

  std::string kept;
  // From oldest to newest, so that the joined text is in the order it was written.
  for (const char* name : {"var/log/probe.1", "var/log/probe.0", "var/log/probe"}) {
    std::string text = root_.ReadFile(name);
    EXPECT_GT(text.size(), 0u) << name;
    EXPECT_LE(text.size(), 1024u) << name;
    kept += text;
  }
  EXPECT_FALSE(root_.Exists("var/log/probe.2"));
  // The kept lines are the last ones, in order, each whole.
  std::istringstream lines(kept);
  // -1 until the first kept line sets the start, since how many lines were dropped is not fixed.
  // From there each number must be one more than the last.
  int expected = -1;
  for (std::string line; std::getline(lines, line);) {
    int number = std::stoi(line.substr(line.find("line ") + 5, 3));
    if (expected >= 0) {
      EXPECT_EQ(number, expected) << line;
    }
    expected = number + 1;
  }
  // The last line is number 199, which leaves expected at 200: the newest line was kept too.
  EXPECT_EQ(expected, kLines);
}
