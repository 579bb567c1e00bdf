// Fuzzes the descriptor parse: any text is loaded as a stored file would be, then again as a
// registration replacing it, then as a fixed load into a fresh registry. No input may crash,
// leak or leave a package marked.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/registry/FuzzRoot.h"
#include "libkwm/infra/ProtoDescManager.h"

namespace {

// A fixed package the inputs can import (a refusal) and a registered one they can replace.
const char kFixed[] =
    "{\"packageTable\":[{\"F\":{\"imports\":\"\",\"messageTable\":[{\"MF\":[{\"1\":{\"name\":"
    "\"f\",\"label\":\"PROTOBUF_C_LABEL_OPTIONAL\",\"type\":\"PROTOBUF_C_TYPE_INT32\",\"flags\":0,"
    "\"unionId\":65535,\"subMessage\":\"\"}}]}],\"rpcTable\":[{\"/F.S/M\":{\"inMsgDescriptor\":"
    "\"MF\",\"outMsgDescriptor\":\"MF\",\"dName\":\"d\",\"isStreamAPI\":false}}]}}]}";

void CallOnce(ProtoDescManager* registry, const char* rpcPath) {
  std::string path = rpcPath;
  package_ref counted;
  if (registry->IncrRefCount(path, &counted) == 0) registry->DecrRefCount(path, counted);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = registryfuzz::MakeFuzzRoot({"/usr/lib/movi"});
  std::ofstream(root + "/usr/lib/movi/fixed.json") << kFixed;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string err;
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  registry->ParseJSON(text, err, "", false, false, false);
  registry->ParseJSON(text, err, "host:1", true, false, true);
  CallOnce(registry, "/P.S/M");
  CallOnce(registry, "/F.S/M");
  bool skip = false;
  registry->GetRpcDesc("/P.S/M", skip, "");
  ProtoDescManager::ResetInstance();

  registry = ProtoDescManager::GetInstance();
  registry->ParseJSON(text, err, "", false, true, false);
  CallOnce(registry, "/P.S/M");
  ProtoDescManager::ResetInstance();
  return 0;
}
