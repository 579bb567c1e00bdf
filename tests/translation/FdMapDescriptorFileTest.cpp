// The field maps of FdMapCreate (from protoc-c's descriptors) against the maps the registry
// builds from a descriptor file. The file is written from libprotobuf's own descriptors of the
// same .proto files, so the two sides share no code.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "libkwm/infra/ProtoDescManager.h"
#include "tests/support/ProtobufCNames.h"
#include "tests/support/TempDir.h"
#include "tests/translation/TranslationFixture.h"
#include "translation.pb.h"
#include "translation3.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

void CollectMessages(const Descriptor* d, std::map<std::string, const Descriptor*>& out) {
  if (out.count(d->full_name())) return;
  out[d->full_name()] = d;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->message_type()) CollectMessages(d->field(i)->message_type(), out);
  }
}

std::string FieldJson(const FieldDescriptor* f) {
  unsigned flags = 0;
  unsigned unionId = KWM_NO_UNION_ID;
  if (f->is_packed()) flags |= KWM_FIELD_FLAG_PACKED;
  if (const google::protobuf::OneofDescriptor* oneof = f->real_containing_oneof()) {
    flags |= KWM_FIELD_FLAG_ONEOF;
    unionId = 0xFFFFFFFFu;
    for (int i = 0; i < oneof->field_count(); ++i) {
      unionId = std::min<unsigned>(unionId, oneof->field(i)->number());
    }
  }
  std::string sub = f->message_type() ? f->message_type()->full_name() : "";
  return "{\"" + std::to_string(f->number()) + "\": {\"name\": \"" + f->name() +
         "\", \"label\": \"" + kwmtest::ProtobufCLabelName(f) +
         "\", \"type\": \"" + kwmtest::ProtobufCTypeName(f->type()) +
         "\", \"flags\": " + std::to_string(flags) + ", \"unionId\": " + std::to_string(unionId) +
         ", \"subMessage\": \"" + sub + "\"}}";
}

// One package per .proto file, every message reachable from `top`, and an RPC per message whose
// input and output it is, so that the registry hands the messages out.
std::string PackageJson(const std::string& package, const Descriptor* top,
                        std::map<std::string, const Descriptor*>& messages) {
  CollectMessages(top, messages);
  std::string messageTable, rpcTable;
  for (const auto& entry : messages) {
    std::string fields;
    for (int i = 0; i < entry.second->field_count(); ++i) {
      fields += (i ? ", " : "") + FieldJson(entry.second->field(i));
    }
    messageTable += std::string(messageTable.empty() ? "" : ", ") + "{\"" + entry.first + "\": [" +
                    fields + "]}";
    rpcTable += std::string(rpcTable.empty() ? "" : ", ") + "{\"/" + package + ".Svc/" +
                entry.first + "\": {\"inMsgDescriptor\": \"" + entry.first +
                "\", \"outMsgDescriptor\": \"" + entry.first +
                "\", \"dName\": \"translationd\", \"isStreamAPI\": false}}";
  }
  return "{\"" + package + "\": {\"imports\": \"\", \"messageTable\": [" + messageTable +
         "], \"rpcTable\": [" + rpcTable + "]}}";
}

// Compares two maps level by level; pairs already under comparison are not entered again, so
// recursive types end.
void ExpectSameMaps(const field_map* fromFile, const field_map* compiled, const std::string& path,
                    std::set<std::pair<const field_map*, const field_map*>>& seen) {
  if (!seen.insert({fromFile, compiled}).second) return;
  ASSERT_NE(fromFile, nullptr) << path;
  ASSERT_NE(compiled, nullptr) << path;
  ASSERT_EQ(fromFile->size(), compiled->size()) << path;
  for (const auto& entry : *fromFile) {
    std::string where = path + "." + std::to_string(entry.first);
    ASSERT_TRUE(compiled->count(entry.first)) << where;
    const field_descriptor& a = *entry.second;
    const field_descriptor& b = *compiled->at(entry.first);
    EXPECT_EQ(a.label, b.label) << where;
    EXPECT_EQ(a.type, b.type) << where;
    EXPECT_EQ(a.flags, b.flags) << where;
    EXPECT_EQ(a.unionId, b.unionId) << where;
    if (a.type == PROTOBUF_C_TYPE_MESSAGE) {
      ExpectSameMaps(a.subMsgFields, b.subMsgFields, where, seen);
    } else {
      EXPECT_EQ(b.subMsgFields, nullptr) << where;
    }
  }
}

TEST(FdMapDescriptorFile, CompiledMapsEqualTheMapsOfTheDescriptorFile) {
  kwmtest::TempDir root(true);
  std::map<std::string, const Descriptor*> messages2, messages3;
  std::string json = "{\"packageTable\": [" +
                     PackageJson("kwmtest", kwmtest::Everything::descriptor(), messages2) + ", " +
                     PackageJson("kwmtest3", kwmtest3::Plain3::descriptor(), messages3) + "]}";
  root.WriteFile("usr/lib/movi/translation.json", json);
  ProtoDescManager::ResetInstance();
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  for (const auto* set : {&messages2, &messages3}) {
    for (const auto& entry : *set) {
      SCOPED_TRACE(entry.first);
      const std::string package = entry.first.substr(0, entry.first.find('.'));
      bool skip = false;
      rpc_descriptor* rpc =
          registry->GetRpcDesc("/" + package + ".Svc/" + entry.first, skip, package);
      ASSERT_NE(rpc, nullptr);
      ASSERT_NE(rpc->inMsg, nullptr);
      std::set<std::pair<const field_map*, const field_map*>> seen;
      ExpectSameMaps(rpc->inMsg->fields, kwmtest::TranslationFields(entry.first), entry.first,
                     seen);
    }
  }
  ProtoDescManager::ResetInstance();
}

}  // namespace
