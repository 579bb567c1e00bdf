// The test service's EchoMetadata as a Thrift client sees it through kwmd (field ids are the
// protobuf numbers of tests/support/test_service.proto).
namespace cpp login_probe

struct Blob {}

struct MetadataEntry {
  1: optional string key,
  2: optional string value,
}

struct MetadataReply {
  1: optional list<MetadataEntry> entries,
}

service TestService {
  MetadataReply EchoMetadata(1: Blob request),
}
