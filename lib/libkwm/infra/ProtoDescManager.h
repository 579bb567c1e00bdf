// The registry of API packages: messages, fields and RPCs with the daemon that serves each RPC,
// loaded from the JSON descriptor files of /usr/lib/movi/ (fixed packages) and /opt/lib/movi/
// (registered packages) when the registry is created, and extended while the daemon runs when an
// application registers a service. A process-wide singleton created by the daemon before calls
// are accepted; every record is owned by the map holding it, everybody else borrows.
//
// Upgrade barrier: a load marks each package it replaces; while marked, calls into it, or into
// any package that reaches it through imports (at any depth), are refused. Every call holds a
// reference from IncrRefCount to DecrRefCount that counts every package its descriptors can
// reach; while counted, no load marks any of them, so the descriptors reachable from the call's
// RPC stay valid for the call's life.
//
// Threads: GetRpcDesc, IncrRefCount and DecrRefCount are called from any thread. Loads
// (BuildMap, RegisterService, ParseJSON) are serialised by registerLock.
// Lock order: registerLock, then mapLock. mapLock is the innermost lock of the library; nothing
// but tracing is called while it is held.
#pragma once

#include <pthread.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libkwm/infra/ProtoDescriptors.h"

struct cJSON;

// What one admitted IncrRefCount counted (package names), handed back unchanged to the matching
// DecrRefCount.
typedef std::vector<std::string> package_ref;

// One loaded package as PackageSummary lists it.
struct package_summary {
  std::string name;
  size_t rpcs = 0;                // RPCs of its active RPC map
  std::set<std::string> daemons;  // where they are served: each RPC's target, else its dName
};

class ProtoDescManager {
 public:
  // Creates the registry on first use, which loads both descriptor directories. Takes no lock:
  // the first call must complete before a second thread calls it.
  static ProtoDescManager* GetInstance();
  // Destroys the registry; only when no other thread uses it.
  static void ResetInstance();

  // 0 ready, 1 the registry's maps could not be created.
  int Init();

  // The RPC at `rpcPath` of `package` (the package holding the path when empty), or NULL. Sets
  // `skipLoginCheck` from the package when the package is found with active RPCs. The result
  // stays valid only while a reference on `rpcPath` is held.
  rpc_descriptor* GetRpcDesc(std::string rpcPath, bool& skipLoginCheck, std::string package) const;
  // Whether the RPC at `rpcPath` streams; false for an unknown path. Looked up under mapLock and
  // nothing of the record is kept, so no package reference is needed.
  bool IsStreamRpc(const std::string& rpcPath) const;
  // Every package of the package map in name order, with its active RPCs counted (0 for a
  // package without active maps). A snapshot taken under mapLock.
  std::vector<package_summary> PackageSummary() const;

  // --- Upgrade barrier ---------------------------------------------------------------------
  // 0 marked or nothing to mark, 1 refused with `err` set. With `lock` false the caller holds
  // mapLock. `desc` is the record of a package the current load created (not yet in the map).
  int MarkPackageUpgraded(std::string& package, std::string& err, bool lock,
                          package_descriptor* desc);
  void UnMarkPackageUpgraded(std::string& package, bool lock);

  // 0 admitted (what was counted is stored in *counted), 1 refused (nothing counted). The count
  // covers every package the RPC's descriptors can reach through imports, and every package
  // name the path can give that no load has defined yet (a registration creating it meanwhile
  // takes the count over). With `counted` NULL only the refusal is checked and nothing is
  // counted.
  int IncrRefCount(std::string& rpcPath, package_ref* counted);
  // Releases exactly what the matching admitted IncrRefCount counted.
  void DecrRefCount(std::string& rpcPath, const package_ref& counted);

  // --- Freeing ------------------------------------------------------------------------------
  void DeleteMessageDescriptor(message_descriptor* message);
  void PurgeMsgDescMap(message_map* map);
  void PurgeRpcDescMap(rpc_map* map);
  void DeletePackageDesc(package_descriptor* package);
  void PurgeRegServDescMap();
  void DeleteRegServDesc(std::string package);

  // --- Loading --------------------------------------------------------------------------------
  // Loads one descriptor text. 0 loaded, 1 refused with `err` set; a refused load leaves every
  // package's active maps, imports and marks as they were. Never throws.
  int ParseJSON(std::string json, std::string& err, std::string target, bool skipLoginCheck,
                bool isSystem, bool setTarget);
  // 0 with the whole file in `content`, 1 the file could not be opened or read.
  int ReadJSONFile(std::string path, std::string& content);
  // Loads /usr/lib/movi/ then /opt/lib/movi/ and applies the registered packages map. True when
  // it failed (what loaded before the failure stays).
  bool BuildMap(std::string& err);
  // What went wrong in the last BuildMap (the start-up load unless one ran since), one text per
  // failure, naming the file: empty when everything loaded. Read it while no load runs.
  const std::vector<std::string>& LoadFailures() const { return loadFailures; }

  // Registers a service package at run time and stores it for the next start. True when it
  // failed, with the reason in `err`. Never throws.
  bool RegisterService(std::string json, std::string registerId, std::string target,
                       bool skipLoginCheck, std::string& err);

  // --- Registered packages map (registerLock held) ---------------------------------------------
  // 0 read (also when the file does not exist), 1 the file could not be read or an entry could
  // not be allocated.
  int BuildRegPackageMap();
  // 0 written, 1 failed with `err` set. Empties the in-memory map in both cases.
  int UpdateRegPackageMapFile(std::string& err);
  void DestroyRegPackageMap();
  register_package_descriptor* CreateRegPackage(std::string package);
  void UpdatePackageInfo();

  // The package of an RPC path: the text from its second character up to the first "." at or
  // after position 1; empty when there is none.
  static std::string PackageOfRpcPath(const std::string& rpcPath);

  static constexpr const char* kFixedDir = "/usr/lib/movi/";
  static constexpr const char* kRegisteredDir = "/opt/lib/movi/";
  static constexpr const char* kRegPackageMapFile = "/opt/lib/movi/reg_package_map";

 private:
  ProtoDescManager();
  ~ProtoDescManager();
  ProtoDescManager(const ProtoDescManager&) = delete;
  ProtoDescManager& operator=(const ProtoDescManager&) = delete;

  // What the load in progress changed, so that a failure can take it back. Touched only by the
  // loading thread (registerLock held).
  struct LoadState {
    // How the text is loaded (ParseJSON's arguments).
    std::string target;
    bool skipLoginCheck = false;
    bool isSystem = false;
    bool setTarget = false;
    // What it changed.
    std::vector<std::string> marked;                           // in marking order
    std::vector<std::pair<std::string, std::string>> imports;  // (package, name) newly added
    std::set<std::string> changed;                             // packages given new maps
  };

  class MapLockGuard;       // holds mapLock for a scope, or nothing when the lock is missing
  class RegisterLockGuard;  // holds registerLock for a scope

  // The load of one descriptor text; registerLock held. `source` names the text in errors.
  // With `store`, the load takes effect only when `store` succeeds, which it runs once the
  // text is resolved and before the new maps become active; a failed store fails the load
  // with the text `store` set.
  int LoadDescriptorText(const std::string& json, std::string& err, const std::string& target,
                         bool skipLoginCheck, bool isSystem, bool setTarget,
                         const std::string& source,
                         const std::function<bool(std::string&)>& store = nullptr);
  static bool Stored(const std::function<bool(std::string&)>& store, std::string& err);
  // One package element; on failure frees the record (and barrier record) it created.
  int LoadPackageElement(const cJSON* element, LoadState& load, std::string& err);
  int LoadPackage(const cJSON* element, LoadState& load, std::string& err,
                  package_descriptor** created, std::string& name);
  int CheckChangeablePackage(const std::string& name, const package_descriptor* package,
                             const std::set<std::string>& newImports, bool importsGiven,
                             std::string& err) const;
  void AddImports(const std::string& name, package_descriptor* package,
                  const std::set<std::string>& names, LoadState& load);
  int LoadMessages(const std::string& name, package_descriptor* package, const cJSON* table,
                   std::string& err);
  int LoadFields(const std::string& name, const std::string& message, field_map* fields,
                 const cJSON* table, std::string& err);
  int LoadField(const std::string& name, const std::string& message, const std::string& field,
                const cJSON* value, field_descriptor* desc, std::string& err);
  int LoadRpcs(const std::string& name, package_descriptor* package, const cJSON* table,
               const register_package_descriptor* registered, std::string& err);
  int InsertNewPackage(const std::string& name, package_descriptor* package, std::string& err);
  void CloseLoad(LoadState& load, bool failed);

  // Cross-package resolution of the load's changed packages and of the unchanged ones that
  // import them; the loading thread only (registerLock held).
  int ResolveReference(std::string name, package_descriptor* package, std::string& err,
                       bool useActive);
  int ResolveMap(const std::set<std::string>& changed, std::string& err);
  // The loaded packages outside `changed` that import one of them: the resolution of `changed`
  // points them at its new maps.
  std::set<std::string> ImportersOutside(const std::set<std::string>& changed) const;
  // Points `packages` back at the active maps of what they import.
  void PointBackAtActiveMaps(const std::set<std::string>& packages) noexcept;
  // Makes the new maps active (mapLock taken inside).
  void ExchangeMaps(const std::set<std::string>& changed);
  message_descriptor* FindMessage(const package_descriptor* package, const std::string& message,
                                  bool useActive) const;

  // GetRpcDesc with mapLock held.
  rpc_descriptor* FindRpcLocked(const std::string& rpcPath, bool& skipLoginCheck,
                                std::string package) const;
  // Requires mapLock held (or the loading thread, for the package map, which only loads change).
  package_descriptor* FindPackageLocked(const std::string& name) const;
  registered_services_descriptor* FindRegServLocked(const std::string& name) const;
  std::set<std::string> PackagesReachingLocked(const std::string& name) const;
  std::vector<std::string> RootsOfRpcPathLocked(const std::string& rpcPath,
                                                std::vector<std::string>& unloaded) const;
  int32_t* CountOfLocked(const std::string& name) const;
  void MovePendingCountsLocked(const std::string& name);

  // BuildMap with registerLock held.
  bool LoadDirectory(const char* dir, bool isSystem, std::string& err);
  bool LoadDirectories(std::string& err);
  // IncrRefCount's walk and counts; takes mapLock.
  int CountCall(std::string& rpcPath, package_ref* counted);
  // Registration (registerLock held). Writes the service file at `path` and the registered
  // packages map aside and puts both in place, or neither (the earlier files stay); false with
  // `err` set when they could not be stored (a directory that could not be made leaves it).
  bool StoreRegistration(const std::string& path, const std::string& json, std::string& err);
  // 1, with `err` naming the importer and the package, when the text would replace the earlier
  // text of its register id (at `path`) without a package that another package imports and no
  // other descriptor file holds: the importer would fail to load at the next start.
  int RefuseDroppedImports(const std::string& json, const std::string& registerId,
                           const std::string& path, std::string& err) const;
  // The packages the descriptor files of either directory other than `exceptPath` hold.
  std::set<std::string> PackagesStoredElsewhere(const std::string& exceptPath) const;
  // The registered packages map file's text of the in-memory map, and the traces of its lines.
  std::string RegPackageMapText() const;
  void TraceRegPackageMapLines() const;
  void LockRegistrations();
  void UnlockRegistrations();

  std::map<std::string, package_descriptor*>* packageDescMap = nullptr;  // writers hold mapLock
  std::map<std::string, ProtobufCType> typeMap;    // constant after construction
  std::map<std::string, ProtobufCLabel> labelMap;  // constant after construction
  mutable pthread_mutex_t* mapLock = nullptr;      // innermost lock of the library
  // The registered packages map while a load or registration runs; guarded by registerLock.
  std::map<std::string, register_package_descriptor*>* regPackageMap = nullptr;
  // Barrier state of every changeable package a load touched; guarded by mapLock.
  std::map<std::string, registered_services_descriptor*>* regServicesDescMap = nullptr;
  // Import name to the packages whose imports hold it; guarded by mapLock. Lets the barrier and
  // the resolution find every package that reaches a replaced one without walking the map.
  std::map<std::string, std::set<std::string>> importers;
  // Calls in flight on RPC paths whose package no load had defined when they were admitted, by
  // package name; an entry goes when its count reaches 0 or when the package is put into the
  // package map (its count then moves onto the package). Guarded by mapLock.
  std::map<std::string, int32_t> pendingRefCounts;
  // Length of the longest name in the package map: no longer prefix of an RPC path can name a
  // loaded package. Guarded by mapLock.
  size_t longestName = 0;
  // Serialises loads and registrations; taken before mapLock, never while holding it.
  pthread_mutex_t registerLock;
  bool registerLockReady = false;
  std::vector<std::string> loadFailures;  // written by BuildMap, registerLock held

  static ProtoDescManager* instance_;
};
