// What the tests of kwmd's gRPC proxy share: a kwmd serving the test service's package (its
// daemon "kwm-test-service" at a chosen address) on a gRPC port of its own; grpc++ clients of
// that port, each on a connection of its own; and a C-core client call that shows what grpc++
// hides (metadata in wire order, the details of an OK status, the messages' compression).
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "test_service.grpc.pb.h"  // generated from tests/support/test_service.proto
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/CoreTestServer.h"

namespace e2e {

// The test service's package as a descriptor file (every RPC served by "kwm-test-service").
std::string TestServiceDescriptorText();

// A channel to `target` on a connection of its own (no subchannel shared with other channels),
// with `args` and `credentials` (none: clear text).
std::shared_ptr<grpc::Channel> ChannelTo(
    const std::string& target, grpc::ChannelArguments args = {},
    const std::shared_ptr<grpc::ChannelCredentials>& credentials =
        grpc::InsecureChannelCredentials());

class ProxyKwmd {
 public:
  struct Options {
    std::string serviceAddress;  // of "kwm-test-service"
    int maxMessageBytes = 0;     // 0: kwmd's default
    bool requireLogins = false;  // else the gRPC object skips authentication
    int sessions = 64;           // the gRPC object's
    bool trace = true;           // the grpc trace flag
    // Non-empty: the package is a registered one (under /opt/lib/movi/) with this text as the
    // registered packages map.
    std::string registeredPackage;
    std::string extraConfig;     // further lines
    std::string grpcAttributes;  // further attributes of the gRPC object (" name=value...")
    bool tls = false;  // the gRPC server on TLS, with a certificate "kwm" made for 127.0.0.1
    std::string program;  // the kwmd to run; empty: the build's
  };
  // The options of a kwmd in front of the daemon at `serviceAddress`, the rest as by default.
  static Options For(const std::string& serviceAddress) {
    Options options;
    options.serviceAddress = serviceAddress;
    return options;
  }
  // The configuration text of `options` with the gRPC server on `grpcPort` (0: a free one).
  static std::string ConfigText(const Options& options, int grpcPort);
  // Starts kwmd; false (see kwmd().output()) when it did not come up with its gRPC server.
  bool Start(const Options& options);
  // Reloads kwmd with its gRPC server moved to `grpcPort`; false when the reload or the
  // server's restart there did not show.
  bool MoveGrpcServer(const Options& options, int grpcPort);
  int grpcPort() const { return grpcPort_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(grpcPort_); }
  Kwmd& kwmd() { return kwmd_; }

  // A channel to kwmd's gRPC port on a connection of its own; its messages may be of any size.
  std::shared_ptr<grpc::Channel> NewChannel() const;
  std::unique_ptr<kwmtest::TestService::Stub> NewStub() const {
    return kwmtest::TestService::NewStub(NewChannel());
  }

 private:
  static int PortOfLastGrpcLine(const std::string& output);

  Kwmd kwmd_;
  int grpcPort_ = 0;
  bool tls_ = false;
};

// What a C-core client call received, in wire order.
struct CoreCallResult {
  bool completed = false;  // the call's batch completed within its bound
  kwmtest::CoreMetadata initialMetadata;
  std::vector<std::string> messages;
  grpc_status_code status = GRPC_STATUS_UNKNOWN;
  std::string details;
  kwmtest::CoreMetadata trailingMetadata;
  int compression = -1;  // the algorithm of the received messages (grpc_compression_algorithm)
};

// One call of `method` at `target` with `request` and the client metadata `metadata`, on a
// connection of its own, reading every message until the status; bounded by `timeoutMs`.
CoreCallResult CoreCall(const std::string& target, const std::string& method,
                        const std::string& request, const kwmtest::CoreMetadata& metadata = {},
                        int timeoutMs = 10000);

// The serialised bytes of a message of the test service that holds `size` bytes in all: an
// unknown length-delimited field whose content is a fixed pattern (empty for 0).
std::string MessageOfSize(size_t size);

}  // namespace e2e
