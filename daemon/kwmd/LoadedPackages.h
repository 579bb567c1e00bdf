// What kwmd reports on start: the packages that the registry loaded from the descriptor files.
#pragma once

#include <set>
#include <string>
#include <vector>

class ProtoDescManager;

namespace kwmd {

struct LoadedPackage {
  std::string name;
  int rpcs = 0;                    // RPCs of the package that the registry serves
  std::set<std::string> daemons;   // service daemon names of those RPCs
};

// The packages of which the registry serves at least one RPC, in name order. Call after the
// registry was created and before calls are served.
std::vector<LoadedPackage> LoadedPackages(const ProtoDescManager& registry);

}  // namespace kwmd
