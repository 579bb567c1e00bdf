// The sample API as Thrift clients see it through kwmd. It mirrors sample.proto: every field
// id is the protobuf field number; unsigned integers travel as decimal strings; a oneof is a
// union struct whose id is the number of the oneof's first field; a map is a list of entry
// structs; every field is optional, as protobuf's are.
//
// Clients multiplex the service under its protobuf name "sample.Sample".

namespace cpp sample_thrift
namespace py sample

enum Kind {
  KIND_UNSPECIFIED = 0,
  KIND_PERSON = 1,
  KIND_DEVICE = 2,
}

struct Address {
  1: optional string street,
  2: optional string city,
  3: optional string zip,          // uint32
}

union Contact {
  8: optional string email,
  9: optional string phone,
}

struct LabelsEntry {
  1: optional string key,
  2: optional string value,
}

struct Record {
  1: optional string name,
  2: optional string id,           // uint64
  3: optional i32 count,
  4: optional double score,
  5: optional bool active,
  6: optional list<string> tags,
  7: optional Address address,
  8: optional Contact contact,     // oneof contact { email = 8; phone = 9; }
  10: optional list<i32> samples,
  11: optional Kind kind,
  12: optional string flags,       // uint32
  13: optional i64 delta,          // sint64
  14: optional double ratio,       // float
  15: optional list<LabelsEntry> labels,  // map<string, string>
}

struct GetRequest {
  1: optional string key,
}

struct FailRequest {
  1: optional i32 code,
  2: optional string message,
}

struct Empty {
}

struct Caller {
  1: optional string client_id,
  2: optional string user,
  3: optional string calls_before, // uint64
}

struct WatchRequest {
  1: optional list<string> keys,
}

service Sample {
  Record Get(1: GetRequest request),
  Record Echo(1: Record request),
  Empty Fail(1: FailRequest request),
  Caller WhoAmI(1: Empty request),
  // A streaming RPC: the reply only acknowledges the request; the records are published to the
  // MQTT topic as Record structs (binary protocol), then an empty message, then the status text.
  bool Watch(1: WatchRequest request, 2: string topic),
}
