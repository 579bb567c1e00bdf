// Reply decoding: the protobuf bytes of a service daemon's reply in, the Thrift binary bytes of
// the unary reply out, on six message shapes, by the library's reply writer, by the compiled
// bridge a programmer would write by hand (libprotobuf ParseFromArray, a copy into the
// generated Thrift struct, the generated write), and by libprotobuf's reflection path (a
// DynamicMessage of the same descriptors parsed, then walked through Reflection to write the
// Thrift reply). Bytes processed are the protobuf input bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "libkwm/infra/MoviToThrift.h"
#include "tests/translation/ReplyBridge.h"
#include "tests/translation/TranslationFixture.h"
#include "Shapes.h"

namespace {

namespace pb = kwmtest;
using namespace benchshapes;
namespace th = kwmtest_thrift;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
namespace tp = apache::thrift::protocol;

// Times three routes from the same serialized protobuf bytes to a Thrift reply. KWM_REPLY_SHAPE
// generates three benchmarks per shape, which call Writer, CompiledBridge and ReflectionPath. Each
// of these serializes the reply once before its loop, then on each iteration rewinds a shared
// Output and writes one complete reply into it, so the thrift_bytes counters can be compared
// between routes. ReflectStruct and ReflectValue call each other to walk a parsed message, and
// only the reflection route uses them.
constexpr int kReplyBufferSize = 4096;

// ---- The reflection path: a parsed DynamicMessage written to Thrift through Reflection ----

TType ThriftTypeOf(const FieldDescriptor* f) {
  // The type chosen here goes into field and list headers, so it must agree with the write call
  // that ReflectValue picks for the same field; a mismatch would make a reader misjudge the length
  // of the value.
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_ENUM: return tp::T_I32;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: return tp::T_I64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE: return tp::T_DOUBLE;
    case FieldDescriptor::TYPE_BOOL: return tp::T_BOOL;
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP: return tp::T_STRUCT;
    // Besides string and bytes this takes uint32, fixed32, uint64 and fixed64, which ReflectValue
    // writes as decimal text.
    default: return tp::T_STRING;
  }
}

// Declared ahead because ReflectValue and ReflectStruct recurse into each other for sub-messages.
void ReflectStruct(TProtocol& p, const Message& m);

// One value of f; index -1 for a singular field.
void ReflectValue(TProtocol& p, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  // Reflection has separate getters for singular and repeated fields, and calling the wrong kind
  // is a fatal error, so each case below selects by this flag.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      p.writeI32(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      p.writeI64(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      // Thrift has no unsigned integers, so the value travels as decimal text: 4294967295 becomes
      // a ten-character string, where an i32 would show it as -1.
      p.writeString(std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      p.writeString(std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      p.writeDouble(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      p.writeDouble(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      p.writeBool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The number is read rather than the enum descriptor, so a value the enum does not name can
      // still be written.
      p.writeI32(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The getter may return a reference to the string inside the message or fill scratch and
      // return that, so scratch has to live until writeString is done.
      std::string scratch;
      p.writeString(rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                        : r->GetStringReference(m, f, &scratch));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Recursion depth equals the nesting depth of the message.
      ReflectStruct(p, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

void ReflectStruct(TProtocol& p, const Message& m) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only the fields that are present, in order of field number; an empty repeated field is
  // left out, so no empty list is ever written.
  r->ListFields(m, &fields);
  p.writeStructBegin("");
  for (const FieldDescriptor* f : fields) {
    // The "real" variant returns null for the synthetic oneof that a proto3 optional field gets,
    // so such a field is written plainly, without a wrapper.
    const google::protobuf::OneofDescriptor* oneof = f->real_containing_oneof();
    if (oneof != nullptr) {
      // A oneof becomes a struct field numbered after its first declared member, holding the
      // member that is set. With members 5 and 6 and 6 set, the output is field 5 of type struct,
      // and inside it field 6 with the value. At most one member is set at a time, so the wrapper
      // is opened once per oneof.
      p.writeFieldBegin("", tp::T_STRUCT, static_cast<int16_t>(oneof->field(0)->number()));
      p.writeStructBegin("");
    }
    // Names can stay empty because the binary protocol writes only the type and number of a field.
    p.writeFieldBegin("", f->is_repeated() ? tp::T_LIST : ThriftTypeOf(f),
                      static_cast<int16_t>(f->number()));
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      // The list header carries the element type and count ahead of the elements, so exactly n
      // values must follow.
      p.writeListBegin(ThriftTypeOf(f), static_cast<uint32_t>(n));
      for (int i = 0; i < n; ++i) ReflectValue(p, m, f, i);
      p.writeListEnd();
    } else {
      ReflectValue(p, m, f, -1);
    }
    p.writeFieldEnd();
    if (oneof != nullptr) {
      // Closes the wrapper opened above: its own stop marker comes first, then the end of the
      // outer field.
      p.writeFieldStop();
      p.writeStructEnd();
      p.writeFieldEnd();
    }
  }
  // The stop marker is what ends a struct on the wire; without it a reader would take the
  // following bytes for another field header.
  p.writeFieldStop();
  p.writeStructEnd();
}

// ---- The runs ----

struct Output {
  // The buffer starts at 1 MiB (1 << 20 = 1,048,576 bytes), which keeps buffer growth out of the
  // timing for replies that fit.
  Output()
      : transport(std::make_shared<TMemoryBuffer>(1 << 20)),
        protocol(std::make_shared<TBinaryProtocol>(transport)) {}
  TProtocol* Rewind() {
    // Drops the previous reply but keeps the allocated memory, so after a run available_read()
    // gives the size of the last reply alone.
    transport->resetBuffer();
    return protocol.get();
  }
  // Must stay declared before protocol, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<TMemoryBuffer> transport;
  std::shared_ptr<TBinaryProtocol> protocol;
};

// The reply writer as the daemon uses it: one writer per request, the reply copied into its
// buffer as the call does, then the unary reply.
void Writer(benchmark::State& state, const std::string& message, const Message& reply) {
  // Serialized outside the loop, so the cost of producing the input is not timed.
  const std::string bytes = reply.SerializeAsString();
  const message_descriptor* descriptor = kwmtest::TranslationMessage(message);
  Output output;
  for (auto _ : state) {
    TProtocol* protocol = output.Rewind();
    // Building and destroying the writer is part of the measured time. The name "call" and the
    // number 1 match what the other two routes pass to writeMessageBegin.
    MoviToThrift writer(protocol, descriptor, "call", 1, kReplyBufferSize);
    // The buffer grows only when the reply exceeds it: 5,000 bytes against a size of 4,096 cause a
    // realloc to 5,000, while 300 bytes skip it. As realloc may move the block, pointer and size
    // are updated together.
    if (bytes.size() > writer.replyBufSize) {
      writer.replyBuf = static_cast<unsigned char*>(std::realloc(writer.replyBuf, bytes.size()));
      writer.replyBufSize = static_cast<uint32_t>(bytes.size());
    }
    std::memcpy(writer.replyBuf, bytes.data(), bytes.size());
    // The length is set separately from the buffer size because the buffer is usually larger than
    // the reply it holds.
    writer.replyLen = static_cast<uint32_t>(bytes.size());
    writer.WriteResult(true, false, true);
    benchmark::DoNotOptimize(output.transport->available_read());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
  state.counters["thrift_bytes"] = output.transport->available_read();
}

// ResultT is the generated result struct of the call and ProtoT the generated message;
// replybridge::ToThrift needs an overload for ProtoT that returns the type of ResultT's success
// member.
template <typename ResultT, typename ProtoT>
void CompiledBridge(benchmark::State& state, const Message& reply) {
  const std::string bytes = reply.SerializeAsString();
  Output output;
  for (auto _ : state) {
    TProtocol* protocol = output.Rewind();
    // A fresh message and result per iteration, so their allocations count as they would for a
    // single request.
    ProtoT parsed;
    parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    ResultT result;
    result.success = replybridge::ToThrift(parsed);
    // The generated write emits success only when this flag is set; without it the reply would
    // hold an empty result struct.
    result.__isset.success = true;
    protocol->writeMessageBegin("call", tp::T_REPLY, 1);
    result.write(protocol);
    protocol->writeMessageEnd();
    protocol->getTransport()->flush();
    benchmark::DoNotOptimize(output.transport->available_read());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
  state.counters["thrift_bytes"] = output.transport->available_read();
}

void ReflectionPath(benchmark::State& state, const std::string& message, const Message& reply) {
  const std::string bytes = reply.SerializeAsString();
  // A pool of its own, built from the same .proto descriptors, so that no generated code runs.
  google::protobuf::DescriptorPool pool;
  // The new pool holds this file alone, so BuildFile can succeed only if the file imports nothing
  // the pool lacks.
  google::protobuf::FileDescriptorProto file;
  pb::Everything::descriptor()->file()->CopyTo(&file);
  const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
  google::protobuf::DynamicMessageFactory factory(&pool);
  // The prototype belongs to the factory, and the factory relies on the pool, so both must outlive
  // every message created from it. The lookup expects the full message name, package included.
  const Message* prototype = factory.GetPrototype(built->pool()->FindMessageTypeByName(message));
  Output output;
  for (auto _ : state) {
    TProtocol* protocol = output.Rewind();
    std::unique_ptr<Message> m(prototype->New());
    m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    protocol->writeMessageBegin("call", tp::T_REPLY, 1);
    protocol->writeStructBegin("result");
    // Thrift keeps field 0 of a result struct for the return value, so the hand-written header
    // here mirrors what the generated result struct writes.
    protocol->writeFieldBegin("success", tp::T_STRUCT, 0);
    ReflectStruct(*protocol, *m);
    protocol->writeFieldEnd();
    protocol->writeFieldStop();
    protocol->writeStructEnd();
    protocol->writeMessageEnd();
    protocol->getTransport()->flush();
    benchmark::DoNotOptimize(output.transport->available_read());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
  state.counters["thrift_bytes"] = output.transport->available_read();
}

// Shape is pasted into the function names, so a Shape of Foo gives Reply_Foo_Writer and its two
// siblings. Call selects the generated result struct, and make is an expression evaluated once per
// benchmark run, before the timed loop.
#define KWM_REPLY_SHAPE(Shape, Message, Call, Proto, make)                               \
  void Reply_##Shape##_Writer(benchmark::State& state) { Writer(state, Message, make); } \
  void Reply_##Shape##_CompiledBridge(benchmark::State& state) {                         \
    CompiledBridge<th::TranslationService_##Call##_result, pb::Proto>(state, make);      \
  }                                                                                      \
  void Reply_##Shape##_Reflection(benchmark::State& state) {                             \
    ReflectionPath(state, Message, make);                                                \
  }                                                                                      \
  BENCHMARK(Reply_##Shape##_Writer);                                                     \
  BENCHMARK(Reply_##Shape##_CompiledBridge);                                             \
  BENCHMARK(Reply_##Shape##_Reflection);

// Applies the macro to each entry of the shared shape list, so a shape added there gets its three
// reply benchmarks without a change here.
KWM_TRANSLATION_SHAPES(KWM_REPLY_SHAPE)

}  // namespace
