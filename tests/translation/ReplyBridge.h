// The compiled bridge a programmer would write by hand for the reply direction: a message
// parsed by libprotobuf's generated classes copied field by field into the struct the Thrift
// compiler generated for it, by the mapping the translators follow (unsigned values as decimal
// texts, oneofs as union structs, maps as lists of entry structs sorted by key, as
// deterministic serialisation orders them). The reply tests use it as the expected value and
// the reply benchmark as the baseline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TranslationService.h"
#include "translation.pb.h"
#include "translation3.pb.h"
#include "translation_types.h"

namespace replybridge {

namespace th = ::kwmtest_thrift;

// Each ToThrift overload builds one Thrift struct from one parsed message and sets just the fields
// that are present, because the generated __set_ functions also raise the isset flags that decide
// whether optional fields are written. The macros hold the presence test for each form of field
// and expect the message to be called m and the struct t. Nested messages go through the overloads
// again, with MessageList and MapEntries serving the repeated ones. Unsigned values pass through
// Dec since Thrift has no unsigned integers: 2^64-1 becomes "18446744073709551615", which an i64
// could not hold.
inline std::string Dec(uint64_t v) { return std::to_string(v); }

// Serves 32-bit and 64-bit lists alike, as a uint32_t widens to Dec's uint64_t without changing
// its decimal text.
template <typename Source>
std::vector<std::string> DecList(const Source& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(Dec(v));
  return out;
}

// The range constructor converts each element implicitly, which widens float to double and turns
// enum numbers into int32_t. Unsigned lists must use DecList instead: here 4294967295 would
// silently become -1 in an int32_t list.
template <typename T, typename Source>
std::vector<T> List(const Source& values) {
  return std::vector<T>(values.begin(), values.end());
}

// An overload that MessageList uses must be declared above it. The argument types live in other
// namespaces, so argument-dependent lookup at instantiation would not find a ToThrift declared
// later in this one. Tree and Forest also need each other.
inline th::Leaf ToThrift(const kwmtest::Leaf& m);
inline th::Tree ToThrift(const kwmtest::Tree& m);
inline th::Forest ToThrift(const kwmtest::Forest& m);
inline th::Nest ToThrift(const kwmtest::Nest& m);
inline th::Scalars ToThrift(const kwmtest::Scalars& m);
inline th::Leaf3 ToThrift(const kwmtest3::Leaf3& m);

// The element type of the source picks the ToThrift overload; T names only the result and has to
// match what that overload returns.
template <typename T, typename Source>
std::vector<T> MessageList(const Source& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(ToThrift(v));
  return out;
}

// Tests presence, not value: a field explicitly set to 0 or to an empty text is copied, and one
// that was never set leaves its isset flag down.
#define KWM_BRIDGE_OPT(f) \
  if (m.has_##f()) t.__set_##f(m.f())
// Being a macro, it can take ToThrift as convert: the name is pasted into the call and the
// overload is chosen there, which a function parameter could not do.
#define KWM_BRIDGE_OPT_AS(f, convert) \
  if (m.has_##f()) t.__set_##f(convert(m.f()))
// Protobuf does not distinguish an empty list from an absent one, so an empty list leaves the
// Thrift field unset.
#define KWM_BRIDGE_LIST(f, T) \
  if (m.f##_size() != 0) t.__set_##f(List<T>(m.f()))
#define KWM_BRIDGE_DEC_LIST(f) \
  if (m.f##_size() != 0) t.__set_##f(DecList(m.f()))
#define KWM_BRIDGE_MSG_LIST(f, T) \
  if (m.f##_size() != 0) t.__set_##f(MessageList<T>(m.f()))

inline th::Leaf ToThrift(const kwmtest::Leaf& m) {
  th::Leaf t;
  KWM_BRIDGE_OPT(name);
  KWM_BRIDGE_OPT(value);
  return t;
}

inline th::Scalars ToThrift(const kwmtest::Scalars& m) {
  th::Scalars t;
  KWM_BRIDGE_OPT(f_int32);
  KWM_BRIDGE_OPT(f_sint32);
  KWM_BRIDGE_OPT(f_sfixed32);
  KWM_BRIDGE_OPT(f_int64);
  KWM_BRIDGE_OPT(f_sint64);
  KWM_BRIDGE_OPT(f_sfixed64);
  KWM_BRIDGE_OPT_AS(f_uint32, Dec);
  KWM_BRIDGE_OPT_AS(f_fixed32, Dec);
  KWM_BRIDGE_OPT_AS(f_uint64, Dec);
  KWM_BRIDGE_OPT_AS(f_fixed64, Dec);
  // Thrift's only floating type is double; widening a float to it is exact.
  KWM_BRIDGE_OPT(f_float);
  KWM_BRIDGE_OPT(f_double);
  KWM_BRIDGE_OPT(f_bool);
  KWM_BRIDGE_OPT(f_enum);
  KWM_BRIDGE_OPT(f_string);
  KWM_BRIDGE_OPT(f_bytes);
  KWM_BRIDGE_OPT_AS(f_message, ToThrift);
  KWM_BRIDGE_OPT(f_mid_number);
  KWM_BRIDGE_OPT(f_high_number);
  return t;
}

// The p_ and u_ fields are converted alike, because packing is a matter of the wire and is gone
// once libprotobuf has parsed the message.
inline th::Repeated ToThrift(const kwmtest::Repeated& m) {
  th::Repeated t;
  KWM_BRIDGE_LIST(p_int32, int32_t);
  KWM_BRIDGE_LIST(p_sint32, int32_t);
  KWM_BRIDGE_LIST(p_sfixed32, int32_t);
  KWM_BRIDGE_LIST(p_int64, int64_t);
  KWM_BRIDGE_LIST(p_sint64, int64_t);
  KWM_BRIDGE_LIST(p_sfixed64, int64_t);
  KWM_BRIDGE_DEC_LIST(p_uint32);
  KWM_BRIDGE_DEC_LIST(p_fixed32);
  KWM_BRIDGE_DEC_LIST(p_uint64);
  KWM_BRIDGE_DEC_LIST(p_fixed64);
  KWM_BRIDGE_LIST(p_float, double);
  KWM_BRIDGE_LIST(p_double, double);
  KWM_BRIDGE_LIST(p_bool, bool);
  KWM_BRIDGE_LIST(p_enum, int32_t);
  KWM_BRIDGE_LIST(r_string, std::string);
  KWM_BRIDGE_LIST(r_bytes, std::string);
  KWM_BRIDGE_MSG_LIST(r_message, th::Leaf);
  KWM_BRIDGE_LIST(u_int32, int32_t);
  KWM_BRIDGE_LIST(u_sint32, int32_t);
  KWM_BRIDGE_LIST(u_sfixed32, int32_t);
  KWM_BRIDGE_LIST(u_int64, int64_t);
  KWM_BRIDGE_LIST(u_sint64, int64_t);
  KWM_BRIDGE_LIST(u_sfixed64, int64_t);
  KWM_BRIDGE_DEC_LIST(u_uint32);
  KWM_BRIDGE_DEC_LIST(u_fixed32);
  KWM_BRIDGE_DEC_LIST(u_uint64);
  KWM_BRIDGE_DEC_LIST(u_fixed64);
  KWM_BRIDGE_LIST(u_float, double);
  KWM_BRIDGE_LIST(u_double, double);
  KWM_BRIDGE_LIST(u_bool, bool);
  KWM_BRIDGE_LIST(u_enum, int32_t);
  return t;
}

inline th::Required ToThrift(const kwmtest::Required& m) {
  th::Required t;
  KWM_BRIDGE_OPT(id);
  KWM_BRIDGE_OPT(name);
  KWM_BRIDGE_OPT_AS(leaf, ToThrift);
  KWM_BRIDGE_OPT(extra);
  return t;
}

inline th::Choice ToThrift(const kwmtest::Choice& m) {
  th::Choice t;
  KWM_BRIDGE_OPT(before);
  // The case value says which member was sent, whatever it holds, so a pick_int of 0 is still
  // copied into the union struct.
  th::ChoicePick pick;
  switch (m.pick_case()) {
    case kwmtest::Choice::kPickInt: pick.__set_pick_int(m.pick_int()); break;
    case kwmtest::Choice::kPickText: pick.__set_pick_text(m.pick_text()); break;
    case kwmtest::Choice::kPickLeaf: pick.__set_pick_leaf(ToThrift(m.pick_leaf())); break;
    case kwmtest::Choice::PICK_NOT_SET: break;
  }
  // Without this test an unset oneof would reach the expected value as a present but empty struct.
  if (m.pick_case() != kwmtest::Choice::PICK_NOT_SET) t.__set_pick(pick);
  th::ChoiceOther other;
  switch (m.other_case()) {
    case kwmtest::Choice::kOtherU64: other.__set_other_u64(Dec(m.other_u64())); break;
    case kwmtest::Choice::kOtherBytes: other.__set_other_bytes(m.other_bytes()); break;
    case kwmtest::Choice::OTHER_NOT_SET: break;
  }
  if (m.other_case() != kwmtest::Choice::OTHER_NOT_SET) t.__set_other(other);
  KWM_BRIDGE_OPT(after);
  return t;
}

// Map entries sorted by key, each with both members (libprotobuf writes both).
template <typename Entry, typename Key, typename Value, typename MapT, typename KeyOf,
          typename ValueOf>
std::vector<Entry> MapEntries(const MapT& map, KeyOf keyOf, ValueOf valueOf) {
  // Sorting happens on the original keys, before keyOf turns them into text: uint64 keys 2 and 10
  // stay in that order, while as decimal texts "10" would come first. Protobuf's own map promises
  // no iteration order.
  std::map<Key, Value> sorted(map.begin(), map.end());
  std::vector<Entry> out;
  for (const auto& kv : sorted) {
    Entry e;
    e.__set_key(keyOf(kv.first));
    e.__set_value(valueOf(kv.second));
    out.push_back(e);
  }
  return out;
}

// The converter for keys and values whose type stays as it is.
template <typename V>
V Same(const V& v) {
  return v;
}

inline th::Maps ToThrift(const kwmtest::Maps& m) {
  th::Maps t;
  if (!m.counts().empty()) {
    t.__set_counts(MapEntries<th::MapsCountsEntry, std::string, int32_t>(
        m.counts(), Same<std::string>, Same<int32_t>));
  }
  if (!m.leaves().empty()) {
    // ToThrift alone names a whole overload set, from which ValueOf cannot be deduced; the lambda
    // settles on the Leaf overload.
    t.__set_leaves(MapEntries<th::MapsLeavesEntry, int32_t, kwmtest::Leaf>(
        m.leaves(), Same<int32_t>, [](const kwmtest::Leaf& l) { return ToThrift(l); }));
  }
  if (!m.names().empty()) {
    t.__set_names(
        MapEntries<th::MapsNamesEntry, uint64_t, std::string>(m.names(), Dec, Same<std::string>));
  }
  return t;
}

inline th::Tree ToThrift(const kwmtest::Tree& m) {
  th::Tree t;
  KWM_BRIDGE_OPT(value);
  KWM_BRIDGE_MSG_LIST(children, th::Tree);
  // A struct cannot contain itself by value, so this member is held through a shared_ptr. The
  // children need none, since their vector already stores them apart.
  if (m.has_left()) t.__set_left(std::make_shared<th::Tree>(ToThrift(m.left())));
  KWM_BRIDGE_OPT_AS(forest, ToThrift);
  return t;
}

inline th::Forest ToThrift(const kwmtest::Forest& m) {
  th::Forest t;
  KWM_BRIDGE_MSG_LIST(trees, th::Tree);
  return t;
}

inline th::Nest ToThrift(const kwmtest::Nest& m) {
  th::Nest t;
  KWM_BRIDGE_OPT(payload);
  if (m.has_inner()) t.__set_inner(std::make_shared<th::Nest>(ToThrift(m.inner())));
  return t;
}

inline th::Everything ToThrift(const kwmtest::Everything& m) {
  th::Everything t;
  KWM_BRIDGE_OPT_AS(scalars, ToThrift);
  KWM_BRIDGE_OPT_AS(repeated, ToThrift);
  // Written out because the two names differ: required is a reserved word in Thrift's language,
  // and the macro uses one name for both sides.
  if (m.has_required()) t.__set_required_fields(ToThrift(m.required()));
  KWM_BRIDGE_OPT_AS(choice, ToThrift);
  KWM_BRIDGE_OPT_AS(maps, ToThrift);
  KWM_BRIDGE_OPT_AS(tree, ToThrift);
  KWM_BRIDGE_MSG_LIST(many, th::Scalars);
  KWM_BRIDGE_OPT_AS(nest, ToThrift);
  return t;
}

// proto3: a singular field is on the wire only when it differs from its default.
inline th::Leaf3 ToThrift(const kwmtest3::Leaf3& m) {
  th::Leaf3 t;
  if (!m.name().empty()) t.__set_name(m.name());
  return t;
}

inline th::Plain3 ToThrift(const kwmtest3::Plain3& m) {
  th::Plain3 t;
  // These plain proto3 fields are tested by value since they have no has_ accessor; a 0 that was
  // set and one that was not look the same here.
  if (m.f_int32() != 0) t.__set_f_int32(m.f_int32());
  if (!m.f_string().empty()) t.__set_f_string(m.f_string());
  if (!m.f_bytes().empty()) t.__set_f_bytes(m.f_bytes());
  if (m.f_uint64() != 0) t.__set_f_uint64(Dec(m.f_uint64()));
  if (m.f_double() != 0) t.__set_f_double(m.f_double());
  // Message fields do have presence in proto3, so an f_leaf that is present and empty is still
  // copied.
  if (m.has_f_leaf()) t.__set_f_leaf(ToThrift(m.f_leaf()));
  KWM_BRIDGE_LIST(packed_default, int32_t);
  KWM_BRIDGE_LIST(unpacked, int32_t);
  KWM_BRIDGE_LIST(texts, std::string);
  th::Plain3Pick pick;
  switch (m.pick_case()) {
    case kwmtest3::Plain3::kPickInt: pick.__set_pick_int(m.pick_int()); break;
    case kwmtest3::Plain3::kPickText: pick.__set_pick_text(m.pick_text()); break;
    case kwmtest3::Plain3::PICK_NOT_SET: break;
  }
  // Oneof members keep presence too: pick_int at 0 is set here, although f_int32 at 0 was skipped
  // above.
  if (m.pick_case() != kwmtest3::Plain3::PICK_NOT_SET) t.__set_pick(pick);
  if (!m.attrs().empty()) {
    t.__set_attrs(MapEntries<th::Plain3AttrsEntry, std::string, std::string>(
        m.attrs(), Same<std::string>, Same<std::string>));
  }
  // Past the test the value can only be true.
  if (m.f_bool()) t.__set_f_bool(true);
  if (m.f_float() != 0) t.__set_f_float(m.f_float());
  if (m.f_sint64() != 0) t.__set_f_sint64(m.f_sint64());
  return t;
}

#undef KWM_BRIDGE_OPT
#undef KWM_BRIDGE_OPT_AS
#undef KWM_BRIDGE_LIST
#undef KWM_BRIDGE_DEC_LIST
#undef KWM_BRIDGE_MSG_LIST

}  // namespace replybridge
