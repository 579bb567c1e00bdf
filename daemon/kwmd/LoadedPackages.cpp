#include "daemon/kwmd/LoadedPackages.h"

#include <utility>

#include "libkwm/infra/ProtoDescManager.h"

namespace kwmd {

std::vector<LoadedPackage> LoadedPackages(const ProtoDescManager& registry) {
  std::vector<LoadedPackage> result;
  for (package_summary& package : registry.PackageSummary()) {
    if (package.rpcs == 0) continue;
    LoadedPackage loaded;
    loaded.name = std::move(package.name);
    loaded.rpcs = static_cast<int>(package.rpcs);
    loaded.daemons = std::move(package.daemons);
    result.push_back(std::move(loaded));
  }
  return result;
}

}  // namespace kwmd
