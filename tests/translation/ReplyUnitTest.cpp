// The reply writer over small hand-built field maps: the Thrift bytes of each protobuf reply,
// byte for byte, through the binary protocol (rendered in memory) and through a protocol the
// writer does not know (checked, then written call by call), which must agree.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "libkwm/infra/MoviToThrift.h"
#include "platform/DaemonTraceFile.h"
#include "tests/translation/TranslationFixture.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using kwmtest::OpaqueProtocol;
using kwmtest::Varint;
namespace tp = apache::thrift::protocol;

// "08 01 ff" -> bytes.
std::string Hex(const char* text) {
  // Digits must come in pairs, with blanks only between pairs, since each step takes two
  // characters at once. A pair "00" puts a real NUL into the string, so results must be joined as
  // std::string and not as C text.
  std::string out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Field maps built by hand; owns its descriptors.
class Fields {
 public:
  // Returns the object itself so that calls can be chained. The defaults give a plain optional
  // field outside any union. The sub map is borrowed, not copied, so the Fields object it comes
  // from must outlive this one.
  Fields& Add(uint32_t number, ProtobufCType type, ProtobufCLabel label = PROTOBUF_C_LABEL_OPTIONAL,
              uint32_t flags = 0, uint32_t unionId = KWM_NO_UNION_ID, field_map* sub = nullptr) {
    auto field = std::make_unique<field_descriptor>();
    field->label = label;
    field->type = type;
    field->flags = flags;
    field->unionId = unionId;
    field->subMsgFields = sub;
    // The map holds a bare pointer and owned_ holds the ownership, so the pointer has to be taken
    // before the move below empties it. Adding a number twice makes the map point to the newer
    // descriptor while the older one stays allocated.
    map_[number] = field.get();
    owned_.push_back(std::move(field));
    return *this;
  }
  // A type or label outside protobuf-c's enumerations, as a descriptor may hold one.
  Fields& AddStored(uint32_t number, int32_t type, int32_t label) {
    // A valid field is created first, then both members are overwritten byte by byte. This stores
    // values such as type 17 or label 5 without converting an out-of-range integer to the
    // enumeration.
    Add(number, PROTOBUF_C_TYPE_INT32);
    std::memcpy(&map_[number]->type, &type, sizeof type);
    std::memcpy(&map_[number]->label, &label, sizeof label);
    return *this;
  }
  // Gives out the live map, so it can serve as the sub map of another field, or of a field in this
  // same map, and fields added later still show through the pointer.
  field_map* map() { return &map_; }
  message_descriptor* message() {
    // The descriptor points into this object and is linked again at each call, so the result is
    // good only while the Fields object lives and stays in place.
    message_.fields = &map_;
    return &message_;
  }

 private:
  field_map map_;
  message_descriptor message_;
  std::vector<std::unique_ptr<field_descriptor>> owned_;
};

struct Output {
  // Stays -1 when the writer throws, because the assignment from its return value is then not
  // reached. Two throwing runs therefore still compare equal in Render.
  int result = -1;
  bool threw = false;
  std::string exceptionText;
  std::string bytes;
};

// Selects the writer call and its flags. The expectations below show the differences: kMessage
// gives the bare result struct, the unary kinds add the message envelope, and kUnaryUnchecked
// writes a normal reply even if the call's status is a failure.
enum class Write { kMessage, kUnary, kUnaryUnchecked, kStreamAck, kStreamAckEnvelope };

// Loads a new writer by hand with the reply bytes and the call's status, makes one write call and
// collects what came of it: return value, exception text and the bytes that reached the memory
// transport.
Output RunWriter(message_descriptor* message, const std::string& reply, Write what, bool opaque,
                 grpc_status_code status = GRPC_STATUS_OK, const std::string& details = "") {
  auto transport = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TProtocol> protocol = std::make_shared<TBinaryProtocol>(transport);
  // The writer cannot recognise an opaque protocol as binary: it takes the check-then-write path.
  if (opaque) protocol = std::make_shared<OpaqueProtocol>(protocol);
  // The name "Get" and the number 7 come back as method name and sequence id in the message
  // headers that the envelope tests expect.
  MoviToThrift writer(protocol.get(), message, "Get", 7, 4);
  // The extra byte keeps the size above zero for an empty reply, as realloc to size 0 may free the
  // block and return null. The writer's own block is resized here, so it must come from the malloc
  // family.
  writer.replyBuf = static_cast<unsigned char*>(std::realloc(writer.replyBuf, reply.size() + 1));
  std::memcpy(writer.replyBuf, reply.data(), reply.size());
  // The length counts the reply bytes alone while replyBufSize below includes the spare byte, so
  // the writer must stop at replyLen and not at the end of the buffer.
  writer.replyLen = static_cast<uint32_t>(reply.size());
  writer.replyBufSize = static_cast<uint32_t>(reply.size() + 1);
  writer.status = status;
  writer.details = details;
  Output out;
  try {
    // The second flag of WriteResult is false in these calls. The first adds the envelope, and the
    // third makes a failed status turn into the exception reply.
    switch (what) {
      case Write::kMessage: out.result = writer.WriteResult(false, false, false); break;
      case Write::kUnary: out.result = writer.WriteResult(true, false, true); break;
      case Write::kUnaryUnchecked: out.result = writer.WriteResult(true, false, false); break;
      case Write::kStreamAck: out.result = writer.WriteStreamResult(false); break;
      case Write::kStreamAckEnvelope: out.result = writer.WriteStreamResult(true); break;
    }
  } catch (const TException& e) {
    out.threw = true;
    out.exceptionText = e.what();
  }
  // Read after the catch on purpose: on a failed call the writer first puts the exception reply on
  // the transport and then throws, so the bytes matter in that case too.
  out.bytes = transport->getBufferAsString();
  return out;
}

// Runs both paths and insists that they agree.
Output Render(message_descriptor* message, const std::string& reply, Write what = Write::kMessage,
              grpc_status_code status = GRPC_STATUS_OK, const std::string& details = "") {
  // Each run gets its own writer and transport, so neither can see state left by the other. As the
  // two are compared field by field, a caller that checks the returned binary output has checked
  // both paths.
  Output binary = RunWriter(message, reply, what, false, status, details);
  Output opaque = RunWriter(message, reply, what, true, status, details);
  EXPECT_EQ(binary.result, opaque.result);
  EXPECT_EQ(binary.threw, opaque.threw);
  EXPECT_EQ(binary.exceptionText, opaque.exceptionText);
  EXPECT_EQ(binary.bytes, opaque.bytes);
  return binary;
}

// The bytes Thrift's own binary protocol writes.
std::string Thrift(const std::function<void(TProtocol&)>& write) {
  // Expected bytes come from Thrift itself, not from the writer under test. The binary protocol
  // puts neither field nor struct names on the wire, so the names passed in the expectations have
  // no effect on the comparison.
  auto transport = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(transport);
  write(protocol);
  return transport->getBufferAsString();
}

// The "result" struct of a stream message around fields.
std::string ResultStruct(const std::function<void(TProtocol&)>& fields) {
  return Thrift([&](TProtocol& p) {
    // Beginning and ending a struct writes no bytes in the binary protocol; the stop byte does. A
    // result struct without fields is therefore the single byte 00.
    p.writeStructBegin("result");
    fields(p);
    p.writeFieldStop();
    p.writeStructEnd();
  });
}

// Seven bytes on the wire: type 08, a two-byte id and a four-byte value, both big-endian. Id 1
// with value 5 gives 08 00 01 00 00 00 05.
void I32Field(TProtocol& p, int16_t id, int32_t v) {
  p.writeFieldBegin("", tp::T_I32, id);
  p.writeI32(v);
  p.writeFieldEnd();
}

// Callers name T explicitly because it cannot be deduced from a braced list. The header holds
// element type and count ahead of the elements, so an empty list still writes a field with count
// 0.
template <typename T>
void ListField(TProtocol& p, int16_t id, tp::TType type, const std::vector<T>& values,
               void (*write)(TProtocol&, const T&)) {
  p.writeFieldBegin("", tp::T_LIST, id);
  p.writeListBegin(type, static_cast<uint32_t>(values.size()));
  for (const T& v : values) write(p, v);
  p.writeListEnd();
  p.writeFieldEnd();
}
// The three element writers take const references, even to small values, to match the function
// pointer type that ListField expects.
void WriteI32(TProtocol& p, const int32_t& v) { p.writeI32(v); }
void WriteBool(TProtocol& p, const bool& v) { p.writeBool(v); }
void WriteText(TProtocol& p, const std::string& v) { p.writeString(v); }

// Collects the Thrift-flag traces while it lives.
class TraceCapture {
 public:
  TraceCapture() {
    // The callback keeps a pointer to this object, so the destructor has to remove it before
    // lines_ goes away, or a later trace would write into a dead vector.
    Calvory::DaemonTraceFile::SetCapture([this](const Calvory::TraceRecord& r) {
      if (r.flag == 5) lines_.push_back(r.text);
    });
  }
  ~TraceCapture() { Calvory::DaemonTraceFile::SetCapture(nullptr); }
  // Looks for a part of a line, so callers can leave out the changing remainder. An empty text
  // matches the first line there is, but with no line collected the answer is still false.
  bool Has(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::vector<std::string> lines_;
};

TEST(ReplyWriterTest, MembersBecomeFieldsInArrivalOrder) {
  Fields leaf;
  leaf.Add(1, PROTOBUF_C_TYPE_STRING);
  Fields f;
  // One map covers the cases of all rows: plain, repeated and packed fields, field 6 as a member
  // of union 5, the packed flag on text (14), three labels for singular fields, and a number too
  // large for a signed 16-bit id (40000).
  f.Add(1, PROTOBUF_C_TYPE_INT32)
      .Add(2, PROTOBUF_C_TYPE_INT32)
      .Add(3, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_REPEATED)
      .Add(4, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(5, PROTOBUF_C_TYPE_ENUM, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(6, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_NONE, KWM_FIELD_FLAG_ONEOF, 5)
      .Add(7, PROTOBUF_C_TYPE_UINT32)
      .Add(8, PROTOBUF_C_TYPE_FLOAT)
      .Add(9, PROTOBUF_C_TYPE_BOOL)
      .Add(10, PROTOBUF_C_TYPE_BYTES)
      .Add(11, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_OPTIONAL, 0, KWM_NO_UNION_ID, leaf.map())
      .Add(12, PROTOBUF_C_TYPE_BOOL, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(13, PROTOBUF_C_TYPE_FIXED32, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(14, PROTOBUF_C_TYPE_STRING, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(15, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_NONE)
      .Add(40000, PROTOBUF_C_TYPE_SINT64)
      .Add(17, PROTOBUF_C_TYPE_UINT64)
      .Add(18, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_REQUIRED);
  // The inner lambda copies id and v, since it runs long after the outer call and its parameters
  // have ended.
  auto i32 = [](int16_t id, int32_t v) { return [=](TProtocol& p) { I32Field(p, id, v); }; };

  struct Row {
    const char* what;
    std::string reply;
    std::function<void(TProtocol&)> fields;
  };
  // A protobuf tag is field number * 8 + wire type, as a varint: 18 is 24, field 3 as varint, and
  // 22 is 34, field 4 with a length. The bytes 98 01 are 24 + 128 = 152, field 19, which the map
  // lacks.
  const Row rows[] = {
      {"empty reply", "", [](TProtocol&) {}},
      {"unknown member passed over", Hex("08 01 98 01 01 10 02"),
       [](TProtocol& p) { I32Field(p, 1, 1), I32Field(p, 2, 2); }},
      {"unpacked run is one list", Hex("18 01 18 02 18 03"),
       [](TProtocol& p) {
         // Three neighbouring members of field 3 must end up under one list header with count 3,
         // so the writer has to find the end of the run before that header is final.
         ListField<int32_t>(p, 3, tp::T_I32, {1, 2, 3}, WriteI32);
       }},
      {"interrupted run is two lists", Hex("18 01 08 05 18 02"),
       [](TProtocol& p) {
         // The member of field 1 ends the first run. Arrival order is kept and nothing is merged
         // later, so field 3 appears twice in the output with one element in each list.
         ListField<int32_t>(p, 3, tp::T_I32, {1}, WriteI32);
         I32Field(p, 1, 5);
         ListField<int32_t>(p, 3, tp::T_I32, {2}, WriteI32);
       }},
      {"packed int32", Hex("22 03 01 02 03"),
       [](TProtocol& p) {
         ListField<int32_t>(p, 4, tp::T_I32, {1, 2, 3}, WriteI32);
       }},
      {"packed enum", Hex("2a 02 05 06"),
       [](TProtocol& p) {
         ListField<int32_t>(p, 5, tp::T_I32, {5, 6}, WriteI32);
       }},
      {"packed field sent unpacked", Hex("20 07"),
       [](TProtocol& p) { ListField<int32_t>(p, 4, tp::T_I32, {7}, WriteI32); }},
      {"unpacked field sent packed", Hex("1a 02 07 08"),
       [](TProtocol& p) {
         // The wire type decides how a repeated scalar is read, not the packed flag: 1a is field 3
         // with a length, and its payload 07 08 gives two elements although the flag is not set.
         ListField<int32_t>(p, 3, tp::T_I32, {7, 8}, WriteI32);
       }},
      {"packed and unpacked members of one run", Hex("22 02 01 02 20 03 22 01 04"),
       [](TProtocol& p) {
         // Both encodings count toward one run: two elements in the first block, one single member
         // and one in the last block make a list of 4.
         ListField<int32_t>(p, 4, tp::T_I32, {1, 2, 3, 4}, WriteI32);
       }},
      {"packed empty payload", Hex("22 00"),
       [](TProtocol& p) { ListField<int32_t>(p, 4, tp::T_I32, {}, WriteI32); }},
      {"negative int32 in ten bytes", Hex("08 ff ff ff ff ff ff ff ff ff 01"), i32(1, -1)},
      {"oneof member wrapped in its union", Hex("30 07"),
       [](TProtocol& p) {
         // The union adds a struct under its own id 5, and the member keeps its id 6 inside it.
         // The inner stop byte closes the union before the result struct goes on.
         p.writeFieldBegin("success", tp::T_STRUCT, 5);
         p.writeStructBegin("union");
         I32Field(p, 6, 7);
         p.writeFieldStop();
         p.writeStructEnd();
         p.writeFieldEnd();
       }},
      {"uint32 maximum as text", Hex("38 ff ff ff ff 0f"),
       [](TProtocol& p) {
         // Thrift has no unsigned integers, so the value travels as text. Four groups of seven one
         // bits plus the 4 bits of 0f make 32 bits, which as an i32 would read as -1.
         p.writeFieldBegin("", tp::T_STRING, 7);
         p.writeString("4294967295");
         p.writeFieldEnd();
       }},
      {"uint64 maximum as text", Hex("88 01 ff ff ff ff ff ff ff ff ff 01"),
       [](TProtocol& p) {
         p.writeFieldBegin("", tp::T_STRING, 17);
         p.writeString("18446744073709551615");
         p.writeFieldEnd();
       }},
      {"float widened", Hex("45 00 00 c0 3f"),
       [](TProtocol& p) {
         // The bytes 00 00 c0 3f are 1.5 in little-endian order. 1.5 is exact in both widths, so
         // the comparison does not depend on rounding.
         p.writeFieldBegin("", tp::T_DOUBLE, 8);
         p.writeDouble(1.5);
         p.writeFieldEnd();
       }},
      {"bool read through a length prefix", Hex("4a 01 00"),
       [](TProtocol& p) {
         // Tag 4a is field 9 with a length instead of a varint. The payload byte is 00, so the
         // expected true can come only from the length byte 01.
         p.writeFieldBegin("", tp::T_BOOL, 9);
         p.writeBool(true);
         p.writeFieldEnd();
       }},
      {"bytes carried whole", Hex("52 03 41 00 42") + Hex("52 00"),
       [](TProtocol& p) {
         p.writeFieldBegin("", tp::T_STRING, 10);
         // The length 3 is given explicitly, because a string built from the literal alone would
         // end at the NUL and lose the B.
         p.writeString(std::string("A\0B", 3));
         p.writeFieldEnd();
         // A second member of a singular field is written as another field rather than replacing
         // the first, and empty bytes still yield a field with length 0.
         p.writeFieldBegin("", tp::T_STRING, 10);
         p.writeString("");
         p.writeFieldEnd();
       }},
      {"nested message", Hex("5a 03 0a 01 78"),
       [](TProtocol& p) {
         p.writeFieldBegin("", tp::T_STRUCT, 11);
         p.writeStructBegin("out");
         p.writeFieldBegin("", tp::T_STRING, 1);
         p.writeString("x");
         p.writeFieldEnd();
         p.writeFieldStop();
         p.writeStructEnd();
         p.writeFieldEnd();
       }},
      {"packed bools", Hex("62 03 01 00 01"),
       [](TProtocol& p) {
         ListField<bool>(p, 12, tp::T_BOOL, {true, false, true}, WriteBool);
       }},
      {"packed fixed32 remainder ignored", Hex("6a 06 01 00 00 00 02 00"),
       [](TProtocol& p) { ListField<std::string>(p, 13, tp::T_STRING, {"1"}, WriteText); }},
      {"packed flag on a text field", Hex("72 01 61 72 00 72 01 62"),
       [](TProtocol& p) {
         // The packed flag has no effect on text: each member is one element, and the empty one in
         // the middle counts too.
         ListField<std::string>(p, 14, tp::T_STRING, {"a", "", "b"}, WriteText);
       }},
      {"proto3 singular label", Hex("78 09"), i32(15, 9)},
      {"required label", Hex("90 01 04"), i32(18, 4)},
      {"field number 40000", Hex("80 c4 13 03"),
       [](TProtocol& p) {
         // The id is 16 bits wide, so 40000 wraps to 40000 - 65536 = -25536. The value 03 is
         // zigzag for -2.
         p.writeFieldBegin("", tp::T_I64, -25536);
         p.writeI64(-2);
         p.writeFieldEnd();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Output out = Render(f.message(), row.reply);
    EXPECT_EQ(out.result, 0);
    EXPECT_FALSE(out.threw);
    EXPECT_EQ(out.bytes, ResultStruct(row.fields));
  }
}

TEST(ReplyWriterTest, UndecodableMessagesWriteNothing) {
  Fields leaf;
  leaf.Add(1, PROTOBUF_C_TYPE_INT32);
  Fields f;
  // Fields 8 and 9 hold a type and a label outside the enumerations. They do no harm to the other
  // rows, as the fault shows only when a member with that number arrives.
  f.Add(1, PROTOBUF_C_TYPE_INT32)
      .Add(3, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_REPEATED)
      .Add(4, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(5, PROTOBUF_C_TYPE_DOUBLE)
      .Add(6, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_OPTIONAL, 0, KWM_NO_UNION_ID, leaf.map())
      .Add(7, PROTOBUF_C_TYPE_BOOL, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .AddStored(8, 17, PROTOBUF_C_LABEL_OPTIONAL)
      .AddStored(9, PROTOBUF_C_TYPE_INT32, 5)
      .Add(10, PROTOBUF_C_TYPE_SINT64, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(11, PROTOBUF_C_TYPE_STRING);
  struct Row {
    const char* what;
    std::string reply;
    // A part of the trace that must turn up. Capture spans both runs of Render, so a line from
    // either path satisfies it.
    const char* trace;
  };
  // Offsets in the traces count from the start of the message. A bad tag is reported where it
  // starts, a bad value where the value starts: in 08 01 08 ff ff the second tag is at 2, so its
  // varint fails at 3.
  const Row rows[] = {
      {"unknown member of wire type 3", Hex("08 01 9b 01"), "unsupported wire type 3 at offset 4"},
      {"tag of five continuation bytes", Hex("ff ff ff ff ff"),
       "ParseMoviInput:Error parsing tag/wiretype at offset 0"},
      {"64-bit value too short", Hex("29 00 00 00 00 00 00 00"),
       "ParseMoviInput:Too short after 64 bit wiretype at offset 1"},
      {"unterminated varint", Hex("08 01 08 ff ff"),
       "ParseMoviInput:Unterminated varint at offset 3"},
      {"wrong wire type of a single field", Hex("0d 01 00 00 00"),
       "Error emitting thrift output for 1"},
      {"wrong wire type in a run's second member", Hex("18 01 1d 00 00 00 00"),
       "Error emitting thrift output for 3"},
      {"wrong wire type in a run's first member", Hex("1d 00 00 00 00 18 01"),
       "Error emitting thrift output for 3"},
      {"length prefix beyond the end", Hex("08 01 5a 05 01 02"), ""},
      {"length prefix beyond the end in a run", Hex("1a 01 01 1a 05 01"),
       "CalcRepeatedFieldCount:Empty prefix field length at offset 1"},
      {"text longer than the reply", Hex("5a 7f 41"), ""},
      {"failure inside a nested message", Hex("08 01 32 02 08 ff"),
       "WriteToThrift:Error emitting contents of structure with id 6"},
      {"packed boolean 2", Hex("3a 02 01 02"), "Bad packed-repeated boolean value"},
      {"packed varint cut short", Hex("52 02 01 ff"), "Bad packed-repeated sint64 value"},
      {"unknown protobuf type", Hex("40 01"), "Unrecognized Protobuf type 17"},
      {"unknown label", Hex("48 01"), "Unrecognized label for tag 9"},
      {"failure after a written list", Hex("22 02 01 02 08"), "Unterminated varint at offset 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Created anew for every row, so that a trace of an earlier row cannot satisfy a later one.
    TraceCapture traces;
    Output out = Render(f.message(), row.reply);
    EXPECT_EQ(out.result, 1);
    EXPECT_FALSE(out.threw);
    // Fields that were already decoded must not reach the transport. In the last row a complete
    // list of two elements precedes the failing tag, and still nothing may be written.
    EXPECT_EQ(out.bytes, "");
    EXPECT_TRUE(traces.Has(row.trace)) << traces.All();
    EXPECT_TRUE(traces.Has("WriteResult:Reply of method Get could not be decoded"));
  }
}

TEST(ReplyWriterTest, MessageFieldWithoutMapIsSkipped) {
  Fields f;
  f.Add(1, PROTOBUF_C_TYPE_INT32)
      .Add(2, PROTOBUF_C_TYPE_MESSAGE)
      .Add(3, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_REPEATED);
  TraceCapture traces;
  // Field 2 comes once with a payload and field 3 twice, the first time empty. The member 08 05
  // between them proves that skipping lands on the next tag.
  Output out = Render(f.message(), Hex("12 02 08 01 08 05 1a 00 1a 01 00"));
  EXPECT_EQ(out.result, 0);
  // The skipped repeated field leaves no trace in the output, not even an empty list.
  EXPECT_EQ(out.bytes, ResultStruct([](TProtocol& p) { I32Field(p, 1, 5); }));
  EXPECT_TRUE(traces.Has("ProcessMoviInput:No field map for message field 2, member skipped"));
  EXPECT_TRUE(traces.Has("ProcessMoviInput:No field map for message field 3, member skipped"));
}

TEST(ReplyWriterTest, NoMapDecodesEveryMemberAsUnknown) {
  // A null descriptor is accepted: both members, a varint and a text, are stepped over by wire
  // type, and what remains is an empty result struct.
  Output out = Render(nullptr, Hex("08 01 12 01 41"));
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.bytes, ResultStruct([](TProtocol&) {}));
}

// A message type that holds itself: nesting is bounded by the protocol's recursion limit, so
// a deep reply fails instead of taking the stack (or the client's reader) deeper.
TEST(ReplyWriterTest, NestingIsBoundedByTheRecursionLimit) {
  Fields f;
  f.Add(1, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_OPTIONAL, 0, KWM_NO_UNION_ID, nullptr);
  // The map becomes its own sub map, so a reply may nest to any depth without a descriptor per
  // level.
  f.map()->at(1)->subMsgFields = f.map();
  // Builds from the inside out, two bytes per level: nested(3) is 0a 04 0a 02 0a 00.
  auto nested = [](int levels) {
    std::string reply;
    for (int i = 0; i < levels; ++i) {
      std::string outer = Hex("0a");
      // One byte holds the length while it is under 128. The deepest case, 64 levels, has 63 * 2 =
      // 126 as its outermost length; more levels would need a real varint.
      outer.push_back(static_cast<char>(reply.size()));  // stays below 128
      reply = outer + reply;
    }
    return reply;
  };
  // "result" is depth 1; 63 nested levels reach the default limit of 64.
  TraceCapture traces;
  EXPECT_EQ(Render(f.message(), nested(63)).result, 0);
  Output deep = Render(f.message(), nested(64));
  EXPECT_EQ(deep.result, 1);
  EXPECT_EQ(deep.bytes, "");
  EXPECT_TRUE(traces.Has("WriteToThrift:Field 1 nests deeper than the recursion limit of 64"));

  // A oneof member's union struct is a level of its own: two levels per message.
  Fields u;
  u.Add(1, PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_LABEL_NONE, KWM_FIELD_FLAG_ONEOF, 1, nullptr);
  u.map()->at(1)->subMsgFields = u.map();
  // With the result struct as level 1, 31 messages reach 1 + 2 * 31 = 63 and pass, while 32 would
  // need 65 and fail.
  EXPECT_EQ(Render(u.message(), nested(31)).result, 0);
  EXPECT_EQ(Render(u.message(), nested(32)).result, 1);
}

TEST(ReplyWriterTest, UnaryReplyEnvelope) {
  Fields f;
  f.Add(1, PROTOBUF_C_TYPE_INT32);
  // Field id 0 is where Thrift puts a method's return value. Two stop bytes are needed, one for
  // the reply struct and one for the result struct around it.
  auto envelope = [](const std::function<void(TProtocol&)>& fields) {
    return Thrift([&](TProtocol& p) {
      p.writeMessageBegin("Get", tp::T_REPLY, 7);
      p.writeStructBegin("result");
      p.writeFieldBegin("success", tp::T_STRUCT, 0);
      p.writeStructBegin("");
      fields(p);
      p.writeFieldStop();
      p.writeStructEnd();
      p.writeFieldEnd();
      p.writeFieldStop();
      p.writeStructEnd();
      p.writeMessageEnd();
    });
  };
  Output out = Render(f.message(), Hex("08 2a"), Write::kUnary);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.bytes, envelope([](TProtocol& p) { I32Field(p, 1, 42); }));

  // An empty reply is a valid message with default values, so the success field must still be
  // there, holding an empty struct.
  Output empty = Render(f.message(), "", Write::kUnary);
  EXPECT_EQ(empty.bytes, envelope([](TProtocol&) {}));

  // Unchecked, a failed call's status does not stop the normal reply.
  Output unchecked =
      Render(f.message(), Hex("08 2a"), Write::kUnaryUnchecked, GRPC_STATUS_UNAVAILABLE);
  EXPECT_FALSE(unchecked.threw);
  EXPECT_EQ(unchecked.bytes, envelope([](TProtocol& p) { I32Field(p, 1, 42); }));
}

// Lets Thrift's own exception class write the struct, so the expectation follows the format that a
// generated client reads.
std::string ExceptionReply(const std::string& text) {
  return Thrift([&](TProtocol& p) {
    p.writeMessageBegin("Get", tp::T_EXCEPTION, 7);
    TApplicationException(TApplicationException::PROTOCOL_ERROR, text).write(&p);
    p.writeMessageEnd();
  });
}

TEST(ReplyWriterTest, FailedCallIsTheExceptionReply) {
  Fields f;
  f.Add(1, PROTOBUF_C_TYPE_INT32);
  struct Row {
    grpc_status_code status;
    std::string details;
    std::string text;
  };
  const std::string prefix =
      "TMultiplexedProcessor: RPC Execution for method Get failed with status: ";
  // Code 17 is past the last named status. The text then ends after "status: ", without a name or
  // a Details part.
  const Row rows[] = {
      {GRPC_STATUS_UNAVAILABLE, "", prefix + "GRPC_STATUS_UNAVAILABLE"},
      {GRPC_STATUS_NOT_FOUND, "no such route",
       prefix + "GRPC_STATUS_NOT_FOUND Details: no such route"},
      {static_cast<grpc_status_code>(17), "", prefix},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    TraceCapture traces;
    // The reply bytes hold a good message on purpose: with a failed status they must be ignored.
    Output out = Render(f.message(), Hex("08 2a"), Write::kUnary, row.status, row.details);
    // The failure is reported twice, as bytes for the client and as an exception for the caller,
    // and both carry the same text.
    EXPECT_TRUE(out.threw);
    EXPECT_EQ(out.exceptionText, row.text);
    EXPECT_EQ(out.bytes, ExceptionReply(row.text));
    EXPECT_TRUE(traces.Has("WriteError:" + row.text));
    // Nothing but the exception reply: no body of the reply bytes.
    Output ack = Render(f.message(), "", Write::kStreamAckEnvelope, row.status, row.details);
    EXPECT_TRUE(ack.threw);
    EXPECT_EQ(ack.bytes, ExceptionReply(row.text));
  }
  // The exact bytes of the status 14 exception reply, as a Thrift client receives them.
  const std::string unavailable = prefix + "GRPC_STATUS_UNAVAILABLE";
  // 80 01 is the protocol version and 00 03 the exception type, followed by the name's length, the
  // name and sequence id 7. Field 1 is the text, field 2 the code 7 for PROTOCOL_ERROR. The text
  // length is spelled as three zero bytes and one size byte, which holds while the text is shorter
  // than 256 bytes; here it has 95.
  std::string expected = Hex("80 01 00 03 00 00 00 03") + "Get" + Hex("00 00 00 07") +
                         Hex("0b 00 01") + std::string(1, '\0') + std::string(2, '\0') +
                         std::string(1, static_cast<char>(unavailable.size())) + unavailable +
                         Hex("08 00 02 00 00 00 07 00");
  EXPECT_EQ(RunWriter(f.message(), "", Write::kUnary, false, GRPC_STATUS_UNAVAILABLE).bytes,
            expected);
}

// A reply that fails half way must not leave a partial reply: the client gets exactly the
// exception reply naming an internal error.
TEST(ReplyWriterTest, UndecodableUnaryReplyIsAnInternalErrorException) {
  Fields f;
  f.Add(1, PROTOBUF_C_TYPE_INT32).Add(2, PROTOBUF_C_TYPE_INT32, PROTOBUF_C_LABEL_REPEATED);
  const std::string text =
      "TMultiplexedProcessor: RPC Execution for method Get failed with status: "
      "GRPC_STATUS_INTERNAL Details: Reply message of the service daemon could not be decoded";
  // The status is OK in both modes, so the exception comes from the decoding failure alone and
  // does not depend on the status check.
  for (Write what : {Write::kUnary, Write::kUnaryUnchecked}) {
    // Field 1 and two elements of field 2 are good; the last tag 10 has no value. The failure thus
    // comes after output could have been started.
    Output out = Render(f.message(), Hex("08 01 10 01 10 02 10"), what);
    EXPECT_TRUE(out.threw);
    EXPECT_EQ(out.exceptionText, text);
    EXPECT_EQ(out.bytes, ExceptionReply(text));
  }
}

TEST(ReplyWriterTest, StreamAcknowledgement) {
  const std::string result = Thrift([](TProtocol& p) {
    p.writeStructBegin("result");
    p.writeFieldBegin("success", tp::T_BOOL, 0);
    p.writeBool(true);
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
  });
  EXPECT_EQ(Render(nullptr, "", Write::kStreamAck).bytes, result);
  std::string header = Thrift([](TProtocol& p) { p.writeMessageBegin("Get", tp::T_REPLY, 7); });
  // Header and struct can simply be joined, because the end of a message writes no bytes in the
  // binary protocol.
  EXPECT_EQ(Render(nullptr, "", Write::kStreamAckEnvelope).bytes, header + result);
}

// A stream tag's writer writes many messages; each comes out whole and on its own.
TEST(ReplyWriterTest, WriterIsReusedForEveryStreamMessage) {
  Fields f;
  f.Add(1, PROTOBUF_C_TYPE_STRING);
  auto transport = std::make_shared<TMemoryBuffer>();
  auto protocol = std::make_shared<TBinaryProtocol>(transport);
  MoviToThrift writer(protocol.get(), f.message(), "Watch", 1, 0);
  // Sizes go 3000, 1, 0, 70, so a long message is followed by shorter ones. Bytes or lengths left
  // over from the message before would show up.
  const std::string texts[] = {std::string(3000, 'a'), "b", "", std::string(70, 'c')};
  for (const std::string& text : texts) {
    std::string prefix;
    // Writes the length as a varint, low seven bits first: 3000 = 23 * 128 + 56 gives b8 17. The
    // test sits at the end of the body so that length 0 still yields its one byte 00.
    for (size_t n = text.size();; n >>= 7) {
      prefix.push_back(static_cast<char>((n & 0x7f) | (n >= 128 ? 0x80 : 0)));
      if (n < 128) break;
    }
    std::string reply = Hex("0a") + prefix + text;
    writer.replyBuf = static_cast<unsigned char*>(std::realloc(writer.replyBuf, reply.size()));
    std::memcpy(writer.replyBuf, reply.data(), reply.size());
    writer.replyLen = static_cast<uint32_t>(reply.size());
    // Empties the transport but keeps the writer, so the comparison below sees just the current
    // message.
    transport->resetBuffer();
    EXPECT_EQ(writer.WriteResult(false, false, false), 0);
    EXPECT_EQ(transport->getBufferAsString(), ResultStruct([&](TProtocol& p) {
                p.writeFieldBegin("", tp::T_STRING, 1);
                p.writeString(text);
                p.writeFieldEnd();
              }));
  }
}

// Unsigned values travel as decimal texts: every digit count and its edges, and a sample.
TEST(ReplyWriterTest, UnsignedValuesAsDecimalTexts) {
  Fields f;
  f.Add(1, PROTOBUF_C_TYPE_UINT64, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED)
      .Add(2, PROTOBUF_C_TYPE_UINT32, PROTOBUF_C_LABEL_REPEATED, KWM_FIELD_FLAG_PACKED);
  std::vector<uint64_t> values = {0, 1, 9, 99, 100, ~uint64_t{0}, ~uint64_t{0} - 1};
  // Adds the values around each power of ten, for 10 these are 9, 10, 11 and 99. The bound keeps p
  // * 10 from overflowing: the last p is 10^18, which still adds 10^19 - 1.
  for (uint64_t p = 10; p != 0 && p <= ~uint64_t{0} / 10; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1, p * 10 - 1});
  }
  // A fixed start value makes the sample the same in every run. Shifting by i % 64 below spreads
  // it over all bit lengths, where unshifted values would nearly all have 19 or 20 digits.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    values.push_back(x >> (i % 64));
  }
  std::string payload64, payload32;
  std::vector<std::string> texts64, texts32;
  for (uint64_t v : values) {
    payload64 += Varint(v);
    texts64.push_back(std::to_string(v));
    // The low 32 bits are taken for both the payload and the expected text, so large values serve
    // as further 32-bit samples.
    payload32 += Varint(static_cast<uint32_t>(v));
    texts32.push_back(std::to_string(static_cast<uint32_t>(v)));
  }
  const std::string reply = Hex("0a") + Varint(payload64.size()) + payload64 + Hex("12") +
                            Varint(payload32.size()) + payload32;
  Output out = Render(f.message(), reply);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.bytes, ResultStruct([&](TProtocol& p) {
              ListField<std::string>(p, 1, tp::T_STRING, texts64, WriteText);
              ListField<std::string>(p, 2, tp::T_STRING, texts32, WriteText);
            }));
}

TEST(ReplyWriterTest, StatusNames) {
  // -1 has a name of its own, whereas -2 and 17, just outside the named range on either side, give
  // an empty text and no failure.
  EXPECT_EQ(GetGrpcStatus(static_cast<grpc_status_code>(-1)), "GRPC_STATUS__DO_NOT_USE");
  EXPECT_EQ(GetGrpcStatus(GRPC_STATUS_OK), "GRPC_STATUS_OK");
  EXPECT_EQ(GetGrpcStatus(GRPC_STATUS_FAILED_PRECONDITION), "GRPC_STATUS_FAILED_PRECONDITION");
  EXPECT_EQ(GetGrpcStatus(GRPC_STATUS_UNAUTHENTICATED), "GRPC_STATUS_UNAUTHENTICATED");
  EXPECT_EQ(GetGrpcStatus(static_cast<grpc_status_code>(17)), "");
  EXPECT_EQ(GetGrpcStatus(static_cast<grpc_status_code>(-2)), "");
}

}  // namespace
