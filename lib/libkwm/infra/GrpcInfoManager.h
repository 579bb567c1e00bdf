// The registry of outside gRPC clients: one grpcClientInfo per peer string, holding the queue of
// the client's accepted calls with its mutex, the two pipes through which the daemon is woken
// for the client, the client's socket and its session (GrpcClientManager).
//
// One object, owned by the configuration manager (ConfigManager::GetGrpcInfoManager). Threads:
// the daemon's gRPC server threads (create, look up, terminate, destroy), the threads that start
// proxied calls (GetClientInfo), the connectivity watcher (TerminateClient), the configuration
// thread (PurgeClientInfo). clientMutex guards the map and is held for a whole record's
// destruction (which joins the client's handler thread; that thread never takes clientMutex).
// Lock order: clientMutex, a client's handler mutex, its tag mutex; clientMutex, a record's
// callMutex; clientMutex before the connectivity watcher's mutex.
#pragma once

#include <grpc/grpc.h>
#include <pthread.h>

#include <map>
#include <queue>
#include <string>

#include "libkwm/infra/GrpcCall.h"

class GrpcClientManager;

// One accepted call as the daemon queues it for its client; allocated by the daemon with new.
// A record the daemon pops is the daemon's to free; one still queued when its client's record
// is destroyed is freed by the registry with its call, details, queue and metadata map.
struct grpc_call_info_s {
  grpc_call* call = nullptr;                 // the accepted server call
  grpc_completion_queue* callCq = nullptr;   // the call's own queue
  grpc_call_details* callDetails = nullptr;  // allocated with new
  std::string method;                        // the accepted call's RPC path
  std::string host;                          // the accepted call's host
  MetadataMap* metadataMap = nullptr;  // sent with the internal call; made by AddUserToMetadata
};

typedef std::queue<grpc_call_info_s*> GrpcCallQueue;

// The registry's record of one peer.
struct grpcClientInfo {
  GrpcCallQueue* callQueue = nullptr;  // guarded by callMutex
  pthread_mutex_t callMutex;
  int callPipe[2] = {-1, -1};              // the daemon's own signalling (read end, write end)
  int terminatePipe[2] = {-1, -1};         // TerminateClient writes one byte per request
  int clientFd = -1;                       // not owned
  GrpcClientManager* clientMgr = nullptr;  // owned
};

class GrpcInfoManager {
 public:
  GrpcInfoManager();
  ~GrpcInfoManager();  // PurgeClientInfo, then frees the map and the mutex
  GrpcInfoManager(const GrpcInfoManager&) = delete;
  GrpcInfoManager& operator=(const GrpcInfoManager&) = delete;

  // Registers `peer` with a new record and session. The peer string is split into protocol,
  // address and port: "ipv4:H:P" and "ipv6:[H]:P" at the first and last ':'; for "unix" the
  // address is everything after "unix:" (the daemon makes it tell connections apart) and the
  // port is empty. NULL with `err` set when a step fails, or when `peer` is registered already.
  grpcClientInfo* CreateClientInfo(std::string peer, int& fd, std::string& rpcName,
                                   std::string& err);
  // The record of `peer`, or NULL. It stays valid until the peer's record is destroyed.
  grpcClientInfo* GetClientInfo(std::string peer);
  // Marks the client for termination and writes one byte into its terminate pipe, unless
  // `checkConnected` and its socket still belongs to it. 0 (`terminated` tells whether it was
  // marked), or 1 for an unknown peer or a failed write.
  int TerminateClient(std::string& peer, bool checkConnected, bool& terminated);
  // Destroys the record of `peer` (its session first); an unknown peer is only traced.
  void DestroyClientInfo(std::string peer);
  // Destroys every record.
  void PurgeClientInfo();
  // Frees `info`: the session, then (when `full`) the pipes and the call mutex, the queue.
  void destroyClientInfo(grpcClientInfo* info, bool full);
  // Frees every record still queued with its call, details, queue and metadata map.
  void PurgeCallQueue(GrpcCallQueue* queue);

  // For tests: how many peers are registered.
  size_t ClientCountForTesting();

 private:
  std::map<std::string, grpcClientInfo*>* clientMap;  // guarded by clientMutex; owns records
  pthread_mutex_t clientMutex;
};

// Writes the single byte "1" (again when interrupted). What write returned: 1, or -1 (traced).
int pipeWrite(int fd);
// Reads and discards up to 4096 bytes (again when interrupted). What read returned.
int pipeRead(int fd);
