// A gRPC C-core server on a free loopback port that answers every call with one fixed reply,
// status and details (or with a script: initial metadata, any number of replies or the request
// echoed, status, details and trailing metadata, each sent as given and in order), and records
// what each call brought: its method, its client metadata in wire order (grpc++ servers sort it
// by key and cannot show the order) and its request message. One thread serves the calls one
// after the other; the destructor shuts the server down.
#pragma once

#include <grpc/grpc.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kwmtest {

struct CoreReceivedCall {
  std::string method;
  std::vector<std::pair<std::string, std::string>> metadata;  // in the order received
  bool hadMessage = false;                                    // a message arrived (possibly empty)
  std::string message;
};

typedef std::vector<std::pair<std::string, std::string>> CoreMetadata;

// Metadata entries over the texts of `metadata` (which must outlive them), for a batch.
std::vector<grpc_metadata> MetadataEntries(const CoreMetadata& metadata);

// How a scripted server answers every call.
struct CoreServerScript {
  CoreMetadata initialMetadata;
  std::vector<std::string> replies;  // each in its own message, in order
  bool echoRequest = false;          // one reply, the request's bytes, in place of `replies`
  grpc_status_code status = GRPC_STATUS_OK;
  std::string details;
  CoreMetadata trailingMetadata;
};

// A started insecure C-core server on a free loopback port, whose calls are announced on `cq`
// (registered with it); the port goes to *port (0 when none could be bound). With
// `unlimitedMessages` it takes and sends messages of any size (gRPC refuses more than 4 MiB on
// receive by default).
grpc_server* StartLoopbackCoreServer(grpc_completion_queue* cq, int* port,
                                     bool unlimitedMessages = false);

class CoreTestServer {
 public:
  CoreTestServer(grpc_status_code status = GRPC_STATUS_OK, std::string details = "",
                 std::string reply = "");
  // Answers as `script` says, messages of any size.
  explicit CoreTestServer(CoreServerScript script);
  ~CoreTestServer();
  CoreTestServer(const CoreTestServer&) = delete;
  CoreTestServer& operator=(const CoreTestServer&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // The calls served so far, in the order they arrived.
  std::vector<CoreReceivedCall> Calls();

 private:
  void Serve();
  bool ServeOne();
  grpc_event WaitFor(void* tag);
  void Answer(grpc_call* call, const std::string& request);

  CoreServerScript script_;
  grpc_completion_queue* cq_ = nullptr;
  grpc_server* server_ = nullptr;
  int port_ = 0;
  bool shutdownSeen_ = false;  // serving thread only, then the destructor after the join
  std::thread thread_;
  std::mutex lock_;
  std::vector<CoreReceivedCall> calls_;  // guarded by lock_
};

}  // namespace kwmtest
