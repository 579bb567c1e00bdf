// The registry of API packages: messages, fields and RPCs with the daemon that serves each RPC,
// loaded from descriptor files and registered while the daemon runs. A process-wide singleton
// created by the daemon before calls are accepted; every record is owned by the map holding it.
//
// Upgrade barrier: a load marks each package it replaces; while marked, calls into it (or into
// any package that reaches it through imports) are refused. Every call holds a reference from
// IncrRefCount to DecrRefCount; while referenced, no package the call can reach is replaced, so
// descriptors reachable from the call's RPC stay valid for the call's life.
//
// Lock order: mapLock is the innermost lock of the library; nothing but tracing is called while
// it is held.
#pragma once

#include <pthread.h>

#include <map>
#include <string>
#include <vector>

#include "libkwm/infra/ProtoDescriptors.h"

// What one admitted IncrRefCount counted, handed back unchanged to the matching DecrRefCount.
typedef std::vector<std::string> package_ref;

class ProtoDescManager {
 public:
  static ProtoDescManager* GetInstance();
  static void ResetInstance();

  // 0 ready, 1 the registry's maps could not be created.
  int Init();

  // The RPC at `rpcPath` of `package` (the path's own package when empty), or NULL. Sets
  // `skipLoginCheck` from the package when the package is found with active RPCs.
  rpc_descriptor* GetRpcDesc(std::string rpcPath, bool& skipLoginCheck, std::string package) const;

  int MarkPackageUpgraded(std::string& package, std::string& err, bool lock,
                          package_descriptor* desc);
  void UnMarkPackageUpgraded(std::string& package, bool lock);

  // 0 admitted (what was counted is stored in *counted), 1 refused (nothing counted).
  int IncrRefCount(std::string& rpcPath, package_ref* counted);
  // Releases exactly what the matching admitted IncrRefCount counted.
  void DecrRefCount(std::string& rpcPath, const package_ref& counted);

  void DeleteMessageDescriptor(message_descriptor* message);
  void PurgeMsgDescMap(message_map* map);
  void PurgeRpcDescMap(rpc_map* map);
  void DeletePackageDesc(package_descriptor* package);
  void PurgeRegServDescMap();
  void DeleteRegServDesc(std::string package);

  // The package of an RPC path: the text from its second character up to the first "." at or
  // after position 1; empty when there is none.
  static std::string PackageOfRpcPath(const std::string& rpcPath);

 private:
  ProtoDescManager();
  ~ProtoDescManager();

  std::map<std::string, package_descriptor*>* packageDescMap = nullptr;  // writers hold mapLock
  std::map<std::string, ProtobufCType> typeMap;    // constant after construction
  std::map<std::string, ProtobufCLabel> labelMap;  // constant after construction
  mutable pthread_mutex_t* mapLock = nullptr;      // innermost lock of the library
  // The registered packages map while a load or registration runs.
  std::map<std::string, register_package_descriptor*>* regPackageMap = nullptr;
  // Barrier state of every changeable package a load touched; guarded by mapLock.
  std::map<std::string, registered_services_descriptor*>* regServicesDescMap = nullptr;

  static ProtoDescManager* instance_;
};
