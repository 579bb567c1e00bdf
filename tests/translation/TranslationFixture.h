// Shared fixtures of the translation tests and benchmarks: the field maps of every message of
// proto/translation.proto and proto/translation3.proto, built with FdMapCreate from protoc-c's
// compiled descriptors, and helpers that serialise the Thrift structs generated from
// translation.thrift with Thrift's binary protocol.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libkwm/infra/ProtoDescriptors.h"

namespace kwmtest {

// The message of a fixture message by its full protobuf name ("kwmtest.Scalars",
// "kwmtest.Maps.CountsEntry", "kwmtest3.Plain3"); NULL for an unknown name. Built once on first
// use, thread-safe, kept to the end of the process; never modify it.
message_descriptor* TranslationMessage(const std::string& fullName);
// Its field map (TranslationMessage(fullName)->fields), NULL for an unknown name.
field_map* TranslationFields(const std::string& fullName);
// The full names of every message above, sorted.
std::vector<std::string> TranslationMessageNames();

// A memory transport with a binary protocol over it.
struct ThriftBuffer {
  ThriftBuffer();
  explicit ThriftBuffer(const std::string& bytes);
  std::string Bytes() const;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> transport;
  std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> protocol;
};

// The bytes of a generated Thrift struct in the binary protocol.
template <typename T>
std::string ThriftBytes(const T& value) {
  ThriftBuffer buffer;
  value.write(buffer.protocol.get());
  return buffer.Bytes();
}

// Reads a generated Thrift struct from binary-protocol bytes.
template <typename T>
void FromThriftBytes(const std::string& bytes, T& value) {
  ThriftBuffer buffer(bytes);
  value.read(buffer.protocol.get());
}

// The argument struct of a call as the daemon's handler hands it over: field 1 the request
// struct, field 2 the topic when given.
template <typename T>
std::string ThriftArgsBytes(const T& request, const std::string* topic = nullptr) {
  using namespace apache::thrift::protocol;
  ThriftBuffer buffer;
  TBinaryProtocol& p = *buffer.protocol;
  p.writeStructBegin("args");
  p.writeFieldBegin("request", T_STRUCT, 1);
  request.write(&p);
  p.writeFieldEnd();
  if (topic != nullptr) {
    p.writeFieldBegin("topic", T_STRING, 2);
    p.writeString(*topic);
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
  return buffer.Bytes();
}

// A protocol that only forwards to `inner`: the translators cannot see through it to the binary
// protocol beneath, so they go through the protocol's own operations.
class OpaqueProtocol : public apache::thrift::protocol::TProtocolDecorator {
 public:
  explicit OpaqueProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> inner)
      : TProtocolDecorator(inner) {}
};

// The protobuf varint of `v`, encoded by hand for the encodings a serialiser does not choose.
inline std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// One request translated with ThriftToMovi over the fixture maps.
struct RequestTranslation {
  bool gotRequest = false;
  std::string proto;  // the protobuf bytes written
  std::string errorText;
  std::string topic;
};
RequestTranslation TranslateRequest(const std::string& fullName, const std::string& thriftArgs,
                                    int bufSize = 64);

}  // namespace kwmtest
