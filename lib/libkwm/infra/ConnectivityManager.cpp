#include "libkwm/infra/CompletionHandOff.h"
#include "libkwm/infra/ConnectivityManager.h"

#include <grpc/support/time.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/TracedMutexLock.h"
#include "platform/Assert.h"

ConnectivityManager* ConnectivityManager::instance_ = nullptr;

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

// Guards instance_: the daemon creates the watcher before other threads use it, but the
// session teardowns reach it through GetInstance as well.
std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}

// How often the watch loop looks at its queue. It does not wait inside gRPC: a thread waiting on
// a polling queue is a poller of every descriptor the I/O engine has (epoll1 has one set for the
// process), so it would take the replies of the calls in flight and hand each to its caller's
// thread, one more thread switch per call. Looking this often still polls idle channels, so a
// service daemon that dies while no call runs is seen within it, and a failure within it of the
// call that meets it.
constexpr std::chrono::milliseconds kPollInterval(20);

bool IsFailure(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

// The record of whichever owner `info` names, or NULL for a record that names none or both.
grpc_connectivity_state* LastStateOf(connInfo* info) {
  if (info == nullptr || (info->thriftInfo == nullptr) == (info->grpcInfo == nullptr)) {
    return nullptr;
  }
  return info->thriftInfo != nullptr ? &info->thriftInfo->lastState : &info->grpcInfo->lastState;
}

}  // namespace

namespace {

connTag* NewTag(const std::string& clientKey, grpc_channel* channel, const std::string& target,
                connInfo* info) {
  auto* tag = new connTag();
  tag->clientKey = clientKey;
  tag->channel = channel;
  tag->target = target;
  tag->info = info;
  return tag;
}

}  // namespace

connTag* connTag::ForThriftConnection(const std::string& clientKey, grpc_channel* channel,
                                      const std::string& target, pthread_t thread) {
  auto* info = new connInfo();
  info->thriftInfo = new thriftConnInfo();
  info->thriftInfo->lastState = grpc_channel_check_connectivity_state(channel, 0);
  info->thriftInfo->threadId = thread;
  return NewTag(clientKey, channel, target, info);
}

connTag* connTag::ForGrpcClient(const std::string& clientKey, grpc_channel* channel,
                                const std::string& target, const std::string& clientId) {
  auto* info = new connInfo();
  info->grpcInfo = new grpcConnInfo();
  info->grpcInfo->lastState = grpc_channel_check_connectivity_state(channel, 0);
  info->grpcInfo->clientId = clientId;
  return NewTag(clientKey, channel, target, info);
}

// A scoped hold of connMutex; a failed lock or unlock ends the process.
class ConnectivityManager::ConnLock {
 public:
  ConnLock(pthread_mutex_t* mutex, const char* who)
      : lock_(mutex, who, "Connection mutex", LogManager::kFlagGrpc) {}

 private:
  TracedMutexLock lock_;
};

ConnectivityManager* ConnectivityManager::GetInstance() {
  std::lock_guard<std::mutex> hold(InstanceLock());
  if (instance_ == nullptr) instance_ = new ConnectivityManager(nullptr);
  return instance_;
}

void ConnectivityManager::ResetInstance() {
  std::lock_guard<std::mutex> hold(InstanceLock());
  delete instance_;
  instance_ = nullptr;
}

ConnectivityManager::ConnectivityManager(void* reserved)
    : watchQueue(nullptr),
      reserved(reserved),
      connMap(nullptr),
      clientIds(nullptr),
      listenThreadId(),
      listenThreadRecorded(false),
      connMutex(nullptr),
      threadRunning(false),
      terminate(false),
      stopping(false) {
  const char* who = "ConnectivityManager";
  connMutex = new (std::nothrow) pthread_mutex_t;
  if (connMutex == nullptr) {
    Log()->TraceGrpc("%s: Connection mutex lock creation failed", who);
    KWM_ASSERT(connMutex != nullptr);
  }
  connMap = new (std::nothrow) std::map<std::string, ChannelInfoMap*>();
  if (connMap == nullptr) {
    Log()->TraceGrpc("%s: Memory allocation for Connectivity manager map failed", who);
    KWM_ASSERT(connMap != nullptr);
  }
  clientIds = new (std::nothrow) std::set<std::string>();
  if (clientIds == nullptr) {
    Log()->TraceGrpc("%s: Memory allocation for Client Id set failed", who);
    KWM_ASSERT(clientIds != nullptr);
  }
  pthread_mutex_init(connMutex, nullptr);
  // The queue exists before any channel can be filed: a watch armed on no queue is impossible.
  watchQueue = grpc_completion_queue_create_for_next(nullptr);
  if (watchQueue == nullptr) {
    Log()->TraceGrpc("%s: Completion queue creation to monitor channel state change failed",
                     "Listen");
    KWM_ASSERT(watchQueue != nullptr);
  }
}

ConnectivityManager::~ConnectivityManager() {
  if (watchQueue != nullptr) ShutdownQueueLeftOver();
  pthread_mutex_destroy(connMutex);
  delete connMutex;
  DestroyConnMap();
  delete connMap;
  delete clientIds;
}

// A watcher deleted without Terminate: the events that came back are taken and their tags
// freed. gRPC ends the process when a queue is destroyed with events on it or watches still
// armed, so a queue whose watches have not all completed is left to them.
void ConnectivityManager::ShutdownQueueLeftOver() {
  grpc_completion_queue_shutdown(watchQueue);
  for (;;) {
    grpc_event event = grpc_completion_queue_next(watchQueue, gpr_now(GPR_CLOCK_REALTIME), nullptr);
    if (event.type == GRPC_QUEUE_SHUTDOWN) {
      grpc_completion_queue_destroy(watchQueue);
      break;
    }
    if (event.type == GRPC_QUEUE_TIMEOUT) {
      Log()->TraceGrpc("%s: Watches still armed; the watch queue is left to them",
                       "ConnectivityManager");
      break;
    }
    auto* tag = static_cast<connTag*>(event.tag);
    if (IsLiveLocked(tag)) UnfileLocked(tag);
    delete tag;
  }
  watchQueue = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The registry

int ConnectivityManager::AddChannel(connTag* tag) {
  const char* who = "AddChannel";
  grpc_connectivity_state* lastState = tag != nullptr ? LastStateOf(tag->info) : nullptr;
  if (lastState == nullptr || tag->channel == nullptr) {
    Log()->TraceGrpc("%s: Tag without a channel or an owner record not filed", who);
    return 1;
  }
  ConnLock hold(connMutex, who);
  // Arming a watch on a queue that was shut down (or destroyed) would end the process.
  if (stopping || watchQueue == nullptr) {
    Log()->TraceGrpc("%s: Channel to %s for client %s not watched: the watcher is stopped", who,
                     tag->target.c_str(), tag->clientKey.c_str());
    return 1;
  }
  auto found = connMap->find(tag->clientKey);
  if (found == connMap->end()) {
    auto* channels = new (std::nothrow) ChannelInfoMap();
    if (channels == nullptr) {
      Log()->TraceGrpc("%s: Memory Allocation for client info map failed for %s", who,
                       tag->clientKey.c_str());
      return 1;
    }
    found = connMap->emplace(tag->clientKey, channels).first;
  }
  if (!found->second->emplace(tag->channel, tag->info).second) {
    delete tag;  // the channel is watched already, by an earlier tag
    return 0;
  }
  ArmLocked(tag, *lastState);
  return 0;
}

void ConnectivityManager::ArmLocked(connTag* tag, grpc_connectivity_state state) {
  HandOffTag(tag);
  grpc_channel_watch_connectivity_state(tag->channel, state, gpr_inf_future(GPR_CLOCK_REALTIME),
                                        watchQueue, tag);
}

bool ConnectivityManager::WithdrawLocked(const std::string& clientKey) {
  auto found = connMap->find(clientKey);
  if (found == connMap->end()) return false;
  // The records stay with their tags, which come back when their watches end.
  delete found->second;
  connMap->erase(found);
  return true;
}

void ConnectivityManager::DeleteChannel(std::string clientKey) {
  const char* who = "DeleteChannel";
  ConnLock hold(connMutex, who);
  if (connMap->count(clientKey) == 0) {
    Log()->TraceGrpc("%s: Tag map is empty for client %s", who, clientKey.c_str());
    return;
  }
  Log()->TraceGrpc("%s: Deleting entries in tag map for client %s", who, clientKey.c_str());
  WithdrawLocked(clientKey);
}

bool ConnectivityManager::AddClientId(std::string id) {
  const char* who = "AddClientId";
  ConnLock hold(connMutex, who);
  if (!clientIds->insert(id).second) {
    Log()->TraceGeneral("%s: client id %s exists already", who, id.c_str());
    return true;
  }
  Log()->TraceGeneral("%s: client id %s added to id set", who, id.c_str());
  return false;
}

void ConnectivityManager::DeleteClientId(std::string id) {
  const char* who = "DeleteClientId";
  ConnLock hold(connMutex, who);
  if (clientIds->erase(id) != 0) {
    Log()->TraceGeneral("%s: client id %s removed from id set", who, id.c_str());
  }
}

const char* ConnectivityManager::GetChannelState(grpc_connectivity_state state) {
  switch (static_cast<int>(state)) {
    case 0:
      return "GRPC_CHANNEL_IDLE";
    case 1:
      return "GRPC_CHANNEL_CONNECTING";
    case 2:
      return "GRPC_CHANNEL_READY";
    case 3:
      return "GRPC_CHANNEL_TRANSIENT_FAILURE";
    case 4:
      return "GRPC_CHANNEL_FATAL_FAILURE";
    default:
      return "";
  }
}

void ConnectivityManager::DestroyConnMap() {
  for (auto& client : *connMap) {
    for (auto& channel : *client.second) delete channel.second;
    delete client.second;
  }
  connMap->clear();
}

bool ConnectivityManager::isThreadRunning() {
  ConnLock hold(connMutex, __func__);
  return threadRunning;
}

bool ConnectivityManager::IsLiveLocked(const connTag* tag) const {
  auto client = connMap->find(tag->clientKey);
  if (client == connMap->end()) return false;
  auto channel = client->second->find(tag->channel);
  return channel != client->second->end() && channel->second == tag->info;
}

void ConnectivityManager::UnfileLocked(const connTag* tag) {
  auto client = connMap->find(tag->clientKey);
  client->second->erase(tag->channel);
  if (client->second->empty()) WithdrawLocked(tag->clientKey);
}

// ---------------------------------------------------------------------------------------------
// The watch loop

void ConnectivityManager::Listen() {
  grpc_completion_queue* queue = nullptr;
  {
    ConnLock hold(connMutex, __func__);
    listenThreadId = pthread_self();
    listenThreadRecorded = true;
    threadRunning = true;
    if (watchQueue == nullptr) {  // a watcher that was terminated before
      watchQueue = grpc_completion_queue_create_for_next(nullptr);
      if (watchQueue == nullptr) {
        Log()->TraceGrpc("%s: Completion queue creation to monitor channel state change failed",
                         __func__);
        KWM_ASSERT(watchQueue != nullptr);
      }
    }
    queue = watchQueue;  // stays until Terminate has joined this thread
  }
  while (!terminate) {
    // One look without waiting: it polls the I/O engine once and takes an event that is there.
    // gRPC refuses any reserved argument but NULL.
    grpc_event event = grpc_completion_queue_next(queue, gpr_time_0(GPR_CLOCK_MONOTONIC), nullptr);
    if (event.type == GRPC_QUEUE_TIMEOUT) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    if (event.type == GRPC_QUEUE_SHUTDOWN) {
      terminate = true;
      continue;
    }
    if (event.type != GRPC_OP_COMPLETE) continue;
    TakeOverTag(event.tag);
    auto* tag = static_cast<connTag*>(event.tag);
    switch (OnWatchCompleted(tag)) {
      case Verdict::kRearmed:
        break;
      case Verdict::kDrop:
        DeleteChannel(tag);
        break;
      case Verdict::kFreed:
        delete tag;
        break;
    }
  }
}

ConnectivityManager::Verdict ConnectivityManager::OnWatchCompleted(connTag* tag) {
  const char* who = "Listen";
  ConnLock hold(connMutex, who);
  if (stopping) {
    // Terminating: nothing is re-armed and no session closed; a live tag takes its entry along,
    // so that no record is left for DestroyConnMap to free a second time.
    if (IsLiveLocked(tag)) UnfileLocked(tag);
    return Verdict::kFreed;
  }
  // A withdrawn channel may be destroyed already: it is not looked at.
  if (!IsLiveLocked(tag)) return Verdict::kDrop;
  grpc_connectivity_state* lastState = LastStateOf(tag->info);
  grpc_connectivity_state old = *lastState;
  grpc_connectivity_state now = grpc_channel_check_connectivity_state(tag->channel, 0);
  *lastState = now;
  if (IsFailure(now)) {
    Log()->TraceGrpc("%s: Grpc channel to %s transitioned from %s state to %s", who,
                     tag->target.c_str(), GetChannelState(old), GetChannelState(now));
    return Verdict::kDrop;
  }
  Log()->TraceGrpc("%s: Grpc channel to %s transitioned from %s state to %s for client %s ", who,
                   tag->target.c_str(), GetChannelState(old), GetChannelState(now),
                   tag->clientKey.c_str());
  ArmLocked(tag, now);
  return Verdict::kRearmed;
}

void ConnectivityManager::DeleteChannel(connTag* tag) {
  const char* who = "DeleteChannel";
  bool closeSession = false;
  {
    ConnLock hold(connMutex, who);
    if (IsLiveLocked(tag)) {
      Log()->TraceGrpc("%s: Deleting entries in tag map for client %s", who,
                       tag->clientKey.c_str());
      WithdrawLocked(tag->clientKey);
      closeSession = !stopping;
    } else if (connMap->count(tag->clientKey) == 0) {
      Log()->TraceGrpc("%s: Tag map is empty for client %s", who, tag->clientKey.c_str());
    } else {
      // The key belongs to a newer session now: its entries are left alone.
      Log()->TraceGrpc("%s: Channel to %s is no longer filed for client %s", who,
                       tag->target.c_str(), tag->clientKey.c_str());
    }
  }
  if (closeSession) {
    Log()->TraceGrpc(
        "%s: Session for Client %s will be terminated as a channel transitioned to "
        "FATAL/TRANSIENT FAILURE",
        who, tag->clientKey.c_str());
    if (tag->info->thriftInfo != nullptr) {
      CloseThriftClient(tag->info->thriftInfo->threadId, tag->clientKey, tag->channel);
    } else {
      TerminateGrpcClient(tag->info->grpcInfo->clientId);
    }
  }
  delete tag;
}

void ConnectivityManager::CloseThriftClient(pthread_t thread, const std::string& clientKey,
                                            grpc_channel* channel) {
  ClientManager::GetInstance()->CloseClientSession(&thread, clientKey, channel);
}

// The client is marked for termination without a connection check and its daemon thread woken
// through the client's terminate pipe; the daemon then ends the client. Without a configuration
// manager there is no registry, and nothing to terminate.
void ConnectivityManager::TerminateGrpcClient(const std::string& clientId) {
  ConfigManager* config = ConfigManager::ExistingInstance();
  GrpcInfoManager* registry = config != nullptr ? config->GetGrpcInfoManager() : nullptr;
  if (registry == nullptr) {
    Log()->TraceGrpc("%s: No gRPC client registry: client %s is not terminated", "DeleteChannel",
                     clientId.c_str());
    return;
  }
  std::string peer = clientId;
  bool terminated = false;
  registry->TerminateClient(peer, false, terminated);
}

int ConnectivityManager::Terminate() {
  const char* who = "Terminate";
  pthread_t listener;
  grpc_completion_queue* queue = nullptr;
  {
    ConnLock hold(connMutex, who);
    if (!listenThreadRecorded) {
      Log()->TraceGrpc("%s: Connectivity Manager thread id is NULL", who);
      return 1;
    }
    Log()->TraceGrpc("%s: Terminating Connectivity Manager", who);
    // From here on nothing arms a watch: the shutdown below is final.
    stopping = true;
    listener = listenThreadId;
    queue = watchQueue;
  }
  // Listen alone takes the events; it ends at the shutdown event, which comes once every armed
  // watch has completed.
  grpc_completion_queue_shutdown(queue);
  pthread_join(listener, nullptr);

  ConnLock hold(connMutex, who);
  grpc_completion_queue_destroy(watchQueue);
  watchQueue = nullptr;
  DestroyConnMap();
  terminate = false;
  threadRunning = false;
  listenThreadRecorded = false;
  stopping = false;
  return 0;
}
