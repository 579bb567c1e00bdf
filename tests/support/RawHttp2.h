// HTTP/2 written by hand, for tests that play a client no gRPC library would be: streams reset
// as soon as they are opened, a header block that never ends, requests whose frames break the
// rules. The frames are built here (HPACK literals without indexing, no Huffman coding); a
// connection sends them and drains what the server answers without decoding it, so that the
// server never blocks on a client that does not read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kwmtest {
namespace http2 {

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kContinuation = 9,
};
enum Flags : uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
};

// One frame: the 9-byte header and `payload`.
std::string Frame(FrameType type, uint8_t flags, uint32_t streamId, const std::string& payload);
// The client's connection preface and an empty SETTINGS frame.
std::string ClientPreface();
// A header block of `headers`, each a literal without indexing.
std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& headers);
// The header block of a gRPC request of `path` ("/package.Service/Method"), with `extra`
// headers after the required ones.
std::string GrpcRequestHeaders(const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& extra = {});
// A gRPC length-prefixed message holding `bytes`, flagged compressed when `compressed`.
std::string GrpcMessage(const std::string& bytes, bool compressed = false);
// A RST_STREAM frame with CANCEL (8).
std::string ResetStream(uint32_t streamId);

// A TCP connection to a loopback port. A thread of the object reads and discards everything
// the server sends, counting the bytes, until the connection ends or the object goes.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false once the server has ended the connection (or a send failed).
  bool Send(const std::string& bytes);
  // Whether the server has ended the connection (its end of the stream was read).
  bool EndedByServer() const { return ended_; }
  // What the server sent so far.
  size_t BytesReceived() const { return received_; }

 private:
  void Drain();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> received_{0};
  std::thread reader_;
};

}  // namespace http2
}  // namespace kwmtest
