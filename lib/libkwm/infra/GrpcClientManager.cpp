/*
 * Runs one outside gRPC client's session from construction to teardown: the peer's identity, its
 * channels, its completion queue and the tags that stand for calls in flight. A tag enters the map
 * in AddCallTag and leaves it through DelCallTag, or through FreeOpenCalls in the destructor; both
 * routes free it with FreeTag. tagMutex covers the tag map together with the client id, user and
 * local name. The destructor cancels the calls, shuts the queue down, joins and drains, and frees
 * tags only then, because gRPC may write into a started batch's buffers until its completion is
 * delivered.
 */
#include "libkwm/infra/GrpcClientManager.h"

#include <arpa/inet.h>
#include <grpc/grpc_security.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "libkwm/infra/ConnectivityManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/PeerInfo.h"
#include "libkwm/infra/ServiceUtility.h"
#include "libkwm/infra/TracedMutexLock.h"
#include "platform/Assert.h"

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

// Frees a tag with its internal call and, unless kept, its server side.
void FreeTag(moviClientTag* tag, bool keepServerCall) {
  // The internal call does not own its reply: the server side does once it sends it. A reply
  // that came in as the call was cancelled (a teardown) never got that far.
  if (tag->call != nullptr && tag->call->GetReplyBuffer() != nullptr &&
      (tag->serverCall == nullptr || tag->serverCall->sendBuffer != tag->call->GetReplyBuffer())) {
    tag->call->DestroyReplyBuffer();
  }
  // Comes after the reply is dealt with, since the reply is reached through the call.
  delete tag->call;
  // With keepServerCall the tag's pointer to the server side is lost here, so a caller that passes
  // true must already hold its own.
  if (!keepServerCall) delete tag->serverCall;
  delete tag;
}

// `address` without the brackets of an IPv6 peer string, plain ("[::1]") or percent-encoded
// ("%5B::1%5D", as gRPC writes them).
std::string WithoutBrackets(const std::string& address) {
  // The size test comes first because front() and back() need a non-empty string. "[::1]" has 5
  // characters, so substr(1, 3) gives "::1".
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    return address.substr(1, address.size() - 2);
  // Needing 6 characters keeps the two markers from overlapping and the pointer arithmetic inside
  // the string. "%5B::1%5D" has 9, so substr(3, 3) gives "::1"; lower-case "%5b" is taken as well.
  if (address.size() >= 6 && strncasecmp(address.c_str(), "%5B", 3) == 0 &&
      strncasecmp(address.c_str() + address.size() - 3, "%5D", 3) == 0)
    return address.substr(3, address.size() - 6);
  return address;
}

// An IPv4-mapped IPv6 socket address (a dual-stack listener's IPv4 client) as IPv4.
void UnmapIpv4(std::string& family, std::string& address) {
  in6_addr in6;
  // Text that inet_pton cannot parse leaves both arguments as they were, as does a genuine IPv6
  // address.
  if (family != "ipv6" || inet_pton(AF_INET6, address.c_str(), &in6) != 1 ||
      !IN6_IS_ADDR_V4MAPPED(&in6))
    return;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof text);
  // Family and address change together, so the caller goes on to compare plain IPv4 texts.
  family = "ipv4";
  address = text;
}

// Two address texts of one family name the same address (IPv6 has more than one spelling).
bool SameAddress(const std::string& family, const std::string& a, const std::string& b) {
  if (family != "ipv6") return a == b;
  in6_addr x, y;
  // If either text does not parse, identical spellings still match. When both parse, "2001:db8::1"
  // equals "2001:db8:0:0:0:0:0:1" because the 16 bytes are compared.
  if (inet_pton(AF_INET6, a.c_str(), &x) != 1 || inet_pton(AF_INET6, b.c_str(), &y) != 1)
    return a == b;
  return IN6_ARE_ADDR_EQUAL(&x, &y);
}

}  // namespace

GrpcClientManager::GrpcClientManager(std::string protocol, std::string address, std::string port,
                                     int fd)
    : protocol(std::move(protocol)),
      address(std::move(address)),
      port(std::move(port)),
      clientFd(fd) {
  peerStr = this->protocol + ":" + this->address + ":" + this->port;
  channelMap = new (std::nothrow) std::map<std::string, grpc_channel*>();
  tagMap = new (std::nothrow) std::map<std::string, moviClientTag*>();
  if (channelMap == nullptr || tagMap == nullptr) {
    Log()->TraceGrpc("%s: Memory allocation for channel map or tag map failed for peer %s",
                     "GrpcClientManager", peerStr.c_str());
    KWM_ASSERT(channelMap != nullptr && tagMap != nullptr);
  }
  pthread_mutex_init(&tagMutex, nullptr);
}

GrpcClientManager::~GrpcClientManager() {
  const char* who = "~GrpcClientManager";
  std::string id;
  {
    // Copies the id so that tagMutex is free again before the watcher is called and
    // CancelOpenCalls takes it.
    TracedMutexLock hold(&tagMutex, who, "Tag mutex", LogManager::kFlagGrpc);
    id = clientId;
  }
  Log()->TraceGrpc("%s: Invoking destructor for client %s", who, id.c_str());
  // A session that never got an id or a channel touches nothing of the watcher's: another
  // session of the same peer string may own those entries.
  if (!id.empty()) ConnectivityManager::GetInstance()->DeleteClientId(id);
  {
    // Held until the queue is shut down: the handler thread handles no event meanwhile.
    std::optional<TracedMutexLock> handlerHold;
    // The mutex exists only once InitCallInfo has run; the optional lets the hold be skipped
    // without it and still end with this block.
    if (handlerMutex != nullptr) {
      handlerHold.emplace(handlerMutex, who, "Handler mutex", LogManager::kFlagGrpc);
    }
    CancelOpenCalls();
    if (!channelMap->empty()) ConnectivityManager::GetInstance()->DeleteChannel(peerStr);
    if (completionQueue != nullptr) {
      // Set before the shutdown, so a thread that sees the shutdown event also finds
      // IsHandlerTerminate() true.
      handlerTerminate.store(true);
      grpc_completion_queue_shutdown(completionQueue);
    }
  }
  // The handler mutex is released by now. The handler thread takes it to handle an event, so
  // joining while still holding it could wait forever.
  if (completionQueue != nullptr) {
    if (handlerThreadStarted && handlerThreadId != nullptr) pthread_join(*handlerThreadId, nullptr);
    // Every batch of the cancelled calls completes before the shutdown event: only then is
    // nothing left that gRPC may still write into.
    gpr_timespec forever = gpr_inf_future(GPR_CLOCK_REALTIME);
    // With an infinite deadline the wait cannot end in a timeout, so the loop stops only at the
    // shutdown event. Completions taken here are dropped unread; their tags are still in the map
    // and are freed next.
    while (grpc_completion_queue_next(completionQueue, forever, nullptr).type !=
           GRPC_QUEUE_SHUTDOWN) {
    }
  }
  FreeOpenCalls(id);
  Log()->TraceGrpc("%s: Cleaning out the channel map for client %s", who, id.c_str());
  for (auto& entry : *channelMap) grpc_channel_destroy(entry.second);
  delete channelMap;
  channelMap = nullptr;
  // gRPC wants a queue shut down and drained before it is destroyed, which the steps above have
  // done.
  if (completionQueue != nullptr) grpc_completion_queue_destroy(completionQueue);
  delete handlerThreadId;
  // The handler thread has been joined if it was started, so it can no longer hold or wait for
  // this mutex.
  if (handlerMutex != nullptr) pthread_mutex_destroy(handlerMutex);
  delete handlerMutex;
  delete handlerState;
  delete callInfo;
  // Goes last of the locks because FreeOpenCalls still takes it.
  pthread_mutex_destroy(&tagMutex);
}

// Only cancels and leaves every tag filed: batches already started still refer to the tags' memory
// until their completions arrive.
void GrpcClientManager::CancelOpenCalls() {
  TracedMutexLock hold(&tagMutex, "~GrpcClientManager", "Tag mutex", LogManager::kFlagGrpc);
  for (auto& entry : *tagMap) {
    moviClientTag* tag = entry.second;
    if (tag->call != nullptr) tag->call->GrpcCallCancel();
    if (tag->serverCall != nullptr) tag->serverCall->Cancel();
  }
}

void GrpcClientManager::FreeOpenCalls(const std::string& id) {
  TracedMutexLock hold(&tagMutex, "~GrpcClientManager", "Tag mutex", LogManager::kFlagGrpc);
  for (auto& entry : *tagMap) {
    Log()->TraceGrpc("%s: Removing tag with id %s from tag map for client %s",
                     "~GrpcClientManager", entry.first.c_str(), id.c_str());
    // Nobody takes over the server side at teardown, so it is freed with the tag.
    FreeTag(entry.second, false);
  }
  delete tagMap;
  // From here on no method that uses the tag map may be called; only the destructor gets here.
  tagMap = nullptr;
}

void GrpcClientManager::SetHandlerThreadId(pthread_t* id) {
  // Passing the pointer already held keeps its storage; a different one replaces and frees the old
  // storage.
  if (id != handlerThreadId) delete handlerThreadId;
  handlerThreadId = id;
}

std::string GrpcClientManager::GetLocalName() {
  TracedMutexLock hold(&tagMutex, __func__, "Tag mutex", LogManager::kFlagGrpc);
  // Returns a copy made under the lock, so the caller's text is unaffected by a later
  // SetLocalName.
  return localName;
}

void GrpcClientManager::SetLocalName(std::string name) {
  TracedMutexLock hold(&tagMutex, __func__, "Tag mutex", LogManager::kFlagGrpc);
  localName = std::move(name);
}

void GrpcClientManager::UpdateSessionAuthentication(std::string newUser, bool ok,
                                                    std::string newClientId) {
  TracedMutexLock hold(&tagMutex, __func__, "Tag mutex", LogManager::kFlagGrpc);
  // All three change within one hold, so a reader under tagMutex never pairs the new user with the
  // old client id. The flag is atomic because IsClientAuthenticated reads it without the lock.
  user = std::move(newUser);
  authenticated.store(ok);
  clientId = std::move(newClientId);
}

int GrpcClientManager::CreateCompletionQueue(void* reserved) {
  const char* who = "CreateCompletionQueue";
  // A repeated call keeps the existing queue and reports success. With a non-NULL `reserved` and
  // no queue yet, nothing is created and the result is 1.
  if (completionQueue == nullptr && reserved == nullptr)
    completionQueue = grpc_completion_queue_create_for_next(nullptr);
  if (completionQueue == nullptr) {
    Log()->TraceGrpc("%s:%s", who, "GRPC Completion queue creation Failed");
    return 1;
  }
  Log()->TraceGrpc("%s:%s", who, "GRPC Completion queue created Successfully");
  return 0;
}

grpc_channel* GrpcClientManager::CreateMoviChannel(const char* target,
                                                   const grpc_channel_args* args, void* reserved) {
  const char* who = "CreateMoviChannel";
  grpc_channel* channel = nullptr;
  if (target != nullptr && reserved == nullptr) {
    grpc_channel_credentials* credentials = grpc_insecure_credentials_create();
    channel = grpc_channel_create(target, credentials, args);
    // The channel keeps its own reference to the credentials, so this one is released whether or
    // not a channel was made.
    grpc_channel_credentials_release(credentials);
  }
  Log()->TraceGrpc("%s:%s", who,
                   channel ? "GRPC Channel created Successfully" : "GRPC Channel creation Failed");
  return channel;
}

void GrpcClientManager::AddMoviChannel(std::string daemon, grpc_channel* channel) {
  if (!channelMap->emplace(daemon, channel).second) {
    Log()->TraceGrpc("%s: Duplicate channel entry found for exisiting daemon %s for peer %s",
                     "AddMoviChannel", daemon.c_str(), peerStr.c_str());
    // A negated string literal is false, so this assertion fails whenever it is reached and
    // carries its text along.
    KWM_ASSERT(!"duplicate channel");
  }
}

grpc_channel* GrpcClientManager::GetMoviChannel(std::string daemon) {
  // Uses find, as operator[] would file a NULL channel for an unknown daemon, and the destructor
  // destroys every entry.
  auto found = channelMap->find(daemon);
  return found == channelMap->end() ? nullptr : found->second;
}

int GrpcClientManager::AddCallTag(std::string& id, moviClientTag* tag) {
  const char* who = "AddCallTag";
  TracedMutexLock hold(&tagMutex, who, "Tag mutex", LogManager::kFlagGrpc);
  char text[4096];
  // Drawing, testing and filing happen in one hold, so no other thread can take the id in between.
  // A draw of 42 gives "request_42"; if that is in flight, another number is drawn.
  do {
    std::snprintf(text, sizeof text, "%d", rand());
    id = std::string("request_") + text;
  } while (tagMap->count(id) != 0);
  tagMap->emplace(id, tag);
  Log()->TraceGrpc("%s: Tag id %s added to tag map for client %s", who, id.c_str(),
                   clientId.c_str());
  return 0;
}

int GrpcClientManager::DelCallTag(std::string id, bool keepServerCall) {
  const char* who = "DelCallTag";
  TracedMutexLock hold(&tagMutex, who, "Tag mutex", LogManager::kFlagGrpc);
  // Lookup, free and erase share one hold, so a second removal of the same id finds nothing and
  // returns 1 instead of freeing twice.
  auto found = tagMap->find(id);
  if (found == tagMap->end()) {
    Log()->TraceGrpc("%s: Tag id %s not found for client %s", who, id.c_str(), clientId.c_str());
    return 1;
  }
  FreeTag(found->second, keepServerCall);
  tagMap->erase(found);
  Log()->TraceGrpc("%s: Tag id %s is removed from tag map for client %s", who, id.c_str(),
                   clientId.c_str());
  return 0;
}

void GrpcClientManager::InitCallInfo(grpcMoviCallInfo** out) {
  if (callInfo == nullptr) callInfo = new (std::nothrow) grpcMoviCallInfo();
  if (callInfo == nullptr) {
    *out = nullptr;
    return;
  }
  // Mutex and state are made as a pair, so testing the mutex answers for both. Later calls hand
  // out the same record.
  if (handlerMutex == nullptr) {
    handlerMutex = new (std::nothrow) pthread_mutex_t;
    handlerState = new (std::nothrow) int(HANDLER_THREAD_INIT);
    if (handlerMutex == nullptr || handlerState == nullptr) {
      // Deleting NULL does nothing, so it does not matter which allocation failed. Resetting all
      // three lets a later call start afresh and keeps the destructor from destroying a mutex that
      // was never initialised.
      delete handlerMutex;
      delete handlerState;
      delete callInfo;
      handlerMutex = nullptr;
      handlerState = nullptr;
      callInfo = nullptr;
      *out = nullptr;
      return;
    }
    pthread_mutex_init(handlerMutex, nullptr);
  }
  callInfo->handlerMutex = handlerMutex;
  callInfo->handlerState = handlerState;
  *out = callInfo;
}

const char* GrpcClientManager::GetClientId() {
  bool added = false;
  const char* text = nullptr;
  {
    TracedMutexLock hold(&tagMutex, __func__, "Tag mutex", LogManager::kFlagGrpc);
    // Only the call that fills the id in sets `added`, so later calls do not register it again.
    // peerStr is fixed after construction and can be read without the lock.
    if (clientId.empty()) {
      clientId = peerStr;
      added = true;
    }
    text = clientId.c_str();
  }
  // Called with tagMutex released, so the tag map is not blocked while the watcher works.
  if (added) ConnectivityManager::GetInstance()->AddClientId(peerStr);
  return text;
}

bool GrpcClientManager::IsClientConnected() {
  const char* who = "IsClientConnected";
  std::string family, socketAddress, socketPort, err;
  bool isLocal = false;
  // A socket whose peer cannot be read counts as disconnected.
  if (GetClientConnInfo(clientFd, family, socketAddress, socketPort, err, isLocal) != 0) {
    Log()->TraceGrpc("%s: getpeername for the client %s:%s:%s failed with error: %s", who,
                     protocol.c_str(), address.c_str(), port.c_str(), err.c_str());
    return false;
  }
  bool matches;
  if (isLocal) {
    // For a local socket just the protocol is compared; address and port play no part.
    matches = protocol == "unix";
  } else {
    UnmapIpv4(family, socketAddress);
    matches = protocol == family && SameAddress(family, WithoutBrackets(address), socketAddress) &&
              port == socketPort;
  }
  if (!matches) {
    Log()->TraceGrpc(
        "%s: src address or port mismatch for the client %s:%s:%s. Got protocol %s, address %s, "
        "port %d",
        who, protocol.c_str(), address.c_str(), port.c_str(), isLocal ? "unix" : family.c_str(),
        socketAddress.c_str(), std::atoi(socketPort.c_str()));
  }
  return matches;
}

bool GrpcClientManager::IsClientAuthorized() {
  // Works on a copy, so tagMutex is not held during the authorization lookup.
  std::string name = GetLocalName();
  return ServiceUtility::GetInstance()->AuthorizeUser(name);
}

int GrpcClientManager::AddUserToMetadata(grpc_call_info_s* info) {
  const char* who = "AddUserToMetadata";
  if (info == nullptr) {
    Log()->TraceGrpc("%s: callInfo structure is NULL", who);
    return 1;
  }
  std::string name;
  {
    TracedMutexLock hold(&tagMutex, who, "Tag mutex", LogManager::kFlagGrpc);
    name = user;
  }
  // Tested before the map is made, so a session without a user leaves the call record untouched.
  if (name.empty()) {
    Log()->TraceGrpc("%s: user name is NULL", who);
    return 1;
  }
  // An existing map is reused, and an earlier "user" entry in it is overwritten. A new map belongs
  // to the call record, and PurgeCallQueue disposes of it if the record is still queued at
  // teardown.
  if (info->metadataMap == nullptr) {
    info->metadataMap = new (std::nothrow) MetadataMap();
    if (info->metadataMap == nullptr) {
      Log()->TraceGrpc("%s: Metadata map creation failed", who);
      return 1;
    }
  }
  (*info->metadataMap)["user"] = name;
  return 0;
}

size_t GrpcClientManager::OpenCallCount() {
  TracedMutexLock hold(&tagMutex, __func__, "Tag mutex", LogManager::kFlagGrpc);
  return tagMap->size();
}
