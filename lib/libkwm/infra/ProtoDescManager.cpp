#include "libkwm/infra/ProtoDescManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include <boost/lexical_cast.hpp>
#include <cjson/cJSON.h>

#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"
#include "platform/FileRoot.h"
#include "platform/WholeFile.h"
#include "platform/SystemLog.h"

ProtoDescManager* ProtoDescManager::instance_ = nullptr;

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

const char* ErrnoText() { return strerror(errno); }

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
typedef std::unique_ptr<cJSON, JsonDeleter> JsonPtr;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

void FreeMessage(message_descriptor* message) {
  if (!message) return;
  if (message->fields) {
    for (auto& entry : *message->fields) delete entry.second;  // subMsgFields is borrowed
    delete message->fields;
  }
  delete message;
}

struct MessageDeleter {
  void operator()(message_descriptor* message) const { FreeMessage(message); }
};
typedef std::unique_ptr<message_descriptor, MessageDeleter> MessagePtr;

// A JSON element of the descriptor format: an object of which only the first member counts.
// NULL when the element has no member, or its first child carries no name (not an object).
const cJSON* FirstNamedMember(const cJSON* element) {
  const cJSON* member = element ? element->child : nullptr;
  return (member && member->string) ? member : nullptr;
}

// "imports" is split at every ","; nothing is trimmed, and "" yields one empty name.
std::set<std::string> SplitImports(const std::string& text) {
  std::set<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    names.insert(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

// A number member: its integer value; JSON true counts as 1, any other non-number as 0.
uint32_t NumberValue(const cJSON* item) {
  if (cJSON_IsNumber(item)) return static_cast<uint32_t>(item->valueint);
  return cJSON_IsTrue(item) ? 1 : 0;
}

const std::string kLineBreaksAndNul("\r\n\0", 3);
const std::string kPackageNameForbidden(";\r\n\0", 4);

// Whether a registered packages map line for this entry would be read back as something else.
bool ForgesMapLine(const std::string& package, const std::string& target) {
  return package.find_first_of(kPackageNameForbidden) != std::string::npos ||
         target.find_first_of(kLineBreaksAndNul) != std::string::npos;
}

bool HoldsControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

constexpr size_t kMaxRegisterIdLength = 200;

// Why a register id is refused, NULL when it is not: the service file it names must be a plain
// file of /opt/lib/movi/ that every start loads again under the same name.
const char* RegisterIdRefusal(const std::string& id) {
  if (id.empty()) return "Invalid register id: a register id must not be empty";
  if (id.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return "Invalid register id: a register id is a file name without \"/\" or NUL characters";
  }
  if (HoldsControlCharacter(id)) {
    return "Invalid register id: a register id must not hold control characters";
  }
  if (id[0] == '.') return "Invalid register id: a register id must not start with \".\"";
  if (id.size() > kMaxRegisterIdLength) {
    return "Invalid register id: a register id must not be longer than 200 characters";
  }
  return nullptr;
}

// Why a target is refused, NULL when it is not: it is one line's field of the registered
// packages map and a gRPC target, neither of which holds a blank or a control character.
const char* TargetRefusal(const std::string& target) {
  if (target.find(' ') == std::string::npos && !HoldsControlCharacter(target)) return nullptr;
  return "Invalid target: a target must not hold blanks or control characters";
}

// The packages a descriptor text names, each with the imports its text gives it (empty names
// left out); what is not of the format is passed over (the load refuses it).
std::map<std::string, std::set<std::string>> PackagesOfText(const std::string& json) {
  std::map<std::string, std::set<std::string>> packages;
  JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()));
  const cJSON* table = root ? cJSON_GetObjectItem(root.get(), "packageTable") : nullptr;
  for (const cJSON* element = table ? table->child : nullptr; element; element = element->next) {
    const cJSON* member = FirstNamedMember(element);
    if (!member || !*member->string) continue;
    std::set<std::string>& imports = packages[member->string];
    const cJSON* text = cJSON_GetObjectItem(member, "imports");
    if (!cJSON_IsString(text)) continue;
    for (const std::string& name : SplitImports(text->valuestring)) {
      if (!name.empty()) imports.insert(name);
    }
  }
  return packages;
}

enum class WriteResult { kOk, kOpenFailed, kWriteFailed };

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file written beside the file at `systemPath` that it is to replace, and put in place by a
// rename, so that a crash or a full disk never leaves a truncated file behind. `tempName` must
// not contain ".json", or the next start would load a left-over temporary file. The file aside
// goes with the object unless it was put in place.
class FileAside {
 public:
  FileAside(const std::string& systemPath, const char* tempName)
      : final_(platform::ResolvePath(systemPath)),
        temp_(final_.substr(0, final_.rfind('/') + 1) + tempName) {}
  ~FileAside() {
    if (written_) unlink(temp_.c_str());
  }
  FileAside(const FileAside&) = delete;
  FileAside& operator=(const FileAside&) = delete;

  WriteResult Write(const std::string& bytes) {
    int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return WriteResult::kOpenFailed;
    written_ = true;
    const bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (!ok) errno = saved;  // the write's reason, not the close's
    return ok && closed ? WriteResult::kOk : WriteResult::kWriteFailed;
  }
  // False, with errno set, when the rename failed (the file aside is removed all the same).
  bool PutInPlace() {
    if (rename(temp_.c_str(), final_.c_str()) != 0) return false;
    written_ = false;
    return true;
  }

 private:
  std::string final_, temp_;
  bool written_ = false;  // the file aside exists
};

// The file at `systemPath` as it was before a replacement was put in place: kept under
// `backupName` (a second link, in the same directory) so that it can be put back. The backup goes
// with the object.
class EarlierFile {
 public:
  EarlierFile(const std::string& systemPath, const char* backupName)
      : final_(platform::ResolvePath(systemPath)),
        backup_(final_.substr(0, final_.rfind('/') + 1) + backupName) {
    unlink(backup_.c_str());  // a left-over of a process that ended halfway
    if (link(final_.c_str(), backup_.c_str()) == 0) {
      kept_ = true;
    } else {
      absent_ = errno == ENOENT;
    }
  }
  ~EarlierFile() {
    if (kept_) unlink(backup_.c_str());
  }
  EarlierFile(const EarlierFile&) = delete;
  EarlierFile& operator=(const EarlierFile&) = delete;

  // Whether the earlier file can be put back: it was kept, or there was none.
  bool Recoverable() const { return kept_ || absent_; }
  // Puts the earlier file back (removes the file when there was none); errno is kept.
  void PutBack() {
    int saved = errno;
    if (kept_ && rename(backup_.c_str(), final_.c_str()) == 0) kept_ = false;
    if (absent_) unlink(final_.c_str());
    errno = saved;
  }

 private:
  std::string final_, backup_;
  bool kept_ = false;
  bool absent_ = false;
};

// Replaces the file at `systemPath` with `bytes` through a file aside.
WriteResult ReplaceFile(const std::string& systemPath, const char* tempName,
                        const std::string& bytes) {
  FileAside aside(systemPath, tempName);
  WriteResult written = aside.Write(bytes);
  if (written != WriteResult::kOk) return written;
  return aside.PutInPlace() ? WriteResult::kOk : WriteResult::kWriteFailed;
}

// Traces a failed write of `path` (an operation's `op`) and sets `err` to the registration's
// text ("... to store " + `purpose`); true when it was written.
bool Written(WriteResult result, const char* op, const std::string& path, const char* purpose,
             std::string& err) {
  switch (result) {
    case WriteResult::kOk:
      return true;
    case WriteResult::kOpenFailed:
      Log()->TraceGrpc("%s: Opening file %s failed", op, path.c_str());
      err = "Error opening file " + path + " to store " + purpose;
      return false;
    case WriteResult::kWriteFailed:
      break;
  }
  Log()->TraceGrpc("%s: Writing file %s failed due to %s", op, path.c_str(), ErrnoText());
  err = "Error writing file " + path + " to store " + purpose;
  return false;
}

using platform::ReadResult;

// The names of the descriptor files (".json") in the system directory `dir`, as listed; false
// when the directory cannot be opened.
bool DescriptorFileNames(const char* dir, std::vector<std::string>& names) {
  std::unique_ptr<DIR, DirCloser> listing(opendir(platform::ResolvePath(dir).c_str()));
  if (!listing) return false;
  while (const dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name.find(".json") != std::string::npos) names.push_back(std::move(name));
  }
  return true;
}

std::vector<std::string> DescriptorFileNames(const char* dir) {
  std::vector<std::string> names;
  DescriptorFileNames(dir, names);
  return names;
}

// The whole content of the file at `systemPath`; empty unless kOk.
ReadResult ReadWholeFile(const std::string& systemPath, std::string& content) {
  return platform::ReadWholeFile(platform::ResolvePath(systemPath), content);
}

const char kServiceFileAside[] = ".register.tmp";
const char kServiceFileBackup[] = ".register.old";
const char kMapFileAside[] = ".reg_package_map.tmp";
const char kServicePurpose[] = "the JSON content";
const char kMapPurpose[] = "registered packages";

// `what` names the mutex in the trace of a failure ("Proto Map mutex").
void LockOrDie(pthread_mutex_t* lock, const char* op, const char* what) {
  int rc = pthread_mutex_lock(lock);
  if (rc != 0) {
    errno = rc;
    Log()->TraceGrpc("%s: %s lock failed due to %s", op, what, ErrnoText());
    KWM_ASSERT(rc == 0);
  }
}

void UnlockOrDie(pthread_mutex_t* lock, const char* op, const char* what) {
  int rc = pthread_mutex_unlock(lock);
  if (rc != 0) {
    errno = rc;
    Log()->TraceGrpc("%s: %s unlock failed due to %s", op, what, ErrnoText());
    KWM_ASSERT(rc == 0);
  }
}

const char kMapMutex[] = "Proto Map mutex";
const char kRegistrationMutex[] = "Registration mutex";

}  // namespace

// Holds mapLock for a scope. A registry whose construction stopped before the lock existed
// answers as for an unknown package, so the guard then holds nothing.
class ProtoDescManager::MapLockGuard {
 public:
  MapLockGuard(const ProtoDescManager* registry, const char* op)
      : lock_(registry->mapLock), op_(op) {
    if (lock_) LockOrDie(lock_, op_, kMapMutex);
  }
  ~MapLockGuard() {
    if (lock_) UnlockOrDie(lock_, op_, kMapMutex);
  }
  MapLockGuard(const MapLockGuard&) = delete;
  MapLockGuard& operator=(const MapLockGuard&) = delete;

 private:
  pthread_mutex_t* lock_;
  const char* op_;
};

// Holds the registration lock for a scope.
class ProtoDescManager::RegisterLockGuard {
 public:
  explicit RegisterLockGuard(ProtoDescManager* registry) : registry_(registry) {
    registry_->LockRegistrations();
  }
  ~RegisterLockGuard() { registry_->UnlockRegistrations(); }
  RegisterLockGuard(const RegisterLockGuard&) = delete;
  RegisterLockGuard& operator=(const RegisterLockGuard&) = delete;

 private:
  ProtoDescManager* registry_;
};

// ---------------------------------------------------------------------------------------------
// Creation and destruction

ProtoDescManager* ProtoDescManager::GetInstance() {
  if (!instance_) instance_ = new ProtoDescManager();
  return instance_;
}

void ProtoDescManager::ResetInstance() {
  if (!instance_) return;
  delete instance_;
  instance_ = nullptr;
}

ProtoDescManager::ProtoDescManager() {
  typeMap = {{"PROTOBUF_C_TYPE_INT32", PROTOBUF_C_TYPE_INT32},
             {"PROTOBUF_C_TYPE_SINT32", PROTOBUF_C_TYPE_SINT32},
             {"PROTOBUF_C_TYPE_SFIXED32", PROTOBUF_C_TYPE_SFIXED32},
             {"PROTOBUF_C_TYPE_INT64", PROTOBUF_C_TYPE_INT64},
             {"PROTOBUF_C_TYPE_SINT64", PROTOBUF_C_TYPE_SINT64},
             {"PROTOBUF_C_TYPE_SFIXED64", PROTOBUF_C_TYPE_SFIXED64},
             {"PROTOBUF_C_TYPE_UINT32", PROTOBUF_C_TYPE_UINT32},
             {"PROTOBUF_C_TYPE_FIXED32", PROTOBUF_C_TYPE_FIXED32},
             {"PROTOBUF_C_TYPE_UINT64", PROTOBUF_C_TYPE_UINT64},
             {"PROTOBUF_C_TYPE_FIXED64", PROTOBUF_C_TYPE_FIXED64},
             {"PROTOBUF_C_TYPE_FLOAT", PROTOBUF_C_TYPE_FLOAT},
             {"PROTOBUF_C_TYPE_DOUBLE", PROTOBUF_C_TYPE_DOUBLE},
             {"PROTOBUF_C_TYPE_BOOL", PROTOBUF_C_TYPE_BOOL},
             {"PROTOBUF_C_TYPE_ENUM", PROTOBUF_C_TYPE_ENUM},
             {"PROTOBUF_C_TYPE_STRING", PROTOBUF_C_TYPE_STRING},
             {"PROTOBUF_C_TYPE_BYTES", PROTOBUF_C_TYPE_BYTES},
             {"PROTOBUF_C_TYPE_MESSAGE", PROTOBUF_C_TYPE_MESSAGE}};
  labelMap = {{"PROTOBUF_C_LABEL_REQUIRED", PROTOBUF_C_LABEL_REQUIRED},
              {"PROTOBUF_C_LABEL_OPTIONAL", PROTOBUF_C_LABEL_OPTIONAL},
              {"PROTOBUF_C_LABEL_REPEATED", PROTOBUF_C_LABEL_REPEATED}};

  mapLock = new (std::nothrow) pthread_mutex_t;
  if (!mapLock) {
    Log()->TraceGrpc("%s: Memory allocation for mapLock failed", __func__);
    return;
  }
  if (pthread_mutex_init(mapLock, nullptr) != 0) {
    Log()->TraceGrpc("%s: pthread_mutex_lock initialization failed", __func__);
    delete mapLock;
    mapLock = nullptr;
    return;
  }
  if (pthread_mutex_init(&registerLock, nullptr) != 0) {
    Log()->TraceGrpc("%s: Registration mutex initialization failed", __func__);
    return;
  }
  registerLockReady = true;
  regPackageMap = new (std::nothrow) std::map<std::string, register_package_descriptor*>;
  if (!regPackageMap) {
    Log()->TraceGrpc("%s: Memory allocation for registered package map failed", __func__);
    return;
  }
  packageDescMap = new (std::nothrow) std::map<std::string, package_descriptor*>;
  if (!packageDescMap) {
    Log()->TraceGrpc("%s: Package descriptor map creation failed due to %s", __func__, ErrnoText());
    logging_event(3, "KWM_PROTO_DESC_MAP_INIT", nullptr,
                  "KWM_PROTO_DESC_MAP_INIT: Package descriptor map creation failed due to %s",
                  ErrnoText());
    return;
  }
  regServicesDescMap = new (std::nothrow) std::map<std::string, registered_services_descriptor*>;
  if (!regServicesDescMap) {
    Log()->TraceGrpc("%s: Registered services descriptor map  reation failed due to %s", __func__,
                     ErrnoText());
    logging_event(
        3, "KWM_PROTO_DESC_MAP_INIT", nullptr,
        "KWM_PROTO_DESC_MAP_INIT: Registered services descriptor map creation failed due to %s",
        ErrnoText());
    return;
  }
  // The start-up load: its own traces record a failure; whatever loaded before it stays.
  std::string err;
  BuildMap(err);
}

ProtoDescManager::~ProtoDescManager() {
  if (packageDescMap) {
    for (auto& entry : *packageDescMap) {
      if (!entry.second) continue;
      DeletePackageDesc(entry.second);
      Log()->TraceGrpc("%s: Deleted package %s from package map", __func__, entry.first.c_str());
    }
    delete packageDescMap;
    packageDescMap = nullptr;
  }
  if (regServicesDescMap) {
    PurgeRegServDescMap();
    delete regServicesDescMap;
    regServicesDescMap = nullptr;
  }
  if (mapLock) {
    pthread_mutex_destroy(mapLock);
    delete mapLock;
    mapLock = nullptr;
  }
  if (regPackageMap) {
    DestroyRegPackageMap();
    delete regPackageMap;
    regPackageMap = nullptr;
  }
  if (registerLockReady) pthread_mutex_destroy(&registerLock);
}

int ProtoDescManager::Init() {
  if (regServicesDescMap) return 0;
  Log()->TraceGrpc("%s: Registered services descriptor map  reation failed due to %s", __func__,
                   ErrnoText());
  logging_event(
      3, "KWM_PROTO_DESC_MAP_INIT", nullptr,
      "KWM_PROTO_DESC_MAP_INIT: Registered services descriptor map creation failed due to %s",
      ErrnoText());
  return 1;
}

void ProtoDescManager::LockRegistrations() {
  if (registerLockReady) LockOrDie(&registerLock, __func__, kRegistrationMutex);
}

void ProtoDescManager::UnlockRegistrations() {
  if (registerLockReady) UnlockOrDie(&registerLock, __func__, kRegistrationMutex);
}

// ---------------------------------------------------------------------------------------------
// Freeing

void ProtoDescManager::DeleteMessageDescriptor(message_descriptor* message) {
  FreeMessage(message);
}

void ProtoDescManager::PurgeMsgDescMap(message_map* map) {
  if (!map) return;
  for (auto& entry : *map) {
    DeleteMessageDescriptor(entry.second);
    Log()->TraceGrpc("%s: Messages %s deleted from map", __func__, entry.first.c_str());
  }
  delete map;
}

void ProtoDescManager::PurgeRpcDescMap(rpc_map* map) {
  if (!map) return;
  for (auto& entry : *map) {
    delete entry.second;
    Log()->TraceGrpc("%s: RPC %s deleted from map", __func__, entry.first.c_str());
  }
  delete map;
}

void ProtoDescManager::DeletePackageDesc(package_descriptor* package) {
  if (!package) return;
  PurgeMsgDescMap(package->msgDescMap);
  PurgeRpcDescMap(package->rpcDescMap);
  PurgeMsgDescMap(package->newMsgDescMap);
  PurgeRpcDescMap(package->newRpcDescMap);
  delete package;
}

void ProtoDescManager::PurgeRegServDescMap() {
  if (!regServicesDescMap) return;
  for (auto& entry : *regServicesDescMap) delete entry.second;
  regServicesDescMap->clear();
}

void ProtoDescManager::DeleteRegServDesc(std::string package) {
  MapLockGuard guard(this, __func__);  // other threads search the map meanwhile
  if (!regServicesDescMap) return;
  auto it = regServicesDescMap->find(package);
  if (it == regServicesDescMap->end()) return;
  delete it->second;
  regServicesDescMap->erase(it);
}

// ---------------------------------------------------------------------------------------------
// Lookups

std::string ProtoDescManager::PackageOfRpcPath(const std::string& rpcPath) {
  size_t dot = rpcPath.find('.', 1);
  if (dot == std::string::npos) return std::string();
  return rpcPath.substr(1, dot - 1);
}

package_descriptor* ProtoDescManager::FindPackageLocked(const std::string& name) const {
  if (!packageDescMap) return nullptr;
  auto it = packageDescMap->find(name);
  return it == packageDescMap->end() ? nullptr : it->second;
}

registered_services_descriptor* ProtoDescManager::FindRegServLocked(const std::string& name) const {
  if (!regServicesDescMap) return nullptr;
  auto it = regServicesDescMap->find(name);
  return it == regServicesDescMap->end() ? nullptr : it->second;
}

rpc_descriptor* ProtoDescManager::GetRpcDesc(std::string rpcPath, bool& skipLoginCheck,
                                             std::string package) const {
  MapLockGuard guard(this, __func__);
  return FindRpcLocked(rpcPath, skipLoginCheck, std::move(package));
}

bool ProtoDescManager::IsStreamRpc(const std::string& rpcPath) const {
  MapLockGuard guard(this, __func__);
  bool skipLoginCheck = false;
  const rpc_descriptor* rpc = FindRpcLocked(rpcPath, skipLoginCheck, "");
  return rpc != nullptr && rpc->isStreamAPI;
}

rpc_descriptor* ProtoDescManager::FindRpcLocked(const std::string& rpcPath, bool& skipLoginCheck,
                                                std::string package) const {
  if (!packageDescMap) return nullptr;
  if (package.empty()) {
    // A package name may itself hold "." (a.b of /a.b.Svc/M): the package that holds the path
    // answers; shorter names are tried first, so a plain name answers as it always did.
    for (size_t dot = rpcPath.find('.', 1); dot != std::string::npos && dot <= longestName + 1;
         dot = rpcPath.find('.', dot + 1)) {
      const package_descriptor* holder = FindPackageLocked(rpcPath.substr(1, dot - 1));
      if (!holder || !holder->rpcDescMap) continue;
      auto rpc = holder->rpcDescMap->find(rpcPath);
      if (rpc == holder->rpcDescMap->end()) continue;
      skipLoginCheck = holder->skipLoginCheck;
      return rpc->second;
    }
    package = PackageOfRpcPath(rpcPath);
  }
  const package_descriptor* desc = FindPackageLocked(package);
  if (!desc || !desc->rpcDescMap) return nullptr;
  skipLoginCheck = desc->skipLoginCheck;
  auto rpc = desc->rpcDescMap->find(rpcPath);
  return rpc == desc->rpcDescMap->end() ? nullptr : rpc->second;
}

std::vector<package_summary> ProtoDescManager::PackageSummary() const {
  std::vector<package_summary> summary;
  MapLockGuard guard(this, __func__);
  if (!packageDescMap) return summary;
  for (const auto& entry : *packageDescMap) {
    if (!entry.second) continue;
    package_summary package;
    package.name = entry.first;
    if (const rpc_map* rpcs = entry.second->rpcDescMap) {
      package.rpcs = rpcs->size();
      for (const auto& rpc : *rpcs) {
        package.daemons.insert(rpc.second->target.empty() ? rpc.second->dName
                                                          : rpc.second->target);
      }
    }
    summary.push_back(std::move(package));
  }
  return summary;
}

// ---------------------------------------------------------------------------------------------
// Upgrade barrier

int32_t* ProtoDescManager::CountOfLocked(const std::string& name) const {
  package_descriptor* package = FindPackageLocked(name);
  if (package && package->unchangeable) return &package->fixedRefCount;
  registered_services_descriptor* barrier = FindRegServLocked(name);
  return barrier ? &barrier->refCount : nullptr;
}

// Every package whose imports reach `name`, at any depth (`name` itself excluded).
std::set<std::string> ProtoDescManager::PackagesReachingLocked(const std::string& name) const {
  std::set<std::string> reaching;
  std::deque<std::string> pending{name};
  while (!pending.empty()) {
    auto it = importers.find(pending.front());
    pending.pop_front();
    if (it == importers.end()) continue;
    for (const std::string& importer : it->second) {
      if (importer != name && reaching.insert(importer).second) pending.push_back(importer);
    }
  }
  return reaching;
}

namespace {
// How many not yet loaded package names one call's path holds at most (see CountCall).
constexpr size_t kMaxUnloadedRoots = 8;
}  // namespace

// The packages a call on `rpcPath` uses: those holding the path in their active RPC map (a
// package name may hold "."), or, when none does, every loaded package the path can name. The
// names the path can give to a package no load has defined yet go to `unloaded`.
std::vector<std::string> ProtoDescManager::RootsOfRpcPathLocked(
    const std::string& rpcPath, std::vector<std::string>& unloaded) const {
  std::vector<std::string> holders, named;
  if (!packageDescMap) return holders;  // a stopped construction: no lock, nothing to count
  const size_t slash = rpcPath.find('/', 1);
  for (size_t dot = rpcPath.find('.', 1); dot != std::string::npos;
       dot = rpcPath.find('.', dot + 1)) {
    // Past the longest package name only not yet loaded names remain to be collected.
    const bool mayBeLoaded = dot <= longestName + 1;
    if (!mayBeLoaded && (dot > slash || unloaded.size() >= kMaxUnloadedRoots)) break;
    std::string name = rpcPath.substr(1, dot - 1);
    const package_descriptor* package = mayBeLoaded ? FindPackageLocked(name) : nullptr;
    if (!package) {
      // Only names before the method's "/" can name a package, and a few of them suffice: a
      // client's path must not make the count grow faster than the path itself.
      if (!name.empty() && dot < slash && unloaded.size() < kMaxUnloadedRoots) {
        unloaded.push_back(name);
      }
      continue;
    }
    named.push_back(name);
    if (package->rpcDescMap && package->rpcDescMap->count(rpcPath)) holders.push_back(name);
  }
  return holders.empty() ? named : holders;
}

// Calls admitted before the package existed now hold it (see CountCall).
void ProtoDescManager::MovePendingCountsLocked(const std::string& name) {
  auto pending = pendingRefCounts.find(name);
  if (pending == pendingRefCounts.end()) return;
  int32_t* count = CountOfLocked(name);
  if (!count) return;  // no barrier record: the count stays under the name until released
  *count += pending->second;
  pendingRefCounts.erase(pending);
}

int ProtoDescManager::MarkPackageUpgraded(std::string& package, std::string& err, bool lock,
                                          package_descriptor* desc) {
  std::optional<MapLockGuard> guard;
  if (lock) guard.emplace(this, __func__);
  if (!desc) {
    desc = FindPackageLocked(package);
    if (!desc) return 0;
  } else {
    Log()->TraceGrpc("%s: Pointer packDesc is passed for new package %s", __func__,
                     package.c_str());
  }
  if (desc->unchangeable || !regServicesDescMap) return 0;

  auto found = regServicesDescMap->find(package);
  registered_services_descriptor* barrier = nullptr;
  if (found == regServicesDescMap->end()) {
    barrier = new (std::nothrow) registered_services_descriptor;
    if (!barrier) {
      Log()->TraceGrpc("%s: Error allocating memory for regServicesDesc for package %s", __func__,
                       package.c_str());
      err = "Error allocating memory for regServicesDesc for package " + package;
      return 1;
    }
    Log()->TraceGrpc("%s: Memory allocation for regServicesDesc for package %s successful",
                     __func__, package.c_str());
    try {
      regServicesDescMap->emplace(package, barrier);
    } catch (const std::bad_alloc&) {
      Log()->TraceGrpc("%s: Package %s addition to regServicesDescMap faied", __func__,
                       package.c_str());
      delete barrier;
      err = "Error allocating memory for regServicesDesc for package " + package;
      return 1;
    }
    Log()->TraceGrpc("%s: Package %s addition to regServicesDescMap successful", __func__,
                     package.c_str());
  } else if (!found->second) {
    Log()->TraceGrpc("%s: regDesc is NULL for package %s ", __func__, package.c_str());
    return 0;
  } else {
    barrier = found->second;
  }

  if (barrier->refCount != 0) {
    Log()->TraceGrpc("%s: Package %s has a non-zero ref count of %d", __func__, package.c_str(),
                     barrier->refCount);
    err = "Package " + package +
          " is referenced by RPCs issued by clients and so upgrade cannot be performed";
    return 1;
  }
  // Every package that reaches this one through imports, at any depth: a call counted on any of
  // them can read this package's descriptors.
  bool referenced = false;
  for (const std::string& dependant : PackagesReachingLocked(package)) {
    const int32_t* count = CountOfLocked(dependant);
    if (!count || *count == 0) continue;
    Log()->TraceGrpc("%s: Dependant package %s has a non-zero ref count of %d", __func__,
                     dependant.c_str(), *count);
    err = "Dependant Package " + dependant +
          " is referenced by RPCs issued by client and so upgrade cannot be performed";
    referenced = true;
  }
  if (referenced) return 1;
  barrier->upgraded = true;
  Log()->TraceGrpc("%s: Package %s is marked as upgraded", __func__, package.c_str());
  return 0;
}

void ProtoDescManager::UnMarkPackageUpgraded(std::string& package, bool lock) {
  std::optional<MapLockGuard> guard;
  if (lock) guard.emplace(this, __func__);
  const package_descriptor* desc = FindPackageLocked(package);
  if (!desc || desc->unchangeable || !regServicesDescMap) return;
  auto found = regServicesDescMap->find(package);
  if (found == regServicesDescMap->end()) {
    Log()->TraceGrpc("%s: Package %s not found in regServicesDescMap ", __func__, package.c_str());
  } else if (!found->second) {
    Log()->TraceGrpc("%s: The regDesc descriptor is empty for package %s", __func__,
                     package.c_str());
  } else {
    found->second->upgraded = false;
    Log()->TraceGrpc("%s: Package %s is unmarked", __func__, package.c_str());
  }
}

int ProtoDescManager::IncrRefCount(std::string& rpcPath, package_ref* counted) {
  Log()->TraceGrpc("%s: rpc request is %s", __func__, rpcPath.c_str());
  if (counted) counted->clear();
  if (rpcPath.find('.', 1) == std::string::npos) {
    Log()->TraceGrpc("%s: error fomrat in rpc request %s", __func__, rpcPath.c_str());
    return 0;
  }
  try {
    return CountCall(rpcPath, counted);
  } catch (const std::bad_alloc&) {  // nothing was counted yet
    Log()->TraceGrpc("%s: Memory allocation failed for rpc request %s", __func__, rpcPath.c_str());
    return 1;
  }
}

int ProtoDescManager::CountCall(std::string& rpcPath, package_ref* counted) {
  static const char* const kOp = "IncrRefCount";
  MapLockGuard guard(this, kOp);
  std::vector<std::string> unloaded;
  std::vector<std::string> roots = RootsOfRpcPathLocked(rpcPath, unloaded);

  // Walk every package the call's descriptors can reach: the roots and their imports at any
  // depth. One marked package refuses the call; the walk goes on so every one is traced.
  std::set<std::string> visited(roots.begin(), roots.end());
  std::deque<std::string> pending(roots.begin(), roots.end());
  std::vector<std::string> changeable, fixed;
  bool refused = false;
  bool reachesChangeable = false;
  while (!pending.empty()) {
    std::string name = pending.front();
    pending.pop_front();
    const registered_services_descriptor* barrier = FindRegServLocked(name);
    if (barrier && barrier->upgraded) {
      Log()->TraceGrpc("%s: Package %s is being upgraded through RegisterService RPC", kOp,
                       name.c_str());
      refused = true;
    }
    const package_descriptor* package = FindPackageLocked(name);
    if (!package) {
      // A name no load has defined yet: a registration may define it later.
      if (!name.empty()) reachesChangeable = true;
      continue;
    }
    if (package->unchangeable) {
      fixed.push_back(name);
    } else {
      reachesChangeable = true;
      if (barrier) {
        changeable.push_back(name);
      } else if (std::find(roots.begin(), roots.end(), name) != roots.end()) {
        Log()->TraceGrpc("%s: Package %s not found in regServicesDescMap ", kOp, name.c_str());
      }
    }
    for (const std::string& import : package->imports) {
      if (visited.insert(import).second) pending.push_back(import);
    }
  }
  if (refused) return 1;
  if (!counted) return 0;  // nowhere to remember a count: admitted without one
  // Unchangeable packages are counted only when a load could re-resolve their pointers.
  if (reachesChangeable) changeable.insert(changeable.end(), fixed.begin(), fixed.end());
  const size_t loaded = changeable.size();
  // A registration may create the call's package before the call looks its RPC up: the count
  // waits under the name and moves onto the package when it is put into the package map.
  // Everything that allocates comes before the first count.
  changeable.insert(changeable.end(), unloaded.begin(), unloaded.end());
  for (const std::string& name : unloaded) pendingRefCounts.emplace(name, 0);
  for (size_t i = 0; i < loaded; ++i) ++*CountOfLocked(changeable[i]);
  for (const std::string& name : unloaded) ++pendingRefCounts[name];
  if (!changeable.empty()) {
    Log()->TraceGrpc("%s: Ref count updated for RPC %s", kOp, rpcPath.c_str());
  }
  counted->swap(changeable);
  return 0;
}

void ProtoDescManager::DecrRefCount(std::string& rpcPath, const package_ref& counted) {
  Log()->TraceGrpc("%s: rpc request is %s", __func__, rpcPath.c_str());
  if (counted.empty()) return;
  MapLockGuard guard(this, __func__);
  for (const std::string& name : counted) {
    auto pending = pendingRefCounts.find(name);
    if (pending != pendingRefCounts.end()) {
      if (--pending->second <= 0) pendingRefCounts.erase(pending);
      Log()->TraceGrpc("%s: Reducing Ref count for Package %s ", __func__, name.c_str());
      continue;
    }
    int32_t* count = CountOfLocked(name);
    if (!count || *count == 0) continue;
    --*count;
    Log()->TraceGrpc("%s: Reducing Ref count for Package %s ", __func__, name.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Loading descriptor texts

namespace {

enum class Member { kFound, kMissing, kNotString };

Member StringMember(const cJSON* object, const char* name, std::string& out) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  if (!item) return Member::kMissing;
  if (!cJSON_IsString(item) || !item->valuestring) return Member::kNotString;
  out = item->valuestring;
  return Member::kFound;
}

std::string FieldMemberError(Member what, const std::string& member, const std::string& field,
                             const std::string& message, const std::string& package) {
  if (what == Member::kNotString) {
    return "Mandatory parameter " + member + " of field " + field + " in message " + message +
           " of package " + package + " is not a string";
  }
  // The texts join the field id without blanks, except the one of subMessage.
  return "Mandatory parameter " + member + " not found for field" + field +
         (member == "subMessage" ? " in message " : "in message ") + message + " of package " +
         package;
}

// A member whose text names one value of `known` (a label or a type name): 0 with `out` set, or
// 1 with `err` naming what is missing or unknown.
template <typename Value>
int NamedMember(const cJSON* value, const char* member, const std::map<std::string, Value>& known,
                Value& out, const std::string& field, const std::string& message,
                const std::string& package, std::string& err) {
  std::string text;
  Member found = StringMember(value, member, text);
  if (found != Member::kFound) {
    err = FieldMemberError(found, member, field, message, package);
    return 1;
  }
  auto it = known.find(text);
  if (it == known.end()) {
    err = std::string("Invalid ") + member + " " + text + " for field " + field + " in message " +
          message + " of package " + package;
    return 1;
  }
  out = it->second;
  return 0;
}

std::string RpcMemberError(Member what, const std::string& member, const std::string& rpc,
                           const std::string& package) {
  if (what == Member::kNotString) {
    return "Mandatory parameter " + member + " of RPC " + rpc + " of package " + package +
           " is not a string";
  }
  return "Mandatory parameter " + member + " not found for RPC " + rpc +
         (member == "isStreamAPI" ? "of package " : " of package ") + package;
}

}  // namespace

int ProtoDescManager::ParseJSON(std::string json, std::string& err, std::string target,
                                bool skipLoginCheck, bool isSystem, bool setTarget) {
  RegisterLockGuard serialised(this);
  return LoadDescriptorText(json, err, target, skipLoginCheck, isSystem, setTarget, "");
}

int ProtoDescManager::LoadDescriptorText(const std::string& json, std::string& err,
                                         const std::string& target, bool skipLoginCheck,
                                         bool isSystem, bool setTarget, const std::string& source,
                                         const std::function<bool(std::string&)>& store) {
  static const char* const kOp = "ParseJSON";
  if (!packageDescMap || !regServicesDescMap || !regPackageMap) {
    err = "The package registry could not be initialised";
    return 1;
  }
  JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!root) {
    Log()->TraceGrpc("%s: Error parsing JSON content", kOp);
    err = "Could not parse JSON content, please check the syntax";
    return 1;
  }
  const cJSON* table = cJSON_GetObjectItem(root.get(), "packageTable");
  if (!table) {
    Log()->TraceGrpc("%s: JSON file %s doesn't have packageTable array", kOp, source.c_str());
    err = "JSON file " + source + "doesn't have packageTable array";
    return 1;
  }
  LoadState load;
  load.target = target;
  load.skipLoginCheck = skipLoginCheck;
  load.isSystem = isSystem;
  load.setTarget = setTarget;
  int result = 0;
  for (const cJSON* element = table->child; element; element = element->next) {
    result = LoadPackageElement(element, load, err);
    if (result) break;
  }
  root.reset();
  if (result == 0) {
    try {
      if (ResolveMap(load.changed, err)) {
        Log()->TraceGrpc("%s: Package map resolution failed ", kOp);
        result = 1;
      }
    } catch (const std::exception& e) {
      err = std::string("Error resolving package descriptors: ") + e.what();
      result = 1;
    }
  }
  if (result == 0 && store && !Stored(store, err)) {
    PointBackAtActiveMaps(ImportersOutside(load.changed));
    result = 1;
  }
  if (result == 0) ExchangeMaps(load.changed);
  CloseLoad(load, result != 0);
  return result;
}

int ProtoDescManager::LoadPackageElement(const cJSON* element, LoadState& load, std::string& err) {
  package_descriptor* created = nullptr;  // a new record, not yet in the package map
  std::string name;
  int result;
  try {
    result = LoadPackage(element, load, err, &created, name);
  } catch (const std::exception& e) {
    err = std::string("Error loading package descriptors: ") + e.what();
    result = 1;
  }
  if (result && created) {
    DeletePackageDesc(created);
    DeleteRegServDesc(name);
  }
  return result;
}

int ProtoDescManager::LoadPackage(const cJSON* element, LoadState& load, std::string& err,
                                  package_descriptor** created, std::string& name) {
  static const char* const kOp = "ParseJSON";
  const bool isSystem = load.isSystem;
  const cJSON* member = FirstNamedMember(element);
  if (!member) {
    Log()->TraceGrpc("%s: Package is NULL", kOp);
    err = "Package is NULL";
    return 1;
  }
  name = member->string;
  if (name.empty()) {
    Log()->TraceGrpc("%s: Invalid package name %s", kOp, name.c_str());
    err = "Invalid package name " + name;
    return 1;
  }
  // A registered name goes into a "package;target;flag" line of the registered packages map.
  if (load.setTarget && name.find_first_of(kPackageNameForbidden) != std::string::npos) {
    Log()->TraceGrpc("%s: Invalid package name %s", kOp, name.c_str());
    err = "Invalid package name " + name +
          ": a registered package name must not hold \";\", CR, LF or NUL characters";
    return 1;
  }
  std::string importsText;
  Member imports = StringMember(member, "imports", importsText);
  if (imports != Member::kFound) {
    err = imports == Member::kMissing
              ? "Mandatory parameter imports not found for package " + name
              : "Mandatory parameter imports of package " + name + " is not a string";
    return 1;
  }

  package_descriptor* package = FindPackageLocked(name);  // only loads change the map
  bool isNew = !package;
  if (isNew) {
    package = new (std::nothrow) package_descriptor;
    if (!package) {
      Log()->TraceGrpc("%s: Memory allocation for package descriptor map failed for package %s",
                       kOp, name.c_str());
      err = "Memory allocation for package descriptor map failed for package " + name;
      return 1;
    }
    package->unchangeable = isSystem;
    *created = package;
  }

  register_package_descriptor* registered = nullptr;
  if (!isSystem) {
    registered = CreateRegPackage(name);
    if (!registered) {
      Log()->TraceGrpc(
          "%s: Memory allocation to create entry in registered package map failed for package %s",
          kOp, name.c_str());
      err = "Memory allocation to create entry in registered package map failed for package" + name;
      return 1;
    }
    if (load.skipLoginCheck) {
      registered->skipCheck = true;
      if (load.setTarget) registered->target = load.target;
    } else if (load.setTarget) {
      registered->skipCheck = false;
      registered->target = load.target;
    }
  }

  // The checks come before the imports are added, so that a refused load changes nothing.
  std::set<std::string> newImports = SplitImports(importsText);
  if (!isSystem && CheckChangeablePackage(name, package, newImports, !importsText.empty(), err)) {
    return 1;
  }
  AddImports(name, package, newImports, load);
  if (!isSystem) {
    if (MarkPackageUpgraded(name, err, true, isNew ? package : nullptr)) return 1;
    load.marked.push_back(name);
  }

  if (!package->newMsgDescMap) {
    package->newMsgDescMap = new (std::nothrow) message_map;
    if (!package->newMsgDescMap) {
      Log()->TraceGrpc("%s: Memory allocation for message descriptor map failed in package %s", kOp,
                       name.c_str());
      err = "Memory allocation for message descriptor map failed in package " + name;
      return 1;
    }
    load.changed.insert(name);
  }
  if (!package->newRpcDescMap) {
    package->newRpcDescMap = new (std::nothrow) rpc_map;
    if (!package->newRpcDescMap) {
      Log()->TraceGrpc("%s: Memory allocation for rpcdescriptor map failed in package %s", kOp,
                       name.c_str());
      err = "Memory allocation for rpc descriptor map failed in package " + name;
      return 1;
    }
    load.changed.insert(name);
  }

  if (LoadMessages(name, package, cJSON_GetObjectItem(member, "messageTable"), err)) return 1;
  if (LoadRpcs(name, package, cJSON_GetObjectItem(member, "rpcTable"), registered, err)) return 1;
  if (isNew) {
    if (InsertNewPackage(name, package, err)) return 1;
    *created = nullptr;
  }
  return 0;
}

int ProtoDescManager::CheckChangeablePackage(const std::string& name,
                                             const package_descriptor* package,
                                             const std::set<std::string>& newImports,
                                             bool importsGiven, std::string& err) const {
  static const char* const kOp = "ParseJSON";
  if (package->unchangeable) {
    Log()->TraceGrpc("%s: Updating unchangeable Package %s is not allowed", kOp, name.c_str());
    err = "Updating unchangeable Package " + name + " is not allowed";
    return 1;
  }
  if (!importsGiven) return 0;
  std::set<std::string> all(package->imports);
  all.insert(newImports.begin(), newImports.end());
  for (const std::string& import : all) {
    const package_descriptor* imported = FindPackageLocked(import);
    if (!imported || !imported->unchangeable) continue;
    Log()->TraceGrpc("%s: Package %s imports form an unchangeable package %s", kOp, name.c_str(),
                     import.c_str());
    err = "Package " + name + " imports from an unchangeable package " + import;
    return 1;
  }
  return 0;
}

void ProtoDescManager::AddImports(const std::string& name, package_descriptor* package,
                                  const std::set<std::string>& names, LoadState& load) {
  MapLockGuard guard(this, "ParseJSON");  // calls read the imports of loaded packages
  for (const std::string& import : names) {
    if (!package->imports.insert(import).second) continue;
    load.imports.emplace_back(name, import);
    importers[import].insert(name);
  }
}

int ProtoDescManager::LoadMessages(const std::string& name, package_descriptor* package,
                                   const cJSON* table, std::string& err) {
  static const char* const kOp = "ParseJSON";
  if (!table) {
    Log()->TraceGrpc("%s: package %s doesn't have messageTable array", kOp, name.c_str());
    return 0;
  }
  for (const cJSON* element = table->child; element; element = element->next) {
    const cJSON* member = FirstNamedMember(element);
    if (!member) {
      err = "Message element without a message name in package " + name;
      return 1;
    }
    std::string message = member->string;
    MessagePtr desc(new (std::nothrow) message_descriptor);
    if (desc) desc->fields = new (std::nothrow) field_map;
    if (!desc || !desc->fields) {
      Log()->TraceGrpc(
          "%s: Error allocating memory for message descriptor or field desciptor map for message "
          "%s in package %s",
          kOp, message.c_str(), name.c_str());
      err = "Error allocating memory for message descriptor or field desciptor map for message " +
            message + " in package " + name;
      return 1;
    }
    if (LoadFields(name, message, desc->fields, member, err)) return 1;
    if (package->newMsgDescMap->count(message)) {
      Log()->TraceGrpc("%s: Message %s already exists in package %s", kOp, message.c_str(),
                       name.c_str());
      err = "Duplicate entry for Message " + message + " found  in package " + name;
      return 1;
    }
    package->newMsgDescMap->emplace(message, desc.get());
    desc.release();
    Log()->TraceGrpc("%s: Message %s added to map for package %s", kOp, message.c_str(),
                     name.c_str());
  }
  return 0;
}

int ProtoDescManager::LoadFields(const std::string& name, const std::string& message,
                                 field_map* fields, const cJSON* table, std::string& err) {
  static const char* const kOp = "ParseJSON";
  for (const cJSON* element = table->child; element; element = element->next) {
    const cJSON* member = FirstNamedMember(element);
    if (!member) {
      err = "Field element without a field id in message " + message + " of package " + name;
      return 1;
    }
    std::string field = member->string;
    std::unique_ptr<field_descriptor> desc(new (std::nothrow) field_descriptor);
    if (!desc) {
      Log()->TraceGrpc("%s: Error allocating memory for field id %s of message %s in package %s",
                       kOp, field.c_str(), message.c_str(), name.c_str());
      err = "Error allocating memory for field id " + field + " of  message " + message +
            " in package " + name;
      return 1;
    }
    if (LoadField(name, message, field, member, desc.get(), err)) return 1;
    uint32_t number;
    try {
      number = boost::lexical_cast<uint32_t>(field);
    } catch (const boost::bad_lexical_cast&) {
      err = "Invalid field id " + field + " in message " + message + " of package " + name +
            ": a field id is a decimal number";
      return 1;
    }
    if (fields->count(number)) {
      Log()->TraceGrpc("%s: Field id %s already exists for message %s in package %s", kOp,
                       field.c_str(), message.c_str(), name.c_str());
      err = "Duplicate entry for field id " + field + " found for message " + message +
            " in package " + name;
      return 1;
    }
    fields->emplace(number, desc.get());
    desc.release();
  }
  return 0;
}

int ProtoDescManager::LoadField(const std::string& name, const std::string& message,
                                const std::string& field, const cJSON* value,
                                field_descriptor* desc, std::string& err) {
  Member found = StringMember(value, "name", desc->name);
  if (found != Member::kFound) {
    err = FieldMemberError(found, "name", field, message, name);
    return 1;
  }
  if (NamedMember(value, "label", labelMap, desc->label, field, message, name, err) ||
      NamedMember(value, "type", typeMap, desc->type, field, message, name, err)) {
    return 1;
  }
  const cJSON* flags = cJSON_GetObjectItem(value, "flags");
  if (!flags) {
    err = FieldMemberError(Member::kMissing, "flags", field, message, name);
    return 1;
  }
  desc->flags = NumberValue(flags);
  const cJSON* unionId = cJSON_GetObjectItem(value, "unionId");
  if (!unionId) {
    err = FieldMemberError(Member::kMissing, "unionId", field, message, name);
    return 1;
  }
  desc->unionId = NumberValue(unionId);
  found = StringMember(value, "subMessage", desc->subMessage);
  if (found != Member::kFound) {
    err = FieldMemberError(found, "subMessage", field, message, name);
    return 1;
  }
  return 0;
}

int ProtoDescManager::LoadRpcs(const std::string& name, package_descriptor* package,
                               const cJSON* table, const register_package_descriptor* registered,
                               std::string& err) {
  static const char* const kOp = "ParseJSON";
  if (!table) {
    Log()->TraceGrpc("%s: package %s doesn't have rpcTable array", kOp, name.c_str());
    return 0;
  }
  for (const cJSON* element = table->child; element; element = element->next) {
    const cJSON* member = FirstNamedMember(element);
    if (!member) {
      err = "RPC element without an RPC path in package " + name;
      return 1;
    }
    std::string rpc = member->string;
    std::unique_ptr<rpc_descriptor> desc(new (std::nothrow) rpc_descriptor);
    if (!desc) {
      Log()->TraceGrpc("%s: Error allocating memory for descriptor for RPC %s in package %s", kOp,
                       rpc.c_str(), name.c_str());
      err = "Error allocating memory for descriptor for RPC " + rpc + " in package " + name;
      return 1;
    }
    struct {
      const char* member;
      std::string* value;
    } strings[] = {{"inMsgDescriptor", &desc->inMsgDescriptor},
                   {"outMsgDescriptor", &desc->outMsgDescriptor},
                   {"dName", &desc->dName}};
    for (const auto& s : strings) {
      Member found = StringMember(member, s.member, *s.value);
      if (found != Member::kFound) {
        err = RpcMemberError(found, s.member, rpc, name);
        return 1;
      }
    }
    const cJSON* stream = cJSON_GetObjectItem(member, "isStreamAPI");
    if (!stream) {
      err = RpcMemberError(Member::kMissing, "isStreamAPI", rpc, name);
      return 1;
    }
    desc->isStreamAPI = !cJSON_IsFalse(stream);
    // A registered target is applied before the maps become active, so that no string of an
    // RPC is rewritten while a call reads it (UpdatePackageInfo then finds nothing to change).
    if (registered && !registered->target.empty()) {
      desc->target = registered->target;
      desc->dName.clear();
    }
    if (package->newRpcDescMap->count(rpc)) {
      Log()->TraceGrpc("%s: Descriptor for RPC  %s already exists for package", kOp, rpc.c_str());
      err = "Duplicate entry for RPC descriptor " + rpc + " found in package " + name;
      return 1;
    }
    package->newRpcDescMap->emplace(rpc, desc.get());
    desc.release();
    Log()->TraceGrpc("%s: Descriptor for RPC %s added to map for package %s", kOp, rpc.c_str(),
                     name.c_str());
  }
  return 0;
}

int ProtoDescManager::InsertNewPackage(const std::string& name, package_descriptor* package,
                                       std::string& err) {
  static const char* const kOp = "ParseJSON";
  bool inserted = false;
  {
    MapLockGuard guard(this, kOp);
    try {
      inserted = packageDescMap->emplace(name, package).second;
    } catch (const std::bad_alloc&) {
      inserted = false;
    }
    if (inserted) {
      longestName = std::max(longestName, name.size());
      MovePendingCountsLocked(name);
    }
  }
  if (!inserted) {
    Log()->TraceGrpc("%s: Error adding package %s to package map", kOp, name.c_str());
    err = "Error adding package " + name + "to package map";
    return 1;
  }
  Log()->TraceGrpc("%s: Package %s was added to package map successfully", kOp, name.c_str());
  return 0;
}

// The closing step of every load: a failed load takes back the imports it added, every package
// it marked is unmarked, and a failed load's new maps are freed.
void ProtoDescManager::CloseLoad(LoadState& load, bool failed) {
  static const char* const kOp = "ParseJSON";
  {
    MapLockGuard guard(this, kOp);
    if (failed) {
      for (auto it = load.imports.rbegin(); it != load.imports.rend(); ++it) {
        package_descriptor* package = FindPackageLocked(it->first);
        if (package) package->imports.erase(it->second);
        auto importer = importers.find(it->second);
        if (importer == importers.end()) continue;
        importer->second.erase(it->first);
        if (importer->second.empty()) importers.erase(importer);
      }
    }
    for (std::string& name : load.marked) UnMarkPackageUpgraded(name, false);
  }
  if (!failed) return;
  Log()->TraceGrpc(
      "%s: Purging the temporary message and rpc descriptor maps for changed packages as service "
      "registration failed",
      kOp);
  for (const std::string& name : load.changed) {
    package_descriptor* package = FindPackageLocked(name);
    if (!package) continue;
    PurgeMsgDescMap(package->newMsgDescMap);
    package->newMsgDescMap = nullptr;
    PurgeRpcDescMap(package->newRpcDescMap);
    package->newRpcDescMap = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Cross-package resolution

message_descriptor* ProtoDescManager::FindMessage(const package_descriptor* package,
                                                  const std::string& message,
                                                  bool useActive) const {
  auto offered = [useActive](const package_descriptor* p) {
    return (!useActive && p->newMsgDescMap) ? p->newMsgDescMap : p->msgDescMap;
  };
  const message_map* own = offered(package);
  if (own) {
    auto it = own->find(message);
    if (it != own->end()) return it->second;
  }
  for (const std::string& import : package->imports) {
    const package_descriptor* imported = FindPackageLocked(import);
    const message_map* map = imported ? offered(imported) : nullptr;
    if (!map) continue;
    auto it = map->find(message);
    if (it != map->end()) return it->second;
  }
  return nullptr;
}

int ProtoDescManager::ResolveReference(std::string name, package_descriptor* package,
                                       std::string& err, bool useActive) {
  message_map* messages =
      (!useActive && package->newMsgDescMap) ? package->newMsgDescMap : package->msgDescMap;
  rpc_map* rpcs =
      (!useActive && package->newRpcDescMap) ? package->newRpcDescMap : package->rpcDescMap;
  if (!messages) return 0;
  for (auto& entry : *messages) {
    const std::string& message = entry.first;
    if (!entry.second || !entry.second->fields) continue;
    for (auto& numbered : *entry.second->fields) {
      field_descriptor* field = numbered.second;
      if (!field || field->type != PROTOBUF_C_TYPE_MESSAGE) continue;
      if (field->subMessage.empty()) {
        Log()->TraceGrpc("%s: Sub message name is NULL for field %s of message %s for package %s ",
                         __func__, field->name.c_str(), message.c_str(), name.c_str());
        err = "Field " + field->name +
              " of type PROTOBUF_C_TYPE_MESSAGE has a NULL sub-message during map resolution for "
              "message" +
              message + " in package " + name;
        return 1;
      }
      const message_descriptor* sub = FindMessage(package, field->subMessage, useActive);
      if (!sub) {
        Log()->TraceGrpc("%s: MessageDescriptor for %s not found for package %s ", __func__,
                         field->subMessage.c_str(), name.c_str());
        err = "MessageDescriptor for sub-message " + field->subMessage + " for field " +
              field->name + " not found during map resolution for message" + message +
              " in package " + name;
        return 1;
      }
      // Written only when it changes: unchanged packages are re-resolved in place.
      if (field->subMsgFields != sub->fields) field->subMsgFields = sub->fields;
    }
  }
  if (!rpcs) return 0;
  for (auto& entry : *rpcs) {
    rpc_descriptor* rpc = entry.second;
    if (!rpc) continue;
    message_descriptor* in = FindMessage(package, rpc->inMsgDescriptor, useActive);
    if (!in) {
      Log()->TraceGrpc(
          "%s: MessageDescriptor for input message %s not found for RPC %s in "
          "package %s",
          __func__, rpc->inMsgDescriptor.c_str(), entry.first.c_str(), name.c_str());
      err = "MessageDescriptor for input message " + rpc->inMsgDescriptor + " not found for RPC " +
            entry.first + " in package " + name;
      return 1;
    }
    if (rpc->inMsg != in) rpc->inMsg = in;
    message_descriptor* out = FindMessage(package, rpc->outMsgDescriptor, useActive);
    if (!out) {
      Log()->TraceGrpc(
          "%s: MessageDescriptor for output message %s not found for RPC %s in "
          "package %s",
          __func__, rpc->outMsgDescriptor.c_str(), entry.first.c_str(), name.c_str());
      err = "MessageDescriptor for output message " + rpc->outMsgDescriptor +
            " not found for rpc " + entry.first + " in package " + name;
      return 1;
    }
    if (rpc->outMsg != out) rpc->outMsg = out;
  }
  return 0;
}

// Resolves the load's changed packages, then the unchanged packages that import one of them
// (their pointers move to the new maps). A failure in the second walk points every package it
// re-resolved back at the active maps.
int ProtoDescManager::ResolveMap(const std::set<std::string>& changed, std::string& err) {
  for (const std::string& name : changed) {
    package_descriptor* package = FindPackageLocked(name);
    if (!package) continue;
    for (const std::string& import : package->imports) {
      package_descriptor* imported = FindPackageLocked(import);
      if (imported) imported->dependants.insert(name);
    }
    if (ResolveReference(name, package, err, false)) return 1;
  }
  const std::set<std::string> affected = ImportersOutside(changed);
  // Whatever way the walk ends early (a failed resolution, or an exception such as an error
  // text that could not be built), the packages re-pointed so far are pointed back before the
  // load frees the maps they would point into.
  for (const std::string& name : affected) {
    int failed;
    try {
      failed = ResolveReference(name, FindPackageLocked(name), err, false);
    } catch (...) {
      PointBackAtActiveMaps(affected);
      throw;
    }
    if (failed) {
      PointBackAtActiveMaps(affected);
      return 1;
    }
  }
  return 0;
}

std::set<std::string> ProtoDescManager::ImportersOutside(
    const std::set<std::string>& changed) const {
  std::set<std::string> affected;
  for (const std::string& name : changed) {
    auto it = importers.find(name);
    if (it == importers.end()) continue;
    for (const std::string& importer : it->second) {
      if (!changed.count(importer) && FindPackageLocked(importer)) affected.insert(importer);
    }
  }
  return affected;
}

// Packages not yet re-pointed are resolved against the maps they point at already, which
// writes nothing.
void ProtoDescManager::PointBackAtActiveMaps(const std::set<std::string>& packages) noexcept {
  for (const std::string& name : packages) {
    try {
      std::string ignored;
      package_descriptor* package = FindPackageLocked(name);
      if (package) ResolveReference(name, package, ignored, true);
    } catch (const std::exception&) {
      // The active maps resolved before: their lookups succeed and build no text.
    }
  }
}

// The store of a load that must be stored before it takes effect; false with `err` set when it
// failed (or threw).
bool ProtoDescManager::Stored(const std::function<bool(std::string&)>& store, std::string& err) {
  try {
    return store(err);
  } catch (const std::exception& e) {
    err = std::string("Storing the registration failed: ") + e.what();
    return false;
  }
}

// Makes the new maps of the load's changed packages active and frees the old ones.
void ProtoDescManager::ExchangeMaps(const std::set<std::string>& changed) {
  static const char* const kOp = "ParseJSON";
  MapLockGuard guard(this, kOp);
  for (const std::string& name : changed) {
    package_descriptor* package = FindPackageLocked(name);
    if (!package) continue;
    if (package->newMsgDescMap) {
      if (package->msgDescMap) {
        Log()->TraceGrpc("%s: Deleting the old entries in message table for package %s", kOp,
                         name.c_str());
        PurgeMsgDescMap(package->msgDescMap);
      }
      package->msgDescMap = package->newMsgDescMap;
      package->newMsgDescMap = nullptr;
    }
    if (package->newRpcDescMap) {
      if (package->rpcDescMap) {
        Log()->TraceGrpc("%s: Deleting the old entries in rpc table for package %s", kOp,
                         name.c_str());
        PurgeRpcDescMap(package->rpcDescMap);
      }
      package->rpcDescMap = package->newRpcDescMap;
      package->newRpcDescMap = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Descriptor files

int ProtoDescManager::ReadJSONFile(std::string path, std::string& content) {
  switch (ReadWholeFile(path, content)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kOpenFailed:
      Log()->TraceGrpc("%s: Error opening file %s", __func__, path.c_str());
      return 1;
    case ReadResult::kReadFailed:  // a directory named like a descriptor file, an I/O error
      Log()->TraceGrpc("%s: Error reading file %s due to %s", __func__, path.c_str(), ErrnoText());
      return 1;
  }
  Log()->TraceGrpc("%s: Read contents of file %s successfully", __func__, path.c_str());
  return 0;
}

bool ProtoDescManager::BuildMap(std::string& err) {
  RegisterLockGuard serialised(this);
  loadFailures.clear();
  if (!packageDescMap || !regServicesDescMap || !regPackageMap) return true;
  try {
    return LoadDirectories(err);
  } catch (const std::exception& e) {  // nothing thrown may reach the daemon
    err = std::string("Loading the descriptor directories failed: ") + e.what();
    loadFailures.push_back(err);
    DestroyRegPackageMap();
    return true;
  }
}

// Loads every descriptor file of `dir` in directory order. A file that fails is tried again
// after the others, as long as a round loads at least one more file: a file may refer to
// packages that a file listed after it defines (registered packages that import each other
// come back after a restart whatever order the directory lists them in). Returns true, with
// `err` and the failure recorded, when a file still fails once no round makes progress.
bool ProtoDescManager::LoadDirectory(const char* dir, bool isSystem, std::string& err) {
  static const char* const kOp = "BuildMap";
  Log()->TraceGrpc("%s: directory is %s", kOp, dir);
  std::vector<std::pair<std::string, std::string>> pending;  // path, content
  {
    std::vector<std::string> names;
    if (!DescriptorFileNames(dir, names)) return false;
    for (const std::string& name : names) {
      std::string path = std::string(dir) + "/" + name;
      Log()->TraceGrpc("%s: filename is %s", kOp, path.c_str());
      std::string content;
      if (ReadJSONFile(path, content)) {
        err = "Error opening file " + path;
        loadFailures.push_back(err);
        continue;
      }
      pending.emplace_back(std::move(path), std::move(content));
    }
  }
  std::string firstFailure;
  for (size_t before = pending.size() + 1; !pending.empty() && pending.size() < before;) {
    before = pending.size();
    std::vector<std::pair<std::string, std::string>> failed;
    firstFailure.clear();
    for (auto& file : pending) {
      if (LoadDescriptorText(file.second, err, "", false, isSystem, false, file.first)) {
        if (firstFailure.empty()) firstFailure = file.first + ": " + err;
        Log()->TraceGrpc("%s: %s failed to load, tried again after the other files", kOp,
                         file.first.c_str());
        failed.push_back(std::move(file));
        continue;
      }
      Log()->TraceGrpc("%s: JSON content in %s was parsed successfully", kOp, file.first.c_str());
    }
    pending.swap(failed);
  }
  if (pending.empty()) return false;
  loadFailures.push_back(firstFailure);
  return true;
}

bool ProtoDescManager::LoadDirectories(std::string& err) {
  static const char* const kOp = "BuildMap";
  if (BuildRegPackageMap()) {
    Log()->TraceGrpc(
        "%s: Building registered packages map from /opt/lib/movi/reg_package_map failed", kOp);
    loadFailures.push_back(
        "Building registered packages map from /opt/lib/movi/reg_package_map failed");
    DestroyRegPackageMap();
    return true;
  }
  for (const char* dir : {kFixedDir, kRegisteredDir}) {
    if (LoadDirectory(dir, dir == kFixedDir, err)) {
      DestroyRegPackageMap();
      return true;
    }
  }
  UpdatePackageInfo();
  if (UpdateRegPackageMapFile(err) == 0) return false;
  // Without the registered packages' directory nothing was registered, and there is nothing to
  // keep: no failure worth reporting.
  if (access(platform::ResolvePath(kRegisteredDir).c_str(), F_OK) == 0) loadFailures.push_back(err);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Service registration

bool ProtoDescManager::RegisterService(std::string json, std::string registerId, std::string target,
                                       bool skipLoginCheck, std::string& err) {
  for (const char* refusal : {RegisterIdRefusal(registerId), TargetRefusal(target)}) {
    if (refusal) {
      err = refusal;
      return true;
    }
  }
  RegisterLockGuard serialised(this);
  try {
    if (BuildRegPackageMap()) {
      Log()->TraceGrpc(
          "%s: Building registered packages map from /opt/lib/movi/reg_package_map failed",
          __func__);
      err = "Building registered packages map from /opt/lib/movi/reg_package_map failed";
      DestroyRegPackageMap();
      return true;
    }
    std::string path = std::string(kRegisteredDir) + registerId + ".json";
    // The files are put in place between the load's resolution and its exchange of maps: a
    // registration that cannot be stored changes nothing, in memory or on disk.
    auto store = [&](std::string& storeErr) { return StoreRegistration(path, json, storeErr); };
    if (RefuseDroppedImports(json, registerId, path, err) ||
        LoadDescriptorText(json, err, target, skipLoginCheck, false, true, path, store)) {
      Log()->TraceGrpc("%s: Service Registration for register_id %s failed due to %s", __func__,
                       registerId.c_str(), err.c_str());
      DestroyRegPackageMap();
      return true;
    }
    UpdatePackageInfo();
    DestroyRegPackageMap();
    return false;
  } catch (const std::exception& e) {
    err = std::string("Service registration failed: ") + e.what();
    DestroyRegPackageMap();
    return true;
  }
}

bool ProtoDescManager::StoreRegistration(const std::string& path, const std::string& json,
                                         std::string& err) {
  static const char* const kOp = "RegisterService";
  if (mkdir(platform::ResolvePath(kRegisteredDir).c_str(), 0751) != 0 && errno != EEXIST) {
    Log()->TraceGrpc("%s: Creating directory %s failed due to %s", kOp, kRegisteredDir,
                     ErrnoText());
    return false;
  }
  Log()->TraceGrpc("%s: Directory %s exists", kOp, kRegisteredDir);
  FileAside service(path, kServiceFileAside);
  FileAside map(kRegPackageMapFile, kMapFileAside);
  if (!Written(service.Write(json), kOp, path, kServicePurpose, err) ||
      !Written(map.Write(RegPackageMapText()), "UpdateRegPackageMapFile", kRegPackageMapFile,
               kMapPurpose, err)) {
    return false;
  }
  EarlierFile earlier(path, kServiceFileBackup);
  if (!earlier.Recoverable() || !service.PutInPlace()) {
    return Written(WriteResult::kWriteFailed, kOp, path, kServicePurpose, err);
  }
  if (!map.PutInPlace()) {
    earlier.PutBack();
    return Written(WriteResult::kWriteFailed, "UpdateRegPackageMapFile", kRegPackageMapFile,
                   kMapPurpose, err);
  }
  TraceRegPackageMapLines();
  return true;
}

int ProtoDescManager::RefuseDroppedImports(const std::string& json, const std::string& registerId,
                                           const std::string& path, std::string& err) const {
  std::string earlierText;
  if (ReadWholeFile(path, earlierText) != ReadResult::kOk) return 0;
  const std::map<std::string, std::set<std::string>> now = PackagesOfText(json);
  std::set<std::string> dropped;
  for (const auto& package : PackagesOfText(earlierText)) {
    if (!now.count(package.first)) dropped.insert(package.first);
  }
  // Read once, and only when a dropped package is imported.
  std::optional<std::set<std::string>> elsewhere;
  for (const std::string& name : dropped) {
    // Who imports it once this text is stored: the text's packages as the text says, every
    // other loaded package (stored in another file) as it was loaded. Only loads change the
    // imports, and they wait for registerLock, which this registration holds.
    std::set<std::string> importing;
    for (const auto& package : now) {
      if (package.second.count(name)) importing.insert(package.first);
    }
    auto loaded = importers.find(name);
    if (loaded != importers.end()) {
      for (const std::string& importer : loaded->second) {
        if (!now.count(importer) && !dropped.count(importer) && FindPackageLocked(importer)) {
          importing.insert(importer);
        }
      }
    }
    if (importing.empty()) continue;
    if (!elsewhere) elsewhere = PackagesStoredElsewhere(path);
    if (elsewhere->count(name)) continue;
    err = "Re-registering " + registerId + " without package " + name + " is refused: package " +
          *importing.begin() + " imports it and no other descriptor file holds it";
    return 1;
  }
  return 0;
}

std::set<std::string> ProtoDescManager::PackagesStoredElsewhere(
    const std::string& exceptPath) const {
  std::set<std::string> packages;
  for (const char* dir : {kFixedDir, kRegisteredDir}) {
    for (const std::string& name : DescriptorFileNames(dir)) {
      const std::string path = std::string(dir) + name;
      std::string text;
      if (path == exceptPath || ReadWholeFile(path, text) != ReadResult::kOk) continue;
      for (const auto& package : PackagesOfText(text)) packages.insert(package.first);
    }
  }
  return packages;
}

// ---------------------------------------------------------------------------------------------
// Registered packages map

int ProtoDescManager::BuildRegPackageMap() {
  if (!regPackageMap) return 1;
  if (!regPackageMap->empty()) DestroyRegPackageMap();
  std::unique_ptr<FILE, FileCloser> file(
      fopen(platform::ResolvePath(kRegPackageMapFile).c_str(), "rbe"));
  if (!file) {
    if (errno == ENOENT) return 0;  // no file yet: an empty map
    Log()->TraceGrpc("%s: Opening file %s failed due to %s", __func__, kRegPackageMapFile,
                     ErrnoText());
    return 1;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  int result = 0;
  while (result == 0 && (length = getline(&buffer, &capacity, file.get())) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t first = line.find(';');
    size_t last = line.rfind(';');
    if (first == std::string::npos || first == last) continue;
    std::string package = line.substr(0, first);
    register_package_descriptor* entry = new (std::nothrow) register_package_descriptor;
    if (!entry) {
      Log()->TraceGrpc(
          "%s: Memory allocation to store entry in registered package map failed for package %s",
          __func__, package.c_str());
      result = 1;
      break;
    }
    entry->target = line.substr(first + 1, last - first - 1);
    entry->skipCheck = line.compare(last + 1, std::string::npos, "true") == 0;
    Log()->TraceGrpc("%s: package: %s, target: %s, skipCheck %d", __func__, package.c_str(),
                     entry->target.c_str(), entry->skipCheck ? 1 : 0);
    if (!regPackageMap->emplace(package, entry).second) delete entry;  // the first line counts
  }
  free(buffer);
  if (result == 0 && ferror(file.get())) {
    Log()->TraceGrpc("%s: Reading file %s failed due to %s", __func__, kRegPackageMapFile,
                     ErrnoText());
    return 1;
  }
  if (result == 0) {
    Log()->TraceGrpc("%s: Read contents of file %s successfully", __func__, kRegPackageMapFile);
  }
  return result;
}

std::string ProtoDescManager::RegPackageMapText() const {
  std::string text;
  for (const auto& entry : *regPackageMap) {
    if (ForgesMapLine(entry.first, entry.second->target)) {
      Log()->TraceGrpc(
          "%s: Package %s is not written to file %s: its name or target holds a "
          "separator",
          "UpdateRegPackageMapFile", entry.first.c_str(), kRegPackageMapFile);
      continue;
    }
    text += entry.first + ";" + entry.second->target + ";" +
            (entry.second->skipCheck ? "true" : "false") + "\n";
  }
  return text;
}

void ProtoDescManager::TraceRegPackageMapLines() const {
  for (const auto& entry : *regPackageMap) {
    if (ForgesMapLine(entry.first, entry.second->target)) continue;
    Log()->TraceGrpc("%s: Writing package %s, target %s, skipCheck %s to file %s",
                     "UpdateRegPackageMapFile", entry.first.c_str(), entry.second->target.c_str(),
                     entry.second->skipCheck ? "true" : "false", kRegPackageMapFile);
  }
}

int ProtoDescManager::UpdateRegPackageMapFile(std::string& err) {
  if (!regPackageMap) return 1;
  const bool written = Written(ReplaceFile(kRegPackageMapFile, kMapFileAside, RegPackageMapText()),
                               __func__, kRegPackageMapFile, kMapPurpose, err);
  if (written) TraceRegPackageMapLines();
  DestroyRegPackageMap();
  return written ? 0 : 1;
}

void ProtoDescManager::DestroyRegPackageMap() {
  if (!regPackageMap) return;
  for (auto& entry : *regPackageMap) delete entry.second;
  regPackageMap->clear();
}

register_package_descriptor* ProtoDescManager::CreateRegPackage(std::string package) {
  if (!regPackageMap) return nullptr;
  auto found = regPackageMap->find(package);
  if (found != regPackageMap->end()) return found->second;
  register_package_descriptor* entry = new (std::nothrow) register_package_descriptor;
  if (!entry) return nullptr;
  regPackageMap->emplace(package, entry);
  return entry;
}

void ProtoDescManager::UpdatePackageInfo() {
  if (!regPackageMap) return;
  MapLockGuard guard(this, __func__);
  for (const auto& entry : *regPackageMap) {
    package_descriptor* package = FindPackageLocked(entry.first);
    if (!package) continue;
    const register_package_descriptor* registered = entry.second;
    Log()->TraceGrpc("%s: Setting skipLoginCheck to %d for package %s", __func__,
                     registered->skipCheck ? 1 : 0, entry.first.c_str());
    package->skipLoginCheck = registered->skipCheck;
    if (registered->target.empty() || !package->rpcDescMap) continue;
    for (auto& rpc : *package->rpcDescMap) {
      Log()->TraceGrpc("%s: Setting target for RPC %s to %s", __func__, rpc.first.c_str(),
                       registered->target.c_str());
      // Only values that differ are written: calls may be reading these strings.
      if (rpc.second->target != registered->target) rpc.second->target = registered->target;
      if (!rpc.second->dName.empty()) rpc.second->dName.clear();
    }
  }
}
