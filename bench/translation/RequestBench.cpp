// Request encoding: Thrift binary bytes of a request's argument struct in, protobuf bytes out,
// on six message shapes, by the library's translator, by the compiled bridge a programmer would
// write by hand (generated Thrift struct read, copy into the generated protobuf message,
// SerializeToArray), and by libprotobuf's reflection path (a DynamicMessage of the same
// descriptors filled through Reflection). Bytes processed are the Thrift input bytes.
#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TranslationService.h"
#include "libkwm/infra/ThriftToMovi.h"
#include "tests/translation/ReplyBridge.h"
#include "tests/translation/TranslationFixture.h"
#include "Shapes.h"
#include "translation.pb.h"
#include "translation_types.h"

namespace {

namespace pb = kwmtest;
namespace th = kwmtest_thrift;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using namespace apache::thrift::protocol;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Times three routes from the same Thrift argument bytes to protobuf bytes. KWM_REQUEST_SHAPE
// generates three benchmarks per shape, which call Translator, CompiledBridge and Reflection; each
// wraps the encoded arguments in one Input and rewinds it at the start of every iteration. The
// compiled route reads a generated struct and moves it across with the Copy overloads. The
// reflection route goes through ReflectArgs, which hands the request to ReflectStruct and
// ReflectValue, and these recurse into each other for nested messages.
constexpr int kTranslatorBufferSize = 4096;

// ---- The shapes, in their Thrift form ----

th::Scalars FlatScalars() { return replybridge::ToThrift(benchshapes::FlatScalars()); }
// These helpers reuse the names of the benchshapes builders they convert, so a make expression
// from the shared shape list yields a Thrift struct in this file. That is also why benchshapes is
// qualified here instead of imported: an unqualified call would be ambiguous.
th::Repeated TextHeavy() { return replybridge::ToThrift(benchshapes::TextHeavy()); }
th::Repeated PackedInts() { return replybridge::ToThrift(benchshapes::PackedInts()); }
th::Repeated SubMessages() { return replybridge::ToThrift(benchshapes::SubMessages()); }
th::Nest Nested(int levels) { return replybridge::ToThrift(benchshapes::Nested(levels)); }
th::Repeated Uint64Texts() { return replybridge::ToThrift(benchshapes::Uint64Texts()); }

// ---- The compiled bridge: hand-written copies between the generated classes ----

void Copy(const th::Leaf& t, pb::Leaf* p) {
  // Only fields marked as set are copied, so an unset one stays absent from the encoded message.
  if (t.__isset.name) p->set_name(t.name);
  if (t.__isset.value) p->set_value(t.value);
}

// Covers each scalar kind once; the calls need no conversion except for unsigned integers, float
// and the enum.
void Copy(const th::Scalars& t, pb::Scalars* p) {
  if (t.__isset.f_int32) p->set_f_int32(t.f_int32);
  if (t.__isset.f_sint32) p->set_f_sint32(t.f_sint32);
  if (t.__isset.f_sfixed32) p->set_f_sfixed32(t.f_sfixed32);
  if (t.__isset.f_int64) p->set_f_int64(t.f_int64);
  if (t.__isset.f_sint64) p->set_f_sint64(t.f_sint64);
  if (t.__isset.f_sfixed64) p->set_f_sfixed64(t.f_sfixed64);
  // Unsigned values arrive as decimal text, the counterpart of what the reply side writes:
  // "4294967295" becomes 4294967295. Text without leading digits gives 0.
  if (t.__isset.f_uint32) p->set_f_uint32(std::strtoul(t.f_uint32.c_str(), nullptr, 10));
  if (t.__isset.f_fixed32) p->set_f_fixed32(std::strtoul(t.f_fixed32.c_str(), nullptr, 10));
  if (t.__isset.f_uint64) p->set_f_uint64(std::strtoull(t.f_uint64.c_str(), nullptr, 10));
  if (t.__isset.f_fixed64) p->set_f_fixed64(std::strtoull(t.f_fixed64.c_str(), nullptr, 10));
  // Thrift has only double, so the value is narrowed: 0.1 is rounded to the nearest float.
  if (t.__isset.f_float) p->set_f_float(static_cast<float>(t.f_float));
  if (t.__isset.f_double) p->set_f_double(t.f_double);
  if (t.__isset.f_bool) p->set_f_bool(t.f_bool);
  if (t.__isset.f_enum) p->set_f_enum(static_cast<pb::Colour>(t.f_enum));
  if (t.__isset.f_string) p->set_f_string(t.f_string);
  if (t.__isset.f_bytes) p->set_f_bytes(t.f_bytes);
  // Calling mutable_f_message marks the sub-message as present even if nothing inside it is set,
  // so an empty one is still encoded. The flag test therefore has to come first.
  if (t.__isset.f_message) Copy(t.f_message, p->mutable_f_message());
  if (t.__isset.f_mid_number) p->set_f_mid_number(t.f_mid_number);
  if (t.__isset.f_high_number) p->set_f_high_number(t.f_high_number);
}

// Repeated fields are reserved once, as a programmer who knows the count would write it.
void Copy(const th::Repeated& t, pb::Repeated* p) {
  // Lists are copied without testing __isset, since an empty list adds no elements and so encodes
  // to nothing, just like an unset one.
  p->mutable_p_int32()->Add(t.p_int32.begin(), t.p_int32.end());
  p->mutable_p_uint64()->Reserve(static_cast<int>(t.p_uint64.size()));
  for (const std::string& v : t.p_uint64) p->add_p_uint64(std::strtoull(v.c_str(), nullptr, 10));
  p->mutable_r_string()->Reserve(static_cast<int>(t.r_string.size()));
  for (const std::string& v : t.r_string) p->add_r_string(v);
  p->mutable_r_message()->Reserve(static_cast<int>(t.r_message.size()));
  // The new element is owned by p; Copy fills it in place, which avoids a temporary message.
  for (const th::Leaf& v : t.r_message) Copy(v, p->add_r_message());
}

void Copy(const th::Nest& t, pb::Nest* p) {
  if (t.__isset.payload) p->set_payload(t.payload);
  // The nested value is held through a pointer because the type contains itself, so both the flag
  // and the pointer are checked before the dereference. Recursion ends at the first level without
  // an inner value: three levels take three calls.
  if (t.__isset.inner && t.inner) Copy(*t.inner, p->mutable_inner());
}

// ---- The reflection path: Thrift values set through Reflection on a DynamicMessage ----

void ReflectStruct(TProtocol& p, Message* m);

// Reads exactly one value from p and stores it in field f, appending when add is true and
// overwriting otherwise. The read call follows the descriptor and not the type on the wire, so the
// two must agree or the reads that follow would start at the wrong byte. For a repeated field add
// must be true, for a singular one false.
void ReflectValue(TProtocol& p, Message* m, const FieldDescriptor* f, bool add) {
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v;
      p.readI32(v);
      add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t v;
      p.readI32(v);
      // The number goes in directly, with no lookup of an enum value descriptor by the caller.
      add ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v;
      p.readI64(v);
      add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      std::string s;
      p.readString(s);
      // On platforms where unsigned long has 64 bits, the cast keeps the low 32 of them, so
      // "4294967296" would become 0; values in the uint32 range pass unchanged.
      uint32_t v = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
      add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      std::string s;
      p.readString(s);
      uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
      add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v;
      p.readDouble(v);
      add ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double v;
      p.readDouble(v);
      // The wire value is always a double, eight bytes, even for a float field, so it is read at
      // full width and narrowed afterwards.
      add ? r->AddFloat(m, f, static_cast<float>(v)) : r->SetFloat(m, f, static_cast<float>(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v;
      p.readBool(v);
      add ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v;
      // String and bytes fields share this case; readBinary takes the length-prefixed bytes as
      // they are.
      p.readBinary(v);
      add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // AddMessage appends a new element, while MutableMessage creates the sub-message on first
      // use and returns the existing one later. Either way m owns the result, so nothing is freed
      // here.
      ReflectStruct(p, add ? r->AddMessage(m, f) : r->MutableMessage(m, f));
      break;
  }
}

void ReflectStruct(TProtocol& p, Message* m) {
  const google::protobuf::Descriptor* d = m->GetDescriptor();
  std::string name;
  TType type;
  int16_t id;
  p.readStructBegin(name);
  while (true) {
    p.readFieldBegin(name, type, id);
    // The stop marker is a bare type byte without a number or value, so the loop leaves before any
    // lookup or readFieldEnd.
    if (type == T_STOP) break;
    const FieldDescriptor* f = d->FindFieldByNumber(id);
    if (f == nullptr) {
      // A number the descriptor does not know still has a value on the wire; it must be consumed,
      // or its bytes would be read as the next field header.
      p.skip(type);
    } else if (type == T_LIST) {
      TType elementType;
      uint32_t count;
      p.readListBegin(elementType, count);
      // Each element is appended singly. With a count of 3 there are three calls with add set, and
      // a count of 0 leaves the field empty.
      for (uint32_t i = 0; i < count; ++i) ReflectValue(p, m, f, true);
      p.readListEnd();
    } else {
      ReflectValue(p, m, f, false);
    }
    p.readFieldEnd();
  }
  p.readStructEnd();
}

// Reads the argument struct and fills the request message from field 1.
void ReflectArgs(TProtocol& p, Message* m) {
  // The input begins directly with the argument struct, with no message header before it, so
  // reading starts at readStructBegin.
  std::string name;
  TType type;
  int16_t id;
  p.readStructBegin(name);
  while (true) {
    p.readFieldBegin(name, type, id);
    if (type == T_STOP) break;
    // Both number and type have to match, so a field 1 of another type is skipped like any other
    // argument, and m stays empty if no request struct is found.
    if (id == 1 && type == T_STRUCT) {
      ReflectStruct(p, m);
    } else {
      p.skip(type);
    }
    p.readFieldEnd();
  }
  p.readStructEnd();
}

// ---- The runs ----

// One input reused by every iteration: a memory transport reset over the same bytes, with its
// count of consumed bytes (which Thrift checks against the maximum message size) reset too, as
// the server does after every message (readEnd).
struct Input {
  // Keeps its own copy of the input, since the transport works on these bytes without copying
  // them.
  explicit Input(const std::string& bytes)
      : bytes(bytes),
        transport(std::make_shared<apache::thrift::transport::TMemoryBuffer>()),
        protocol(std::make_shared<TBinaryProtocol>(transport)) {}
  TProtocol* Rewind() {
    // The transport only observes the buffer, so bytes must not be resized or destroyed while a
    // read is under way. Nothing is copied, which keeps the rewind cheap whatever the input size.
    transport->resetBuffer(reinterpret_cast<uint8_t*>(&bytes[0]),
                           static_cast<uint32_t>(bytes.size()));
    transport->readEnd();
    return protocol.get();
  }
  std::string bytes;
  // Declared before protocol because the protocol is constructed from it.
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> transport;
  std::shared_ptr<TBinaryProtocol> protocol;
};

// Takes the request by value and encodes it once, before the loop; ThriftT is deduced from the
// make expression.
template <typename ThriftT>
void Translator(benchmark::State& state, const std::string& message, ThriftT request) {
  Input input(kwmtest::ThriftArgsBytes(request));
  const message_descriptor* descriptor = kwmtest::TranslationMessage(message);
  for (auto _ : state) {
    TProtocol* protocol = input.Rewind();
    // A new translator per iteration puts its construction and destruction into the measured time,
    // starting each time from the same 4,096-byte buffer size.
    ThriftToMovi translator(descriptor, kTranslatorBufferSize);
    bool gotRequest = false;
    // The return value is the encoded length and has to be stored by the caller, who passes in the
    // translator's own buffer pointer.
    translator.protoLen = translator.ReadThriftInput(protocol, translator.protoBuf, gotRequest);
    // Both results are handed to the benchmark library so that the compiler cannot drop the
    // translation as unused work.
    benchmark::DoNotOptimize(translator.protoBuf);
    benchmark::DoNotOptimize(translator.protoLen);
  }
  state.SetBytesProcessed(state.iterations() * input.bytes.size());
}

// ArgsT and ProtoT are given explicitly and ThriftT is deduced. ArgsT must have a request member,
// and a Copy overload must exist from that member's type to ProtoT.
template <typename ArgsT, typename ProtoT, typename ThriftT>
void CompiledBridge(benchmark::State& state, ThriftT request) {
  Input input(kwmtest::ThriftArgsBytes(request));
  // One output buffer of 1 MiB serves the whole run, so its allocation is not timed. A message has
  // to fit in it, because SerializeToArray fails when the buffer is too small.
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state) {
    TProtocol* protocol = input.Rewind();
    // The struct and the message are built anew each time, so no strings or list storage carry
    // over from the previous iteration.
    ArgsT args;
    args.read(protocol);
    ProtoT message;
    Copy(args.request, &message);
    // SerializeToArray sizes the message itself (once) and leaves the size cached.
    message.SerializeToArray(out.data(), static_cast<int>(out.size()));
    int size = message.GetCachedSize();
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(state.iterations() * input.bytes.size());
}

// Same input and output handling as the compiled route, but the message type is found by name at
// run time, so only ThriftT remains as a template parameter.
template <typename ThriftT>
void Reflection(benchmark::State& state, const std::string& message, ThriftT request) {
  Input input(kwmtest::ThriftArgsBytes(request));
  // A pool of its own, built from the same .proto descriptors, so that no generated code runs.
  google::protobuf::DescriptorPool pool;
  google::protobuf::FileDescriptorProto file;
  // Only the description of the schema is taken from the generated class, before the loop starts.
  pb::Everything::descriptor()->file()->CopyTo(&file);
  const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
  google::protobuf::DynamicMessageFactory factory(&pool);
  // Looking up the type and building the prototype happen once; an iteration pays only for New().
  // Pool and factory are declared before the loop's messages and so outlive them.
  const Message* prototype = factory.GetPrototype(built->pool()->FindMessageTypeByName(message));
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state) {
    TProtocol* protocol = input.Rewind();
    // New() passes ownership to the caller, and the unique_ptr frees the message at the end of the
    // iteration, inside the measured time.
    std::unique_ptr<Message> m(prototype->New());
    ReflectArgs(*protocol, m.get());
    m->SerializeToArray(out.data(), static_cast<int>(out.size()));
    // The cached size is the one computed by the serialization just above, so this line has to
    // stay after it.
    int size = m->GetCachedSize();
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(state.iterations() * input.bytes.size());
}

// Takes the same five parameters as the reply macro, so one shape list can drive both files. Call
// selects the generated argument struct, and make is evaluated in each benchmark function, outside
// the timed loop.
#define KWM_REQUEST_SHAPE(Shape, Message, Call, Proto, make)                                       \
  void Request_##Shape##_Translator(benchmark::State& state) { Translator(state, Message, make); } \
  void Request_##Shape##_CompiledBridge(benchmark::State& state) {                                 \
    CompiledBridge<th::TranslationService_##Call##_args, pb::Proto>(state, make);                  \
  }                                                                                                \
  void Request_##Shape##_Reflection(benchmark::State& state) {                                     \
    Reflection(state, Message, make);                                                              \
  }                                                                                                \
  BENCHMARK(Request_##Shape##_Translator);                                                         \
  BENCHMARK(Request_##Shape##_CompiledBridge);                                                     \
  BENCHMARK(Request_##Shape##_Reflection);

// Expands to the functions and registrations for every listed shape; they land in the anonymous
// namespace, so their names cannot clash with other source files.
KWM_TRANSLATION_SHAPES(KWM_REQUEST_SHAPE)

}  // namespace
