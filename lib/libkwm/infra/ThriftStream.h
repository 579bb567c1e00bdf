// The records of the Thrift stream path and the client's stream thread.
//
// A streaming Thrift request is acknowledged at once on its connection; its gRPC call runs on the
// client's stream completion queue, and the client's stream thread (ThriftStreamCall) publishes
// every reply as a Thrift "result" struct in the binary protocol, then an empty message, then the
// final status text, to the request's MQTT topic.
//
// thriftStreamCallInfo: one per client, made by ClientManager::InitStreamCallInfo and freed by the
// session teardown; the argument of the stream thread. thrift_stream_tag_s: one streaming request,
// allocated by the daemon with new, filed with ClientManager::AddStreamTag and freed by the
// library (DelStreamTag, the teardown, or the stream thread when DelStreamTag cannot reach the
// context).
#pragma once

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <pthread.h>
#include <stdint.h>
#include <thrift/transport/TBufferTransports.h>

#include <string>

class ClientContext;
class ClientManager;
class GrpcCall;
class MoviEventsPublisher;
class MoviToThrift;

// Values of a client's stream thread state (ClientContext::streamThreadState), read and written
// under the context's streamMutex.
constexpr int STREAM_THREAD_EXITED = 0;   // set by the thread's cleanup handler
constexpr int STREAM_THREAD_INIT = 1;     // set when the stream record is made
constexpr int STREAM_THREAD_RUNNING = 2;  // set by CreateStreamCall once it started the thread
constexpr int STREAM_THREAD_RESTART = 3;  // never set by the library

// Stages of a stream tag.
constexpr int STREAM_STAGE_STARTED = 3;   // the first batch is in flight
constexpr int STREAM_STAGE_READING = 4;   // a read is in flight
constexpr int STREAM_STAGE_FINISHING = 5; // the status batch is in flight

// The argument of a client's stream thread. Zeroed when made.
struct thriftStreamCallInfo {
  gpr_timespec deadline;              // the stream calls' deadline (infinite); CreateStreamCall
  grpc_completion_queue* streamCq;    // the stream queue; CreateStreamCall
  MoviEventsPublisher* publisher;     // the client's publisher; the daemon
  pthread_t ownerThread;              // the connection thread owning the context; the daemon
  struct thrift_stream_tag_s* currentTag;  // the request CreateStreamCall starts; the daemon
  ClientContext* context;             // InitStreamCallInfo
  // The manager that made the record (InitStreamCallInfo): the stream thread reaches
  // DelStreamTag and IsStreamThreadTerminate through it, never through GetInstance, whose
  // monitor the teardown holds while it joins the thread.
  ClientManager* manager;
};

// One streaming request. Every field but tagId is driven by the stream thread under the
// context's streamMutex once the first batch was started.
struct thrift_stream_tag_s {
  char* topic = nullptr;          // array-new copy of the request's topic (CreateStreamCall)
  uint8_t* data = nullptr;        // the last serialised message, inside memBuf
  uint32_t dataLen = 0;           // its length; also decides when memBuf gets a larger store
  apache::thrift::transport::TMemoryBuffer* memBuf = nullptr;  // the client's stream buffer
  MoviToThrift* writer = nullptr; // writes through the stream protocol; owned
  int stage = 0;
  GrpcCall* call = nullptr;       // owned; set by CreateStreamCall
  unsigned char* msg = nullptr;   // the reply received last (malloc'ed)
  uint32_t msgLen = 0;
  char* details = nullptr;        // status details at the call's end (array new)
  std::string tagId;              // the id the tag is filed under in the context's tag map
};

// Frees what a tag owns (writer, call, topic, details, msg) and the tag itself. The tag's call
// must have no batch in flight. NULL is allowed.
void DeleteStreamTag(thrift_stream_tag_s* tag);

// The start routine of a client's stream thread; `arg` is the client's thriftStreamCallInfo. It
// ends only by exiting the thread, when the stream queue is shut down.
void* ThriftStreamCall(void* arg);
// The stream thread's cleanup handler: records state STREAM_THREAD_EXITED.
void ThriftStreamThreadCleanup(void* arg);

// Lock (unlock) a context's stream or tag mutex; `name` is "Stream" or "Tag". A failure is
// traced ("%s: Stream mutex lock failed due to %s", under the Grpc flag when `grpcFlag`, else the
// Thrift flag) and ends the process.
void LockContextMutex(pthread_mutex_t* mutex, const char* who, const char* name,
                      bool grpcFlag = false);
void UnlockContextMutex(pthread_mutex_t* mutex, const char* who, const char* name,
                        bool grpcFlag = false);

// Why `topic` cannot be published to (the broker's rules: not empty, at most 65,535 bytes, no
// "+" or "#", valid UTF-8, no NUL), or the empty string when it can.
std::string StreamTopicError(const std::string& topic);
