// The sample API's gRPC client: grpc++ code generated from sample.proto, calling through kwmd's
// gRPC port, which carries each call to sample-serviced unchanged.
//
//   sample-grpc-client [--connect HOST:PORT]      (default 127.0.0.1:32767, kwmd's gRPC port)
//
// Makes a few calls, one of which the sample service answers with NOT_FOUND ("nope"), and a
// server-streaming call; prints each reply readably. Exits with 0 when every call was answered
// as the sample service answers it, 1 otherwise, 2 for bad usage.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "sample.grpc.pb.h"

namespace {

void SetDeadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

// Prints the outcome of one call; true when it is the expected status.
bool Show(const char* what, const grpc::Status& status, const google::protobuf::Message* reply,
          grpc::StatusCode expected = grpc::StatusCode::OK) {
  if (status.ok()) {
    std::printf("%s -> %s\n", what, reply ? reply->ShortDebugString().c_str() : "OK");
  } else {
    std::printf("%s -> status %d: %s\n", what, static_cast<int>(status.error_code()),
                status.error_message().c_str());
  }
  return status.error_code() == expected;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:32767";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc) {
      target = argv[++i];
    } else {
      std::fprintf(stderr, "usage: sample-grpc-client [--connect HOST:PORT]\n");
      return 2;
    }
  }
  auto stub = sample::Sample::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  bool ok = true;
  {
    grpc::ClientContext context;
    SetDeadline(context);
    sample::Caller caller;
    ok &= Show("WhoAmI", stub->WhoAmI(&context, sample::Empty(), &caller), &caller);
  }
  {
    grpc::ClientContext context;
    SetDeadline(context);
    sample::GetRequest request;
    request.set_key("alpha");
    sample::Record record;
    ok &= Show("Get(key=alpha)", stub->Get(&context, request, &record), &record);
  }
  {
    grpc::ClientContext context;
    SetDeadline(context);
    sample::Record sent, echoed;
    sent.set_name("gamma");
    sent.set_id(7);
    sent.add_tags("blue");
    (*sent.mutable_labels())["via"] = "kwmd";
    ok &= Show("Echo(name=gamma)", stub->Echo(&context, sent, &echoed), &echoed);
    ok &= echoed.SerializeAsString() == sent.SerializeAsString();
  }
  {
    // The sample service has no such record: NOT_FOUND is the expected answer.
    grpc::ClientContext context;
    SetDeadline(context);
    sample::GetRequest request;
    request.set_key("missing");
    sample::Record record;
    ok &= Show("Get(key=missing)", stub->Get(&context, request, &record), nullptr,
               grpc::StatusCode::NOT_FOUND);
  }
  {
    grpc::ClientContext context;
    SetDeadline(context);
    sample::WatchRequest request;
    request.add_keys("alpha");
    request.add_keys("beta");
    auto reader = stub->Watch(&context, request);
    int received = 0;
    for (sample::Record record; reader->Read(&record); ++received) {
      std::printf("Watch(alpha, beta) reply %d -> %s\n", received + 1,
                  record.ShortDebugString().c_str());
    }
    ok &= Show("Watch(alpha, beta) end", reader->Finish(), nullptr) && received == 2;
  }
  return ok ? 0 : 1;
}
