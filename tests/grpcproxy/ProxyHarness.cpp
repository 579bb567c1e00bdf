#include "tests/grpcproxy/ProxyHarness.h"

#include <grpc/grpc_security.h>
#include <grpc/support/time.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/GrpcToMovi.h"
#include "platform/ConfigDb.h"
#include "platform/ServerControl.h"
#include "tests/support/GrpcByteBuffers.h"
#include "tests/support/TempDir.h"

// gRPC's own inspection of a call's incoming compression (exported for its tests).
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace kwmtest {

namespace {

// The registry, which every internal call asks for its package reference, loads its descriptor
// directories when first used: every executable of these tests gives it an empty file root.
class FileRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_.reset(new TempDir(true)); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<TempDir> root_;
};
::testing::Environment* const kFileRoot =
    ::testing::AddGlobalTestEnvironment(new FileRootEnvironment);

char kRequestTag, kShutdownTag;
char kSendTag, kInitialTag, kReadTag, kStatusTag;

constexpr int kAcceptedCallOps = 5;
const char kDaemonName[] = "daemon";

gpr_timespec Forever() { return gpr_inf_future(GPR_CLOCK_REALTIME); }

gpr_timespec FromNow(int ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

CoreMetadata Pairs(const grpc_metadata_array& array) {
  CoreMetadata pairs;
  for (size_t i = 0; i < array.count; ++i) {
    pairs.emplace_back(SliceText(array.metadata[i].key), SliceText(array.metadata[i].value));
  }
  return pairs;
}

GrpcInfoManager* Registry() { return ConfigManager::GetInstance()->GetGrpcInfoManager(); }

}  // namespace

const grpc_channel_args* UnlimitedMessageArgs() {
  static grpc_arg limits[2] = {
      {GRPC_ARG_INTEGER, const_cast<char*>(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH), {nullptr}},
      {GRPC_ARG_INTEGER, const_cast<char*>(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH), {nullptr}}};
  limits[0].value.integer = limits[1].value.integer = -1;
  static grpc_channel_args args = {2, limits};
  return &args;
}

grpc_channel* OutsideChannel(const std::string& target) {
  grpc_channel_credentials* creds = grpc_insecure_credentials_create();
  grpc_channel* channel = grpc_channel_create(target.c_str(), creds, UnlimitedMessageArgs());
  grpc_channel_credentials_release(creds);
  return channel;
}

// ---- ProxyHarness ----

ProxyHarness::ProxyHarness(const std::string& daemonTarget) {
  std::string peer = ProxyHarness::peer(), rpc = "setup", err;
  int fd = -1;
  grpcClientInfo* record = Registry()->CreateClientInfo(peer, fd, rpc, err);
  if (record == nullptr) {
    ADD_FAILURE() << err;
    return;
  }
  manager_ = record->clientMgr;
  EXPECT_EQ(manager_->CreateCompletionQueue(nullptr), 0);
  grpc_channel* channel =
      manager_->CreateMoviChannel(daemonTarget.c_str(), UnlimitedMessageArgs(), nullptr);
  manager_->AddMoviChannel(kDaemonName, channel);
  manager_->SetHandlerThreadId(new pthread_t());
  manager_->InitCallInfo(&info_);
  manager_->GetClientId();

  notifyCq_ = grpc_completion_queue_create_for_next(nullptr);
  server_ = StartLoopbackCoreServer(notifyCq_, &port_, true);
  acceptor_ = std::thread([this] { Accept(); });
}

ProxyHarness::~ProxyHarness() {
  if (server_ == nullptr) {
    DestroyClient();
    return;
  }
  grpc_server_shutdown_and_notify(server_, notifyCq_, &kShutdownTag);
  grpc_server_cancel_all_calls(server_);
  acceptor_.join();
  DestroyClient();
  while (!shutdownSeen_) {
    shutdownSeen_ = grpc_completion_queue_next(notifyCq_, Forever(), nullptr).tag == &kShutdownTag;
  }
  grpc_server_destroy(server_);
  grpc_completion_queue_shutdown(notifyCq_);
  while (grpc_completion_queue_next(notifyCq_, Forever(), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(notifyCq_);
}

void ProxyHarness::DestroyClient() {
  if (clientDestroyed_ || manager_ == nullptr) return;
  clientDestroyed_ = true;
  Registry()->DestroyClientInfo(peer());
}

int ProxyHarness::HandlerState() {
  pthread_mutex_lock(info_->handlerMutex);
  int state = *info_->handlerState;
  pthread_mutex_unlock(info_->handlerMutex);
  return state;
}

void ProxyHarness::SetHandlerState(int state) {
  pthread_mutex_lock(info_->handlerMutex);
  *info_->handlerState = state;
  pthread_mutex_unlock(info_->handlerMutex);
}

void ProxyHarness::SetStartHandler(std::optional<bool> start) {
  std::lock_guard<std::mutex> hold(lock_);
  startHandler_ = start;
}

void ProxyHarness::SetMetadata(MetadataMap metadata) {
  std::lock_guard<std::mutex> hold(lock_);
  metadata_ = std::move(metadata);
}

std::vector<int> ProxyHarness::Results(size_t count) {
  WaitFor([&] {
    std::lock_guard<std::mutex> hold(lock_);
    return results_.size() >= count;
  });
  std::lock_guard<std::mutex> hold(lock_);
  return results_;
}

void ProxyHarness::Accept() {
  while (ProxyOne()) {
  }
}

bool ProxyHarness::ProxyOne() {
  grpc_call* call = nullptr;
  auto* details = new grpc_call_details;
  grpc_call_details_init(details);
  grpc_metadata_array requestMetadata;
  grpc_metadata_array_init(&requestMetadata);
  grpc_completion_queue* callCq = grpc_completion_queue_create_for_pluck(nullptr);
  grpc_server_request_call(server_, &call, details, &requestMetadata, callCq, notifyCq_,
                           &kRequestTag);
  grpc_event ev;
  do {
    ev = grpc_completion_queue_next(notifyCq_, Forever(), nullptr);
    if (ev.tag == &kShutdownTag) shutdownSeen_ = true;
  } while (ev.tag != &kRequestTag);
  grpc_metadata_array_destroy(&requestMetadata);
  if (ev.success == 0) {
    grpc_call_details_destroy(details);
    delete details;
    grpc_completion_queue_shutdown(callCq);
    grpc_completion_queue_destroy(callCq);
    return false;
  }
  std::string method = SliceText(details->method);
  std::string host = SliceText(details->host);
  auto* serverCall = new GrpcToMovi(call, callCq, details, details->deadline, method.c_str(),
                                    host.c_str(), kAcceptedCallOps, nullptr);
  std::optional<bool> asked;
  MetadataMap* map;
  {
    std::lock_guard<std::mutex> hold(lock_);
    asked = startHandler_;
    map = new MetadataMap(metadata_);
  }
  bool start = asked.has_value() ? *asked : HandlerState() != HANDLER_THREAD_RUNNING;
  std::string peerText = peer();
  bool stream = method.find("Stream") != std::string::npos;
  grpc_channel* channel = manager_->GetMoviChannel(kDaemonName);
  int rc = stream ? serverCall->CreateStreamCall(info_, channel, manager_->GetCompletionQueue(),
                                                 manager_->GetClientId(),
                                                 manager_->GetHandlerThreadId(), peerText, start,
                                                 map)
                  : serverCall->CreateUnaryCall(info_, channel, manager_->GetCompletionQueue(),
                                                manager_->GetClientId(),
                                                manager_->GetHandlerThreadId(), peerText, start,
                                                map);
  if (rc != 0) delete serverCall;
  // The internal call copied the map.
  delete map;
  std::lock_guard<std::mutex> hold(lock_);
  results_.push_back(rc);
  return true;
}

// ---- OutsideCall ----

OutsideCall::OutsideCall(grpc_channel* channel, const std::string& method,
                         std::optional<std::string> request) {
  cq_ = grpc_completion_queue_create_for_pluck(nullptr);
  grpc_metadata_array_init(&initial_);
  grpc_metadata_array_init(&trailing_);
  details_ = grpc_empty_slice();
  grpc_slice path = grpc_slice_from_copied_string(method.c_str());
  call_ = grpc_channel_create_call(channel, nullptr, GRPC_PROPAGATE_DEFAULTS, cq_, path, nullptr,
                                   Forever(), nullptr);
  grpc_slice_unref(path);
  grpc_byte_buffer* message = request.has_value() ? ByteBufferOf(*request) : nullptr;
  grpc_op ops[3];
  memset(ops, 0, sizeof ops);
  size_t n = 0;
  ops[n++].op = GRPC_OP_SEND_INITIAL_METADATA;
  if (message != nullptr) {
    ops[n].op = GRPC_OP_SEND_MESSAGE;
    ops[n++].data.send_message.send_message = message;
  }
  ops[n++].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  EXPECT_EQ(grpc_call_start_batch(call_, ops, n, &kSendTag, nullptr), GRPC_CALL_OK);
  pendingTags_.push_back(&kSendTag);
  Wait(&kSendTag, 30000);
  if (message != nullptr) grpc_byte_buffer_destroy(message);

  grpc_op recv;
  memset(&recv, 0, sizeof recv);
  recv.op = GRPC_OP_RECV_INITIAL_METADATA;
  recv.data.recv_initial_metadata.recv_initial_metadata = &initial_;
  EXPECT_EQ(grpc_call_start_batch(call_, &recv, 1, &kInitialTag, nullptr), GRPC_CALL_OK);
  pendingTags_.push_back(&kInitialTag);
}

OutsideCall::~OutsideCall() {
  if (call_ != nullptr) {
    grpc_call_cancel(call_, nullptr);
    for (void* tag : pendingTags_) grpc_completion_queue_pluck(cq_, tag, Forever(), nullptr);
    grpc_call_unref(call_);
  }
  grpc_metadata_array_destroy(&initial_);
  grpc_metadata_array_destroy(&trailing_);
  grpc_slice_unref(details_);
  grpc_completion_queue_shutdown(cq_);
  while (grpc_completion_queue_pluck(cq_, nullptr, Forever(), nullptr).type !=
         GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(cq_);
}

bool OutsideCall::Wait(void* tag, int timeoutMs) {
  grpc_event ev = grpc_completion_queue_pluck(cq_, tag, FromNow(timeoutMs), nullptr);
  if (ev.type != GRPC_OP_COMPLETE) return false;
  pendingTags_.erase(std::find(pendingTags_.begin(), pendingTags_.end(), tag));
  return ev.success != 0;
}

bool OutsideCall::WaitForInitialMetadata(int timeoutMs) {
  if (initialSeen_) return true;
  bool ok = Wait(&kInitialTag, timeoutMs);
  initialSeen_ = true;
  answer_.initialMetadata = Pairs(initial_);
  return ok;
}

bool OutsideCall::ReadMessage(int timeoutMs) {
  WaitForInitialMetadata(timeoutMs);
  grpc_byte_buffer* message = nullptr;
  grpc_op op;
  memset(&op, 0, sizeof op);
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &message;
  if (grpc_call_start_batch(call_, &op, 1, &kReadTag, nullptr) != GRPC_CALL_OK) return false;
  pendingTags_.push_back(&kReadTag);
  bool ok = Wait(&kReadTag, timeoutMs);
  if (message == nullptr) return false;
  answer_.messages.push_back(ByteBufferText(message));
  grpc_byte_buffer_destroy(message);
  return ok;
}

OutsideAnswer OutsideCall::RunToEnd(int timeoutMs) {
  while (ReadMessage(timeoutMs)) {
  }
  grpc_op op;
  memset(&op, 0, sizeof op);
  op.op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  op.data.recv_status_on_client.trailing_metadata = &trailing_;
  op.data.recv_status_on_client.status = &answer_.status;
  op.data.recv_status_on_client.status_details = &details_;
  if (grpc_call_start_batch(call_, &op, 1, &kStatusTag, nullptr) == GRPC_CALL_OK) {
    pendingTags_.push_back(&kStatusTag);
    answer_.finished = Wait(&kStatusTag, timeoutMs);
    answer_.details = SliceText(details_);
    answer_.trailingMetadata = Pairs(trailing_);
  }
  return answer_;
}

void OutsideCall::Cancel() { grpc_call_cancel(call_, nullptr); }

grpc_compression_algorithm OutsideCall::ReceivedCompression() {
  return grpc_call_test_only_get_compression_algorithm(call_);
}

// ---- ConfiguredCompression ----

ConfiguredCompression::ConfiguredCompression() {
  platform::SetServerStarters([] { return 0; }, [] { return 0; });
}

ConfiguredCompression::~ConfiguredCompression() {
  Set("");
  platform::ConfigDb::Clear();
  platform::SetServerStarters({}, {});
}

void ConfiguredCompression::Set(const std::string& compression) {
  std::string grpc = "system services extension-service request-response grpc";
  std::string text = "system services extension-service\n" + grpc + " = sessions=8" +
                     (compression.empty() ? "" : " compression=" + compression) + "\n";
  std::string err;
  ASSERT_TRUE(platform::ConfigDb::ReplaceText(text, err)) << err;
  ConfigManager::GetInstance()->readGrpcConfig();
  ASSERT_EQ(ConfigManager::GetInstance()->GetGrpcCompression(), compression);
}

}  // namespace kwmtest
