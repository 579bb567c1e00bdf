// What kwmd reports on start: the packages of the descriptor files that the registry loaded.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace kwmd {

struct LoadedPackage {
  std::string name;
  int rpcs = 0;                    // RPCs of the package that the registry serves
  std::set<std::string> daemons;   // service daemon names of those RPCs
};

// Reads the descriptor files of /usr/lib/movi/ and /opt/lib/movi/ (under the file root) for
// their package and RPC names, and keeps the packages of which the registry serves at least one
// RPC. Call after the registry was created and before calls are served.
std::vector<LoadedPackage> LoadedPackages();

}  // namespace kwmd
