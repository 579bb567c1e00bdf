// The registered test packages as Thrift clients see them: Top (package kwmtest) holds a Middle
// (package regmiddle), which holds a Leaf (package regleaf). kwmd carries Echo and Hang to the
// grpc++ test service, which answers Echo with the request's bytes and Hang never.

namespace cpp registration_thrift

struct Leaf {
  1: optional i64 value,
  2: optional i64 extra,   // only in the version of regleaf that defines it
}

struct Middle {
  1: optional string text,
  2: optional Leaf leaf,
}

struct Top {
  1: optional i32 number,
  2: optional Middle middle,
}

service TestService {
  Top Echo(1: Top request),
  Top Hang(1: Top request),
}
