#include "daemon/GenericThriftProcessor.h"

#include <grpc/grpc.h>
#include <malloc.h>
#include <pthread.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "daemon/BuiltinServices.h"
#include "daemon/DaemonConfig.h"
#include "daemon/GrpcProxyCall.h"
#include "daemon/MoviEventsPublisher.h"
#include "daemon/PackageReference.h"
#include "daemon/ServiceConnections.h"
#include "daemon/ThriftReplies.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/ConnectivityManager.h"
#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ServerBufferedTransport.h"
#include "libkwm/infra/MoviToThrift.h"
#include "libkwm/infra/ProtoDescManager.h"
#include "libkwm/infra/ThriftStream.h"
#include "libkwm/infra/ThriftToMovi.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

using kwmd::DropArguments;
using kwmd::FinishArguments;
using kwmd::PackageReference;
using kwmd::WriteAcknowledgement;
using kwmd::WriteApplicationException;
using kwmd::WriteReply;
using kwmd::WriteStatus;

namespace {

// Initial sizes of the request and reply buffers; both grow as a message needs.
constexpr int kRequestBufferSize = 1024;
constexpr int kReplyBufferSize = 1024;
// A request whose buffer grew beyond this gives its memory back once answered.
constexpr uint32_t kLargeRequestBytes = 1024 * 1024;

// The details of a call on a connection that has no client session (the server always makes
// one when a connection opens, so this only guards the impossible).
const char kNoSession[] = "No client session for this connection";
const char kNotAuthenticated[] = "Client is not authenticated";

// Has the connectivity watcher watch `channel`, which the calling client's context owns: when
// it fails, the watcher closes this connection.
void WatchChannel(grpc_channel* channel, const std::string& address) {
  connTag* tag = connTag::ForThriftConnection(ClientManager::GetInstance()->GetPeerStr(), channel,
                                              address, pthread_self());
  if (ConnectivityManager::GetInstance()->AddChannel(tag) != 0) delete tag;
}

// The calling client's channel to the daemon that serves `rpc`, filed in its context on first
// use. NULL with `reply` holding the failure when there is no channel to be had.
grpc_channel* ChannelFor(const rpc_descriptor* rpc, MoviToThrift& reply) {
  ClientManager* clients = ClientManager::GetInstance();
  const kwmd::ServingDaemon daemon = kwmd::ServingDaemonOf(rpc->dName, rpc->target);
  const std::string& key = daemon.key;
  grpc_channel* channel = clients->GetMoviChannel(key);
  if (channel != nullptr) return channel;

  const std::string& address = daemon.address;
  if (address.empty()) {
    reply.status = GRPC_STATUS_UNAVAILABLE;
    reply.details = kwmd::NoAddressText(rpc->dName);
    return nullptr;
  }
  // Without BDP probing a call's window stays at HTTP/2's 64 KiB: a stream whose replies wait
  // for the MQTT broker leaves the rest with the service daemon, held back by flow control,
  // instead of growing its window to megabytes of replies held in kwmd.
  grpc_arg args[2] = {kwmd::IntegerArg(GRPC_ARG_HTTP2_BDP_PROBE, 0),
                      kwmd::ThriftConnectionSlots().Next()};
  const grpc_channel_args channelArgs = {2, args};
  channel = clients->CreateMoviChannel(address.c_str(), &channelArgs, nullptr);
  if (channel == nullptr) {
    reply.status = GRPC_STATUS_UNAVAILABLE;
    reply.details = "GRPC Channel creation to " + address + " failed";
    return nullptr;
  }
  clients->AddMoviChannel(key, channel);
  if (clients->GetMoviChannel(key) != channel) {
    // Not filed (no context): nobody would ever destroy it.
    grpc_channel_destroy(channel);
    reply.status = GRPC_STATUS_UNAVAILABLE;
    reply.details = kNoSession;
    return nullptr;
  }
  WatchChannel(channel, address);
  return channel;
}

// The calling client's unary queue, created on first use; NULL when it cannot be had.
grpc_completion_queue* UnaryQueue() {
  ClientManager* clients = ClientManager::GetInstance();
  grpc_completion_queue* cq = clients->GetCompletionQueue();
  if (cq == nullptr && clients->CreateCompletionQueue(nullptr) == 0) {
    cq = clients->GetCompletionQueue();
  }
  return cq;
}

// Runs the gRPC call of a translated request; `reply` then holds the outcome.
void RunUnaryCall(const rpc_descriptor* rpc, const std::string& rpcPath, ThriftToMovi& request,
                  MoviToThrift& reply) {
  ClientManager* clients = ClientManager::GetInstance();
  const char* clientId = clients->GetClientId();
  if (clientId == nullptr) {
    reply.status = GRPC_STATUS_UNAVAILABLE;
    reply.details = kNoSession;
    return;
  }
  grpc_channel* channel = ChannelFor(rpc, reply);
  if (channel == nullptr) return;
  grpc_completion_queue* cq = UnaryQueue();
  if (cq == nullptr) {
    reply.status = GRPC_STATUS_UNAVAILABLE;
    reply.details = "GRPC Completion queue creation Failed";
    return;
  }
  MetadataMap metadata;
  if (clients->SessionAuthenticated()) clients->AddUserToMetadata(&metadata);
  // The writer is unique to this call, so its address is a pluck tag no other batch uses.
  if (request.CreateUnaryCall(channel, cq, rpcPath.c_str(), nullptr, &reply, reply,
                              clientId, &metadata) != 0 &&
      reply.status == GRPC_STATUS_OK) {
    reply.status = GRPC_STATUS_UNKNOWN;
  }
}

// ---- Streaming RPCs ----

// The calling client's stream pieces, each made on the client's first streaming call and kept:
// the stream record, the publisher, the stream queue, the stream protocol (never replaced, tags
// point into its buffer) and the thread id storage.
struct StreamClient {
  thriftStreamCallInfo* info = nullptr;
  MoviEventsPublisher* publisher = nullptr;
  grpc_completion_queue* queue = nullptr;
  std::shared_ptr<TProtocol> protocol;
  pthread_t* threadId = nullptr;
};

bool StreamUnavailable(MoviToThrift& reply, const std::string& details) {
  reply.status = GRPC_STATUS_UNAVAILABLE;
  reply.details = details;
  return false;
}

// False with `reply` holding the failure when a piece cannot be had.
bool PrepareStreamClient(ClientManager* clients, StreamClient& client, MoviToThrift& reply) {
  clients->InitStreamCallInfo(&client.info);
  if (client.info == nullptr) {
    return StreamUnavailable(reply, "Stream record of the client could not be created");
  }
  client.publisher = clients->GetMoviEventPublisher();
  if (client.publisher == nullptr) {
    MoviEventsPublisher::BrokerSettings broker = MoviEventsPublisher::GetBrokerSettings();
    return StreamUnavailable(reply, "MQTT broker at " + broker.host + ":" +
                                        std::to_string(broker.port) + " cannot be reached");
  }
  // While the broker takes nothing, a new stream would only add to what the publisher holds.
  if (client.publisher->Stalled()) return StreamUnavailable(reply, client.publisher->StallText());
  client.queue = clients->GetStreamCompletionQueue();
  if (client.queue == nullptr && clients->CreateStreamCompletionQueue(nullptr) == 0) {
    client.queue = clients->GetStreamCompletionQueue();
  }
  if (client.queue == nullptr) {
    return StreamUnavailable(reply, "GRPC Stream Completion queue creation Failed");
  }
  client.protocol = clients->GetStreamProtocol();
  if (!client.protocol) client.protocol = clients->CreateStreamProtocol();
  if (!client.protocol) return StreamUnavailable(reply, kNoSession);
  if (clients->GetStreamThreadId() == nullptr) clients->SetStreamThreadId(new pthread_t());
  client.threadId = clients->GetStreamThreadId();
  return true;
}

bool StreamThreadRunning(const thriftStreamCallInfo* info) {
  ClientContext* context = info->context;
  LockContextMutex(context->streamMutex, "process", "Stream", true);
  bool running = *context->streamThreadState == STREAM_THREAD_RUNNING;
  UnlockContextMutex(context->streamMutex, "process", "Stream", true);
  return running;
}

// Starts the streaming call of a translated request; `reply` then holds the outcome that the
// acknowledgement reports. A call that did not start has its tag removed at once.
void RunStreamCall(const rpc_descriptor* rpc, const std::string& rpcPath, ThriftToMovi& request,
                   MoviToThrift& reply, const std::string& method, int32_t seqid) {
  ClientManager* clients = ClientManager::GetInstance();
  const char* clientId = clients->GetClientId();
  if (clientId == nullptr) {
    StreamUnavailable(reply, kNoSession);
    return;
  }
  // A topic the broker would refuse needs neither the broker nor the service daemon.
  std::string topicError = StreamTopicError(request.topic);
  if (!topicError.empty()) {
    reply.status = GRPC_STATUS_INVALID_ARGUMENT;
    reply.details = topicError;
    return;
  }
  StreamClient client;
  if (!PrepareStreamClient(clients, client, reply)) return;
  grpc_channel* channel = ChannelFor(rpc, reply);
  if (channel == nullptr) return;

  auto* tag = new thrift_stream_tag_s();
  tag->memBuf = clients->GetStreamBuffer().get();  // the context keeps the buffer alive
  tag->writer = new MoviToThrift(client.protocol.get(), rpc->outMsg, method, seqid,
                                 kReplyBufferSize);
  if (clients->AddStreamTag(tag->tagId, tag) != 0) {
    DeleteStreamTag(tag);
    StreamUnavailable(reply, kNoSession);
    return;
  }
  // The running stream thread read the publisher and the owner when it started: they are
  // written only when they change (they never do once set).
  if (client.info->publisher != client.publisher) client.info->publisher = client.publisher;
  pthread_t self = pthread_self();
  if (!pthread_equal(client.info->ownerThread, self)) client.info->ownerThread = self;
  client.info->currentTag = tag;
  MetadataMap metadata;
  if (clients->SessionAuthenticated()) clients->AddUserToMetadata(&metadata);
  // Once started, the stream thread owns the tag and may free it at any moment.
  const std::string tagId = tag->tagId;
  int started = request.CreateStreamCall(channel, client.queue, rpcPath.c_str(), nullptr,
                                         client.info, reply, client.threadId, clientId,
                                         !StreamThreadRunning(client.info), &metadata);
  if (started != 0 || reply.status != GRPC_STATUS_OK) {
    ClientContext* context = client.info->context;
    clients->DelStreamTag(&context, tagId, &client.info->ownerThread);
    if (reply.status == GRPC_STATUS_OK) reply.status = GRPC_STATUS_UNKNOWN;
  }
}

// The text of a call refused because its package is being replaced: the stream call's own for
// a streaming RPC. The RPC is only looked up, nothing of it is kept.
const char* BlockedText(const std::string& rpcPath) {
  return ProtoDescManager::GetInstance()->IsStreamRpc(rpcPath) ? kStreamCallBlockedText
                                                                : kGrpcCallBlockedText;
}

// Gives the memory of a large request back to the system. The pool threads allocate from
// arenas of their own, which would otherwise keep the peak of a burst of large requests for
// the daemon's whole life.
void ReleaseLargeRequest(const ThriftToMovi& request) {
  if (request.protoBufSize > kLargeRequestBytes) malloc_trim(0);
}

}  // namespace

// One call whose arguments are still on the wire. The package reference is held throughout.
void GenericThriftProcessor::HandleCall(TProtocol* in, TProtocol* out, const std::string& service,
                                        const std::string& method, int32_t seqid) {
  const std::string rpcPath = "/" + service + "/" + method;
  if (rpcPath.size() > kMaxRpcPathBytes) {
    DropArguments(in);
    LogManager::GetInstance()->TraceThrift("%s: RPC path of %zu bytes refused", "process",
                                           rpcPath.size());
    WriteApplicationException(out, method, seqid, TApplicationException::UNKNOWN_METHOD,
                              "Invalid method name: an RPC path of " +
                                  std::to_string(rpcPath.size()) +
                                  " bytes is longer than any RPC's (at most " +
                                  std::to_string(kMaxRpcPathBytes) + " bytes)");
    return;
  }
  PackageReference reference(rpcPath);
  if (!reference.admitted()) {
    DropArguments(in);
    WriteStatus(out, method, seqid, GRPC_STATUS_UNAVAILABLE, BlockedText(rpcPath));
    return;
  }
  bool skipLoginCheck = false;
  const rpc_descriptor* rpc =
      ProtoDescManager::GetInstance()->GetRpcDesc(rpcPath, skipLoginCheck, "");
  // Before anything else about the RPC is told: a client that is not logged in learns nothing.
  if (!skipLoginCheck && !ConfigManager::GetInstance()->GetThriftSkipAuthentication() &&
      !ClientManager::GetInstance()->SessionAuthenticated()) {
    DropArguments(in);
    LogManager::GetInstance()->TraceThrift("%s: %s refused: %s", "process", rpcPath.c_str(),
                                           kNotAuthenticated);
    WriteStatus(out, method, seqid, GRPC_STATUS_UNAUTHENTICATED, kNotAuthenticated);
    return;
  }
  if (rpc == nullptr || rpc->inMsg == nullptr || rpc->outMsg == nullptr) {
    DropArguments(in);
    LogManager::GetInstance()->TraceThrift("%s: RPC %s is not known", "process", rpcPath.c_str());
    WriteApplicationException(out, method, seqid, TApplicationException::UNKNOWN_METHOD,
                              "Invalid method name: '" + method + "' (no RPC " + rpcPath + ")");
    return;
  }
  // A call of a package that needs no login is served: the connection's login clock stops.
  if (skipLoginCheck) ServerBufferedTransport::StopLoginClock();
  ThriftToMovi request(rpc->inMsg, kRequestBufferSize);
  bool gotRequest = false;
  request.protoLen = request.ReadThriftInput(in, request.protoBuf, gotRequest);
  FinishArguments(in);

  MoviToThrift reply(out, rpc->outMsg, method, seqid, kReplyBufferSize);
  if (!request.errorText.empty()) {
    reply.status = GRPC_STATUS_INVALID_ARGUMENT;
    reply.details = request.errorText;
  } else if (!gotRequest) {
    reply.status = GRPC_STATUS_INVALID_ARGUMENT;
    reply.details = "Request struct (argument field 1) not received\n";
  } else if (request.protoLen > maxRequestBytes_) {
    // The service daemon would refuse it only after the whole of it was sent.
    reply.status = GRPC_STATUS_RESOURCE_EXHAUSTED;
    reply.details = "Request message of " + std::to_string(request.protoLen) +
                    " bytes is larger than the maximum message size of " +
                    std::to_string(maxRequestBytes_) + " bytes";
  } else if (rpc->isStreamAPI) {
    RunStreamCall(rpc, rpcPath, request, reply, method, seqid);
  } else {
    RunUnaryCall(rpc, rpcPath, request, reply);
  }
  if (rpc->isStreamAPI) {
    WriteAcknowledgement(reply);
  } else {
    WriteReply(reply);
  }
  ReleaseLargeRequest(request);
}

bool GenericThriftProcessor::process(std::shared_ptr<TProtocol> in,
                                     std::shared_ptr<TProtocol> out, void*) {
  // The pool's threads are Thrift's; each is named at its first call (as `top -H` shows it).
  static thread_local bool named = false;
  if (!named) {
    pthread_setname_np(pthread_self(), "kwm-thrift");
    named = true;
  }
  std::string name;
  TMessageType type;
  int32_t seqid = 0;
  in->readMessageBegin(name, type, seqid);

  if (type != apache::thrift::protocol::T_CALL && type != apache::thrift::protocol::T_ONEWAY) {
    DropArguments(in.get());
    WriteApplicationException(out.get(), name, seqid,
                              TApplicationException::INVALID_MESSAGE_TYPE,
                              "TMultiplexedProcessor: Unexpected message type");
    return true;
  }
  // A oneway call is run like any other, but its client reads no reply.
  std::shared_ptr<TProtocol> replyTo = out;
  if (type == apache::thrift::protocol::T_ONEWAY) {
    replyTo = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        std::make_shared<apache::thrift::transport::TMemoryBuffer>());
  }

  std::string::size_type colon = name.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == name.size() ||
      name.find(':', colon + 1) != std::string::npos) {
    DropArguments(in.get());
    WriteApplicationException(replyTo.get(), name, seqid, TApplicationException::UNKNOWN_METHOD,
                              "TMultiplexedProcessor: method " + name +
                                  " does not name a service and a method (Service:Method)");
    return true;
  }
  const std::string service = name.substr(0, colon), method = name.substr(colon + 1);
  if (kwmd::DispatchBuiltinCall(in.get(), replyTo.get(), service, method, seqid)) return true;
  HandleCall(in.get(), replyTo.get(), service, method, seqid);
  return true;
}
