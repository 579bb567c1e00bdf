// Fuzz inputs for the readers: a header byte of options, then the bytes to read, cut into the
// reads the reader will see. After the header, each read is a length byte (0 for 256) followed
// by that many bytes; after 63 such reads, or where the input runs out, the rest is one read.
//
// The reads come from one side of a SOCK_SEQPACKET pair, whose every write is one read.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace readerfuzz {

constexpr size_t kMaxReads = 64;
constexpr size_t kMaxBytes = 100 * 1024;

struct Input {
  uint8_t options = 0;
  std::vector<std::string> reads;
  std::string Bytes() const {
    std::string all;
    for (const std::string& r : reads) all += r;
    return all;
  }
};

inline Input ParseInput(const uint8_t* data, size_t size) {
  Input input;
  if (size == 0) return input;
  input.options = data[0];
  size_t at = 1, total = 0;
  while (at < size && total < kMaxBytes) {
    size_t length = size - at;
    if (input.reads.size() + 1 < kMaxReads) {
      size_t announced = data[at] == 0 ? 256 : data[at];
      ++at;
      length = std::min(announced, size - at);
    }
    length = std::min(length, kMaxBytes - total);
    input.reads.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
    total += length;
  }
  return input;
}

// The read side of a packet pair that yields `reads` and then its end.
inline int DescriptorYielding(const std::vector<std::string>& reads) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) abort();
  int big = 1 << 20;
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  for (const std::string& r : reads) {
    if (r.empty()) continue;  // an empty packet would read as the end
    if (write(ends[1], r.data(), r.size()) != static_cast<ssize_t>(r.size())) abort();
  }
  close(ends[1]);
  return ends[0];
}

// Whether a byte could end the input where a read begins (the tokenizer's invalid-data check),
// so that the way the input is cut into reads may change the tokens.
inline bool HasControlBytes(const std::string& bytes) {
  for (unsigned char c : bytes)
    if ((c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') ||
        c == 0x7f)
      return true;
  return false;
}

}  // namespace readerfuzz
