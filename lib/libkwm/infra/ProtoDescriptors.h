// The records of the package registry: packages, messages, fields and RPCs. The registry owns
// every record through the map that holds it; everybody else borrows. Descriptors reachable from
// an RPC stay valid while a package reference on the RPC's path is held (see ProtoDescManager).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <protobuf-c/protobuf-c.h>

struct field_descriptor;
struct message_descriptor;
struct rpc_descriptor;

// Protobuf field number to field.
typedef std::map<uint32_t, field_descriptor*> field_map;
// Message name to message.
typedef std::map<std::string, message_descriptor*> message_map;
// RPC path ("/" package "." service "/" method) to RPC.
typedef std::map<std::string, rpc_descriptor*> rpc_map;

// protobuf-c's field flags.
enum : uint32_t {
  KWM_FIELD_FLAG_PACKED = 1,
  KWM_FIELD_FLAG_DEPRECATED = 2,
  KWM_FIELD_FLAG_ONEOF = 4,
};
// unionId of a field outside any oneof.
constexpr uint32_t KWM_NO_UNION_ID = 0xFFFF;

struct field_descriptor {
  std::string name;
  ProtobufCLabel label = PROTOBUF_C_LABEL_OPTIONAL;
  ProtobufCType type = PROTOBUF_C_TYPE_INT32;
  uint32_t flags = 0;
  uint32_t unionId = KWM_NO_UNION_ID;  // the oneof's first field number, shared by its members
  std::string subMessage;              // MESSAGE fields: name of the sub-message
  field_map* subMsgFields = nullptr;   // MESSAGE fields: the resolved sub-message's fields
};

struct message_descriptor {
  field_map* fields = nullptr;  // owned, with the field descriptors in it
};

struct rpc_descriptor {
  std::string inMsgDescriptor;
  message_descriptor* inMsg = nullptr;  // not owned
  std::string outMsgDescriptor;
  message_descriptor* outMsg = nullptr;  // not owned
  std::string dName;   // serving daemon; emptied when a registered target applies
  std::string target;  // registered target; when set it takes the place of dName
  bool isStreamAPI = false;
};

struct package_descriptor {
  bool unchangeable = false;
  bool skipLoginCheck = false;
  message_map* msgDescMap = nullptr;
  rpc_map* rpcDescMap = nullptr;
  message_map* newMsgDescMap = nullptr;
  rpc_map* newRpcDescMap = nullptr;
  std::set<std::string> dependants;
  std::set<std::string> imports;
  // Unchangeable packages only (they have no barrier record): calls in flight whose reference
  // covers this package. Counted when the call can reach a changeable or not yet loaded package,
  // whose load would re-resolve this package's pointers. Guarded by the registry's mapLock.
  int32_t fixedRefCount = 0;
};

struct register_package_descriptor {
  std::string target;
  bool skipCheck = false;
};

struct registered_services_descriptor {
  bool upgraded = false;
  int32_t refCount = 0;
};
