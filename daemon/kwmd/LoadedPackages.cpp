#include "daemon/kwmd/LoadedPackages.h"

#include <cjson/cJSON.h>
#include <dirent.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "libkwm/infra/ProtoDescManager.h"
#include "platform/FileRoot.h"

namespace kwmd {

namespace {

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

std::vector<std::string> DescriptorFiles(const std::string& systemDir) {
  std::vector<std::string> files;
  std::string dir = platform::ResolvePath(systemDir);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return files;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.find(".json") != std::string::npos) files.push_back(dir + "/" + name);
  }
  closedir(listing);
  return files;
}

// Counts, per package named in `text`, the RPCs that the registry serves.
void CountRpcs(const std::string& text, std::map<std::string, LoadedPackage>& packages) {
  JsonPtr root(cJSON_Parse(text.c_str()));
  cJSON* table = root ? cJSON_GetObjectItem(root.get(), "packageTable") : nullptr;
  cJSON* element = nullptr;
  cJSON_ArrayForEach(element, table) {
    cJSON* package = element->child;
    if (package == nullptr || package->string == nullptr) continue;
    cJSON* rpc = nullptr;
    cJSON_ArrayForEach(rpc, cJSON_GetObjectItem(package, "rpcTable")) {
      cJSON* path = rpc->child;
      if (path == nullptr || path->string == nullptr) continue;
      bool skipLoginCheck = false;
      const rpc_descriptor* desc =
          ProtoDescManager::GetInstance()->GetRpcDesc(path->string, skipLoginCheck, package->string);
      if (desc == nullptr) continue;
      LoadedPackage& loaded = packages[package->string];
      loaded.name = package->string;
      loaded.rpcs++;
      loaded.daemons.insert(desc->target.empty() ? desc->dName : desc->target);
    }
  }
}

}  // namespace

std::vector<LoadedPackage> LoadedPackages() {
  std::map<std::string, LoadedPackage> packages;
  for (const char* dir : {ProtoDescManager::kFixedDir, ProtoDescManager::kRegisteredDir}) {
    for (const std::string& file : DescriptorFiles(dir)) {
      std::ifstream in(file);
      std::ostringstream text;
      text << in.rdbuf();
      CountRpcs(text.str(), packages);
    }
  }
  std::vector<LoadedPackage> result;
  for (auto& entry : packages) result.push_back(entry.second);
  return result;
}

}  // namespace kwmd
