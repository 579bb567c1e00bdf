// Lines, stepping back, data lines, the pending and abort checks, the hooks and the fill's
// system-log events, over files, pipes and socket pairs.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include "platform/Deadline.h"

#include "tests/reader/ReaderTestSupport.h"
#include "tests/reader/SyscallWrappers.h"
#include "tests/support/SystemLogCapture.h"

namespace readertest {
namespace {

// The three sources other than kPackets may join bytes written separately, so a row split into
// pieces is sure to arrive as several reads only over kPackets. The others check that the result
// does not depend on how the bytes arrive.
const Source kAllSources[] = {Source::kFile, Source::kPipe, Source::kStreamSocket,
                              Source::kPackets};

// One input and the lines fbuf_gets must return for it. The pieces are written in order before
// reading starts; the expected lines carry no terminators, so {"ab", "c", "\nd", "e\n"} gives
// "abc" and "de".
struct LinesRow {
  const char* what;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

TEST(LineReaderTest, LinesFromEverySource) {
  // Longer than the 8191 bytes a new reader's buffer holds, so the line has to be gathered over
  // more than one fill, yet short enough to fit a pipe's default 64 KiB while nobody is reading.
  const std::string longLine(20000, 'L');
  const LinesRow rows[] = {
      {"empty input", {}, {}},
      {"carriage return before the line feed; unterminated last line", {"a\r\nb"}, {"a", "b"}},
      {"a 20,000-byte line", {longLine + "\n", "next\n"}, {longLine, "next"}},
      {"empty lines", {"x\n\n\ny\n"}, {"x", "", "", "y"}},
      {"a line over several reads", {"ab", "c", "\nd", "e\n"}, {"abc", "de"}},
      {"a carriage return alone stays", {"a\rb\n"}, {"a\rb"}},
  };
  for (Source source : kAllSources) {
    for (const LinesRow& row : rows) {
      SCOPED_TRACE(std::string(SourceName(source)) + ": " + row.what);
      // Declared before the reader, so the reader is destroyed, and its descriptor closed, before
      // the directory object goes.
      kwmtest::TempDir dir;
      Reader reader = ReaderYielding(source, row.pieces, dir);
      ASSERT_TRUE(reader);
      // AllLines stops at the first null, so the checks below see a reader that has met its end:
      // the flag is set, nothing is pending, and a further call returns null again.
      EXPECT_EQ(AllLines(reader.get()), row.lines);
      EXPECT_TRUE(reader->flags & FBUF_EOF);
      EXPECT_EQ(reader->pending, 0);
      EXPECT_EQ(fbuf_gets(reader.get()), nullptr);
    }
  }
}

TEST(LineReaderTest, LongLineGrowsTheBuffer) {
  kwmtest::TempDir dir;
  Reader reader = ReaderYielding(Source::kPipe, {std::string(20000, 'x') + "\n"}, dir);
  // The size leaves out the byte kept for the terminator: base[size] is still inside the buffer,
  // as the last check of this test relies on.
  EXPECT_EQ(reader->size, 8191);
  char* line = fbuf_gets(reader.get());
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(strlen(line), 20000u);
  // A line comes back as one contiguous string, so the 20,000 bytes and their line feed must be in
  // the buffer together, which makes 20,001 the least possible size.
  EXPECT_GE(reader->size, 20001);
  EXPECT_EQ(reader->base[reader->size], '\0');
}

TEST(LineReaderTest, UngetsStepsBackWithinTheBuffer) {
  kwmtest::TempDir dir;
  Reader reader = ReaderYielding(Source::kPipe, {"ab\ncd\n"}, dir);
  EXPECT_STREQ(fbuf_gets(reader.get()), "ab");
  char* before = reader->ptr;
  int pending = reader->pending;
  // Reading "ab\n" moved the read position by 3 bytes, so a step of 4 would pass the start of the
  // buffer. The refusal must leave the position, the pending count and the flag as they were, or
  // the next line would be cut wrongly.
  EXPECT_EQ(fbuf_ungets(reader.get(), 4), -1) << "only 3 bytes lie before the read position";
  EXPECT_EQ(reader->ptr, before);
  EXPECT_EQ(reader->pending, pending);
  EXPECT_FALSE(reader->flags & FBUF_UNGOT);
  EXPECT_EQ(fbuf_ungets(reader.get(), 1), 1);
  EXPECT_EQ(reader->pending, pending + 1);
  EXPECT_TRUE(reader->flags & FBUF_UNGOT);
  // The stepped-back byte is the line feed as the cut left it: a zero byte.
  char* line = fbuf_gets(reader.get());
  ASSERT_NE(line, nullptr);
  // The line begins at the stepped-back byte and runs to the next line feed, not to the next zero
  // byte. As a C string it looks empty, and "cd" starts one byte further on.
  EXPECT_EQ(line, before - 1);
  EXPECT_EQ(line[0], '\0');
  EXPECT_STREQ(line + 1, "cd");
}

TEST(LineReaderTest, EagainTriesOnANonBlockingDescriptor) {
  int ends[2];
  // The reader is given no non-blocking flag below; it has to learn the mode from the descriptor
  // itself.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  WriteAll(ends[1], "line\n");
  Reader reader(fbuf_fdopen(ends[0], FBUF_OWN_FD));
  EXPECT_TRUE(reader->flags & FBUF_NONBLOCK);

  // Five failures are armed but the limit is 3 tries, so two are left over when the call gives up.
  // The waiting "line\n" has not been touched, because an armed read fails without reading.
  ArmReadEagain(ends[0], 5);
  errno = 0;
  EXPECT_EQ(fbuf_gets_ex(reader.get(), 3), nullptr);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(EagainsGiven(), 3) << "null after the third EAGAIN";

  // Arming again sets the count given back to 0 and the count left to 5, discarding the two left
  // over. The call then takes all five failures, and a later read finds the line.
  ArmReadEagain(ends[0], 5);
  EXPECT_STREQ(fbuf_gets_ex(reader.get(), 0), "line") << "tries 0: no limit";
  EXPECT_EQ(EagainsGiven(), 5);

  // fbuf_gets reads in blocking mode and restores the descriptor's flags afterwards.
  WriteAll(ends[1], "two\n");
  EXPECT_STREQ(fbuf_gets(reader.get()), "two");
  EXPECT_TRUE(fcntl(ends[0], F_GETFL) & O_NONBLOCK);
  close(ends[1]);
}

TEST(LineReaderTest, DeferredEndAndAbortScan) {
  kwmtest::TempDir dir;
  // The scan needs 6 bytes after a '<' to judge it; it reads on while the pipe is readable,
  // deferring the end while bytes are pending.
  Reader reader = ReaderYielding(Source::kPipe, {"</b>"}, dir);
  // This first check fills the buffer without consuming anything. The abort scan that follows
  // therefore starts with "</b>" already pending.
  EXPECT_EQ(fbuf_is_leading(reader.get(), "</"), 1);
  // Just 3 bytes follow the '<', fewer than the scan needs, so it reads again and meets the closed
  // pipe. Setting the plain end flag there would tell callers the input is over while 4 bytes are
  // still unread.
  EXPECT_EQ(fbuf_is_aborting(reader.get()), 0);
  EXPECT_TRUE(reader->flags & FBUF_EOF_DEFERRED);
  EXPECT_FALSE(reader->flags & FBUF_EOF);
  EXPECT_EQ(fbuf_has_pending(reader.get()), 1);
  // Taking the last pending bytes turns the deferred end into the real one, so just one of the two
  // flags is set at a time.
  EXPECT_STREQ(fbuf_gets(reader.get()), "</b>");
  EXPECT_TRUE(reader->flags & FBUF_EOF);
  EXPECT_FALSE(reader->flags & FBUF_EOF_DEFERRED);
  EXPECT_EQ(fbuf_has_pending(reader.get()), 0);
}

TEST(LineReaderTest, AbortTagInPendingAndArrivingBytes) {
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    // The expected result of the scan. A close tag is passed over, while another tag settles the
    // answer: "</x><abort/>" gives 1 and "<other/><abort/>" gives 0.
    int aborting;
  } rows[] = {
      {"abort tag", {"<abort/>"}, 1},
      {"abort tag with a blank", {"<abort />"}, 1},
      {"another empty tag first", {"<other/><abort/>"}, 0},
      {"only a close tag first", {"</x><abort/>"}, 1},
      {"abort split over reads", {"<abo", "rt/>"}, 1},
      {"no tag", {"text"}, 0},
      {"abort-now is another tag", {"<abort-now/>"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwmtest::TempDir dir;
    // Packets keep the pieces apart. For {"<abo", "rt/>"} the check on the first byte brings in
    // "<abo", and the scan itself has to fetch "rt/>" before it can answer 1.
    Reader reader = ReaderYielding(Source::kPackets, row.pieces, dir);
    ASSERT_EQ(fbuf_is_leading(reader.get(), row.pieces[0].substr(0, 1).c_str()), 1);
    EXPECT_EQ(fbuf_is_aborting(reader.get()), row.aborting);
  }
}

TEST(LineReaderTest, DataLinesUpToTheNextTag) {
  kwmtest::TempDir dir;
  Reader reader = ReaderYielding(Source::kPipe, {"text<tag>"}, dir);
  int length = -1;
  // The length is the only way to tell how much data was handed out, so a call without a place for
  // it gets null.
  EXPECT_EQ(fbuf_get_data_line(reader.get(), nullptr), nullptr);
  EXPECT_EQ(fbuf_get_data_line(reader.get(), &length), reader->ptr);
  EXPECT_EQ(length, 0) << "without data-line mode nothing is handed out";

  // The caller switches the mode on and the reader switches it off at the next '<', so it has to
  // be set again for each stretch of data.
  reader->flags |= FBUF_DATA_LINES;
  char* data = fbuf_get_data_line(reader.get(), &length);
  ASSERT_EQ(length, 4);
  // The data is measured by its length, so the copy takes 4 bytes and does not look for a
  // terminator. The tag behind it must stay intact for the next call.
  EXPECT_EQ(std::string(data, 4), "text");
  EXPECT_FALSE(reader->flags & FBUF_DATA_LINES) << "cleared at the '<'";
  EXPECT_TRUE(fbuf_is_leading(reader.get(), "<tag>"));

  // Stepped-back bytes come out first.
  reader->flags |= FBUF_DATA_LINES;
  // The read position is at the '<', so two steps back reach "xt". The data again stops at the
  // '<', which gives length 2 and not the rest of the buffer.
  ASSERT_EQ(fbuf_ungets(reader.get(), 2), 2);
  data = fbuf_get_data_line(reader.get(), &length);
  ASSERT_EQ(length, 2);
  EXPECT_EQ(std::string(data, 2), "xt");
  EXPECT_FALSE(reader->flags & FBUF_UNGOT);
}

TEST(LineReaderTest, DataLinesEndWithTheInput) {
  kwmtest::TempDir dir;
  // Neither a line feed nor a '<' follows the text, so only the end of the input can complete this
  // piece of data.
  Reader reader = ReaderYielding(Source::kPipe, {"tail"}, dir);
  reader->flags |= FBUF_DATA_LINES;
  int length = -1;
  char* data = fbuf_get_data_line(reader.get(), &length);
  ASSERT_EQ(length, 4);
  EXPECT_EQ(std::string(data, 4), "tail");
  // At the end nothing more comes: the call returns instead of waiting for ever.
  EXPECT_EQ(fbuf_get_data_line(reader.get(), &length), nullptr);
  // The length was 4 from the call before, so 0 shows that the call at the end writes it too. A
  // caller may rely on it without resetting it.
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(reader->flags & FBUF_EOF);
}

// The hook signature carries no context argument, so the lines are collected in a namespace-scope
// variable, which has to be cleared before each use.
std::vector<std::string> recordedLines;
// Built from pointer and length because a line may hold zero bytes: "cd\0e" has 4 bytes, but would
// become "cd" if taken as a C string.
void RecordLine(fbuf_t*, const char* line, int length) { recordedLines.emplace_back(line, length); }

TEST(LineReaderTest, RecordHookSeesWholeLines) {
  kwmtest::TempDir dir;
  recordedLines.clear();
  // The explicit length 3 keeps the zero byte and the 'e', which a conversion from the plain
  // literal would drop. The five packets make two lines, so the hook must join the parts before it
  // is called.
  Reader reader = ReaderYielding(Source::kPackets, {"a", "b\n", "c", std::string("d\0e", 3), "\n"},
                                 dir);
  fbuf_record_data(reader.get(), RecordLine);
  EXPECT_EQ(AllLines(reader.get()).size(), 2u);
  EXPECT_EQ(recordedLines, (std::vector<std::string>{"ab", std::string("cd\0e", 4)}));

  // Bytes already pending are fed at once when the hook is installed.
  recordedLines.clear();
  Reader later = ReaderYielding(Source::kPipe, {"x\ny\nz"}, dir);
  // Looking at the first byte fills the buffer with "x\ny\nz". When the hook is installed next,
  // two lines are already complete, and "z" waits in record_partial for its line feed.
  EXPECT_TRUE(fbuf_is_leading(later.get(), "x"));
  fbuf_record_data(later.get(), RecordLine);
  EXPECT_EQ(recordedLines, (std::vector<std::string>{"x", "y"}));
  EXPECT_STREQ(later->record_partial, "z");
  // Removing the hook drops the unfinished line without reporting it.
  fbuf_record_data(later.get(), nullptr);
  EXPECT_EQ(later->record_partial, nullptr);
}

TEST(LineReaderTest, TaggedTraceHookPrintsEveryLine) {
  kwmtest::TempDir dir;
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  {
    // The last line has no line feed, yet it must be printed as "T: d" by the time the reader is
    // gone.
    Reader reader = ReaderYielding(Source::kPackets, {"ab\n", "c\nd"}, dir);
    ASSERT_EQ(fbuf_trace_tagged(reader.get(), stream, "T"), 0);
    AllLines(reader.get());
  }  // closing frees the hook's context (checked by the leak checker)
  // A memory stream sets its text and size reliably only on a flush or close, so this comes before
  // the comparison. It also comes after the reader's scope, since the hook writes to the stream
  // while the reader lives. The text then belongs to the test, which frees it.
  fclose(stream);
  EXPECT_EQ(std::string(text, size), "T: ab\nT: c\nT: d\n");
  free(text);
}

TEST(LineReaderTest, PollEventsOfTheFill) {
  kwmtest::SystemLogRecords log;
  const std::vector<std::string> pollFields = {"command", "error-message"};

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  close(ends[1]);
  // No ownership flag is passed, because the number no longer belongs to this test and closing the
  // reader must not close it again.
  fbuf_t* closed = fbuf_fdopen(ends[0], 0);  // a descriptor that is not open
  EXPECT_EQ(fbuf_gets(closed), nullptr);
  EXPECT_FALSE(closed->flags & FBUF_EOF);
  fbuf_close(closed);

  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  // Polling the write end of a pipe whose read end is closed reports an error condition on Linux,
  // a different case from a descriptor that is not open.
  fbuf_t* inError = fbuf_fdopen(ends[1], FBUF_OWN_FD);  // a write end without reader
  EXPECT_EQ(fbuf_gets(inError), nullptr);
  fbuf_close(inError);

  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  fbuf_t* failing = fbuf_fdopen(ends[0], FBUF_OWN_FD);
  // The armed error hits whichever poll comes next and is then used up, so nothing that polls may
  // come between this line and the read.
  ArmPollFailure(ENOMEM);
  errno = 0;
  EXPECT_EQ(fbuf_gets(failing), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  fbuf_close(failing);
  close(ends[1]);

  auto records = log.Records();
  // One record for each of the three failures, in the order they were caused. Closing the readers
  // must add none, or the indexes below would shift.
  ASSERT_EQ(records.size(), 3u);
  // Priority 3 is LOG_ERR in syslog's numbering.
  EXPECT_EQ(records[0].priority, 3);
  EXPECT_EQ(records[0].tag, "LIBCVX_EXEC_POLL");
  EXPECT_EQ(records[0].text,
            "LIBCVX_EXEC_POLL: Unable to poll input stream for command 'fbuf pipe' : "
            "file descriptor not open");
  EXPECT_EQ(records[0].fields, pollFields);
  EXPECT_EQ(records[1].text,
            "LIBCVX_EXEC_POLL: Unable to poll input stream for command 'fbuf pipe' : "
            "exceptional condition occurred on socket or device");
  // A poll call that itself fails has its own tag and takes its wording from errno. A poll that
  // succeeds but flags the descriptor is logged under the other tag.
  EXPECT_EQ(records[2].tag, "LIBCVX_EXEC_SELECT");
  EXPECT_EQ(records[2].text,
            "LIBCVX_EXEC_SELECT: Unable to select input stream for command 'fbuf pipe': "
            "Cannot allocate memory");
  EXPECT_EQ(records[2].fields, pollFields);
}

TEST(LineReaderTest, TimeoutReturnsNothingAndKeepsTheInput) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  WriteAll(ends[1], "partial");
  Reader reader(fbuf_fdopen(ends[0], FBUF_OWN_FD));
  // In seconds. The 7 bytes without a line feed do not make a line, so the first call gives up
  // after one second and must keep them for the second call to join with " line".
  reader->timeout = 1;
  EXPECT_EQ(fbuf_gets(reader.get()), nullptr);
  EXPECT_FALSE(reader->flags & FBUF_EOF);
  WriteAll(ends[1], " line\n");
  EXPECT_STREQ(fbuf_gets(reader.get()), "partial line");
  close(ends[1]);
}

// The reader's deadline ends its fills however the input trickles in, and a fill begun after it
// reads nothing, even with bytes waiting; the bytes stay for a reader without one.
TEST(LineReaderTest, DeadlineEndsEveryFill) {
  fbuf_t* trickle =
      fbuf_popen("/bin/sh", "sh", "-c", "while :; do printf x; sleep 0.1; done", nullptr);
  ASSERT_NE(trickle, nullptr);
  // A byte arrives about every 0.1 seconds, and 5 seconds is beyond the upper bound checked below,
  // so only the deadline can end this fill in time.
  trickle->timeout = 5;
  trickle->deadline = platform::DeadlineAfter(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fbuf_gets(trickle), nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 2.0);
  EXPECT_GT(trickle->pending, 0);
  EXPECT_FALSE(trickle->flags & FBUF_EOF);
  pid_t pid = trickle->pid;
  // The shell loops for ever, so it is killed before the close waits for it. The pid was copied
  // first because the reader must not be used after the close.
  kill(pid, SIGKILL);
  fbuf_pclose(trickle, nullptr);
  ExpectReaped(pid);

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  WriteAll(ends[1], "line\n");
  Reader reader(fbuf_fdopen(ends[0], FBUF_OWN_FD));
  clock_gettime(CLOCK_MONOTONIC, &reader->deadline);
  // One second before now on the monotonic clock, so the deadline has passed before the fill
  // begins.
  reader->deadline.tv_sec -= 1;
  EXPECT_EQ(fbuf_gets(reader.get()), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(reader->pending, 0);
  // A zero time means no deadline, and the line left in the pipe can be read.
  reader->deadline = timespec{0, 0};
  EXPECT_STREQ(fbuf_gets(reader.get()), "line");
  close(ends[1]);
}

TEST(LineReaderTest, GrowthLimitEndsTheFill) {
  kwmtest::TempDir dir;
  Reader reader = ReaderYielding(Source::kPipe, {std::string(20000, 'x') + "\n"}, dir);
  // The line needs 20,001 bytes, so the buffer cannot grow enough to hold it. The null that
  // results is not an end of input, which the flag check tells apart.
  reader->max_size = 10000;
  EXPECT_EQ(fbuf_gets(reader.get()), nullptr);
  EXPECT_LE(reader->size, 10000);
  EXPECT_FALSE(reader->flags & FBUF_EOF);
}

// poll, not select: a descriptor above 1023 is tested without writing past an fd_set.
TEST(LineReaderTest, ReaderOnADescriptorAbove1023) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1600) {
    // Only the soft limit is raised, and no further than the hard limit, which needs no privilege.
    // Descriptor 1500 needs a limit of at least 1501, hence the skip when the hard limit is lower.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1600);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur <= 1500) GTEST_SKIP() << "descriptor limit below 1501";
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(dup3(ends[0], 1500, O_CLOEXEC), 1500);
  close(ends[0]);
  Reader reader(fbuf_fdopen(1500, FBUF_OWN_FD));
  // The pipe is empty but its write end is open, so both checks must answer 0 at once instead of
  // waiting for input.
  EXPECT_EQ(fbuf_has_pending(reader.get()), 0);
  EXPECT_EQ(fbuf_is_aborting(reader.get()), 0);
  WriteAll(ends[1], "<abort/>\n");
  EXPECT_EQ(fbuf_has_pending(reader.get()), 1);
  EXPECT_EQ(fbuf_is_aborting(reader.get()), 1);
  // The line is still whole: neither the pending check nor the abort scan consumes what it looks
  // at.
  EXPECT_STREQ(fbuf_gets(reader.get()), "<abort/>");
  close(ends[1]);
}

TEST(LineReaderTest, OpenNamesAFile) {
  kwmtest::TempDir dir;
  dir.WriteFile("f", "one\ntwo");
  Reader reader(fbuf_open((dir.path() + "/f").c_str()));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->flags & FBUF_OWN_FD);
  EXPECT_TRUE(fcntl(reader->fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(AllLines(reader.get()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(fbuf_open((dir.path() + "/missing").c_str()), nullptr);
  // Closing a null reader, with no place for a status, must be harmless.
  fbuf_pclose(nullptr, nullptr);
}

}  // namespace
}  // namespace readertest
