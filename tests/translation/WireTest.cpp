// The protobuf wire primitives: fixed vectors, an oracle comparison against libprotobuf's own
// encoder over boundary values and a seeded random sample, and every scanner over every
// truncation of a valid encoding in a buffer of exactly that length.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libkwm/infra/MoviWire.h"

namespace {

using google::protobuf::internal::WireFormatLite;
using Bytes = std::vector<uint8_t>;

template <typename Writer>
Bytes Oracle(Writer write) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    write(coded);
  }
  return Bytes(out.begin(), out.end());
}

template <typename Packer, typename Value>
Bytes Pack(Packer pack, Value value) {
  uint8_t out[16];
  memset(out, 0xEE, sizeof out);
  uint32_t n = pack(value, out);
  return Bytes(out, out + n);
}

struct Vector {
  const char* what;
  Bytes got;
  Bytes want;
};

TEST(WirePrimitives, FixedVectors) {
  const uint8_t kDouble1[] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  uint64_t doubleBits;
  double one = 1.0;
  memcpy(&doubleBits, &one, sizeof doubleBits);
  movi_binary_data withNul{3, reinterpret_cast<const uint8_t*>("a\0b")};
  uint8_t text[8];
  const std::vector<Vector> rows = {
      {"int32 -1",
       Pack(movi_int32_pack, -1),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"sint32 -1", Pack(movi_sint32_pack, -1), {0x01}},
      {"sint32 1", Pack(movi_sint32_pack, 1), {0x02}},
      {"sint32 min",
       Pack(movi_sint32_pack, std::numeric_limits<int32_t>::min()),
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"uint64 2^32", Pack(movi_uint64_pack, uint64_t(1) << 32), {0x80, 0x80, 0x80, 0x80, 0x10}},
      {"tag 2^29", Pack(movi_tag_pack, uint32_t(1) << 29), {0x80, 0x80, 0x80, 0x80, 0x10}},
      {"fixed32 1", Pack(movi_fixed32_pack, 1u), {0x01, 0x00, 0x00, 0x00}},
      {"double 1.0", Pack(movi_fixed64_pack, doubleBits), Bytes(kDouble1, kDouble1 + 8)},
      {"bool 7", Pack(movi_boolean_pack, 7), {0x01}},
      {"bool 0", Pack(movi_boolean_pack, 0), {0x00}},
      {"string null", Bytes(text, text + movi_string_pack(nullptr, text)), {0x00}},
      {"string empty", Bytes(text, text + movi_string_pack("", text)), {0x00}},
      {"string ab", Bytes(text, text + movi_string_pack("ab", text)), {0x02, 'a', 'b'}},
      {"bytes with NUL",
       Bytes(text, text + movi_binary_data_pack(&withNul, text)),
       {0x03, 'a', 0x00, 'b'}},
  };
  for (const Vector& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(WirePrimitives, FixedSizes) {
  EXPECT_EQ(movi_get_tag_size(15), 1u);
  EXPECT_EQ(movi_get_tag_size(16), 2u);
  EXPECT_EQ(movi_get_tag_size(uint32_t(1) << 29), 5u);
  EXPECT_EQ(movi_uint32_size(127), 1u);
  EXPECT_EQ(movi_uint32_size(128), 2u);
  EXPECT_EQ(movi_int32_size(-1), 10u);
  const ProtobufCType four[] = {PROTOBUF_C_TYPE_SFIXED32, PROTOBUF_C_TYPE_FIXED32,
                                PROTOBUF_C_TYPE_FLOAT};
  const ProtobufCType eight[] = {PROTOBUF_C_TYPE_SFIXED64, PROTOBUF_C_TYPE_FIXED64,
                                 PROTOBUF_C_TYPE_DOUBLE};
  for (ProtobufCType t : four) EXPECT_EQ(movi_get_type_min_size(t), 4u);
  for (ProtobufCType t : eight) EXPECT_EQ(movi_get_type_min_size(t), 8u);
  for (ProtobufCType t : {PROTOBUF_C_TYPE_INT32, PROTOBUF_C_TYPE_BOOL, PROTOBUF_C_TYPE_STRING,
                          PROTOBUF_C_TYPE_MESSAGE, PROTOBUF_C_TYPE_ENUM}) {
    EXPECT_EQ(movi_get_type_min_size(t), 1u);
  }
}

TEST(WirePrimitives, FixedScans) {
  const uint8_t allContinued[10] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  EXPECT_EQ(movi_scan_varint(10, allContinued), 0u);
  uint8_t tenth[10];
  memcpy(tenth, allContinued, 10);
  tenth[9] = 0x01;
  EXPECT_EQ(movi_scan_varint(10, tenth), 10u);

  uint32_t prefix = 99;
  const uint8_t tooLong[] = {0x05, 'A', 'B', 'C'};
  EXPECT_EQ(movi_scan_length_prefixed_data(4, tooLong, &prefix), 0u);
  const uint8_t fits[] = {0x03, 'A', 'B', 'C'};
  EXPECT_EQ(movi_scan_length_prefixed_data(4, fits, &prefix), 4u);
  EXPECT_EQ(prefix, 1u);
  // A length near 2^32 must not wrap the comparison.
  const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'A'};
  EXPECT_EQ(movi_scan_length_prefixed_data(6, huge, &prefix), 0u);

  const uint8_t falseBool[] = {0x80, 0x00};
  const uint8_t trueBool[] = {0x80, 0x01};
  EXPECT_EQ(movi_parse_boolean(2, falseBool), 0);
  EXPECT_NE(movi_parse_boolean(2, trueBool), 0);
  EXPECT_EQ(movi_parse_boolean(0, trueBool), 0);

  uint32_t number = 0, wireType = 0;
  const uint8_t tag16[] = {0x82, 0x01};
  EXPECT_EQ(movi_parse_tag_and_wiretype(2, tag16, &number, &wireType), 2u);
  EXPECT_EQ(number, 16u);
  EXPECT_EQ(wireType, 2u);
  number = 77;
  EXPECT_EQ(movi_parse_tag_and_wiretype(1, tag16, &number, &wireType), 0u);
  EXPECT_EQ(number, 77u);  // not stored
  const uint8_t tagZero[] = {0x00};
  EXPECT_EQ(movi_parse_tag_and_wiretype(1, tagZero, &number, &wireType), 1u);
  EXPECT_EQ(number, 0u);

  // A 10-byte negative int32 reads back as its value.
  uint8_t minusOne[10];
  ASSERT_EQ(movi_int32_pack(-5, minusOne), 10u);
  EXPECT_EQ(movi_parse_int32(10, minusOne), -5);
  EXPECT_EQ(movi_unzigzag32(1), -1);
  EXPECT_EQ(movi_unzigzag32(4), 2);
  EXPECT_EQ(movi_unzigzag64(3), -2);
  const uint8_t le[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(movi_parse_fixed_uint32(le), 0x04030201u);
  EXPECT_EQ(movi_parse_fixed_uint64(le), 0x0807060504030201ull);
}

TEST(WirePrimitives, AllocatorHooks) {
  ProtobufCAllocator allocator{movi_system_alloc, movi_system_free, nullptr};
  void* block = movi_do_alloc(&allocator, 32);
  ASSERT_NE(block, nullptr);
  memset(block, 1, 32);
  movi_do_free(&allocator, block);
  movi_do_free(&allocator, nullptr);  // ignored
}

// Boundary values of every width: 2^(7k) +- 1, 0, -1 and the extremes.
std::vector<uint64_t> Boundaries64() {
  std::vector<uint64_t> values = {0,
                                  1,
                                  ~uint64_t(0),
                                  uint64_t(INT64_MAX),
                                  uint64_t(INT64_MIN),
                                  UINT32_MAX,
                                  uint64_t(INT32_MIN),
                                  uint64_t(INT32_MAX),
                                  uint64_t(1) << 32,
                                  uint64_t(1) << 63};
  for (int k = 1; k <= 9; ++k) {
    uint64_t p = uint64_t(1) << (7 * k);
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  std::mt19937_64 random(20261226);  // fixed seed: the same sample every run
  for (int i = 0; i < 2000; ++i) {
    values.push_back(random() >> (random() % 64));
  }
  return values;
}

TEST(WirePrimitives, MatchesLibprotobufEncoder) {
  for (uint64_t v : Boundaries64()) {
    SCOPED_TRACE(v);
    const uint32_t v32 = static_cast<uint32_t>(v);
    const int32_t s32 = static_cast<int32_t>(v32);
    const int64_t s64 = static_cast<int64_t>(v);
    EXPECT_EQ(Pack(movi_uint32_pack, v32), Oracle([&](auto& o) { o.WriteVarint32(v32); }));
    EXPECT_EQ(Pack(movi_int32_pack, s32),
              Oracle([&](auto& o) { o.WriteVarint32SignExtended(s32); }));
    EXPECT_EQ(Pack(movi_sint32_pack, s32),
              Oracle([&](auto& o) { o.WriteVarint32(WireFormatLite::ZigZagEncode32(s32)); }));
    EXPECT_EQ(Pack(movi_uint64_pack, v), Oracle([&](auto& o) { o.WriteVarint64(v); }));
    EXPECT_EQ(Pack(movi_sint64_pack, s64),
              Oracle([&](auto& o) { o.WriteVarint64(WireFormatLite::ZigZagEncode64(s64)); }));
    EXPECT_EQ(Pack(movi_fixed32_pack, v32), Oracle([&](auto& o) { o.WriteLittleEndian32(v32); }));
    EXPECT_EQ(Pack(movi_fixed64_pack, v), Oracle([&](auto& o) { o.WriteLittleEndian64(v); }));
    const uint32_t number = v32 & ((1u << 29) - 1);
    if (number > 0) {
      EXPECT_EQ(Pack(movi_tag_pack, number), Oracle([&](auto& o) {
                  o.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_VARINT));
                }));
      EXPECT_EQ(movi_get_tag_size(number),
                google::protobuf::io::CodedOutputStream::VarintSize32(number << 3));
    }
    using google::protobuf::io::CodedOutputStream;
    EXPECT_EQ(movi_uint32_size(v32), CodedOutputStream::VarintSize32(v32));
    EXPECT_EQ(movi_int32_size(s32), CodedOutputStream::VarintSize32SignExtended(s32));
    EXPECT_EQ(movi_sint32_size(s32), WireFormatLite::SInt32Size(s32));
    EXPECT_EQ(movi_uint64_size(v), CodedOutputStream::VarintSize64(v));
    EXPECT_EQ(movi_sint64_size(s64), WireFormatLite::SInt64Size(s64));

    // And the readers take the oracle's bytes back.
    Bytes u64 = Oracle([&](auto& o) { o.WriteVarint64(v); });
    EXPECT_EQ(movi_scan_varint(u64.size(), u64.data()), u64.size());
    EXPECT_EQ(movi_parse_uint64(u64.size(), u64.data()), v);
    EXPECT_EQ(movi_parse_uint32(u64.size(), u64.data()), v32);
    Bytes i32 = Oracle([&](auto& o) { o.WriteVarint32SignExtended(s32); });
    EXPECT_EQ(movi_parse_int32(i32.size(), i32.data()), s32);
    Bytes z64 = Oracle([&](auto& o) { o.WriteVarint64(WireFormatLite::ZigZagEncode64(s64)); });
    EXPECT_EQ(movi_unzigzag64(movi_parse_uint64(z64.size(), z64.data())), s64);
    Bytes z32 = Oracle([&](auto& o) { o.WriteVarint32(WireFormatLite::ZigZagEncode32(s32)); });
    EXPECT_EQ(movi_unzigzag32(movi_parse_uint32(z32.size(), z32.data())), s32);
  }
}

// Runs `scan` over the first `length` bytes of `encoding` in a heap block of exactly that many
// bytes, so that the sanitizer sees any read beyond them.
template <typename Scan>
uint32_t OnExactPrefix(const Bytes& encoding, size_t length, Scan scan) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[length]);  // a zero-length block for length 0
  if (length > 0) memcpy(block.get(), encoding.data(), length);
  return scan(static_cast<uint32_t>(length), block.get());
}

TEST(WirePrimitives, ScannersRefuseEveryTruncation) {
  std::vector<Bytes> varints, tags, prefixed;
  for (uint64_t v : Boundaries64()) {
    varints.push_back(Oracle([&](auto& o) { o.WriteVarint64(v); }));
    uint32_t number = static_cast<uint32_t>(v) & ((1u << 29) - 1);
    if (number > 0) tags.push_back(Oracle([&](auto& o) { o.WriteTag((number << 3) | 2); }));
  }
  for (size_t len : {0, 1, 127, 128, 300, 16384}) {
    prefixed.push_back(Oracle([&](auto& o) {
      o.WriteVarint32(static_cast<uint32_t>(len));
      o.WriteString(std::string(len, 'x'));
    }));
  }
  for (const Bytes& e : varints) {
    EXPECT_EQ(OnExactPrefix(e, e.size(), movi_scan_varint), e.size());
    for (size_t k = 0; k < e.size(); ++k) {
      EXPECT_EQ(OnExactPrefix(e, k, movi_scan_varint), 0u) << k;
    }
  }
  for (const Bytes& e : tags) {
    uint32_t number = 0, wireType = 0;
    auto scanTag = [&](uint32_t len, const uint8_t* d) {
      return movi_parse_tag_and_wiretype(len, d, &number, &wireType);
    };
    EXPECT_EQ(OnExactPrefix(e, e.size(), scanTag), e.size());
    EXPECT_EQ(wireType, 2u);
    for (size_t k = 1; k < e.size(); ++k) EXPECT_EQ(OnExactPrefix(e, k, scanTag), 0u) << k;
  }
  for (const Bytes& e : prefixed) {
    uint32_t prefix = 0;
    auto scanData = [&](uint32_t len, const uint8_t* d) {
      return movi_scan_length_prefixed_data(len, d, &prefix);
    };
    EXPECT_EQ(OnExactPrefix(e, e.size(), scanData), e.size());
    for (size_t k = 0; k < e.size(); ++k) EXPECT_EQ(OnExactPrefix(e, k, scanData), 0u) << k;
  }
}

}  // namespace
