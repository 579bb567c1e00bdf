// Arbitrary bytes as the reply of a service daemon. The first byte picks the field map and the
// reply shape; the rest is the protobuf reply. Every reply is written twice, through the binary
// protocol (rendered in memory) and through a protocol the writer does not recognise (checked,
// then written call by call): the two must give the same bytes, and a reply either decodes or
// leaves only the exception reply (with envelope) or nothing (without).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "libkwm/infra/MoviToThrift.h"
#include "tests/translation/TranslationFixture.h"

namespace {

using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using kwmtest::OpaqueProtocol;

// A map with what descriptor files can hold and compiled descriptors cannot: a message field
// without a map, a packed-flagged text, an unknown type and label, a oneof member, a message
// that holds itself.
message_descriptor* OddMessage() {
  static message_descriptor* message = [] {
    auto* fields = new field_map();
    // Type and label are stored as plain numbers: some lie outside the enumerations.
    auto add = [fields](uint32_t number, int32_t type, int32_t label, uint32_t flags,
                        uint32_t unionId) {
      auto* f = new field_descriptor();
      std::memcpy(&f->type, &type, sizeof type);
      std::memcpy(&f->label, &label, sizeof label);
      f->flags = flags, f->unionId = unionId;
      (*fields)[number] = f;
      return f;
    };
    add(1, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_OPTIONAL, 0, KWM_NO_UNION_ID)->subMsgFields =
        fields;
    add(2, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_REPEATED, 0, KWM_NO_UNION_ID);
    add(3, PROTOBUF_C_TYPE_STRING, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED,
        KWM_NO_UNION_ID);
    add(4, 40, PROTOBUF_C_LABEL_OPTIONAL, 0, KWM_NO_UNION_ID);
    add(5, PROTOBUF_C_TYPE_INT32, 9, 0, KWM_NO_UNION_ID);
    add(6, PROTOBUF_C_TYPE_BOOL, PROTOBUF_C_LABEL_NONE, KWM_FIELD_FLAG_ONEOF, 6);
    add(7, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_ONEOF, 6)
        ->subMsgFields = fields;
    add(8, PROTOBUF_C_TYPE_BOOL, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED, KWM_NO_UNION_ID);
    add(9, PROTOBUF_C_TYPE_FLOAT, PROTOBUF_C_LABEL_REPEATED, 0, KWM_NO_UNION_ID);
    add(70000, PROTOBUF_C_TYPE_UINT64, PROTOBUF_C_LABEL_REQUIRED, 0, KWM_NO_UNION_ID);
    auto* m = new message_descriptor();
    m->fields = fields;
    return m;
  }();
  return message;
}

message_descriptor* PickMessage(uint8_t selector) {
  switch (selector % 6) {
    case 0: return kwmtest::TranslationMessage("kwmtest.Everything");
    case 1: return kwmtest::TranslationMessage("kwmtest.Repeated");
    case 2: return kwmtest::TranslationMessage("kwmtest.Tree");
    case 3: return kwmtest::TranslationMessage("kwmtest3.Plain3");
    case 4: return kwmtest::TranslationMessage("kwmtest.Choice");
    default: return OddMessage();
  }
}

struct Outcome {
  int result = -1;
  bool threw = false;
  std::string bytes;
};

Outcome Write(message_descriptor* message, const uint8_t* reply, size_t len, bool withEnvelope,
              bool opaque) {
  auto transport = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TProtocol> protocol = std::make_shared<TBinaryProtocol>(transport);
  if (opaque) protocol = std::make_shared<OpaqueProtocol>(protocol);
  MoviToThrift writer(protocol.get(), message, "call", 1, 0);
  // Exactly len bytes, so that any read past the reply is seen by the sanitizer.
  std::free(writer.replyBuf);
  writer.replyBuf = static_cast<unsigned char*>(std::malloc(len ? len : 1));
  if (len) std::memcpy(writer.replyBuf, reply, len);
  writer.replyLen = static_cast<uint32_t>(len);
  writer.replyBufSize = static_cast<uint32_t>(len);
  Outcome outcome;
  try {
    outcome.result = writer.WriteResult(withEnvelope, false, true);
  } catch (const TException&) {
    outcome.threw = true;
  }
  outcome.bytes = transport->getBufferAsString();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const bool withEnvelope = (selector & 0x80) != 0;
  message_descriptor* message = PickMessage(selector & 0x7f);
  Outcome binary = Write(message, data + 1, size - 1, withEnvelope, false);
  Outcome opaque = Write(message, data + 1, size - 1, withEnvelope, true);
  if (binary.result != opaque.result || binary.threw != opaque.threw ||
      binary.bytes != opaque.bytes) {
    std::abort();  // the two paths disagree
  }
  // Without envelope a failure leaves nothing; with envelope it throws after the exception.
  if (!withEnvelope && binary.result != 0 && !binary.bytes.empty()) std::abort();
  if (withEnvelope && binary.threw == (binary.result == 0)) std::abort();
  return 0;
}
