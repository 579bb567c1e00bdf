// The Thrift form of the test service (tests/support/test_service.proto) as kwmd serves it:
// field ids are the protobuf numbers, every field optional. Stream is a streaming RPC: the reply
// only acknowledges it; its replies are published to the topic as StreamReply structs.
namespace cpp kwmtest_thrift

struct Blob {
}

struct StreamRequest {
  1: optional i32 count,
  2: optional i32 delay_ms,
  3: optional i32 empty_at,
  4: optional i32 code,
  5: optional string details,
  6: optional i32 payload_size,
  7: optional i32 large_at,
  8: optional i32 large_size,
  9: optional bool stamp,
}

struct StreamReply {
  1: optional i32 index,
  2: optional binary payload,
}

struct StreamStats {
  1: optional i32 started,
  2: optional i32 cancelled,
}

service TestService {
  bool Stream(1: StreamRequest request, 2: string topic),
  StreamStats Stats(1: Blob request),
}
