// A program built against an installed libkwm-infra: loads the descriptor files under the file
// root given as its argument, translates one Thrift request of /sample.Sample/Echo and prints
// the protobuf request in hex on one line.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <memory>
#include <string>

#include "libkwm/infra/ProtoDescManager.h"
#include "libkwm/infra/ThriftToMovi.h"
#include "platform/FileRoot.h"

namespace {

using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// The argument struct of Echo: field 1 a Record {1: name "kwm", 3: count -1, 6: tags ["a"]}.
std::string EchoArguments() {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeStructBegin("args");
  out.writeFieldBegin("request", T_STRUCT, 1);
  out.writeStructBegin("Record");
  out.writeFieldBegin("name", T_STRING, 1);
  out.writeString(std::string("kwm"));
  out.writeFieldEnd();
  out.writeFieldBegin("count", T_I32, 3);
  out.writeI32(-1);
  out.writeFieldEnd();
  out.writeFieldBegin("tags", T_LIST, 6);
  out.writeListBegin(T_STRING, 1);
  out.writeString(std::string("a"));
  out.writeListEnd();
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  return buffer->getBufferAsString();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE_ROOT\n", argv[0]);
    return 2;
  }
  platform::SetFileRoot(argv[1]);
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  if (registry->Init() != 0) return 1;
  bool skipLoginCheck = false;
  const rpc_descriptor* rpc = registry->GetRpcDesc("/sample.Sample/Echo", skipLoginCheck, "");
  if (rpc == nullptr || rpc->inMsg == nullptr) {
    std::fprintf(stderr, "no RPC /sample.Sample/Echo\n");
    return 1;
  }
  auto input = std::make_shared<TMemoryBuffer>();
  input->resetBuffer();
  std::string arguments = EchoArguments();
  input->write(reinterpret_cast<const uint8_t*>(arguments.data()),
               static_cast<uint32_t>(arguments.size()));
  TBinaryProtocol protocol(input);
  {
    ThriftToMovi request(rpc->inMsg, 64);
    bool gotRequest = false;
    request.protoLen = request.ReadThriftInput(&protocol, request.protoBuf, gotRequest);
    if (!gotRequest || !request.errorText.empty()) {
      std::fprintf(stderr, "not translated: %s\n", request.errorText.c_str());
      return 1;
    }
    for (uint32_t i = 0; i < request.protoLen; ++i) std::printf("%02x", request.protoBuf[i]);
    std::printf("\n");
  }
  ProtoDescManager::ResetInstance();
  return 0;
}
