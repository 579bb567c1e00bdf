// A gRPC C-core server on a free loopback port that answers every call with one fixed reply,
// status and details (with fixed initial and trailing metadata, sent in the order given), and
// records what each call brought: its method, its client metadata in
// wire order (grpc++ servers sort it by key and cannot show the order) and its request message.
// One thread serves the calls one after the other; the destructor shuts the server down.
#pragma once

#include <grpc/grpc.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kwmtest {

// Metadata entries (key, value) in wire order.
typedef std::vector<std::pair<std::string, std::string>> CoreMetadata;

// Entries of `metadata` for a batch; their slices point into its strings, which must outlive it.
std::vector<grpc_metadata> MetadataEntries(const CoreMetadata& metadata);

struct CoreReceivedCall {
  std::string method;
  CoreMetadata metadata;  // in the order received
  bool hadMessage = false;  // a message arrived (possibly empty)
  std::string message;
};

// A started insecure C-core server on a free loopback port, whose calls are announced on `cq`
// (registered with it); the port goes to *port (0 when none could be bound).
grpc_server* StartLoopbackCoreServer(grpc_completion_queue* cq, int* port);

class CoreTestServer {
 public:
  CoreTestServer(grpc_status_code status = GRPC_STATUS_OK, std::string details = "",
                 std::string reply = "", CoreMetadata initialMetadata = {},
                 CoreMetadata trailingMetadata = {});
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

  grpc_status_code status_;
  std::string details_;
  std::string reply_;
  CoreMetadata initialMetadata_;
  CoreMetadata trailingMetadata_;
  grpc_completion_queue* cq_ = nullptr;
  grpc_server* server_ = nullptr;
  int port_ = 0;
  bool shutdownSeen_ = false;  // serving thread only, then the destructor after the join
  std::thread thread_;
  std::mutex lock_;
  std::vector<CoreReceivedCall> calls_;  // guarded by lock_
};

}  // namespace kwmtest
