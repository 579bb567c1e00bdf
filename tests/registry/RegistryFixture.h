// Shared helpers of the registry tests: descriptor texts built from small building blocks,
// and a fixture that gives every test its own file root and a registry created over it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "libkwm/infra/ProtoDescManager.h"
#include "tests/support/TempDir.h"

namespace registrytest {

inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

// A field element; `type` without its "PROTOBUF_C_TYPE_" prefix.
inline std::string Field(const std::string& number, const std::string& name,
                         const std::string& type = "INT32", const std::string& sub = "") {
  return "{\"" + number + "\":{\"name\":\"" + name +
         "\",\"label\":\"PROTOBUF_C_LABEL_OPTIONAL\",\"type\":\"PROTOBUF_C_TYPE_" + type +
         "\",\"flags\":0,\"unionId\":65535,\"subMessage\":\"" + sub + "\"}}";
}

inline std::string Message(const std::string& name, const std::vector<std::string>& fields) {
  return "{\"" + name + "\":[" + Join(fields) + "]}";
}

inline std::string Rpc(const std::string& path, const std::string& in, const std::string& out,
                       const std::string& daemon = "svcd", const std::string& stream = "false") {
  return "{\"" + path + "\":{\"inMsgDescriptor\":\"" + in + "\",\"outMsgDescriptor\":\"" + out +
         "\",\"dName\":\"" + daemon + "\",\"isStreamAPI\":" + stream + "}}";
}

inline std::string Package(const std::string& name, const std::string& imports,
                           const std::vector<std::string>& messages,
                           const std::vector<std::string>& rpcs) {
  return "{\"" + name + "\":{\"imports\":\"" + imports + "\",\"messageTable\":[" + Join(messages) +
         "],\"rpcTable\":[" + Join(rpcs) + "]}}";
}

inline std::string Text(const std::vector<std::string>& packages) {
  return "{\"packageTable\":[" + Join(packages) + "]}";
}

// A package with one message "M<name>" {1: int} and one RPC "/<name>.S/M" over it.
inline std::string SimplePackage(const std::string& name, const std::string& imports = "") {
  std::string message = "M" + name;
  return Package(name, imports, {Message(message, {Field("1", "f")})},
                 {Rpc("/" + name + ".S/M", message, message)});
}

inline std::string RpcPath(const std::string& package) { return "/" + package + ".S/M"; }

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { ProtoDescManager::ResetInstance(); }

  // Creates the registry over what the file root holds now.
  ProtoDescManager* Start() {
    ProtoDescManager::ResetInstance();
    return ProtoDescManager::GetInstance();
  }
  ProtoDescManager* Registry() { return ProtoDescManager::GetInstance(); }

  void WriteFixed(const std::string& file, const std::string& text) {
    root.WriteFile("usr/lib/movi/" + file, text);
  }
  void WriteRegistered(const std::string& file, const std::string& text) {
    root.WriteFile("opt/lib/movi/" + file, text);
  }
  void MakeRegisteredDir() { root.Make("opt/lib/movi/.keep"); }

  // A changeable load as a stored file would give it.
  int LoadChangeable(const std::string& text, std::string& err) {
    return Registry()->ParseJSON(text, err, "", false, false, false);
  }
  void MustLoad(const std::string& text) {
    std::string err;
    ASSERT_EQ(LoadChangeable(text, err), 0) << err;
  }

  rpc_descriptor* Lookup(const std::string& path) {
    bool skip = false;
    return Registry()->GetRpcDesc(path, skip, "");
  }

  kwmtest::TempDir root{true};
};

}  // namespace registrytest
