// The daemon's side of the gRPC proxy as the tests play it, over real peers: one outside client
// registered with the configuration manager's registry and its session set up in the order the
// library requires (queue, channel to the serving daemon, handler-thread storage, handler
// record); an accepting C-core server on a free loopback port whose thread hands every accepted
// call (with its own pluck queue) to a new GrpcToMovi and its call start, as the daemon does,
// with the metadata map {"user": "alice"} unless told otherwise. Every accepted call belongs to the one registered
// client, whatever connection it came on.
//
// OutsideCall is the outside client's side of one call, a C-core call that shows metadata in
// wire order and OK details.
#pragma once

#include <grpc/grpc.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/GrpcCall.h"
#include "tests/support/CoreTestServer.h"

class GrpcClientManager;
struct grpcMoviCallInfo;

namespace kwmtest {

// Channel arguments that lift gRPC's 4 MiB receive limit.
const grpc_channel_args* UnlimitedMessageArgs();

class ProxyHarness {
 public:
  // `daemonTarget` is the serving daemon's address ("127.0.0.1:port").
  explicit ProxyHarness(const std::string& daemonTarget);
  // Stops accepting, destroys the client (its session tears its calls and handler thread
  // down), then the server.
  ~ProxyHarness();
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  bool ok() const { return port_ != 0 && manager_ != nullptr && info_ != nullptr; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  GrpcClientManager* manager() const { return manager_; }
  grpcMoviCallInfo* info() const { return info_; }
  static const char* peer() { return "ipv4:127.0.0.1:1"; }
  // The handler state, read under the handler mutex.
  int HandlerState();
  // The results of the call starts, in order, once there are `count` of them (waited for with
  // a bound: a call may be answered before its start has returned).
  std::vector<int> Results(size_t count);
  // Destroys the registered client now (as the daemon does when the client ends).
  void DestroyClient();

  // Whether the call starts are asked to start the handler thread (unset, the default: when
  // the handler state, read under the handler mutex, is not running, as the daemon decides).
  void SetStartHandler(std::optional<bool> start);
  // Sets the handler state under the handler mutex.
  void SetHandlerState(int state);
  // The metadata map of the calls accepted from now on.
  void SetMetadata(MetadataMap metadata);

 private:
  void Accept();
  bool ProxyOne();

  grpc_server* server_ = nullptr;
  grpc_completion_queue* notifyCq_ = nullptr;
  int port_ = 0;
  GrpcClientManager* manager_ = nullptr;
  grpcMoviCallInfo* info_ = nullptr;
  bool clientDestroyed_ = false;
  bool shutdownSeen_ = false;  // accept thread only, then the destructor after the join
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> results_;          // guarded by lock_
  std::optional<bool> startHandler_;  // guarded by lock_
  MetadataMap metadata_{{"user", "alice"}};  // guarded by lock_
};

// Where a call's answer stands.
struct OutsideAnswer {
  CoreMetadata initialMetadata;  // in wire order
  std::vector<std::string> messages;
  grpc_status_code status = GRPC_STATUS_UNKNOWN;
  std::string details;
  CoreMetadata trailingMetadata;
  bool finished = false;  // the status arrived
};

// One call of the outside client: started at construction with the request (or with none:
// `request` unset sends the close only), then read message by message, or to its end.
class OutsideCall {
 public:
  OutsideCall(grpc_channel* channel, const std::string& method,
              std::optional<std::string> request);
  ~OutsideCall();
  OutsideCall(const OutsideCall&) = delete;
  OutsideCall& operator=(const OutsideCall&) = delete;

  // Waits (bounded) for the initial metadata; false when it did not come.
  bool WaitForInitialMetadata(int timeoutMs = 30000);
  // The next message into the answer; false at the end of the messages (or on a failure).
  bool ReadMessage(int timeoutMs = 30000);
  // Reads every message, then the status.
  OutsideAnswer RunToEnd(int timeoutMs = 30000);
  void Cancel();
  const OutsideAnswer& answer() const { return answer_; }
  // The compression of the messages received so far (GRPC_COMPRESS_NONE when uncompressed).
  grpc_compression_algorithm ReceivedCompression();

 private:
  bool Wait(void* tag, int timeoutMs);

  grpc_completion_queue* cq_ = nullptr;  // a pluck queue
  grpc_call* call_ = nullptr;
  grpc_metadata_array initial_;
  grpc_metadata_array trailing_;
  grpc_slice details_;
  bool initialSeen_ = false;
  std::vector<void*> pendingTags_;  // batches not yet taken, for the destructor
  OutsideAnswer answer_;
};

// The configured gRPC compression (the configuration database stand-in, read by the
// configuration manager) while the object lives; the servers' starts succeed and do nothing.
class ConfiguredCompression {
 public:
  ConfiguredCompression();
  ~ConfiguredCompression();  // none configured again
  void Set(const std::string& compression);
};

// A channel to `target` that takes messages of any size; the caller destroys it.
grpc_channel* OutsideChannel(const std::string& target);

}  // namespace kwmtest
