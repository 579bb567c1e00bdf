#include "tests/support/CoreTestServer.h"

#include <grpc/grpc_security.h>
#include <grpc/slice.h>
#include <grpc/support/time.h>

#include <cstring>

#include "tests/support/GrpcByteBuffers.h"

namespace kwmtest {

namespace {

char kNewCallTag, kRecvTag, kSendTag, kShutdownTag;

}  // namespace

std::vector<grpc_metadata> MetadataEntries(const CoreMetadata& metadata) {
  std::vector<grpc_metadata> entries(metadata.size());
  for (size_t i = 0; i < metadata.size(); ++i) {
    std::memset(&entries[i], 0, sizeof entries[i]);
    entries[i].key = grpc_slice_from_static_buffer(metadata[i].first.data(),
                                                   metadata[i].first.size());
    entries[i].value = grpc_slice_from_static_buffer(metadata[i].second.data(),
                                                     metadata[i].second.size());
  }
  return entries;
}

grpc_server* StartLoopbackCoreServer(grpc_completion_queue* cq, int* port) {
  grpc_server* server = grpc_server_create(nullptr, nullptr);
  grpc_server_register_completion_queue(server, cq, nullptr);
  grpc_server_credentials* creds = grpc_insecure_server_credentials_create();
  *port = grpc_server_add_http2_port(server, "127.0.0.1:0", creds);
  grpc_server_credentials_release(creds);
  grpc_server_start(server);
  return server;
}

CoreTestServer::CoreTestServer(grpc_status_code status, std::string details, std::string reply,
                               CoreMetadata initialMetadata, CoreMetadata trailingMetadata)
    : status_(status),
      details_(std::move(details)),
      reply_(std::move(reply)),
      initialMetadata_(std::move(initialMetadata)),
      trailingMetadata_(std::move(trailingMetadata)) {
  cq_ = grpc_completion_queue_create_for_next(nullptr);
  server_ = StartLoopbackCoreServer(cq_, &port_);
  thread_ = std::thread([this] { Serve(); });
}

CoreTestServer::~CoreTestServer() {
  grpc_server_shutdown_and_notify(server_, cq_, &kShutdownTag);
  grpc_server_cancel_all_calls(server_);
  thread_.join();
  if (!shutdownSeen_) WaitFor(&kShutdownTag);
  grpc_server_destroy(server_);
  grpc_completion_queue_shutdown(cq_);
  while (grpc_completion_queue_next(cq_, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type !=
         GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(cq_);
}

std::vector<CoreReceivedCall> CoreTestServer::Calls() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

grpc_event CoreTestServer::WaitFor(void* tag) {
  for (;;) {
    grpc_event ev = grpc_completion_queue_next(cq_, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    if (ev.tag == &kShutdownTag) {
      shutdownSeen_ = true;
      if (tag == &kShutdownTag) return ev;
      continue;
    }
    if (ev.tag == tag) return ev;
  }
}

void CoreTestServer::Serve() {
  while (ServeOne()) {
  }
}

bool CoreTestServer::ServeOne() {
  grpc_call* call = nullptr;
  grpc_call_details details;
  grpc_metadata_array requestMetadata;
  grpc_call_details_init(&details);
  grpc_metadata_array_init(&requestMetadata);
  grpc_server_request_call(server_, &call, &details, &requestMetadata, cq_, cq_, &kNewCallTag);
  grpc_event ev = WaitFor(&kNewCallTag);
  bool served = ev.success != 0;
  if (served) {
    CoreReceivedCall received;
    received.method = SliceText(details.method);
    for (size_t i = 0; i < requestMetadata.count; ++i) {
      received.metadata.emplace_back(SliceText(requestMetadata.metadata[i].key),
                                     SliceText(requestMetadata.metadata[i].value));
    }

    grpc_byte_buffer* request = nullptr;
    grpc_op recv[1];
    memset(recv, 0, sizeof(recv));
    recv[0].op = GRPC_OP_RECV_MESSAGE;
    recv[0].data.recv_message.recv_message = &request;
    grpc_call_start_batch(call, recv, 1, &kRecvTag, nullptr);
    WaitFor(&kRecvTag);
    if (request != nullptr) {
      received.hadMessage = true;
      received.message = ByteBufferText(request);
      grpc_byte_buffer_destroy(request);
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(received);
    }

    grpc_byte_buffer* reply = ByteBufferOf(reply_);
    grpc_slice detailsSlice = grpc_slice_from_copied_string(details_.c_str());
    int cancelled = 0;
    grpc_op send[4];
    memset(send, 0, sizeof(send));
    std::vector<grpc_metadata> initial = MetadataEntries(initialMetadata_);
    std::vector<grpc_metadata> trailing = MetadataEntries(trailingMetadata_);
    send[0].op = GRPC_OP_SEND_INITIAL_METADATA;
    send[0].data.send_initial_metadata.count = initial.size();
    send[0].data.send_initial_metadata.metadata = initial.data();
    send[1].op = GRPC_OP_SEND_MESSAGE;
    send[1].data.send_message.send_message = reply;
    send[2].op = GRPC_OP_SEND_STATUS_FROM_SERVER;
    send[2].data.send_status_from_server.status = status_;
    send[2].data.send_status_from_server.status_details = &detailsSlice;
    send[2].data.send_status_from_server.trailing_metadata_count = trailing.size();
    send[2].data.send_status_from_server.trailing_metadata = trailing.data();
    send[3].op = GRPC_OP_RECV_CLOSE_ON_SERVER;
    send[3].data.recv_close_on_server.cancelled = &cancelled;
    grpc_call_start_batch(call, send, 4, &kSendTag, nullptr);
    WaitFor(&kSendTag);
    grpc_byte_buffer_destroy(reply);
    grpc_slice_unref(detailsSlice);
    grpc_call_unref(call);
  }
  grpc_call_details_destroy(&details);
  grpc_metadata_array_destroy(&requestMetadata);
  return served;
}

}  // namespace kwmtest
