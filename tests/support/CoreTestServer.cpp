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

// Metadata entries over the texts of `metadata` (which must outlive them).
std::vector<grpc_metadata> MetadataEntries(const CoreMetadata& metadata) {
  std::vector<grpc_metadata> entries(metadata.size());
  for (size_t i = 0; i < metadata.size(); ++i) {
    memset(&entries[i], 0, sizeof entries[i]);
    entries[i].key = grpc_slice_from_static_buffer(metadata[i].first.data(),
                                                   metadata[i].first.size());
    entries[i].value = grpc_slice_from_static_buffer(metadata[i].second.data(),
                                                     metadata[i].second.size());
  }
  return entries;
}

grpc_server* StartLoopbackCoreServer(grpc_completion_queue* cq, int* port,
                                     bool unlimitedMessages) {
  grpc_arg limits[2];
  limits[0].type = limits[1].type = GRPC_ARG_INTEGER;
  limits[0].key = const_cast<char*>(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH);
  limits[1].key = const_cast<char*>(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH);
  limits[0].value.integer = limits[1].value.integer = -1;
  grpc_channel_args args = {2, limits};
  grpc_server* server = grpc_server_create(unlimitedMessages ? &args : nullptr, nullptr);
  grpc_server_register_completion_queue(server, cq, nullptr);
  grpc_server_credentials* creds = grpc_insecure_server_credentials_create();
  *port = grpc_server_add_http2_port(server, "127.0.0.1:0", creds);
  grpc_server_credentials_release(creds);
  grpc_server_start(server);
  return server;
}

CoreTestServer::CoreTestServer(grpc_status_code status, std::string details, std::string reply) {
  script_.status = status;
  script_.details = std::move(details);
  script_.replies.push_back(std::move(reply));
  cq_ = grpc_completion_queue_create_for_next(nullptr);
  server_ = StartLoopbackCoreServer(cq_, &port_);
  thread_ = std::thread([this] { Serve(); });
}

CoreTestServer::CoreTestServer(CoreServerScript script) : script_(std::move(script)) {
  cq_ = grpc_completion_queue_create_for_next(nullptr);
  server_ = StartLoopbackCoreServer(cq_, &port_, true);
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

    Answer(call, received.message);
    grpc_call_unref(call);
  }
  grpc_call_details_destroy(&details);
  grpc_metadata_array_destroy(&requestMetadata);
  return served;
}

// Initial metadata, then every reply in a batch of its own, then the status with the close.
void CoreTestServer::Answer(grpc_call* call, const std::string& request) {
  std::vector<grpc_metadata> initial = MetadataEntries(script_.initialMetadata);
  grpc_op op;
  memset(&op, 0, sizeof op);
  op.op = GRPC_OP_SEND_INITIAL_METADATA;
  op.data.send_initial_metadata.count = initial.size();
  op.data.send_initial_metadata.metadata = initial.data();
  grpc_call_start_batch(call, &op, 1, &kSendTag, nullptr);
  WaitFor(&kSendTag);
  std::vector<std::string> replies = script_.replies;
  if (script_.echoRequest) replies.assign(1, request);
  for (const std::string& bytes : replies) {
    grpc_byte_buffer* reply = ByteBufferOf(bytes);
    memset(&op, 0, sizeof op);
    op.op = GRPC_OP_SEND_MESSAGE;
    op.data.send_message.send_message = reply;
    grpc_call_start_batch(call, &op, 1, &kSendTag, nullptr);
    grpc_event sent = WaitFor(&kSendTag);
    grpc_byte_buffer_destroy(reply);
    if (sent.success == 0) break;  // the call is gone
  }
  std::vector<grpc_metadata> trailing = MetadataEntries(script_.trailingMetadata);
  grpc_slice detailsSlice = grpc_slice_from_copied_string(script_.details.c_str());
  int cancelled = 0;
  grpc_op send[2];
  memset(send, 0, sizeof(send));
  send[0].op = GRPC_OP_SEND_STATUS_FROM_SERVER;
  send[0].data.send_status_from_server.status = script_.status;
  send[0].data.send_status_from_server.status_details = &detailsSlice;
  send[0].data.send_status_from_server.trailing_metadata_count = trailing.size();
  send[0].data.send_status_from_server.trailing_metadata = trailing.data();
  send[1].op = GRPC_OP_RECV_CLOSE_ON_SERVER;
  send[1].data.recv_close_on_server.cancelled = &cancelled;
  grpc_call_start_batch(call, send, 2, &kSendTag, nullptr);
  WaitFor(&kSendTag);
  grpc_slice_unref(detailsSlice);
}

}  // namespace kwmtest
