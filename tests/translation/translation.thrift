// The Thrift side of proto/translation.proto and proto/translation3.proto, as the translators
// map it: Thrift field ids are the protobuf field numbers; int32, sint32, sfixed32 and enums are
// i32; int64, sint64 and sfixed64 are i64; float and double are double; uint32, fixed32, uint64
// and fixed64 travel as decimal strings; string is string and bytes is binary; a message is a
// struct; a repeated field is a list; a oneof is a union struct whose id is the oneof's lowest
// member number and whose fields are the members; a map is a list of entry structs {1: key,
// 2: value}. Every field is optional, so an unset field is not sent.
namespace cpp kwmtest_thrift

struct Leaf {
  1: optional string name,
  2: optional i32 value,
}

struct Scalars {
  1: optional i32 f_int32,
  2: optional i32 f_sint32,
  3: optional i32 f_sfixed32,
  4: optional i64 f_int64,
  5: optional i64 f_sint64,
  6: optional i64 f_sfixed64,
  7: optional string f_uint32,
  8: optional string f_fixed32,
  9: optional string f_uint64,
  10: optional string f_fixed64,
  11: optional double f_float,
  12: optional double f_double,
  13: optional bool f_bool,
  14: optional i32 f_enum,
  15: optional string f_string,
  16: optional binary f_bytes,
  17: optional Leaf f_message,
  2048: optional i32 f_mid_number,
  32767: optional string f_high_number,
}

struct Repeated {
  1: optional list<i32> p_int32,
  2: optional list<i32> p_sint32,
  3: optional list<i32> p_sfixed32,
  4: optional list<i64> p_int64,
  5: optional list<i64> p_sint64,
  6: optional list<i64> p_sfixed64,
  7: optional list<string> p_uint32,
  8: optional list<string> p_fixed32,
  9: optional list<string> p_uint64,
  10: optional list<string> p_fixed64,
  11: optional list<double> p_float,
  12: optional list<double> p_double,
  13: optional list<bool> p_bool,
  14: optional list<i32> p_enum,
  15: optional list<string> r_string,
  16: optional list<binary> r_bytes,
  17: optional list<Leaf> r_message,
  21: optional list<i32> u_int32,
  22: optional list<i32> u_sint32,
  23: optional list<i32> u_sfixed32,
  24: optional list<i64> u_int64,
  25: optional list<i64> u_sint64,
  26: optional list<i64> u_sfixed64,
  27: optional list<string> u_uint32,
  28: optional list<string> u_fixed32,
  29: optional list<string> u_uint64,
  30: optional list<string> u_fixed64,
  31: optional list<double> u_float,
  32: optional list<double> u_double,
  33: optional list<bool> u_bool,
  34: optional list<i32> u_enum,
}

struct Required {
  1: optional i32 id,
  2: optional string name,
  3: optional Leaf leaf,
  4: optional i32 extra,
}

union ChoicePick {
  2: i32 pick_int,
  4: string pick_text,
  6: Leaf pick_leaf,
}

union ChoiceOther {
  3: string other_u64,
  5: binary other_bytes,
}

struct Choice {
  1: optional i32 before,
  2: optional ChoicePick pick,
  3: optional ChoiceOther other,
  7: optional i32 after,
}

struct MapsCountsEntry {
  1: optional string key,
  2: optional i32 value,
}

struct MapsLeavesEntry {
  1: optional i32 key,
  2: optional Leaf value,
}

struct MapsNamesEntry {
  1: optional string key,
  2: optional string value,
}

struct Maps {
  1: optional list<MapsCountsEntry> counts,
  2: optional list<MapsLeavesEntry> leaves,
  3: optional list<MapsNamesEntry> names,
}

struct Forest {
  1: optional list<Tree> trees,
}

struct Tree {
  1: optional i32 value,
  2: optional list<Tree> children,
  3: optional Tree &left,
  4: optional Forest forest,
}

struct Nest {
  1: optional binary payload,
  2: optional Nest &inner,
}

struct Everything {
  1: optional Scalars scalars,
  2: optional Repeated repeated,
  3: optional Required required_fields,
  4: optional Choice choice,
  5: optional Maps maps,
  6: optional Tree tree,
  7: optional list<Scalars> many,
  8: optional Nest nest,
}

struct Leaf3 {
  1: optional string name,
}

union Plain3Pick {
  10: i32 pick_int,
  11: string pick_text,
}

struct Plain3AttrsEntry {
  1: optional string key,
  2: optional string value,
}

struct Plain3 {
  1: optional i32 f_int32,
  2: optional string f_string,
  3: optional binary f_bytes,
  4: optional string f_uint64,
  5: optional double f_double,
  6: optional Leaf3 f_leaf,
  7: optional list<i32> packed_default,
  8: optional list<i32> unpacked,
  9: optional list<string> texts,
  10: optional Plain3Pick pick,
  12: optional list<Plain3AttrsEntry> attrs,
  13: optional bool f_bool,
  14: optional double f_float,
  15: optional i64 f_sint64,
}

// One method per message, so that the generated argument and result structs have the shape of
// every call: field 1 the request, field 2 the topic of a streaming call; result field 0.
service TranslationService {
  Scalars callScalars(1: Scalars request, 2: string topic),
  Repeated callRepeated(1: Repeated request, 2: string topic),
  Required callRequired(1: Required request, 2: string topic),
  Choice callChoice(1: Choice request, 2: string topic),
  Maps callMaps(1: Maps request, 2: string topic),
  Tree callTree(1: Tree request, 2: string topic),
  Nest callNest(1: Nest request, 2: string topic),
  Everything callEverything(1: Everything request, 2: string topic),
  Plain3 callPlain3(1: Plain3 request, 2: string topic),
}
