// The reply direction against independent implementations: messages serialised by libprotobuf
// are written by the reply writer over the field maps of the fixture, and read back by the
// client that the Thrift compiler generated; the struct it reads must equal the one the
// compiled bridge copies from libprotobuf's parse.
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include "libkwm/infra/MoviToThrift.h"
#include "tests/translation/ReplyBridge.h"
#include "tests/translation/TranslationFixture.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using kwmtest::ThriftBuffer;
using kwmtest_thrift::TranslationServiceClient;

// Feeds protobuf replies to the reply writer and checks what a Thrift client makes of the output.
// Serialize or hand-built wire bytes supply the reply, WriteUnary places it in the writer's buffer
// and collects the bytes and any exception, and ReadWithClient decodes them. ExpectTranslated
// joins these steps and compares the result with replybridge::ToThrift of the same reply parsed by
// libprotobuf. The table tests run rows of filled messages along that path, while the failure
// tests end in ExpectOnlyExceptionReply.
std::string Serialize(const google::protobuf::MessageLite& message) {
  std::string out;
  {
    // The inner scope destroys both streams before out is returned. CodedOutputStream hands back
    // its unused buffer space on destruction, and until then the string may be longer than the
    // message.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);  // map entries by key, as the bridge lists them
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

// An exception and output do not exclude each other: a failed call throws and also leaves an
// exception reply in bytes.
struct Written {
  bool threw = false;
  std::string exceptionText;
  std::string bytes;
};

// The unary reply the writer gives for reply bytes of the fixture message fullName.
Written WriteUnary(const std::string& fullName, const std::string& method, const std::string& reply,
                   grpc_status_code status = GRPC_STATUS_OK) {
  ThriftBuffer out;
  MoviToThrift writer(out.protocol.get(), kwmtest::TranslationMessage(fullName), method, 11, 16);
  // The writer's existing buffer is resized with realloc and the result stored back, so the writer
  // keeps holding a block of the malloc family. The extra byte matters for an empty reply, such as
  // that of an empty message: realloc to size 0 may free the block and return null.
  writer.replyBuf = static_cast<unsigned char*>(std::realloc(writer.replyBuf, reply.size() + 1));
  std::memcpy(writer.replyBuf, reply.data(), reply.size());
  // The true length, without the spare byte. Replies may contain zero bytes, so their end cannot
  // be found from the contents.
  writer.replyLen = static_cast<uint32_t>(reply.size());
  writer.status = status;
  Written written;
  // The exception is recorded instead of passed on, so that the bytes written up to then can still
  // be collected below.
  try {
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_EQ(writer.WriteResult(true, false, true), 0);
  } catch (const TException& e) {
    written.threw = true;
    written.exceptionText = e.what();
  }
  written.bytes = out.Bytes();
  return written;
}

// Reads a reply with the generated client; the transport must hold nothing more.
template <typename T>
T ReadWithClient(const std::string& bytes, void (TranslationServiceClient::*recv)(T&)) {
  ThriftBuffer in(bytes);
  // Generated clients split a call into send_ and recv_, so a reply can be decoded although no
  // request was sent.
  TranslationServiceClient client(in.protocol);
  T value;
  (client.*recv)(value);
  // Left-over bytes would be taken for the start of the next reply on a real connection.
  EXPECT_EQ(in.transport->available_read(), 0u);
  return value;
}

template <typename T>
void ExpectSameStruct(const T& actual, const T& expected) {
  // Generated operator== compares shared_ptr members by address; the bytes compare deeply.
  EXPECT_EQ(kwmtest::ThriftBytes(actual), kwmtest::ThriftBytes(expected))
      << "actual:   " << actual << "\nexpected: " << expected;
}

template <typename Proto, typename T>
void ExpectTranslated(const std::string& fullName, const std::string& method,
                      void (TranslationServiceClient::*recv)(T&), const std::string& reply) {
  Proto parsed;
  // Checked first, so that a reply libprotobuf itself refuses shows up as bad test input and not
  // as a failure of the writer. A failed ASSERT leaves only this helper; the calling loop goes on
  // to its next row.
  ASSERT_TRUE(parsed.ParseFromString(reply));
  Written written = WriteUnary(fullName, method, reply);
  // After an exception the bytes hold an exception reply, which would make the recv function below
  // throw.
  ASSERT_FALSE(written.threw) << written.exceptionText;
  ExpectSameStruct(ReadWithClient(written.bytes, recv), replybridge::ToThrift(parsed));
}

// Each field is set explicitly, since proto2 then sends it even at 0, false or an empty text. A
// writer that dropped default values would lose them.
kwmtest::Scalars MinimumScalars() {
  kwmtest::Scalars s;
  // A negative int32 is sign-extended to 64 bits and takes ten varint bytes, whereas the sint32
  // below is zigzag coded and needs five for the same value.
  s.set_f_int32(std::numeric_limits<int32_t>::min());
  s.set_f_sint32(std::numeric_limits<int32_t>::min());
  s.set_f_sfixed32(std::numeric_limits<int32_t>::min());
  s.set_f_int64(std::numeric_limits<int64_t>::min());
  s.set_f_sint64(std::numeric_limits<int64_t>::min());
  s.set_f_sfixed64(std::numeric_limits<int64_t>::min());
  s.set_f_uint32(0);
  s.set_f_fixed32(0);
  s.set_f_uint64(0);
  s.set_f_fixed64(0);
  // numeric_limits<float>::min() is the smallest positive normal number, so the lowest value has
  // to be written as the negated maximum.
  s.set_f_float(-FLT_MAX);
  s.set_f_double(-DBL_MAX);
  s.set_f_bool(false);
  s.set_f_enum(kwmtest::COLOUR_NEGATIVE);
  s.set_f_string("");
  s.set_f_bytes("");
  s.mutable_f_message();  // present and empty
  s.set_f_mid_number(-1);
  s.set_f_high_number("");
  return s;
}

kwmtest::Scalars MaximumScalars() {
  kwmtest::Scalars s;
  s.set_f_int32(std::numeric_limits<int32_t>::max());
  s.set_f_sint32(std::numeric_limits<int32_t>::max());
  s.set_f_sfixed32(std::numeric_limits<int32_t>::max());
  s.set_f_int64(std::numeric_limits<int64_t>::max());
  s.set_f_sint64(std::numeric_limits<int64_t>::max());
  s.set_f_sfixed64(std::numeric_limits<int64_t>::max());
  s.set_f_uint32(std::numeric_limits<uint32_t>::max());
  s.set_f_fixed32(std::numeric_limits<uint32_t>::max());
  // Beyond the signed range: read as an int64 this would be -1, so it shows whether the value
  // really travels as unsigned text.
  s.set_f_uint64(std::numeric_limits<uint64_t>::max());
  s.set_f_fixed64(std::numeric_limits<uint64_t>::max());
  s.set_f_float(FLT_MAX);
  s.set_f_double(DBL_MAX);
  s.set_f_bool(true);
  s.set_f_enum(kwmtest::COLOUR_BLUE);
  // The explicit length keeps what follows the embedded NUL; built from the literal alone, the
  // string would end after ten characters.
  s.set_f_string(std::string("text with \0 inside and after", 28));
  s.set_f_bytes(std::string("\0\0\xff\x80\0", 5));
  // A length of 300 needs a two-byte varint, and 16384, which is 2^14, is the first value that
  // needs three.
  s.mutable_f_message()->set_name(std::string(300, 'n'));
  s.mutable_f_message()->set_value(16384);
  s.set_f_mid_number(2048);
  s.set_f_high_number("high");
  return s;
}

kwmtest::Repeated FullRepeated() {
  kwmtest::Repeated r;
  // Values on both sides of a varint length step: 127 fits in one byte, 128 takes two and 16384
  // three. The negative ones take ten bytes as int32.
  for (int32_t v : {std::numeric_limits<int32_t>::min(), -1, 0, 1, 127, 128, 16384,
                    std::numeric_limits<int32_t>::max()}) {
    r.add_p_int32(v), r.add_p_sint32(v), r.add_p_sfixed32(v);
    r.add_u_int32(v), r.add_u_sint32(v), r.add_u_sfixed32(v);
  }
  // 2^35 + 1 needs 36 bits and so six varint bytes, one more than a 32-bit value can take.
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
                    (int64_t{1} << 35) + 1, std::numeric_limits<int64_t>::max()}) {
    r.add_p_int64(v), r.add_p_sint64(v), r.add_p_sfixed64(v);
    r.add_u_int64(v), r.add_u_sint64(v), r.add_u_sfixed64(v);
  }
  for (uint32_t v : {0u, 1u, 127u, 128u, (1u << 14) + 1, std::numeric_limits<uint32_t>::max()}) {
    r.add_p_uint32(v), r.add_p_fixed32(v), r.add_u_uint32(v), r.add_u_fixed32(v);
  }
  // 2^56-1 is the largest value that fits in eight varint bytes; 2^63 takes ten and is the first
  // above the signed range.
  for (uint64_t v : {uint64_t{0}, (uint64_t{1} << 56) - 1, uint64_t{1} << 63,
                     std::numeric_limits<uint64_t>::max()}) {
    r.add_p_uint64(v), r.add_p_fixed64(v), r.add_u_uint64(v), r.add_u_fixed64(v);
  }
  for (float v : {0.0f, 1.5f, -0.25f, FLT_MIN, FLT_MAX, std::numeric_limits<float>::infinity()}) {
    r.add_p_float(v), r.add_u_float(v);
  }
  for (double v : {0.0, -1e300, DBL_MIN, 3.141592653589793}) r.add_p_double(v), r.add_u_double(v);
  for (bool v : {true, false, true}) r.add_p_bool(v), r.add_u_bool(v);
  for (kwmtest::Colour v : {kwmtest::COLOUR_BLUE, kwmtest::COLOUR_NEGATIVE, kwmtest::COLOUR_RED}) {
    r.add_p_enum(v), r.add_u_enum(v);
  }
  // Inside a list an empty text still counts as an element, so it has to keep its place.
  for (const std::string& v : {std::string(""), std::string("a\0b", 3), std::string(200, 'x')}) {
    r.add_r_string(v), r.add_r_bytes(v);
  }
  // The first element stays empty and has length zero on the wire, yet it must appear in the list.
  // The next two set one different field each, so a value carried over from a neighbour would
  // show.
  r.add_r_message();
  r.add_r_message()->set_name("second");
  r.add_r_message()->set_value(-5);
  return r;
}

// Each level holds four subtrees of the next smaller depth, reached through a list, the left
// member and a forest. The node count is therefore 1, 5, 21 and 85 for depths 0 to 3. Depth must
// not be negative, as only 0 ends the recursion.
kwmtest::Tree SmallTree(int depth) {
  kwmtest::Tree t;
  t.set_value(depth);
  if (depth == 0) return t;
  *t.add_children() = SmallTree(depth - 1);
  *t.add_children() = SmallTree(depth - 1);
  *t.mutable_left() = SmallTree(depth - 1);
  *t.mutable_forest()->add_trees() = SmallTree(depth - 1);
  return t;
}

TEST(ReplyTableTest, EveryFieldTypeAndLabelReadsBackEqual) {
  struct Row {
    const char* what;
    std::function<void(kwmtest::Everything&)> fill;
  };
  const Row rows[] = {
      {"empty message", [](kwmtest::Everything&) {}},
      {"scalars at their minimum, empty texts",
       [](kwmtest::Everything& e) { *e.mutable_scalars() = MinimumScalars(); }},
      {"scalars at their maximum, texts with NULs",
       [](kwmtest::Everything& e) { *e.mutable_scalars() = MaximumScalars(); }},
      {"every type repeated, packed and unpacked",
       [](kwmtest::Everything& e) { *e.mutable_repeated() = FullRepeated(); }},
      {"required labels",
       [](kwmtest::Everything& e) {
         kwmtest::Required* r = e.mutable_required();
         r->set_id(-7), r->set_name("req"), r->mutable_leaf()->set_value(3), r->set_extra(0);
       }},
      {"oneofs: int and uint64 members",
       [](kwmtest::Everything& e) {
         kwmtest::Choice* c = e.mutable_choice();
         // Both oneofs are filled at once. The 0 in pick_int is a real choice and must arrive, and
         // ~0 is the largest uint64.
         c->set_before(1), c->set_pick_int(0), c->set_other_u64(~uint64_t{0}), c->set_after(2);
       }},
      {"oneofs: text and bytes members",
       [](kwmtest::Everything& e) {
         kwmtest::Choice* c = e.mutable_choice();
         c->set_pick_text(""), c->set_other_bytes(std::string("\0z", 2));
       }},
      {"oneofs: message member after the other oneof",
       [](kwmtest::Everything& e) {
         kwmtest::Choice* c = e.mutable_choice();
         // The leaf is field 6 and the other oneof has numbers 3 and 5, so on the wire other_u64
         // comes first, whatever the order of these calls.
         c->mutable_pick_leaf()->set_name("leaf"), c->set_other_u64(5), c->set_after(9);
       }},
      {"maps",
       [](kwmtest::Everything& e) {
         // Keys are inserted out of order: the empty key sorts before "b", -3 before 0, and 1
         // before 2^64-1. Naming (*m->mutable_leaves())[0] is enough to create an entry with an
         // empty message.
         kwmtest::Maps* m = e.mutable_maps();
         (*m->mutable_counts())["b"] = 2, (*m->mutable_counts())[""] = -1;
         (*m->mutable_leaves())[-3].set_name("minus three"), (*m->mutable_leaves())[0];
         (*m->mutable_names())[~uint64_t{0}] = "max", (*m->mutable_names())[1] = "";
       }},
      {"recursive tree", [](kwmtest::Everything& e) { *e.mutable_tree() = SmallTree(3); }},
      {"nested chain with bytes",
       [](kwmtest::Everything& e) {
         kwmtest::Nest* n = e.mutable_nest();
         // The step expression creates the next inner message, so payloads of 0, 50 and so on up
         // to 250 bytes sit at six levels, and a seventh, empty message ends the chain.
         for (int level = 0; level < 6; ++level, n = n->mutable_inner()) {
           n->set_payload(std::string(static_cast<size_t>(level) * 50, '\0'));
         }
       }},
      {"repeated messages of every scalar",
       [](kwmtest::Everything& e) {
         *e.add_many() = MaximumScalars();
         // An empty element between two full ones must stay empty and not take over fields of the
         // one before.
         e.add_many();
         *e.add_many() = MinimumScalars();
       }},
      {"everything at once",
       [](kwmtest::Everything& e) {
         *e.mutable_scalars() = MaximumScalars();
         *e.mutable_repeated() = FullRepeated();
         e.mutable_choice()->set_pick_text("t");
         *e.mutable_tree() = SmallTree(2);
         *e.add_many() = MinimumScalars();
         e.mutable_nest()->mutable_inner()->set_payload("p");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Made anew for each row, so nothing that one row sets is seen by the next.
    kwmtest::Everything message;
    row.fill(message);
    ExpectTranslated<kwmtest::Everything>("kwmtest.Everything", "callEverything",
                                          &TranslationServiceClient::recv_callEverything,
                                          Serialize(message));
  }
}

TEST(ReplyTableTest, Proto3FormsReadBackEqual) {
  struct Row {
    const char* what;
    std::function<void(kwmtest3::Plain3&)> fill;
  };
  const Row rows[] = {
      {"all defaults: nothing on the wire", [](kwmtest3::Plain3&) {}},
      {"every field",
       [](kwmtest3::Plain3& p) {
         p.set_f_int32(-2), p.set_f_string("s"), p.set_f_bytes(std::string("\0\1", 2));
         p.set_f_uint64(~uint64_t{0}), p.set_f_double(0.5), p.mutable_f_leaf()->set_name("l");
         // Default values are left out only for singular fields; a 0 inside a list is sent, packed
         // or not.
         for (int v : {0, -1, 300}) p.add_packed_default(v), p.add_unpacked(v);
         p.add_texts(""), p.add_texts("two");
         p.set_pick_text("pick");
         (*p.mutable_attrs())["k"] = "v", (*p.mutable_attrs())["empty"] = "";
         p.set_f_bool(true), p.set_f_float(-2.5f), p.set_f_sint64(-3);
       }},
      {"oneof member at its default value is still sent",
       [](kwmtest3::Plain3& p) { p.set_pick_int(0), p.mutable_f_leaf(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwmtest3::Plain3 message;
    row.fill(message);
    ExpectTranslated<kwmtest3::Plain3>("kwmtest3.Plain3", "callPlain3",
                                       &TranslationServiceClient::recv_callPlain3,
                                       Serialize(message));
  }
}

// Wire encoding by hand, for the encodings a serialiser does not choose itself.
using kwmtest::Varint;
// The key is the field number shifted past three bits of wire type. Tag(14, 0) is 112 and fits in
// one byte, while Tag(21, 2) is 170 and takes two.
std::string Tag(uint32_t number, int wireType) {
  return Varint((uint64_t{number} << 3) | static_cast<uint64_t>(wireType));
}
// Least significant byte first, as the wire format demands: 3 becomes the byte 3 followed by seven
// zero bytes.
std::string Fixed64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// Wire type 2 is followed by the payload's length in bytes, not by the number of elements. An
// empty payload gives a valid run without elements.
std::string Packed(uint32_t number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}
// Maps small negative numbers to small unsigned ones: -1 to 1, 7 to 14 and -300 to 599. The right
// shift yields all ones for a negative v and so flips the bits; the left shift is done unsigned to
// avoid shifting a negative value.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// Fields declared packed arriving unpacked, unpacked ones arriving packed, and runs that mix
// both: libprotobuf accepts them all, and so must the writer.
TEST(ReplyTableTest, PackedAndUnpackedEncodingsAreBothAccepted) {
  double half = 0.5;
  uint64_t halfBits;
  // Copies the double's bit pattern, which a cast to an integer would not give, so that Fixed64
  // can send it.
  std::memcpy(&halfBits, &half, sizeof halfBits);
  // Field 5 arrives as a run of -1 and 7, a lone -300, a run holding 1 and an empty run, together
  // four elements. The 2^64-1 given to the int32 fields is cut to its low 32 bits and reads as -1.
  const std::string reply =
      Tag(1, 0) + Varint(5) + Tag(1, 0) + Varint(~uint64_t{0}) +               // p_int32
      Packed(5, Varint(ZigZag(-1)) + Varint(ZigZag(7))) + Tag(5, 0) +          // p_sint64 ...
      Varint(ZigZag(-300)) + Packed(5, Varint(ZigZag(1))) + Packed(5, "") +    // ... mixed
      Tag(10, 1) + Fixed64(~uint64_t{0}) + Tag(10, 1) + Fixed64(3) +           // p_fixed64
      Tag(13, 0) + Varint(1) + Tag(13, 0) + Varint(0) +                        // p_bool
      Tag(14, 0) + Varint(300) +                                               // p_enum
      Packed(21, Varint(1) + Varint(128) + Varint(~uint64_t{0})) +             // u_int32
      Packed(29, Varint(~uint64_t{0}) + Varint(0)) + Tag(29, 0) + Varint(9) +  // u_uint64
      Packed(32, Fixed64(halfBits) + Fixed64(halfBits)) +                      // u_double
      Packed(33, std::string("\1\0\1", 3)) +                                   // u_bool
      Packed(34, Varint(1) + Varint(300));                                     // u_enum
  ExpectTranslated<kwmtest::Repeated>("kwmtest.Repeated", "callRepeated",
                                      &TranslationServiceClient::recv_callRepeated, reply);
  kwmtest::Repeated parsed;
  ASSERT_TRUE(parsed.ParseFromString(reply));
  EXPECT_EQ(parsed.p_sint64_size(), 4);  // the mixed run is one list
}

const std::string kFailedPrefix =
    "TMultiplexedProcessor: RPC Execution for method callEverything failed with status: ";

// The text is checked twice, in the exception thrown to the caller of WriteResult and in the reply
// that the client decodes, so both have to tell the same story.
void ExpectOnlyExceptionReply(const Written& written, const std::string& text) {
  EXPECT_TRUE(written.threw);
  EXPECT_EQ(written.exceptionText, text);
  // A real client reads exactly one exception reply and nothing else is left.
  ThriftBuffer in(written.bytes);
  TranslationServiceClient client(in.protocol);
  kwmtest_thrift::Everything value;
  try {
    client.recv_callEverything(value);
    // Reached only when recv returned normally, which means that the bytes held a result. The
    // failure is recorded without leaving, so the check for left-over bytes still runs.
    ADD_FAILURE() << "no exception reply";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), 7);
    EXPECT_EQ(std::string(e.what()), text);
  }
  EXPECT_EQ(in.transport->available_read(), 0u);
}

// A reply that fails deep inside, after much has decoded, leaves no half-written reply: the
// transport holds exactly the exception reply naming an internal error.
TEST(ReplyTableTest, ReplyFailingHalfWayIsOnlyTheExceptionReply) {
  kwmtest::Everything message;
  *message.mutable_scalars() = MaximumScalars();
  *message.mutable_repeated() = FullRepeated();
  std::string good = Serialize(message);
  // nest { inner { payload whose length runs past its message } }, three levels down.
  const std::string inner = Tag(1, 2) + Varint(5) + "ab";
  const std::string nest = Tag(2, 2) + Varint(inner.size()) + inner;
  // Appended at the end, so that the scalars and all the lists come before the error.
  const std::string bad = good + Tag(8, 2) + Varint(nest.size()) + nest;
  ASSERT_FALSE(kwmtest::Everything().ParseFromString(bad));
  const std::string text =
      kFailedPrefix +
      "GRPC_STATUS_INTERNAL Details: Reply message of the service daemon could not be decoded";
  ExpectOnlyExceptionReply(WriteUnary("kwmtest.Everything", "callEverything", bad), text);

  // Cut inside the repeated message: a list header would have been written already.
  const std::string cut = good.substr(0, good.size() - 10);
  Written written = WriteUnary("kwmtest.Everything", "callEverything", cut);
  ExpectOnlyExceptionReply(written, text);
}

TEST(ReplyTableTest, FailedCallReachesTheClientAsTheStatusException) {
  kwmtest::Everything message;
  // The reply is valid and not empty, so the status alone has to keep it from the client.
  // WriteUnary sets no details, which is why the expected text ends with the status name.
  message.mutable_scalars()->set_f_int32(1);
  Written written = WriteUnary("kwmtest.Everything", "callEverything", Serialize(message),
                               GRPC_STATUS_UNAVAILABLE);
  ExpectOnlyExceptionReply(written, kFailedPrefix + "GRPC_STATUS_UNAVAILABLE");
}

}  // namespace
