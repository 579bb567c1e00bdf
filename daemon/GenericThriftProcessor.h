// The daemon's Thrift processor for every RPC of the registry, without generated code.
//
// It is the server's multiplexed processor: a client names the service as protobuf does
// ("package.Service", through Thrift's TMultiplexedProtocol) and the method as the RPC's; the
// pair is the RPC path "/package.Service/Method" that the registry files the RPC under. For
// each call, on the connection's pool thread, the processor
//   - takes the RPC's package reference, held until the reply is written, and looks the RPC up;
//   - reads the Thrift arguments into protobuf bytes (ThriftToMovi);
//   - runs the gRPC call on the calling client's own channel to the serving daemon (the
//     registered target, else the address configured for the daemon name), with the client's
//     unary queue, client id and user metadata;
//   - writes the Thrift reply, or the exception reply naming the gRPC status (MoviToThrift).
// A streaming RPC (arguments: field 1 the request, field 2 the MQTT topic) is started on the
// client's stream queue instead, with the client's stream thread and publisher made on its
// first streaming call; the reply acknowledges it (or is the exception reply of a call that did
// not start: a refused topic, no broker), and the stream thread publishes the replies.
// Each channel a client gets is filed with the connectivity watcher, which ends the client's
// connection when the channel fails, so the client reconnects instead of keeping a dead channel.
//
// Unless the server skips authentication, a call of a package that does not skip the login
// check needs a logged-in session (kwmd.Session's Login): else it gets
// GRPC_STATUS_UNAUTHENTICATED "Client is not authenticated" and reaches no service daemon.
// kwmd.Session itself is served ahead of the registry's packages, to every connection.
//
// Failures reach the client as exception replies and leave the connection usable: an unknown
// RPC (or a path longer than any RPC's, refused before the registry is asked) gets
// UNKNOWN_METHOD; a request that does not translate GRPC_STATUS_INVALID_ARGUMENT with the
// translator's errors; a translated request above the maximum message size
// GRPC_STATUS_RESOURCE_EXHAUSTED before any call; a package being replaced
// GRPC_STATUS_UNAVAILABLE. Only a broken stream (bad framing, a lost connection) ends the
// connection.
//
// kwmd's own services ("kwmd.<Name>", BuiltinServices.h) are answered ahead of the registry's
// packages.
//
// One object serves every connection; its only state is fixed at construction, so any number
// of pool threads may call it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TProtocol.h>

class GenericThriftProcessor : public apache::thrift::TMultiplexedProcessor {
 public:
  // The longest RPC path served: far above any real "/package.Service/Method", low enough that
  // a hostile name costs the registry nothing.
  static constexpr size_t kMaxRpcPathBytes = 4096;

  // `maxRequestBytes`: the largest translated request sent to a service daemon (gRPC servers
  // refuse anything above their receive limit, 4 MiB by default). Calls need no login while the
  // Thrift server's skip-authentication toggle is set (ConfigManager).
  explicit GenericThriftProcessor(uint32_t maxRequestBytes = 4 * 1024 * 1024)
      : maxRequestBytes_(maxRequestBytes) {}

  // Reads one call from `in` and writes its reply to `out`. Returns true while the connection
  // stays usable; throws what the protocol throws for a broken stream.
  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out,
               void* connectionContext) override;

 private:
  void HandleCall(apache::thrift::protocol::TProtocol* in,
                  apache::thrift::protocol::TProtocol* out, const std::string& service,
                  const std::string& method, int32_t seqid);

  const uint32_t maxRequestBytes_;
};
