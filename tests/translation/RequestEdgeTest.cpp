// The request translator on exact bytes, on malformed and hostile input, and on field maps
// with faults: what it writes, what it reports in errorText, and that it stays bounded.
#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <boost/lexical_cast.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "libkwm/infra/ThriftToMovi.h"
#include "tests/translation/TranslationFixture.h"
#include "translation.pb.h"
#include "translation_types.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using namespace apache::thrift::protocol;

// Fixing the protocol type here lets the rows pass generic lambdas with an auto& parameter.
typedef std::function<void(TBinaryProtocol&)> Body;

// An argument struct whose field 1 is a struct with the fields `body` writes.
std::string Args(const Body& body) {
  // The body writes fields only; both stop bytes are added here. An empty body gives 0C 00 01 00
  // 00: the field header, the end of the request and the end of the arguments.
  kwmtest::ThriftBuffer b;
  b.protocol->writeStructBegin("args");
  b.protocol->writeFieldBegin("request", T_STRUCT, 1);
  b.protocol->writeStructBegin("request");
  body(*b.protocol);
  b.protocol->writeFieldStop();
  b.protocol->writeStructEnd();
  b.protocol->writeFieldEnd();
  b.protocol->writeFieldStop();
  b.protocol->writeStructEnd();
  return b.Bytes();
}

void I32(TBinaryProtocol& p, int16_t id, int32_t v) {
  p.writeFieldBegin("", T_I32, id);
  p.writeI32(v);
  p.writeFieldEnd();
}

void Text(TBinaryProtocol& p, int16_t id, const std::string& v) {
  p.writeFieldBegin("", T_STRING, id);
  // Takes the length from the string object, so texts with NUL bytes reach the translator
  // unshortened.
  p.writeBinary(v);
  p.writeFieldEnd();
}

void TextList(TBinaryProtocol& p, int16_t id, const std::vector<std::string>& values) {
  // Unsigned values also arrive as texts, so this helper feeds the unsigned lists as well as the
  // string lists.
  p.writeFieldBegin("", T_LIST, id);
  p.writeListBegin(T_STRING, static_cast<uint32_t>(values.size()));
  for (const std::string& v : values) p.writeBinary(v);
  p.writeListEnd();
  p.writeFieldEnd();
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a signed char, a byte from 80 up would be negative and c >> 4
  // would index before the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One request and its exact outcome. Both texts are compared in full, so an empty wantErrors
// demands that nothing was reported, and entries must include their line ends.
struct Row {
  const char* what;
  const char* message;
  Body body;
  std::string wantHex;
  std::string wantErrors;
};

TEST(RequestEdges, ExactBytesAndErrorEntries) {
  const std::string ff9 = "FF FF FF FF FF FF FF FF FF";
  // An INT32 of -1 is sign-extended to 64 bits and takes ten varint bytes, nine FF and 01, while
  // the ENUM row expects just the five bytes of the 32-bit value. The tag of field 14 is 14 * 8 =
  // 112, hex 70.
  const std::vector<Row> rows = {
      {"INT32 -1", "kwmtest.Scalars", [](auto& p) { I32(p, 1, -1); }, "08 " + ff9 + " 01", ""},
      {"ENUM -1 as five bytes", "kwmtest.Scalars", [](auto& p) { I32(p, 14, -1); },
       "70 FF FF FF FF 0F", ""},
      {"FLOAT 0.0", "kwmtest.Scalars",
       [](auto& p) {
         // A zero that was sent is still written: the four value bytes follow tag 5D, which is 11
         // * 8 + 5.
         p.writeFieldBegin("", T_DOUBLE, 11);
         p.writeDouble(0.0);
         p.writeFieldEnd();
       },
       "5D 00 00 00 00", ""},
      {"DOUBLE 1.0", "kwmtest.Scalars",
       [](auto& p) {
         p.writeFieldBegin("", T_DOUBLE, 12);
         p.writeDouble(1.0);
         p.writeFieldEnd();
       },
       "61 00 00 00 00 00 00 F0 3F", ""},
      {"UINT32 2^32-1", "kwmtest.Scalars", [](auto& p) { Text(p, 7, "4294967295"); },
       "38 FF FF FF FF 0F", ""},
      {"UINT32 -1 as 2^32-1", "kwmtest.Scalars", [](auto& p) { Text(p, 7, "-1"); },
       "38 FF FF FF FF 0F", ""},
      {"UINT32 2^32", "kwmtest.Scalars", [](auto& p) { Text(p, 7, "4294967296"); }, "",
       "Field with id 7 has value 4294967296 that is larger than ULONG_MAX\n"},
      {"UINT32 empty", "kwmtest.Scalars", [](auto& p) { Text(p, 8, ""); }, "",
       "Field with id 8 has value  that is larger than ULONG_MAX\n"},
      {"UINT64 2^64-1", "kwmtest.Scalars", [](auto& p) { Text(p, 9, "18446744073709551615"); },
       "48 " + ff9 + " 01", ""},
      {"UINT64 2^64", "kwmtest.Scalars", [](auto& p) { Text(p, 10, "18446744073709551616"); }, "",
       "Field with id 10 has value 18446744073709551616 that is larger than ULLONG_MAX\n"},
      {"BYTES with a NUL carried whole", "kwmtest.Scalars",
       [](auto& p) { Text(p, 16, std::string("a\0b", 3)); }, "82 01 03 61 00 62", ""},
      {"empty nested message", "kwmtest.Scalars",
       [](auto& p) {
         // An empty struct leaves a present but empty message, so the tag and length 0 must
         // appear. 8A 01 is 10 + 128 = 138, or 17 * 8 + 2.
         p.writeFieldBegin("", T_STRUCT, 17);
         p.writeFieldStop();
         p.writeFieldEnd();
       },
       "8A 01 00", ""},
      {"T_I32 for a STRING field skipped", "kwmtest.Scalars", [](auto& p) { I32(p, 15, 5); }, "",
       ""},
      {"T_STRUCT for an INT32 field skipped", "kwmtest.Scalars",
       [](auto& p) {
         // The struct has to be skipped whole. If its inner field leaked out, the output would
         // start with a value 3 for field 1. The next field gives 10 02, the zigzag form of 1.
         p.writeFieldBegin("", T_STRUCT, 1);
         I32(p, 1, 3);
         p.writeFieldStop();
         p.writeFieldEnd();
         I32(p, 2, 1);
       },
       "10 02", ""},
      {"T_I16 and T_MAP fields skipped", "kwmtest.Scalars",
       [](auto& p) {
         // A known id with the wrong type is passed over without an error entry, and the fields
         // after it still count. An unknown id, in the rows further down, fails the whole struct.
         p.writeFieldBegin("", T_I16, 1);
         p.writeI16(4);
         p.writeFieldEnd();
         p.writeFieldBegin("", T_MAP, 15);
         p.writeMapBegin(T_I32, T_I32, 1);
         p.writeI32(1), p.writeI32(2);
         p.writeMapEnd();
         p.writeFieldEnd();
         I32(p, 1, 1);
       },
       "08 01", ""},
      {"oneof member in its union struct written flat", "kwmtest.Choice",
       [](auto& p) {
         // The union struct exists on the Thrift side alone. Its id 2 leaves no bytes, and the
         // member inside goes out as an ordinary field: 10 07.
         p.writeFieldBegin("", T_STRUCT, 2);
         I32(p, 2, 7);
         p.writeFieldStop();
         p.writeFieldEnd();
       },
       "10 07", ""},
      {"a union struct accepts only its own members", "kwmtest.Choice",
       [](auto& p) {
         p.writeFieldBegin("", T_STRUCT, 2);
         // Id 3 is reported as unknown inside union 2, so members are looked up within the union
         // at hand and not across the whole message.
         Text(p, 3, "1");
         p.writeFieldStop();
         p.writeFieldEnd();
       },
       "", "Unknown field with id 3 received\n"},
      {"unknown id fails the struct", "kwmtest.Scalars",
       [](auto& p) {
         // Field 1 is translated before the unknown id 18 arrives, yet the expected output is
         // empty: bytes already produced for the struct are dropped.
         I32(p, 1, 1);
         I32(p, 18, 1);
         I32(p, 2, 1);
       },
       "", "Unknown field with id 18 received\n"},
      {"negative id is unknown", "kwmtest.Scalars", [](auto& p) { I32(p, -1, 1); }, "",
       "Unknown field with id -1 received\n"},
      {"packed INT64 1, 2, 3", "kwmtest.Repeated",
       [](auto& p) {
         p.writeFieldBegin("", T_LIST, 4);
         p.writeListBegin(T_I64, 3);
         p.writeI64(1), p.writeI64(2), p.writeI64(3);
         p.writeListEnd();
         p.writeFieldEnd();
       },
       "22 03 01 02 03", ""},
      {"empty list writes nothing", "kwmtest.Repeated",
       [](auto& p) {
         // A count of 0 must not leave a tag with length 0 behind, even though the list header was
         // read.
         p.writeFieldBegin("", T_LIST, 1);
         p.writeListBegin(T_I32, 0);
         p.writeListEnd();
         p.writeFieldEnd();
       },
       "", ""},
      {"packed block shorter than its reserved prefix moves down", "kwmtest.Repeated",
       [](auto& p) {
         // Of 200 texts three are numbers, at 10, 50 and 199. The payload is 3 bytes, so the
         // length must be the single byte 03 and the values must follow it without a gap.
         std::vector<std::string> values(200, "x");
         values[10] = "1", values[50] = "2", values[199] = "3";
         TextList(p, 7, values);
       },
       "3A 03 01 02 03",
       [] {
         // 197 entries: as many as the error text's bound holds, then their count.
         const std::string entry = "Field with id 7 has value x that is larger than ULONG_MAX\n";
         // Whole entries only, hence the integer division. The expectation needs kept to stay
         // below 197, since the subtraction below is unsigned and would wrap.
         const size_t kept = ThriftToMovi::kMaxErrorTextBytes / entry.size();
         std::string e;
         for (size_t i = 0; i < kept; ++i) e += entry;
         return e + "... and " + std::to_string(197 - kept) + " more errors left out\n";
       }()},
      {"list elements of another type are skipped", "kwmtest.Repeated",
       [](auto& p) {
         // Neither the texts nor the inner list fit their fields, and both are skipped without an
         // entry. The last field uses id 21 again with the right type: 21 * 8 = 168, hex A8 01.
         TextList(p, 1, {"1", "2"});
         p.writeFieldBegin("", T_LIST, 21);
         p.writeListBegin(T_LIST, 1);
         p.writeListBegin(T_I32, 1);
         p.writeI32(5);
         p.writeListEnd();
         p.writeListEnd();
         p.writeFieldEnd();
         I32(p, 21, 9);
       },
       "A8 01 09", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    kwmtest::RequestTranslation out = kwmtest::TranslateRequest(r.message, Args(r.body));
    // Holds in the failing rows too: the flag tells that field 1 arrived as a struct, not that its
    // translation succeeded.
    EXPECT_TRUE(out.gotRequest);
    EXPECT_EQ(Hex(out.proto), r.wantHex);
    EXPECT_EQ(out.errorText, r.wantErrors);
  }
}

TEST(RequestEdges, PackedListWidensItsPrefix) {
  kwmtest::RequestTranslation out = kwmtest::TranslateRequest(
      "kwmtest.Repeated",
      Args([](auto& p) { TextList(p, 7, std::vector<std::string>(100, "300")); }));
  // One tag byte, two length bytes and 100 values of two bytes each, as 300 is AC 02. A hundred
  // elements could suggest a one-byte length, but 200 bytes need C8 01.
  ASSERT_EQ(out.proto.size(), 1u + 2u + 200u);
  EXPECT_EQ(Hex(out.proto.substr(0, 5)), "3A C8 01 AC 02");
  kwmtest::Repeated parsed;
  // Protobuf's own parser gives a second opinion, independent of the bytes written out above.
  ASSERT_TRUE(parsed.ParseFromString(out.proto));
  EXPECT_EQ(parsed.p_uint32_size(), 100);
}

TEST(RequestEdges, NestedMessageOf200BytesGetsTwoBytePrefix) {
  kwmtest::RequestTranslation out =
      kwmtest::TranslateRequest("kwmtest.Scalars", Args([](auto& p) {
                                  p.writeFieldBegin("", T_STRUCT, 17);
                                  Text(p, 1, std::string(197, 'n'));  // 0A C5 01 + 197 = 200 bytes
                                  p.writeFieldStop();
                                  p.writeFieldEnd();
                                }));
  // Tag 8A 01 and length C8 01 take two bytes each. The checks on the first inner byte 0A and on
  // the last byte would catch a payload that was shifted wrongly or cut when the longer prefix was
  // fitted in.
  ASSERT_EQ(out.proto.size(), 2u + 2u + 200u);
  EXPECT_EQ(Hex(out.proto.substr(0, 5)), "8A 01 C8 01 0A");
  EXPECT_EQ(out.proto.back(), 'n');
}

TEST(RequestEdges, ArgumentStructFields) {
  std::string topic = "t/1";
  {
    kwmtest::ThriftBuffer b;  // topic alone
    b.protocol->writeStructBegin("args");
    // The topic is field 2 of the argument struct and comes first here, so the translator must not
    // depend on the order of the two fields.
    Text(*b.protocol, 2, topic);
    b.protocol->writeFieldBegin("", T_STRING, 1);  // field 1 of the wrong type is skipped
    b.protocol->writeString(std::string("x"));
    b.protocol->writeFieldEnd();
    b.protocol->writeFieldStop();
    b.protocol->writeStructEnd();
    kwmtest::RequestTranslation out = kwmtest::TranslateRequest("kwmtest.Scalars", b.Bytes());
    EXPECT_FALSE(out.gotRequest);
    EXPECT_EQ(out.proto, "");
    EXPECT_EQ(out.topic, topic);
  }
  {
    // Two requests back to back on one protocol: after a failed struct the next one is read
    // from its own first byte.
    std::string bad = Args([](auto& p) { I32(p, 1, 1), I32(p, 7777, 2), I32(p, 2, 3); });
    std::string good = Args([](auto& p) { I32(p, 1, 4); });
    kwmtest::ThriftBuffer input(bad + good);
    for (const char* want : {"", "08 04"}) {
      // A new translator is made for each request, but the input protocol is shared, so its read
      // position is what carries over.
      ThriftToMovi t(kwmtest::TranslationMessage("kwmtest.Scalars"), 16);
      bool got = false;
      uint32_t len = t.ReadThriftInput(input.protocol.get(), t.protoBuf, got);
      EXPECT_TRUE(got);
      // The buffer pointer is fetched again after the call, because translating may have grown the
      // buffer.
      EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(t.protoBuf), len)), want);
    }
  }
}

TEST(RequestEdges, UnsignedTextsConvertLikeLexicalCast) {
  // Signs, leading zeros, blanks and the limits of both widths. Some texts split the two fields:
  // 4294967296 is too large for 32 bits but fine for 64.
  const char* texts[] = {"0",
                         "1",
                         "+1",
                         "-1",
                         "01",
                         " 1",
                         "1 ",
                         "",
                         "-",
                         "+",
                         "0x10",
                         "4294967295",
                         "4294967296",
                         "-4294967295",
                         "-4294967296",
                         "18446744073709551615",
                         "18446744073709551616",
                         "-18446744073709551615",
                         "000000000000000000000000042",
                         "1a",
                         "++1",
                         "-+1"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Field 7 is the 32-bit and field 9 the 64-bit unsigned field of the message.
    for (int field : {7, 9}) {
      kwmtest::RequestTranslation out = kwmtest::TranslateRequest(
          "kwmtest.Scalars", Args([&](auto& p) { Text(p, static_cast<int16_t>(field), text); }));
      kwmtest::Scalars parsed;
      // Parsing succeeds for a refused text too, since the field is then merely absent and the
      // output empty.
      ASSERT_TRUE(parsed.ParseFromString(out.proto));
      if (field == 7) {
        try {
          // The cast is the reference, also for its less obvious results: "-1" gives 4294967295
          // and "-4294967295" gives 1. When it throws, the translator must report an entry and
          // leave the field out.
          uint32_t want = boost::lexical_cast<uint32_t>(std::string(text));
          EXPECT_EQ(out.errorText, "");
          EXPECT_EQ(parsed.f_uint32(), want);
        } catch (const boost::bad_lexical_cast&) {
          EXPECT_NE(out.errorText, "");
          EXPECT_FALSE(parsed.has_f_uint32());
        }
      } else {
        try {
          uint64_t want = boost::lexical_cast<uint64_t>(std::string(text));
          EXPECT_EQ(out.errorText, "");
          EXPECT_EQ(parsed.f_uint64(), want);
        } catch (const boost::bad_lexical_cast&) {
          EXPECT_NE(out.errorText, "");
          EXPECT_FALSE(parsed.has_f_uint64());
        }
      }
    }
  }
}

// ---- Growth of the buffer ----

TEST(RequestEdges, GrowthRule) {
  const int32_t value = 5;  // room 2 in field 1
  // With 16 bytes, writing 2 at offset 14 would end exactly at the limit and already grows the
  // buffer by 4096. At offset 13 the end is 15 and the size stays, so one byte must remain free.
  for (uint32_t offset : {14u, 13u}) {
    SCOPED_TRACE(offset);
    ThriftToMovi t(nullptr, 16);
    uint32_t n = t.BuildProtoInput(nullptr, PROTOBUF_C_TYPE_INT32, 1, &value, t.protoBuf + offset,
                                   nullptr, true);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(t.protoBufSize, offset == 14 ? 16u + 4096u : 16u);
  }
  ThriftToMovi t(nullptr, 16);
  std::string big(5000, 'b');
  movi_binary_data text{5000, reinterpret_cast<const uint8_t*>(big.data())};
  // The need, 5003 bytes for tag, length and text, exceeds the usual step of 4096, so the buffer
  // grows by the need itself.
  EXPECT_EQ(t.BuildProtoInput(nullptr, PROTOBUF_C_TYPE_STRING, 1, &text, t.protoBuf, nullptr, true),
            1u + 2u + 5000u);
  EXPECT_EQ(t.protoBufSize, 16u + 1u + 2u + 5000u);
}

TEST(RequestEdges, UnknownProtobufType) {
  ThriftToMovi t(nullptr, 16);
  const int32_t value = 1;
  // Protobuf-c numbers its types from 0 to 16, so 17 is the first value past them. Nothing is
  // written, and two entries are expected, in this order.
  ProtobufCType bad = static_cast<ProtobufCType>(17);
  EXPECT_EQ(t.BuildProtoInput(nullptr, bad, 3, &value, t.protoBuf, nullptr, true), 0u);
  EXPECT_EQ(t.errorText,
            "Unknown protobuf field type 17 for field with id 3\n"
            "Unknown thrift field type 17 received for field with id 3\n");
}

// ---- Hostile input ----

// Runs a translation that must end in a protocol or transport exception, quickly and without
// a large buffer.
template <typename Exception>
void ExpectRefusedQuickly(const std::string& message, const std::string& bytes) {
  ThriftToMovi t(kwmtest::TranslationMessage(message), 64);
  kwmtest::ThriftBuffer input(bytes);
  // A fixed limit makes the refusal independent of the protocol's default.
  input.protocol->setRecurisionLimit(100);
  auto start = std::chrono::steady_clock::now();
  bool got = false;
  // The exception type is part of the check. A protocol exception means the input was refused for
  // what it says; a transport exception means that reading ran out of bytes.
  EXPECT_THROW(t.ReadThriftInput(input.protocol.get(), t.protoBuf, got), Exception);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // One MiB is far below what the claimed counts would need, so a buffer sized by a header instead
  // of by received data fails here.
  EXPECT_LT(t.protoBufSize, 1u << 20);
}

std::string NestedStructs(int16_t id, int depth) {
  std::string bytes;
  // Three bytes per level: type 0C and a two-byte id, high byte first. The explicit length keeps
  // the NUL, and the id must fit in the low byte.
  for (int i = 0; i < depth; ++i) bytes += std::string("\x0C\x00", 2) + char(id);
  return bytes;  // left open: the input ends inside the innermost struct
}

TEST(RequestEdges, DeepNestingIsBoundedByTheRecursionLimit) {
  std::string head = std::string("\x0C\x00\x01", 3);  // argument field 1
  // The limit of 100 is hit long before the 200000 headers run out, hence a protocol exception and
  // not the end-of-input one.
  ExpectRefusedQuickly<TProtocolException>("kwmtest.Nest", head + NestedStructs(2, 200000));
  // Unions nest into each other only through their own members, so alternating union structs
  // are refused as unknown and then skipped, still within the limit.
  std::string alternating = head;
  for (int i = 0; i < 100000; ++i) alternating += std::string("\x0C\x00", 2) + char(2 + i % 2);
  ExpectRefusedQuickly<TProtocolException>("kwmtest.Choice", alternating);

  // Within the limit the same shape translates.
  std::string ok = head + NestedStructs(2, 60) + std::string(61, '\0') + std::string(1, '\0');
  kwmtest::RequestTranslation out = kwmtest::TranslateRequest("kwmtest.Nest", ok);
  EXPECT_EQ(out.errorText, "");
  kwmtest::Nest parsed;
  ASSERT_TRUE(parsed.ParseFromString(out.proto));
  int levels = 0;
  // Counts levels in the parsed result, which proves that the inner messages were kept and not
  // just that the bytes parse.
  for (const kwmtest::Nest* n = &parsed; n->has_inner(); n = &n->inner()) ++levels;
  EXPECT_EQ(levels, 60);
}

std::string ListHeader(int16_t field, TType elementType, int32_t count) {
  // Writes the header without elements, so the count is a bare claim and the input ends right
  // behind it.
  kwmtest::ThriftBuffer b;
  b.protocol->writeFieldBegin("", T_LIST, field);
  b.protocol->writeListBegin(elementType, static_cast<uint32_t>(count));
  return b.Bytes();
}

TEST(RequestEdges, ListHeadersCannotForceBigReservationsOrSpins) {
  std::string head = std::string("\x0C\x00\x01", 3);
  // A count that Thrift's own size check lets through for 8-byte elements; the input then ends.
  ExpectRefusedQuickly<apache::thrift::transport::TTransportException>(
      "kwmtest.Repeated", head + ListHeader(12, T_DOUBLE, 12000000));
  ExpectRefusedQuickly<apache::thrift::transport::TTransportException>(
      "kwmtest.Repeated", head + ListHeader(10, T_STRING, 20000000));
  // Element types that carry no bytes pass Thrift's size check with any count.
  for (TType empty : {T_STOP, T_VOID, static_cast<TType>(9), static_cast<TType>(16)}) {
    SCOPED_TRACE(static_cast<int>(empty));
    ExpectRefusedQuickly<TProtocolException>("kwmtest.Repeated",
                                             head + ListHeader(1, empty, 0x7FFFFFFF));
    ExpectRefusedQuickly<TProtocolException>("kwmtest.Repeated",
                                             head + ListHeader(15, empty, 0x7FFFFFFF));
  }
  // The element type of a fitting list that ends early.
  ExpectRefusedQuickly<apache::thrift::transport::TTransportException>(
      "kwmtest.Repeated", head + ListHeader(13, T_BOOL, 50000000));
}

// ---- Field maps with faults ----

// A private copy of a fixture message's top-level map whose entries the test may change; the
// sub-message maps stay the fixture's.
struct MapCopy {
  // Duplicates every descriptor so that a test can change flags or pointers without touching the
  // fixture that other tests share. The object must stay in place, as descriptor points to its own
  // fields and the destructor deletes the entries.
  explicit MapCopy(const std::string& message) {
    for (const auto& entry : *kwmtest::TranslationFields(message)) {
      fields[entry.first] = new field_descriptor(*entry.second);
    }
    descriptor.fields = &fields;
  }
  ~MapCopy() {
    for (auto& entry : fields) delete entry.second;
  }
  field_map fields;
  message_descriptor descriptor;
};

std::string TranslateWith(const message_descriptor* message, const std::string& bytes,
                          std::string* errors) {
  // Starts with 8 bytes, so most requests also make the buffer grow on the way.
  ThriftToMovi t(message, 8);
  kwmtest::ThriftBuffer input(bytes);
  bool got = false;
  uint32_t len = t.ReadThriftInput(input.protocol.get(), t.protoBuf, got);
  *errors = t.errorText;
  return std::string(reinterpret_cast<char*>(t.protoBuf), len);
}

TEST(RequestEdges, PackedFlagCountsOnlyForScalars) {
  MapCopy copy("kwmtest.Repeated");
  // Fields 15 to 17 hold strings, bytes and messages. Protobuf packs numeric values alone, because
  // elements with lengths of their own need a tag each.
  for (uint32_t id : {15u, 16u, 17u}) copy.fields[id]->flags |= KWM_FIELD_FLAG_PACKED;
  kwmtest_thrift::Repeated t;
  t.__set_r_string({"a", "", std::string("b\0c", 3)});
  t.__set_r_bytes({std::string(1, '\0')});
  kwmtest_thrift::Leaf leaf;
  leaf.__set_value(3);
  // Two equal elements, so that a merged or dropped duplicate would change the count checked
  // below.
  t.__set_r_message({leaf, leaf});
  std::string errors;
  std::string proto = TranslateWith(&copy.descriptor, kwmtest::ThriftArgsBytes(t), &errors);
  EXPECT_EQ(errors, "");
  kwmtest::Repeated parsed;
  ASSERT_TRUE(parsed.ParseFromString(proto));
  ASSERT_EQ(parsed.r_string_size(), 3);
  EXPECT_EQ(parsed.r_string(2), std::string("b\0c", 3));
  EXPECT_EQ(parsed.r_bytes(0), std::string(1, '\0'));
  ASSERT_EQ(parsed.r_message_size(), 2);
  EXPECT_EQ(parsed.r_message(1).value(), 3);
}

TEST(RequestEdges, MessageFieldWithoutSubMapIsSkippedWithAnEntry) {
  MapCopy copy("kwmtest.Scalars");
  // Changes the copied descriptor only; the fixture's own field 17 keeps its sub map.
  copy.fields[17]->subMsgFields = nullptr;
  kwmtest_thrift::Scalars t;
  t.__set_f_int32(4);
  kwmtest_thrift::Leaf leaf;
  leaf.__set_name("dropped");
  t.__set_f_message(leaf);
  t.__set_f_string("kept");
  std::string errors;
  std::string proto = TranslateWith(&copy.descriptor, kwmtest::ThriftArgsBytes(t), &errors);
  // One entry for the missing map and no failure of the struct: unlike an unknown id, this fault
  // costs just the field itself, and the number and text sent with it must both survive.
  EXPECT_EQ(errors, "Field with id 17 has no message descriptor\n");
  kwmtest::Scalars parsed;
  ASSERT_TRUE(parsed.ParseFromString(proto));
  EXPECT_EQ(parsed.f_int32(), 4);
  EXPECT_EQ(parsed.f_string(), "kept");
  EXPECT_FALSE(parsed.has_f_message());
}

}  // namespace
