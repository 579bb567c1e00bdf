// sample-serviced: the service daemon of the sample API (sample.proto), a grpc++ server.
//
//   sample-serviced [--listen HOST:PORT]     (default 127.0.0.1:50051; port 0 picks a free one)
//
// Prints one line "sample-serviced: listening on HOST:PORT" once it serves, and stops cleanly
// on SIGINT or SIGTERM.
#include <atomic>
#include <map>
#include <string>

#include <grpcpp/grpcpp.h>

#include "examples/service/ServiceDaemon.h"
#include "sample.grpc.pb.h"

namespace {

// The records the service stores, by key.
std::map<std::string, sample::Record> MakeRecords() {
  std::map<std::string, sample::Record> records;

  // The reference stays valid when beta is inserted below, because std::map never moves its
  // elements.
  sample::Record& alpha = records["alpha"];
  alpha.set_name("alpha");
  // This is 2^64 - 1, the largest unsigned 64-bit value; a client that reads it as signed sees -1.
  alpha.set_id(18446744073709551615ULL);
  alpha.set_count(-42);
  alpha.set_score(2.5);
  alpha.set_active(true);
  alpha.add_tags("red");
  alpha.add_tags("green");
  alpha.mutable_address()->set_street("1 Main St");
  alpha.mutable_address()->set_city("Springfield");
  alpha.mutable_address()->set_zip(4294967295U);
  alpha.set_email("alpha@example.com");
  alpha.add_samples(1);
  alpha.add_samples(-2);
  alpha.add_samples(300);
  alpha.set_kind(sample::KIND_DEVICE);
  alpha.set_flags(7);
  // Needs a 64-bit field: the value lies below the 32-bit minimum of -2147483648.
  alpha.set_delta(-9000000000LL);
  alpha.set_ratio(0.25f);
  (*alpha.mutable_labels())["site"] = "lab";

  sample::Record& beta = records["beta"];
  beta.set_name("beta");
  beta.set_id(2);
  beta.set_phone("+1 555 0100");
  beta.set_kind(sample::KIND_PERSON);
  return records;
}

std::string FirstMetadata(const grpc::ServerContext* context, const char* key) {
  auto it = context->client_metadata().find(key);
  if (it == context->client_metadata().end()) return "";
  // A grpc::string_ref need not end in a null byte, so the copy takes the length explicitly.
  return std::string(it->second.data(), it->second.size());
}

// grpc++ may run handlers on several threads at once. They share only records_, which is const,
// and calls_, which is atomic, so no lock is needed; a mutable member would need one.
class SampleService final : public sample::Sample::Service {
 public:
  SampleService() : records_(MakeRecords()) {}

  grpc::Status Get(grpc::ServerContext*, const sample::GetRequest* request,
                   sample::Record* reply) override {
    // Counted before the lookup, so a call that ends in NOT_FOUND counts too.
    calls_++;
    auto it = records_.find(request->key());
    if (it == records_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "nope");
    *reply = it->second;
    return grpc::Status::OK;
  }

  grpc::Status Echo(grpc::ServerContext*, const sample::Record* request,
                    sample::Record* reply) override {
    calls_++;
    *reply = *request;
    return grpc::Status::OK;
  }

  grpc::Status Fail(grpc::ServerContext*, const sample::FailRequest* request,
                    sample::Empty*) override {
    calls_++;
    // For example 5 is returned as NOT_FOUND, while 0, -1 and 17 all become UNKNOWN.
    int code = request->code();
    // A failing call must fail: OK and codes gRPC does not know become UNKNOWN.
    if (code <= 0 || code > 16) code = grpc::StatusCode::UNKNOWN;
    return grpc::Status(static_cast<grpc::StatusCode>(code), request->message());
  }

  grpc::Status WhoAmI(grpc::ServerContext* context, const sample::Empty*,
                      sample::Caller* reply) override {
    // The post-increment yields the count without this call: the fourth call reports 3. Being one
    // atomic step, it gives concurrent callers different numbers.
    reply->set_calls_before(calls_++);
    reply->set_client_id(FirstMetadata(context, "client-id"));
    reply->set_user(FirstMetadata(context, "user"));
    return grpc::Status::OK;
  }

  grpc::Status Watch(grpc::ServerContext* context, const sample::WatchRequest* request,
                     grpc::ServerWriter<sample::Record>* writer) override {
    calls_++;
    // Records go out in request order, and a repeated key is sent again. An unknown key ends the
    // stream after the earlier records were written: alpha, x, beta sends alpha, then NOT_FOUND,
    // and never beta.
    for (const std::string& key : request->keys()) {
      if (context->IsCancelled()) return grpc::Status::CANCELLED;
      auto it = records_.find(key);
      if (it == records_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "nope");
      // Write returns false once the stream is broken, so further records could not arrive.
      if (!writer->Write(it->second)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  const std::map<std::string, sample::Record> records_;
  std::atomic<uint64_t> calls_{0};
};

}  // namespace

int main(int argc, char** argv) {
  // Declared before the run because the builder keeps only a pointer to it.
  SampleService service;
  return kwmexample::RunServiceDaemon(
      "sample-serviced", argc, argv, "127.0.0.1:50051",
      [&](grpc::ServerBuilder& builder) { builder.RegisterService(&service); });
}
