// The session of one Thrift connection: who the client is, the gRPC channels and completion
// queues its calls use, its service-daemon sessions and pool entries, and its stream pieces.
//
// Owned by ClientManager: created by createContext on the connection's own pool thread, filed
// in the manager's context map under that thread, and destroyed by the manager when the
// connection ends, on the same thread and under the manager's monitor. Other threads reach a
// context only through the map under the monitor, or through a pointer handed to them (the
// stream thread's argument record).
//
// Unless a field says otherwise, it is read and written only on the connection's own thread.
// The destructor releases only the strings and the shared pointers; the manager releases
// everything else (channels, queues, mutexes, records) before it destroys the context.
#pragma once

#include <grpc/grpc.h>
#include <pthread.h>
#include <stdint.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransport.h>

#include <map>
#include <memory>
#include <string>

// Records of the stream path and the daemon's MQTT publisher. Only pointers to them are kept
// here; their definitions come with the stream support and the daemon.
struct thrift_stream_tag_s;
struct thriftStreamCallInfo;
class MoviEventsPublisher;

class ClientContext {
 public:
  // Service daemon name (or target) -> the client's own channel to it.
  typedef std::map<std::string, grpc_channel*> ChannelMap;
  // Tag id ("request_" and a number) -> one streaming request.
  typedef std::map<std::string, thrift_stream_tag_s*> TagMap;

  // Allocates the empty channel map; a failed allocation is traced and ends the process.
  ClientContext();
  ~ClientContext();

  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  std::string user;      // user name given at login; sent as the metadata "user"
  std::string clientId;  // client id; becomes a copy of peerStr when read while empty
  std::string peerStr;   // origin of the connection's transport ("host:port" for a socket)
  // The kept NETCONF configuration session (an orvex::xs_session_s* of the system's XML
  // session library, NetConfSessionManager); closed by the teardown.
  void* netConfSession = nullptr;
  std::string netConfDB;            // ephemeral database name taken from the pool
  std::string ephInstance;          // ephemeral instance configured by the client
  bool deleteOnDisconnect = false;  // optional elements of the open-configuration text
  bool commitCheck = false;
  bool noPreConfig = false;
  uint32_t tamdGateway = 0;            // guarded by the manager's monitor; 0: no gateway held
  void* vosdSession = nullptr;         // guarded by the manager's monitor; null: none held
  int32_t vosdClientId = -1;           // vosd client id from the pool; -1: none
  bool authenticated = false;          // the login succeeded
  bool streamThreadTerminate = false;  // tells the stream thread to stop; set under streamMutex
  // The connection's protocols, as the server handed them to createContext.
  std::shared_ptr<apache::thrift::protocol::TProtocol> inputProtocol;
  std::shared_ptr<apache::thrift::protocol::TProtocol> outputProtocol;
  // The stream memory buffer, the same buffer seen as a transport, and the binary protocol
  // over it.
  std::shared_ptr<apache::thrift::transport::TTransport> streamTransport;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> streamBuffer;
  std::shared_ptr<apache::thrift::protocol::TProtocol> streamProtocol;
  pthread_t* streamThreadId = nullptr;     // the daemon allocates it with new; freed at teardown
  pthread_mutex_t* streamMutex = nullptr;  // shared with the stream thread
  pthread_mutex_t* tagMutex = nullptr;     // guards *tagMap
  int* streamThreadState = nullptr;        // guarded by *streamMutex
  ChannelMap* channelMap = nullptr;        // the client's Movi channels; never null while alive
  TagMap* tagMap = nullptr;                // guarded by *tagMutex
  grpc_completion_queue* completionQueue = nullptr;        // pluck queue of the unary calls
  grpc_completion_queue* streamCompletionQueue = nullptr;  // queue of the streaming calls
  MoviEventsPublisher* eventPublisher = nullptr;           // the client's MQTT publisher
  thriftStreamCallInfo* streamCallInfo = nullptr;          // the stream thread's argument
  // A stream thread was started and not yet joined; guarded by *streamMutex. The state alone
  // cannot tell: an exited thread and one never started both leave no running state behind.
  bool streamThreadJoinable = false;
};
