/*
 * Builds one process-wide table of message descriptors from the protoc-c descriptors and runs
 * Thrift bytes through the request translator against it. The lookups by name all go through
 * Messages(), which builds the table on its first call. TranslateRequest joins the two halves: it
 * looks up the message, wraps the bytes in a ThriftBuffer and copies the translator's output into
 * a plain result.
 */
#include "tests/translation/TranslationFixture.h"

#include <map>

#include "libkwm/infra/FdMap.h"
#include "libkwm/infra/ThriftToMovi.h"
#include "translation.pb-c.h"
#include "translation3.pb-c.h"

namespace kwmtest {

namespace {

// Every fixture message by full name; freed with FdMapDestroy at exit.
class MessageTable : public std::map<std::string, message_descriptor*> {
 public:
  MessageTable() {
    for (const ProtobufCMessageDescriptor* d :
         {&kwmtest__leaf__descriptor, &kwmtest__scalars__descriptor, &kwmtest__repeated__descriptor,
          &kwmtest__required__descriptor, &kwmtest__choice__descriptor, &kwmtest__maps__descriptor,
          &kwmtest__tree__descriptor, &kwmtest__forest__descriptor, &kwmtest__nest__descriptor,
          &kwmtest__everything__descriptor, &kwmtest3__leaf3__descriptor,
          &kwmtest3__plain3__descriptor}) {
      Add(d);
    }
  }
  // The table owns both the descriptor and its field map. FdMapDestroy needs the map still alive,
  // so it runs before the deletes.
  ~MessageTable() {
    for (auto& entry : *this) {
      FdMapDestroy(entry.second->fields);
      delete entry.second->fields;
      delete entry.second;
    }
  }

 private:
  // Adds the message and every message reachable from it.
  void Add(const ProtobufCMessageDescriptor* descriptor) {
    // A message reachable by several paths is added once, so the destructor frees it once.
    if (descriptor == nullptr || count(descriptor->name)) return;
    message_descriptor* message = new message_descriptor();
    message->fields = new field_map();
    FdMapCreate(descriptor, message->fields);
    (*this)[descriptor->name] = message;
    // The entry is already in the table here, so a message that contains itself, directly or
    // through others, stops at the name check instead of recursing forever. This walk also brings
    // in messages absent from the constructor's list, such as kwmtest.Maps.CountsEntry, reached
    // from kwmtest.Maps.
    for (unsigned i = 0; i < descriptor->n_fields; ++i) {
      if (descriptor->fields[i].type == PROTOBUF_C_TYPE_MESSAGE) {
        Add(static_cast<const ProtobufCMessageDescriptor*>(descriptor->fields[i].descriptor));
      }
    }
  }
};

const MessageTable& Messages() {
  static const MessageTable table;
  return table;
}

}  // namespace

message_descriptor* TranslationMessage(const std::string& fullName) {
  auto it = Messages().find(fullName);
  return it == Messages().end() ? nullptr : it->second;
}

field_map* TranslationFields(const std::string& fullName) {
  message_descriptor* message = TranslationMessage(fullName);
  return message ? message->fields : nullptr;
}

std::vector<std::string> TranslationMessageNames() {
  std::vector<std::string> names;
  for (const auto& entry : Messages()) names.push_back(entry.first);
  return names;
}

// The protocol's initializer uses transport, so transport must stay declared before protocol in
// the struct.
ThriftBuffer::ThriftBuffer()
    : transport(std::make_shared<apache::thrift::transport::TMemoryBuffer>()),
      protocol(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport)) {}

ThriftBuffer::ThriftBuffer(const std::string& bytes) : ThriftBuffer() {
  // An empty copy would leave the memory buffer without storage; the default one has its own.
  if (!bytes.empty())
    transport->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<uint32_t>(bytes.size()));
}

std::string ThriftBuffer::Bytes() const { return transport->getBufferAsString(); }

RequestTranslation TranslateRequest(const std::string& fullName, const std::string& thriftArgs,
                                    int bufSize) {
  RequestTranslation result;
  ThriftToMovi translator(TranslationMessage(fullName), bufSize);
  ThriftBuffer input(thriftArgs);
  uint32_t len =
      translator.ReadThriftInput(input.protocol.get(), translator.protoBuf, result.gotRequest);
  translator.protoLen = len;
  // The length is passed explicitly because protobuf bytes may contain zeros.
  result.proto.assign(reinterpret_cast<const char*>(translator.protoBuf), len);
  result.errorText = translator.errorText;
  result.topic = translator.topic;
  return result;
}

}  // namespace kwmtest
