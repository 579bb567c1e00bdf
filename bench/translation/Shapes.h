// The six message shapes of the translation benchmarks, once, as protobuf messages. The
// request benchmark takes their Thrift form from the hand-written bridge (replybridge::ToThrift),
// so both directions measure the same values.
#pragma once

#include <cstdint>
#include <string>

#include "translation.pb.h"

namespace benchshapes {

namespace pb = ::kwmtest;

inline pb::Scalars FlatScalars() {
  pb::Scalars s;
  s.set_f_int32(-123456), s.set_f_sint32(-77), s.set_f_sfixed32(99);
  s.set_f_int64(1234567890123LL), s.set_f_sint64(-98765432101LL), s.set_f_sfixed64(5);
  s.set_f_float(1.25), s.set_f_double(-3.5e100), s.set_f_bool(true);
  s.set_f_enum(pb::COLOUR_BLUE), s.set_f_mid_number(2048);
  return s;
}

inline pb::Repeated TextHeavy() {
  pb::Repeated r;
  for (int i = 0; i < 16; ++i) r.add_r_string(std::string(512, static_cast<char>('a' + i)));
  return r;
}

inline pb::Repeated PackedInts() {
  pb::Repeated r;
  for (int i = 0; i < 1000; ++i) r.add_p_int32((i * 7919) % 1000003);
  return r;
}

inline pb::Repeated SubMessages() {
  pb::Repeated r;
  for (int i = 0; i < 100; ++i) {
    pb::Leaf* leaf = r.add_r_message();
    leaf->set_name("leaf-" + std::to_string(i)), leaf->set_value(i * 31);
  }
  return r;
}

inline pb::Nest Nested(int levels) {
  pb::Nest n;
  n.set_payload(std::string(130, 'p'));
  if (levels > 1) *n.mutable_inner() = Nested(levels - 1);
  return n;
}

inline pb::Repeated Uint64Texts() {
  pb::Repeated r;
  for (int i = 0; i < 200; ++i) r.add_p_uint64(UINT64_MAX / (i + 1));
  return r;
}

}  // namespace benchshapes

// Every shape as SHAPE(name, full message name, call of the translation service, protobuf
// message, value); each benchmark expands it into its own runs.
#define KWM_TRANSLATION_SHAPES(SHAPE)                                              \
  SHAPE(FlatScalars, "kwmtest.Scalars", callScalars, Scalars, FlatScalars())       \
  SHAPE(TextHeavy, "kwmtest.Repeated", callRepeated, Repeated, TextHeavy())        \
  SHAPE(PackedInts1000, "kwmtest.Repeated", callRepeated, Repeated, PackedInts())  \
  SHAPE(SubMessages100, "kwmtest.Repeated", callRepeated, Repeated, SubMessages()) \
  SHAPE(Nested4x130, "kwmtest.Nest", callNest, Nest, Nested(4))                    \
  SHAPE(Uint64Texts200, "kwmtest.Repeated", callRepeated, Repeated, Uint64Texts())
