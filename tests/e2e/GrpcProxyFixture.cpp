/*
 * Builds a kwmd configuration for the test service, starts kwmd with it and learns the gRPC port
 * by searching the text kwmd prints. That port feeds the target address that clients use, so a
 * start must succeed before a channel or a call is made. Beside the grpc++ channels, a hand-driven
 * C-core call runs its batches one after another on a private completion queue and copies what
 * arrived into a plain result. A generator of messages with an exact serialised size serves the
 * tests of size bounds.
 */
#include "tests/e2e/GrpcProxyFixture.h"

#include <grpc/byte_buffer.h>
#include <grpc/grpc_security.h>
#include <grpc/support/time.h>

#include <cstring>

#include "tests/support/GrpcByteBuffers.h"

// The compression of the messages a call received; gRPC exports it for tests (C++ linkage).
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace e2e {

namespace {

const char kGrpcLine[] = "kwmd: gRPC server on 127.0.0.1:";

// Walks the array by index, so wire order and repeated keys survive, which a map would lose.
kwmtest::CoreMetadata MetadataOf(const grpc_metadata_array& array) {
  kwmtest::CoreMetadata entries;
  for (size_t i = 0; i < array.count; ++i) {
    entries.emplace_back(kwmtest::SliceText(array.metadata[i].key),
                         kwmtest::SliceText(array.metadata[i].value));
  }
  return entries;
}

// Starts `ops` on `call` and waits for them on `cq` until `deadline`.
bool RunBatch(grpc_call* call, grpc_completion_queue* cq, grpc_op* ops, size_t count, void* tag,
              gpr_timespec deadline) {
  // Only the event's type is checked, not its success flag: a batch that ended unsuccessfully
  // still counts as run, and the caller can go on to fetch the call's status. A timeout gives
  // false.
  if (grpc_call_start_batch(call, ops, count, tag, nullptr) != GRPC_CALL_OK) return false;
  return grpc_completion_queue_pluck(cq, tag, deadline, nullptr).type == GRPC_OP_COMPLETE;
}

}  // namespace

std::string TestServiceDescriptorText() { return ReadWholeFile(TEST_SERVICE_DESCRIPTOR_PATH); }

// Each optional part adds either its text or nothing. The message bound goes on the thrift
// request-response line, so 32 MiB appears there as " max-message-size=33554432". The gRPC
// attributes are appended as they stand and must bring their own leading space; extra
// configuration comes last.
std::string ProxyKwmd::ConfigText(const Options& options, int grpcPort) {
  const std::string prefix = "system services extension-service ";
  return "system services extension-service\n" + prefix + "request-response thrift = sessions=8" +
         (options.maxMessageBytes > 0
              ? " max-message-size=" + std::to_string(options.maxMessageBytes)
              : "") +
         "\n" + prefix + "request-response thrift clear-text = address=127.0.0.1 port=0\n" +
         prefix + "request-response grpc = sessions=" + std::to_string(options.sessions) +
         (options.requireLogins ? "" : " skip-authentication=true") + options.grpcAttributes +
         "\n" + prefix + "request-response grpc " + (options.tls ? "ssl" : "clear-text") +
         " = address=127.0.0.1 port=" + std::to_string(grpcPort) + "\n" +
         (options.tls ? prefix + "request-response grpc ssl certificate kwm = value=kwm\n" : "") +
         prefix +
         "service-daemon kwm-test-service = address=" + options.serviceAddress + "\n" +
         (options.trace ? prefix + "traceoptions flag grpc\n" : "") + options.extraConfig;
}

bool ProxyKwmd::Start(const Options& options) {
  const std::string config = ConfigText(options, 0);
  tls_ = options.tls;
  if (!options.program.empty()) kwmd_.SetProgram(options.program);
  // The certificate has to exist before kwmd starts, since the configuration refers to it by the
  // name "kwm".
  if (tls_ && !MakeCertificate(kwmd_.root(), "kwm")) return false;
  std::vector<std::pair<std::string, std::string>> fixed;
  if (options.registeredPackage.empty()) {
    fixed.emplace_back("kwmtest.json", TestServiceDescriptorText());
  } else {
    kwmd_.root().WriteFile("opt/lib/movi/kwmtest.json", TestServiceDescriptorText());
    kwmd_.root().WriteFile("opt/lib/movi/reg_package_map", options.registeredPackage);
  }
  if (!kwmd_.Start(config, "", 0, fixed)) return false;
  // The configuration asked for port 0, so the real port is known only from kwmd's output.
  grpcPort_ = PortOfLastGrpcLine(kwmd_.output());
  return grpcPort_ != 0;
}

// Searches from the end because the output still holds the lines of earlier server starts after a
// reload. The array's size counts its terminating NUL, hence the minus one to land on the first
// digit. Gives 0 when no such line exists.
int ProxyKwmd::PortOfLastGrpcLine(const std::string& output) {
  std::string::size_type at = output.rfind(kGrpcLine);
  if (at == std::string::npos) return 0;
  return std::atoi(output.c_str() + at + sizeof kGrpcLine - 1);
}

// If the server did not announce itself again, the last line still shows the old port and the
// comparison fails. The stored port follows the output even then.
bool ProxyKwmd::MoveGrpcServer(const Options& options, int grpcPort) {
  if (!kwmd_.Reload(ConfigText(options, grpcPort))) return false;
  grpcPort_ = PortOfLastGrpcLine(kwmd_.output());
  return grpcPort_ == grpcPort;
}

std::shared_ptr<grpc::Channel> ChannelTo(
    const std::string& target, grpc::ChannelArguments args,
    const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  // By default gRPC lets channels with equal targets and arguments share a connection through a
  // global pool; a local pool prevents that.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, credentials, args);
}

std::shared_ptr<grpc::Channel> ProxyKwmd::NewChannel() const {
  grpc::ChannelArguments args;
  // Minus one lifts the client's own limits, including the 4 MiB default for receiving, so that a
  // refusal over size does not come from this side.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  if (!tls_) return ChannelTo(target(), args);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = kwmd_.root().ReadFile("etc/kwm/certs/kwm.crt");
  return ChannelTo(target(), args, grpc::SslCredentials(ssl));
}

CoreCallResult CoreCall(const std::string& target, const std::string& method,
                        const std::string& request, const kwmtest::CoreMetadata& metadata,
                        int timeoutMs) {
  CoreCallResult result;
  // One absolute deadline covers the call and every batch, so many messages cannot stretch the
  // total beyond the timeout.
  const gpr_timespec deadline = gpr_time_add(gpr_now(GPR_CLOCK_REALTIME),
                                             gpr_time_from_millis(timeoutMs, GPR_TIMESPAN));
  grpc_channel_credentials* credentials = grpc_insecure_credentials_create();
  // A connection of its own even beside other calls at once: no subchannel shared with them.
  grpc_arg channelArgs[2] = {};
  channelArgs[0].type = GRPC_ARG_INTEGER;
  channelArgs[0].key = const_cast<char*>(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH);
  channelArgs[0].value.integer = -1;
  channelArgs[1].type = GRPC_ARG_INTEGER;
  channelArgs[1].key = const_cast<char*>(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL);
  channelArgs[1].value.integer = 1;
  grpc_channel_args args = {2, channelArgs};
  grpc_channel* channel = grpc_channel_create(target.c_str(), credentials, &args);
  grpc_channel_credentials_release(credentials);
  grpc_completion_queue* cq = grpc_completion_queue_create_for_pluck(nullptr);
  grpc_slice path = grpc_slice_from_copied_string(method.c_str());
  grpc_call* call = grpc_channel_create_call(channel, nullptr, GRPC_PROPAGATE_DEFAULTS, cq, path,
                                             nullptr, deadline, nullptr);
  grpc_slice_unref(path);

  std::vector<grpc_metadata> sent = kwmtest::MetadataEntries(metadata);
  grpc_byte_buffer* message = kwmtest::ByteBufferOf(request);
  grpc_metadata_array initial, trailing;
  grpc_metadata_array_init(&initial);
  grpc_metadata_array_init(&trailing);
  grpc_slice details = grpc_empty_slice();
  grpc_op ops[4];
  std::memset(ops, 0, sizeof ops);
  ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
  ops[0].data.send_initial_metadata.count = sent.size();
  ops[0].data.send_initial_metadata.metadata = sent.data();
  ops[1].op = GRPC_OP_SEND_MESSAGE;
  ops[1].data.send_message.send_message = message;
  ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
  ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial;
  // The batch completes only when all four operations have, so the initial metadata is settled
  // before the first message is read.
  bool ok = RunBatch(call, cq, ops, 4, &ops[0], deadline);
  for (;;) {
    if (!ok) break;
    grpc_byte_buffer* received = nullptr;
    grpc_op read{};
    read.op = GRPC_OP_RECV_MESSAGE;
    read.data.recv_message.recv_message = &received;
    ok = RunBatch(call, cq, &read, 1, &read, deadline);
    // A null buffer marks the end of the messages. It is also what a failed or timed-out read
    // leaves, in which case the flag may be false and the status is not requested.
    if (received == nullptr) break;
    result.messages.push_back(kwmtest::ByteBufferText(received));
    grpc_byte_buffer_destroy(received);
  }
  grpc_op status{};
  status.op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  status.data.recv_status_on_client.trailing_metadata = &trailing;
  status.data.recv_status_on_client.status = &result.status;
  status.data.recv_status_on_client.status_details = &details;
  result.completed = ok && RunBatch(call, cq, &status, 1, &status, deadline);
  if (result.completed) {
    result.initialMetadata = MetadataOf(initial);
    result.trailingMetadata = MetadataOf(trailing);
    result.details = kwmtest::SliceText(details);
    // Must be read while the call is still referenced.
    result.compression = grpc_call_test_only_get_compression_algorithm(call);
  } else {
    // Cancelling makes outstanding operations end, which the draining of the queue below depends
    // on.
    grpc_call_cancel(call, nullptr);
  }
  grpc_call_unref(call);
  grpc_slice_unref(details);
  grpc_metadata_array_destroy(&initial);
  grpc_metadata_array_destroy(&trailing);
  // Sending does not take ownership of the request buffer, so it is released here.
  grpc_byte_buffer_destroy(message);
  grpc_completion_queue_shutdown(cq);
  // A completion queue may be destroyed only after it has reported shutdown, and it does so once
  // its pending batches are done.
  while (grpc_completion_queue_pluck(cq, nullptr, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr)
             .type != GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(cq);
  grpc_channel_destroy(channel);
  return result;
}

// The length prefix grows with the content, so each prefix width is tried until the content left
// over needs exactly that width. For 64, one byte of tag and one of length leave 62, which fits.
// Sizes that no width satisfies give an empty string: 130 would leave 128 (needs two bytes) or 127
// (needs one).
std::string MessageOfSize(size_t size) {
  if (size == 0) return "";
  // Field 1, length-delimited: its tag, the varint of the content's length, the content.
  for (size_t varintBytes = 1; varintBytes <= 5; ++varintBytes) {
    // For very small sizes this wraps round to a huge value, whose needed width matches none of
    // those tried.
    size_t content = size - 1 - varintBytes;
    size_t needed = 1;
    for (size_t v = content; v >= 0x80; v >>= 7) ++needed;
    if (needed != varintBytes) continue;
    std::string bytes(1, '\x0a');
    for (size_t v = content; ; v >>= 7) {
      // Seven bits at a time, lowest first, with the high bit set on all but the last byte: 200
      // becomes 0xC8 0x01.
      bytes.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    for (size_t i = 0; i < content; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
  }
  return "";
}

}  // namespace e2e
