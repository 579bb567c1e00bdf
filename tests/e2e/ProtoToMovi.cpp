// proto-to-movi: writes the descriptor file (the JSON that kwmd loads from /usr/lib/movi/) of
// the messages of .proto files, so that a test API needs no hand-written descriptor.
//
//   proto-to-movi --out FILE --descriptor-set SET [--echo PACKAGE.SERVICE] [--daemon NAME]
//
// SET is what `protoc --descriptor_set_out` wrote for the .proto files. Every message of every
// file (nested ones named Outer.Inner) goes into its file's package.
// With --echo, PACKAGE gets one RPC per top-level message M of every file, "/PACKAGE.SERVICE/callM"
// taking and returning M, served by daemon NAME, and imports the other files' packages.
// Without --echo but with --daemon, every method of every service of the files becomes an RPC
// served by NAME, streaming exactly when the method's replies stream.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "tests/support/ProtobufCNames.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The message's name inside its package.
std::string LocalName(const Descriptor* message) {
  const std::string& package = message->file()->package();
  const std::string& full = message->full_name();
  // The extra 1 drops the dot after the package: with package "a.b", "a.b.Outer.Inner" becomes
  // "Outer.Inner". Without a package there is no dot, and the same cut would take the first letter
  // of the name.
  return package.empty() ? full : full.substr(package.size() + 1);
}

// The caller owns the object returned. The field's type must have a name in ProtobufCTypeName,
// which AddMessage checks first.
cJSON* FieldObject(const FieldDescriptor* field) {
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "name", field->name().c_str());
  cJSON_AddStringToObject(object, "label", kwmtest::ProtobufCLabelName(field));
  cJSON_AddStringToObject(object, "type", kwmtest::ProtobufCTypeName(field->type()));
  // Bit 1 marks a packed field, bit 2 a deprecated one and bit 4, added below, a member of a
  // oneof. A deprecated member of a oneof thus gets 2 | 4 = 6.
  int flags = (field->is_packed() ? 1 : 0) | (field->options().deprecated() ? 2 : 0);
  int unionId = 65535;
  // real_containing_oneof leaves out the synthetic oneof that protobuf puts around a proto3
  // optional field, so such a field keeps unionId 65535 and no bit 4.
  if (const google::protobuf::OneofDescriptor* oneof = field->real_containing_oneof()) {
    flags |= 4;
    // All members of a oneof share its lowest field number as their id, whatever order they are
    // declared in: members 7, 3 and 5 all get 3.
    unionId = oneof->field(0)->number();
    for (int i = 1; i < oneof->field_count(); ++i) {
      if (oneof->field(i)->number() < unionId) unionId = oneof->field(i)->number();
    }
  }
  cJSON_AddNumberToObject(object, "flags", flags);
  cJSON_AddNumberToObject(object, "unionId", unionId);
  // The temporary string lives until the end of this statement, and cJSON copies the text. Scalar
  // and enum fields have no message type and get an empty name.
  cJSON_AddStringToObject(object, "subMessage",
                          field->message_type() ? LocalName(field->message_type()).c_str() : "");
  return object;
}

// Appends `message` and its nested messages to `table`; false for a field type without form.
bool AddMessage(const Descriptor* message, cJSON* table) {
  cJSON* fields = cJSON_CreateArray();
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    // Checked before anything of this message is attached to the table, so the fields array is all
    // there is to free.
    if (kwmtest::ProtobufCTypeName(field->type()) == nullptr) {
      std::fprintf(stderr, "proto-to-movi: field %s has no descriptor form\n",
                   field->full_name().c_str());
      cJSON_Delete(fields);
      return false;
    }
    cJSON* element = cJSON_CreateObject();
    // Every field is an object of its own with its number as the only key, as in [{"1": {...}},
    // {"2": {...}}], which keeps the order of declaration.
    cJSON_AddItemToObject(element, std::to_string(field->number()).c_str(), FieldObject(field));
    cJSON_AddItemToArray(fields, element);
  }
  cJSON* element = cJSON_CreateObject();
  cJSON_AddItemToObject(element, LocalName(message).c_str(), fields);
  cJSON_AddItemToArray(table, element);
  // The nested types include the entry messages that protobuf generates for map fields, so these
  // get table entries too.
  for (int i = 0; i < message->nested_type_count(); ++i) {
    if (!AddMessage(message->nested_type(i), table)) return false;
  }
  return true;
}

// Holds bare cJSON pointers and has no destructor: main hands both arrays to the output tree,
// which then frees them. A copy would point to the same arrays.
struct Package {
  cJSON* messages = cJSON_CreateArray();
  cJSON* rpcs = cJSON_CreateArray();
  std::vector<std::string> imports;
};

cJSON* RpcObject(const std::string& in, const std::string& out, const std::string& daemon,
                 bool streams) {
  cJSON* rpc = cJSON_CreateObject();
  cJSON_AddStringToObject(rpc, "inMsgDescriptor", in.c_str());
  cJSON_AddStringToObject(rpc, "outMsgDescriptor", out.c_str());
  cJSON_AddStringToObject(rpc, "dName", daemon.c_str());
  cJSON_AddBoolToObject(rpc, "isStreamAPI", streams);
  return rpc;
}

// Takes over rpc, which the caller must not free or attach elsewhere.
void AddRpc(Package& package, const std::string& path, cJSON* rpc) {
  cJSON* element = cJSON_CreateObject();
  cJSON_AddItemToObject(element, path.c_str(), rpc);
  cJSON_AddItemToArray(package.rpcs, element);
}

// Every method of the file's services, in the file's package.
void AddServiceRpcs(const FileDescriptor* file, const std::string& daemon,
                    std::map<std::string, Package>& packages) {
  Package& package = packages[file->package()];
  for (int s = 0; s < file->service_count(); ++s) {
    const google::protobuf::ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const google::protobuf::MethodDescriptor* method = service->method(m);
      // The path has the service's full name, package included, while the message names are local:
      // "/a.b.Greeter/Hello" with "HelloRequest". Of the two directions, only streaming by the
      // server is recorded.
      AddRpc(package, "/" + service->full_name() + "/" + method->name(),
             RpcObject(LocalName(method->input_type()), LocalName(method->output_type()), daemon,
                       method->server_streaming()));
    }
  }
}

int Usage() {
  std::fprintf(stderr, "usage: proto-to-movi --out FILE --descriptor-set SET "
                       "[--echo PACKAGE.SERVICE] [--daemon NAME]\n");
  // Wrong arguments exit with 2, input or output that fails with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, setPath, echo, daemon;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Picks the string that the next argument goes into. An unknown option and an option without a
    // value both end in the usage text; if an option is repeated, the last value counts.
    std::string* value = arg == "--out"              ? &out
                         : arg == "--descriptor-set" ? &setPath
                         : arg == "--echo"           ? &echo
                         : arg == "--daemon"         ? &daemon
                                                     : nullptr;
    if (value == nullptr || i + 1 >= argc) return Usage();
    *value = argv[++i];
  }
  if (out.empty() || setPath.empty()) return Usage();
  std::string echoPackage, echoService;
  if (!echo.empty()) {
    // Split at the last dot, because the package may contain dots itself: "a.b.Echo" gives package
    // "a.b".
    std::string::size_type dot = echo.rfind('.');
    if (dot == std::string::npos || daemon.empty()) return Usage();
    echoPackage = echo.substr(0, dot);
    echoService = echo.substr(dot + 1);
  }

  google::protobuf::FileDescriptorSet set;
  std::ifstream setFile(setPath, std::ios::binary);
  // A file that could not be opened also ends up here, as parsing the failed stream returns false.
  if (!set.ParseFromIstream(&setFile)) {
    std::fprintf(stderr, "proto-to-movi: cannot read %s\n", setPath.c_str());
    return 1;
  }
  // Owns every descriptor built below, so it has to outlive the pointers in loaded.
  google::protobuf::DescriptorPool pool;
  std::map<std::string, Package> packages;
  std::vector<const FileDescriptor*> loaded;
  for (const google::protobuf::FileDescriptorProto& proto : set.file()) {
    // BuildFile returns null if a file's imports are not in the pool yet, so the set must contain
    // them, ahead of the files that use them.
    const FileDescriptor* file = pool.BuildFile(proto);
    if (file == nullptr) {
      std::fprintf(stderr, "proto-to-movi: %s does not build\n", proto.name().c_str());
      return 1;
    }
    loaded.push_back(file);
    // Files with the same package share one entry, and a file without messages still creates one.
    Package& package = packages[file->package()];
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (!AddMessage(file->message_type(i), package.messages)) return 1;
    }
  }
  if (echo.empty() && !daemon.empty()) {
    for (const FileDescriptor* file : loaded) AddServiceRpcs(file, daemon, packages);
  }
  if (!echo.empty()) {
    // Creates the entry if none of the files belongs to this package; its message table is then
    // empty and the messages come from the imports.
    Package& package = packages[echoPackage];
    for (const FileDescriptor* file : loaded) {
      if (file->package() != echoPackage) package.imports.push_back(file->package());
      for (int i = 0; i < file->message_type_count(); ++i) {
        std::string message = LocalName(file->message_type(i));
        // For a message Ping and --echo a.b.Echo the path is "/a.b.Echo/callPing", with Ping as
        // both input and output.
        AddRpc(package, "/" + echo + "/call" + message, RpcObject(message, message, daemon, false));
      }
    }
  }

  cJSON* root = cJSON_CreateObject();
  cJSON* table = cJSON_AddArrayToObject(root, "packageTable");
  // The map is sorted, so packages are written in the order of their names, whatever the order of
  // the files in the set.
  for (auto& entry : packages) {
    std::string imports;
    for (const std::string& name : entry.second.imports) {
      imports += (imports.empty() ? "" : ",") + name;
    }
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "imports", imports.c_str());
    // From here on the tree owns both arrays, and cJSON_Delete(root) frees them with the rest.
    cJSON_AddItemToObject(body, "messageTable", entry.second.messages);
    cJSON_AddItemToObject(body, "rpcTable", entry.second.rpcs);
    cJSON* element = cJSON_CreateObject();
    cJSON_AddItemToObject(element, entry.first.c_str(), body);
    cJSON_AddItemToArray(table, element);
  }
  char* text = cJSON_Print(root);
  // The output is opened only now, so a run that failed earlier leaves an existing file as it was.
  std::ofstream file(out, std::ios::trunc);
  file << text << "\n";
  cJSON_free(text);
  cJSON_Delete(root);
  return file ? 0 : 1;
}
