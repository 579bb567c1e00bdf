// The reply writer of one Thrift call: turns the protobuf reply of a service daemon into the
// Thrift reply of the call, guided by the field map of the RPC's output message, without
// compiled message classes. It also writes the acknowledgement of a streaming request, the
// envelope-less "result" struct of each streamed message, and the exception reply of a failed
// call.
//
// Owned by the daemon's handler (one per Thrift request) or by a stream tag (one per streaming
// request, written once per streamed message). Used by one thread at a time; takes no lock. The
// protocol and the field maps are borrowed and must outlive the writer.
//
// A reply is decoded completely before anything of it reaches the protocol: a reply that does
// not decode leaves no partial Thrift output behind (see WriteResult).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <grpc/status.h>
#include <thrift/protocol/TProtocol.h>

#include "libkwm/infra/ProtoDescriptors.h"

// The details of a call whose reply does not decode by the output message's descriptors.
constexpr char kUndecodableReplyText[] = "Reply message of the service daemon could not be decoded";

// The name of a gRPC status code ("GRPC_STATUS_UNAVAILABLE" for 14); empty for a code that
// gRPC does not publish.
std::string GetGrpcStatus(grpc_status_code code);

class MoviToThrift {
 public:
  // protocol: the connection's (or stream buffer's) protocol, borrowed. outputMessage: the RPC's
  // output message, borrowed (NULL or a message without fields decodes every member as unknown).
  // method: the bare method name the reply carries. bufSize: the initial size of replyBuf.
  // A failed allocation of replyBuf ends the process.
  MoviToThrift(apache::thrift::protocol::TProtocol* protocol,
               const message_descriptor* outputMessage, std::string method, int seqid, int bufSize);
  ~MoviToThrift();

  MoviToThrift(const MoviToThrift&) = delete;
  MoviToThrift& operator=(const MoviToThrift&) = delete;

  // Writes the reply: with envelope the T_REPLY message whose "result" holds the decoded reply
  // as field 0 "success"; without envelope the bare "result" struct of one streamed message.
  // The protocol's transport is flushed in both cases.
  // With checkStatus and a non-zero status: WriteError() (does not return).
  // A reply that does not decode: with envelope the exception reply naming
  // GRPC_STATUS_INTERNAL is written and TException thrown; without envelope nothing is
  // written and 1 is returned. Otherwise returns 0. `unused` has no effect.
  int WriteResult(bool withEnvelope, bool unused, bool checkStatus);

  // The acknowledgement of a streaming request: "result" holding "success" true, in a T_REPLY
  // message (flushed) when withEnvelope. A non-zero status: WriteError() (does not return).
  int WriteStreamResult(bool withEnvelope);

  // Writes the T_EXCEPTION reply (a TApplicationException of type 7 naming the status and the
  // details), flushes it and throws TException with the same text.
  [[noreturn]] void WriteError();

  // Filled by the call (ThriftToMovi) or the stream thread before a write.
  uint32_t replyLen = 0;              // bytes of the protobuf reply in replyBuf
  unsigned char* replyBuf = nullptr;  // owned; calloc'ed; callers may grow it with realloc
  uint32_t replyBufSize = 0;          // size of replyBuf; the writer never reads it
  grpc_status_code status = GRPC_STATUS_OK;
  std::string details;  // the status details

 private:
  // Decodes the reply and writes it (and its envelope when asked); false, with nothing written,
  // when the reply does not decode.
  bool WriteReply(bool withEnvelope);
  void WriteEnvelopeOpen(bool withEnvelope);
  void WriteEnvelopeClose(bool withEnvelope);
  void Flush();
  // The exception reply naming code and details; throws TException with its text.
  [[noreturn]] void WriteException(grpc_status_code code, const std::string& statusDetails);

  const field_map* msgFields;                     // the output message's fields; borrowed
  apache::thrift::protocol::TProtocol* protocol;  // borrowed
  int32_t seqId;
  std::string methodName;
  bool binaryProtocol_;  // protocol is a TBinaryProtocol: the body is rendered in memory first
  std::string text_;     // scratch text of the other protocols' path
};
