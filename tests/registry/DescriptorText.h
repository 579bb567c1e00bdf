// Descriptor texts, as the registry loads them, built from small building blocks: a field, a
// message, an RPC, a package and the package table. The registry tests and benchmark share them.
#pragma once

#include <string>
#include <vector>

namespace registrytest {

inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

// A field element; `type` and `label` without their "PROTOBUF_C_TYPE_" and "PROTOBUF_C_LABEL_"
// prefixes.
inline std::string Field(const std::string& number, const std::string& name,
                         const std::string& type = "INT32", const std::string& sub = "",
                         const std::string& label = "OPTIONAL") {
  return "{\"" + number + "\":{\"name\":\"" + name + "\",\"label\":\"PROTOBUF_C_LABEL_" + label +
         "\",\"type\":\"PROTOBUF_C_TYPE_" + type +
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

}  // namespace registrytest
