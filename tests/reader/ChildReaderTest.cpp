// Readers over real children and pipelines: their lines, exit statuses, process groups, the
// standard-error pipe, and that every close reaps.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/reader/ReaderTestSupport.h"
#include "tests/reader/SyscallWrappers.h"
#include "tests/support/TempDir.h"

namespace readertest {
namespace {

struct ChildEnvironment : ::testing::Environment {
  // A child that has gone makes writes fail with EPIPE instead of ending the test program.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto* const kChildEnvironment = ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

int CloseAndReap(fbuf_t* reader) {
  pid_t pid = reader->pid;
  int status = -1;
  fbuf_pclose(reader, &status);
  ExpectReaped(pid);
  return status;
}

TEST(ChildReaderTest, ProgramOutputAndExitStatus) {
  struct Row {
    const char* what;
    fbuf_t* (*open)();
    std::vector<std::string> lines;
    int exitStatus;
  } rows[] = {
      {"echo", [] { return fbuf_popen("/bin/echo", "echo", "x", nullptr); }, {"x"}, 0},
      {"unterminated last line",
       [] { return fbuf_popen("/usr/bin/printf", "printf", "one\\ntail", nullptr); },
       {"one", "tail"}, 0},
      {"missing program", [] { return fbuf_popen("/nonexistent/prog", "prog", nullptr); }, {},
       127},
      {"exit status", [] { return fbuf_popen("/bin/sh", "sh", "-c", "echo a; exit 3", nullptr); },
       {"a"}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fbuf_t* reader = row.open();
    ASSERT_NE(reader, nullptr);
    EXPECT_GT(reader->pid, 0);
    EXPECT_TRUE(reader->flags & FBUF_OWN_FD);
    EXPECT_EQ(AllLines(reader), row.lines);
    EXPECT_TRUE(reader->flags & FBUF_EOF);
    int status = CloseAndReap(reader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exitStatus);
  }
}

TEST(ChildReaderTest, PipelineRunsInOneProcessGroup) {
  // The first command prints its own id (the group's), the last its group from /proc.
  fbuf_t* reader = fbuf_pipe_popen(
      nullptr, "/bin/sh", "sh", "-c", "echo $$; echo x", nullptr, "/usr/bin/tr", "tr", "x", "y",
      nullptr, "/bin/sh", "sh", "-c", "cat; cut -d' ' -f5 /proc/$$/stat", nullptr, nullptr);
  ASSERT_NE(reader, nullptr);
  std::vector<std::string> lines = AllLines(reader);
  ASSERT_EQ(lines.size(), 3u);
  pid_t first = std::stoi(lines[0]);
  EXPECT_EQ(reader->pid, -first);
  EXPECT_EQ(lines[1], "y");
  EXPECT_EQ(lines[2], lines[0]) << "the last command's group is the first command's id";
  fbuf_pclose(reader, nullptr);
  ExpectReaped(first);

  errno = 0;
  EXPECT_EQ(fbuf_pipe_popen(nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ChildReaderTest, PipelineStandardInputIsEmpty) {
  fbuf_t* reader = fbuf_pipe_popen(nullptr, "/bin/cat", "cat", nullptr, nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(AllLines(reader).empty());
  int status = -1;
  fbuf_pclose(reader, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::atomic<long> stderrBytes{0};
void CountStderr(int fd) {
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) stderrBytes += n;
}

// No child of this test program is left unreaped or still running.
void ExpectNoChildren() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A pipeline that cannot be completed kills and reaps the commands it started.
TEST(ChildReaderTest, FailedPipelineLeavesNoChild) {
  struct Row {
    const char* what;
    void (*arm)();
    int error;
  } rows[] = {
      {"third pipe", [] { ArmPipeFailure(3); }, EMFILE},
      {"third fork", [] { ArmForkFailure(3); }, EAGAIN},
      {"first fork", [] { ArmForkFailure(1); }, EAGAIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.arm();
    errno = 0;
    EXPECT_EQ(fbuf_pipe_popen(CountStderr, "/bin/sleep", "sleep", "30", nullptr, "/bin/sleep",
                              "sleep", "30", nullptr, "/bin/cat", "cat", nullptr, nullptr),
              nullptr);
    EXPECT_EQ(errno, row.error);
    ExpectNoChildren();
  }
  ArmForkFailure(1);
  EXPECT_EQ(fbuf_popen("/bin/echo", "echo", nullptr), nullptr);
  EXPECT_EQ(errno, EAGAIN);
  ExpectNoChildren();
}

TEST(ChildReaderTest, StandardErrorGoesToTheHook) {
  stderrBytes = 0;
  EXPECT_EQ(fbuf_popen2(nullptr, "/bin/echo", "echo", nullptr), nullptr) << "the hook is required";
  fbuf_t* reader =
      fbuf_popen2(CountStderr, "/bin/sh", "sh", "-c", "echo 12345 >&2; echo out", nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_GT(reader->aux_fd, 2);
  EXPECT_TRUE(fcntl(reader->aux_fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(AllLines(reader), std::vector<std::string>{"out"});
  EXPECT_EQ(stderrBytes.load(), 6);
  CloseAndReap(reader);

  fbuf_t* pipeline = fbuf_pipe_popen(CountStderr, "/bin/sh", "sh", "-c", "echo e >&2; echo o",
                                     nullptr, "/bin/cat", "cat", nullptr, nullptr);
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(AllLines(pipeline), std::vector<std::string>{"o"});
  EXPECT_EQ(stderrBytes.load(), 8);
  fbuf_pclose(pipeline, nullptr);
}

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// A child that closes its standard error but keeps its output open: the ended error pipe is no
// longer polled, so the fill waits quietly and its time-out fires.
TEST(ChildReaderTest, ClosedStandardErrorDoesNotSpinTheFill) {
  fbuf_t* reader =
      fbuf_popen2(CountStderr, "/bin/sh", "sh", "-c", "exec 2>&-; exec sleep 30", nullptr);
  ASSERT_NE(reader, nullptr);
  reader->timeout = 1;
  double cpuBefore = ProcessCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fbuf_gets(reader), nullptr);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = ProcessCpuSeconds() - cpuBefore;
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_LT(cpu, 0.2) << "the fill must wait, not spin";
  EXPECT_FALSE(reader->flags & FBUF_EOF);
  kill(reader->pid, SIGKILL);
  CloseAndReap(reader);
}

// A child still writing its standard error when the reader is closed: the error pipe is closed
// before the wait, so the child sees it end instead of blocking on a full pipe for ever.
TEST(ChildReaderTest, CloseWhileTheChildWritesStandardError) {
  fbuf_t* reader = fbuf_popen2(CountStderr, "/bin/sh", "sh", "-c", "echo out; exec yes >&2",
                               nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_STREQ(fbuf_gets(reader), "out");
  pid_t pid = reader->pid;
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    fbuf_pclose(reader, nullptr);
    closed = true;
  });
  bool done = kwmtest::WaitFor([&] { return closed.load(); }, 10000);
  if (!done) kill(pid, SIGKILL);  // unblocks the close so the test can end
  closer.join();
  EXPECT_TRUE(done);
  ExpectReaped(pid);
}

// Pipe ends are close-on-exec: a second child does not hold the first reader's pipe.
TEST(ChildReaderTest, NoPipeEndLeaksIntoAnotherChild) {
  fbuf_t* first = fbuf_popen("/bin/sleep", "sleep", "30", nullptr);
  ASSERT_NE(first, nullptr);
  struct stat pipeStat;
  ASSERT_EQ(fstat(first->fd, &pipeStat), 0);
  std::string pipeName = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";

  fbuf_t* second = fbuf_popen("/bin/sh", "sh", "-c", "ls -l /proc/$$/fd", nullptr);
  ASSERT_NE(second, nullptr);
  std::vector<std::string> listing = AllLines(second);
  EXPECT_FALSE(listing.empty());
  for (const std::string& line : listing) EXPECT_EQ(line.find(pipeName), std::string::npos) << line;
  CloseAndReap(second);
  kill(first->pid, SIGKILL);
  CloseAndReap(first);
}

// A child holds only its standard descriptors, even of those the parent made without
// close-on-exec (as libraries do).
TEST(ChildReaderTest, ChildHoldsOnlyItsStandardDescriptors) {
  int inheritable[2];
  ASSERT_EQ(pipe(inheritable), 0);
  fbuf_t* reader = fbuf_popen("/bin/sh", "sh", "-c", "ls /proc/$$/fd", nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(AllLines(reader), (std::vector<std::string>{"0", "1", "2"}));
  CloseAndReap(reader);
  close(inheritable[0]);
  close(inheritable[1]);
}

}  // namespace
}  // namespace readertest
