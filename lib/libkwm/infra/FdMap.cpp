#include "libkwm/infra/FdMap.h"

#include <algorithm>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"

namespace {

// The messages being built on the way down from the top, with their maps.
typedef std::vector<std::pair<const ProtobufCMessageDescriptor*, field_map*>> BuildPath;

field_map* MapOnPath(const BuildPath& path, const ProtobufCMessageDescriptor* descriptor) {
  for (const auto& entry : path) {
    if (entry.first == descriptor) return entry.second;
  }
  return nullptr;
}

void FillMap(const ProtobufCMessageDescriptor* descriptor, field_map* map, BuildPath& path);

// A MESSAGE field's own map of its sub-message, or the map of an enclosing message of the same
// type (a recursive type). NULL when the generator gave no descriptor.
field_map* SubMessageMap(const ProtobufCMessageDescriptor* sub, BuildPath& path) {
  if (sub == nullptr) return nullptr;
  if (field_map* shared = MapOnPath(path, sub)) return shared;
  field_map* subMap = new (std::nothrow) field_map();
  if (subMap == nullptr) {
    LogManager::GetInstance()->TraceThrift("%s: Memory allocation for field descriptor map failed",
                                           "FdMapCreate");
    KWM_ASSERT(subMap != nullptr);
  }
  FillMap(sub, subMap, path);
  return subMap;
}

void FillMap(const ProtobufCMessageDescriptor* descriptor, field_map* map, BuildPath& path) {
  if (descriptor == nullptr) return;
  path.emplace_back(descriptor, map);
  // protoc-c sorts fields by number, so one oneof's members may interleave with another's: group
  // them by the oneof's case member (quantifier_offset), the first met giving the unionId.
  std::map<unsigned, uint32_t> unionIdByOneof;
  for (unsigned i = 0; i < descriptor->n_fields; ++i) {
    const ProtobufCFieldDescriptor& source = descriptor->fields[i];
    field_descriptor* field = new (std::nothrow) field_descriptor();
    if (field == nullptr) {
      LogManager::GetInstance()->TraceThrift("%s: Memory allocation for field descriptor failed",
                                             "FdMapCreate");
      KWM_ASSERT(field != nullptr);
    }
    field->label = source.label == PROTOBUF_C_LABEL_NONE ? PROTOBUF_C_LABEL_OPTIONAL : source.label;
    field->type = source.type;
    field->flags = source.flags;
    if (source.flags & KWM_FIELD_FLAG_ONEOF) {
      field->unionId = unionIdByOneof.emplace(source.quantifier_offset, source.id).first->second;
    }
    if (source.type == PROTOBUF_C_TYPE_MESSAGE) {
      field->subMsgFields =
          SubMessageMap(static_cast<const ProtobufCMessageDescriptor*>(source.descriptor), path);
    }
    auto inserted = map->emplace(source.id, field);
    if (!inserted.second) delete field;  // a generator never repeats a number
  }
  path.pop_back();
}

// Maps on the way down from the top; a sub-map among them is shared, not owned.
void DestroyMap(field_map* map, std::vector<field_map*>& path) {
  path.push_back(map);
  for (auto& entry : *map) {
    field_descriptor* field = entry.second;
    field_map* sub = field->subMsgFields;
    if (field->type == PROTOBUF_C_TYPE_MESSAGE && sub != nullptr &&
        std::find(path.begin(), path.end(), sub) == path.end()) {
      DestroyMap(sub, path);
      delete sub;
    }
    delete field;
  }
  map->clear();
  path.pop_back();
}

}  // namespace

void FdMapCreate(const ProtobufCMessageDescriptor* descriptor, field_map* map) {
  BuildPath path;
  FillMap(descriptor, map, path);
}

void FdMapDestroy(field_map* map) {
  if (map == nullptr) return;
  std::vector<field_map*> path;
  DestroyMap(map, path);
}
