#include "tests/support/RawHttp2.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/LoopbackPort.h"

namespace kwmtest {
namespace http2 {

namespace {

// An HPACK integer with a prefix of `prefixBits` bits, the bits above them `firstByte`.
std::string HpackInteger(size_t value, int prefixBits, uint8_t firstByte) {
  const size_t limit = (size_t(1) << prefixBits) - 1;
  std::string out;
  if (value < limit) {
    out.push_back(static_cast<char>(firstByte | value));
    return out;
  }
  out.push_back(static_cast<char>(firstByte | limit));
  value -= limit;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string HpackString(const std::string& text) { return HpackInteger(text.size(), 7, 0) + text; }

}  // namespace

std::string Frame(FrameType type, uint8_t flags, uint32_t streamId, const std::string& payload) {
  std::string frame;
  const size_t length = payload.size();
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  frame.push_back(static_cast<char>((streamId >> 24) & 0x7f));
  frame.push_back(static_cast<char>((streamId >> 16) & 0xff));
  frame.push_back(static_cast<char>((streamId >> 8) & 0xff));
  frame.push_back(static_cast<char>(streamId & 0xff));
  return frame + payload;
}

std::string ClientPreface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0, "");
}

std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string block;
  for (const auto& header : headers) {
    block += HpackInteger(0, 4, 0x00) + HpackString(header.first) + HpackString(header.second);
  }
  return block;
}

std::string GrpcRequestHeaders(const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {":method", "POST"},          {":scheme", "http"},
      {":path", path},              {":authority", "localhost"},
      {"content-type", "application/grpc"}, {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return HeaderBlock(headers);
}

std::string GrpcMessage(const std::string& bytes, bool compressed) {
  std::string message;
  message.push_back(compressed ? 1 : 0);
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  message.push_back(static_cast<char>((length >> 24) & 0xff));
  message.push_back(static_cast<char>((length >> 16) & 0xff));
  message.push_back(static_cast<char>((length >> 8) & 0xff));
  message.push_back(static_cast<char>(length & 0xff));
  return message + bytes;
}

std::string ResetStream(uint32_t streamId) {
  const std::string cancel("\x00\x00\x00\x08", 4);
  return Frame(kRstStream, 0, streamId, cancel);
}

Connection::Connection(int port) {
  int fd = LoopbackConnection(port);
  if (fd < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd_ = fd;
  reader_ = std::thread([this] { Drain(); });
}

Connection::~Connection() {
  if (reader_.joinable()) {
    char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool Connection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (ended_) return false;
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Connection::Drain() {
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received_ += static_cast<size_t>(n);
  }
  ended_ = true;
}

}  // namespace http2
}  // namespace kwmtest
