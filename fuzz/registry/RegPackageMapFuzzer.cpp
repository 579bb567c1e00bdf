// Fuzzes the registered packages map reader: any file is read at start-up and written back; the
// file written must read back to itself, and every line of it must be "package;target;flag".
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/registry/FuzzRoot.h"
#include "libkwm/infra/ProtoDescManager.h"

namespace {

std::string MapPath() { return registryfuzz::FuzzRootPath() + "/opt/lib/movi/reg_package_map"; }

std::string ReadMap() {
  std::ifstream in(MapPath(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Restarts the registry over the stored files and returns the map file it wrote back.
std::string Restart() {
  ProtoDescManager::ResetInstance();
  ProtoDescManager::GetInstance();
  ProtoDescManager::ResetInstance();
  return ReadMap();
}

bool WellFormed(const std::string& map) {
  std::istringstream lines(map);
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find(';'), last = line.rfind(';');
    if (first == std::string::npos || first == last || line.find('\r') != std::string::npos)
      return false;
    std::string flag = line.substr(last + 1);
    if (flag != "true" && flag != "false") return false;
  }
  return map.empty() || map.back() == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  registryfuzz::MakeFuzzRoot({"/opt/lib/movi"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(MapPath(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::string once = Restart();
  if (!WellFormed(once)) abort();
  if (Restart() != once) abort();
  return 0;
}
