// kwm-test-service: the grpc++ test service as its own process. It listens on a free loopback
// port (port 0), prints the chosen port as one line on stdout, and serves until it is killed.
#include <grpcpp/grpcpp.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "test_service.grpc.pb.h"

namespace {

using grpc::ServerContext;
using grpc::Status;

// Metadata that gRPC adds by itself and that the service does not hand back.
bool IsTransportKey(const std::string& key) {
  return key == "user-agent" || key.compare(0, 5, "grpc-") == 0 || key[0] == ':';
}

// The payload of reply `index`: payload_size bytes (large_size at large_at), else "reply <index>".
std::string Payload(const kwmtest::StreamRequest& request, int index) {
  int size = index == request.large_at() ? request.large_size() : request.payload_size();
  if (size <= 0) return "reply " + std::to_string(index);
  std::string payload(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size; ++i) payload[static_cast<size_t>(i)] = static_cast<char>('a' + (index + i) % 26);
  return payload;
}

// Overwrites the first 8 bytes of `payload` with the monotonic clock's time in nanoseconds.
void Stamp(std::string& payload) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (payload.size() >= sizeof ns) memcpy(&payload[0], &ns, sizeof ns);
}

class TestServiceImpl final : public kwmtest::TestService::Service {
 public:
  Status Echo(ServerContext* context, const kwmtest::Blob* request, kwmtest::Blob* reply) override {
    for (const auto& entry : context->client_metadata()) {
      std::string key(entry.first.data(), entry.first.size());
      if (IsTransportKey(key)) continue;
      context->AddInitialMetadata(key, std::string(entry.second.data(), entry.second.size()));
    }
    context->AddTrailingMetadata("x-trailing", "echo");
    *reply = *request;
    return Status::OK;
  }

  Status Answer(ServerContext*, const kwmtest::AnswerRequest* request,
                kwmtest::Blob* reply) override {
    if (request->code() == 0) {
      reply->ParseFromString(request->reply());
      return Status::OK;
    }
    return Status(static_cast<grpc::StatusCode>(request->code()), request->details());
  }

  Status EchoMetadata(ServerContext* context, const kwmtest::Blob*,
                      kwmtest::MetadataReply* reply) override {
    for (const auto& entry : context->client_metadata()) {
      kwmtest::MetadataEntry* out = reply->add_entries();
      out->set_key(std::string(entry.first.data(), entry.first.size()));
      out->set_value(std::string(entry.second.data(), entry.second.size()));
    }
    return Status::OK;
  }

  Status Stream(ServerContext* context, const kwmtest::StreamRequest* request,
                grpc::ServerWriter<kwmtest::StreamReply>* writer) override {
    started_++;
    Status status = StreamReplies(context, request, writer);
    if (status.error_code() == grpc::StatusCode::CANCELLED) cancelled_++;
    return status;
  }

  Status Stats(ServerContext*, const kwmtest::Blob*, kwmtest::StreamStats* reply) override {
    reply->set_started(started_);
    reply->set_cancelled(cancelled_);
    return Status::OK;
  }

  Status Hang(ServerContext* context, const kwmtest::Blob*, kwmtest::Blob*) override {
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Status::CANCELLED;
  }

 private:
  Status StreamReplies(ServerContext* context, const kwmtest::StreamRequest* request,
                       grpc::ServerWriter<kwmtest::StreamReply>* writer) {
    for (int i = 1; i <= request->count(); ++i) {
      if (request->delay_ms() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(request->delay_ms()));
      }
      if (context->IsCancelled()) return Status::CANCELLED;
      kwmtest::StreamReply reply;
      if (i != request->empty_at()) {
        reply.set_index(i);
        reply.set_payload(Payload(*request, i));
        if (request->stamp()) Stamp(*reply.mutable_payload());
      }
      if (!writer->Write(reply)) return Status::CANCELLED;
    }
    return Status(static_cast<grpc::StatusCode>(request->code()), request->details());
  }

  std::atomic<int> started_{0};
  std::atomic<int> cancelled_{0};
};

}  // namespace

int main() {
  TestServiceImpl service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  // Proxies and large-message tests send more than gRPC's default 4 MiB.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    fprintf(stderr, "kwm-test-service: cannot listen\n");
    return 1;
  }
  printf("%d\n", port);
  fflush(stdout);
  server->Wait();
  return 0;
}
