// Readers over real descriptors for the reader tests: a file, a pipe, a stream socket pair, and
// a SOCK_SEQPACKET socket pair whose writes each come out as one read.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader/fbuf.h"
#include "tests/support/TempDir.h"

namespace readertest {

struct ReaderCloser {
  void operator()(fbuf_t* reader) const { fbuf_close(reader); }
};
using Reader = std::unique_ptr<fbuf_t, ReaderCloser>;

inline void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

enum class Source { kFile, kPipe, kStreamSocket, kPackets };

inline const char* SourceName(Source s) {
  switch (s) {
    case Source::kFile: return "file";
    case Source::kPipe: return "pipe";
    case Source::kStreamSocket: return "stream socket";
    default: return "packets";
  }
}

// A descriptor that yields `pieces` and then its end: each piece one read for kPackets. The
// pieces are all written before reading starts, so they must fit the descriptor's buffer.
inline int DescriptorYielding(Source source, const std::vector<std::string>& pieces,
                              const kwmtest::TempDir& dir) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  if (source == Source::kFile) {
    dir.WriteFile("input", all);
    return open((dir.path() + "/input").c_str(), O_RDONLY | O_CLOEXEC);
  }
  int ends[2] = {-1, -1};
  if (source == Source::kPipe) {
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  } else {
    int type = source == Source::kPackets ? SOCK_SEQPACKET : SOCK_STREAM;
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  }
  int readEnd = ends[0], writeEnd = ends[1];
  for (const std::string& p : pieces)
    if (!p.empty()) WriteAll(writeEnd, p);
  close(writeEnd);
  return readEnd;
}

inline Reader ReaderYielding(Source source, const std::vector<std::string>& pieces,
                             const kwmtest::TempDir& dir) {
  int fd = DescriptorYielding(source, pieces, dir);
  return Reader(fd >= 0 ? fbuf_fdopen(fd, FBUF_OWN_FD) : nullptr);
}

// Every line up to the end of the input (at most 10,000).
inline std::vector<std::string> AllLines(fbuf_t* reader) {
  std::vector<std::string> lines;
  while (lines.size() < 10000) {
    char* line = fbuf_gets(reader);
    if (!line) break;
    lines.emplace_back(line);
  }
  return lines;
}

// The child was reaped: no zombie is left.
inline void ExpectReaped(pid_t pid) {
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace readertest
