// Field maps built from protoc-c's compiled descriptors.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libkwm/infra/FdMap.h"
#include "translation.pb-c.h"
#include "translation3.pb-c.h"

namespace {

// Builds field maps from several compiled descriptors and checks single entries: type, label,
// flags, union id and the pointer to a nested map. OwnedMap pairs FdMapCreate with FdMapDestroy,
// so a test that leaves early through a failed ASSERT still releases its map; the last test calls
// both by hand to see what the map holds after each. Nested levels are reached through
// subMsgFields, and for recursive types those pointers are compared by address, because such a
// field leads back to a map that already exists.
struct OwnedMap {
  explicit OwnedMap(const ProtobufCMessageDescriptor* descriptor) { FdMapCreate(descriptor, &map); }
  ~OwnedMap() { FdMapDestroy(&map); }
  // The lookup is const and goes through at(), so asking for a field number cannot add an entry
  // and disturb the sizes that the tests count.
  const field_descriptor& operator[](uint32_t id) const { return *map.at(id); }
  field_map map;
};

TEST(FdMap, TypesLabelsAndFlags) {
  OwnedMap scalars(&kwmtest__scalars__descriptor);
  ASSERT_EQ(scalars.map.size(), 19u);
  // Indexed by field number minus one: types[0] belongs to field 1 and types[16], the message
  // type, to field 17.
  const ProtobufCType types[] = {
      PROTOBUF_C_TYPE_INT32,   PROTOBUF_C_TYPE_SINT32,  PROTOBUF_C_TYPE_SFIXED32,
      PROTOBUF_C_TYPE_INT64,   PROTOBUF_C_TYPE_SINT64,  PROTOBUF_C_TYPE_SFIXED64,
      PROTOBUF_C_TYPE_UINT32,  PROTOBUF_C_TYPE_FIXED32, PROTOBUF_C_TYPE_UINT64,
      PROTOBUF_C_TYPE_FIXED64, PROTOBUF_C_TYPE_FLOAT,   PROTOBUF_C_TYPE_DOUBLE,
      PROTOBUF_C_TYPE_BOOL,    PROTOBUF_C_TYPE_ENUM,    PROTOBUF_C_TYPE_STRING,
      PROTOBUF_C_TYPE_BYTES,   PROTOBUF_C_TYPE_MESSAGE};
  for (uint32_t id = 1; id <= 17; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(scalars[id].type, types[id - 1]);
    EXPECT_EQ(scalars[id].label, PROTOBUF_C_LABEL_OPTIONAL);
    EXPECT_EQ(scalars[id].flags, 0u);
    EXPECT_EQ(scalars[id].unionId, KWM_NO_UNION_ID);
    EXPECT_EQ(scalars[id].name, "");
    EXPECT_EQ(scalars[id].subMessage, "");
    // Field 17 is the one message here, so a nested map on another field fails this as surely as a
    // missing one on 17.
    EXPECT_EQ(scalars[id].subMsgFields != nullptr, id == 17);
  }
  // A number far away from the others is found under its own value, so numbers need not be dense.
  EXPECT_EQ(scalars[32767].type, PROTOBUF_C_TYPE_STRING);
  const field_map& leaf = *scalars[17].subMsgFields;
  ASSERT_EQ(leaf.size(), 2u);
  EXPECT_EQ(leaf.at(1)->type, PROTOBUF_C_TYPE_STRING);
  EXPECT_EQ(leaf.at(2)->type, PROTOBUF_C_TYPE_INT32);

  OwnedMap repeated(&kwmtest__repeated__descriptor);
  for (const auto& entry : repeated.map) {
    SCOPED_TRACE(entry.first);
    EXPECT_EQ(entry.second->label, PROTOBUF_C_LABEL_REPEATED);
    EXPECT_EQ(entry.second->flags, entry.first <= 14 ? KWM_FIELD_FLAG_PACKED : 0u);
  }
  OwnedMap required(&kwmtest__required__descriptor);
  EXPECT_EQ(required[1].label, PROTOBUF_C_LABEL_REQUIRED);
  EXPECT_EQ(required[4].label, PROTOBUF_C_LABEL_OPTIONAL);

  // proto3: singular fields carry no label and are taken as optional; lists are packed by
  // default unless marked otherwise.
  OwnedMap plain3(&kwmtest3__plain3__descriptor);
  EXPECT_EQ(plain3[1].label, PROTOBUF_C_LABEL_OPTIONAL);
  EXPECT_EQ(plain3[6].label, PROTOBUF_C_LABEL_OPTIONAL);
  EXPECT_EQ(plain3[7].flags, KWM_FIELD_FLAG_PACKED);
  EXPECT_EQ(plain3[8].flags, 0u);
  EXPECT_EQ(plain3[10].label, PROTOBUF_C_LABEL_OPTIONAL);
  // A oneof's id is its lowest field number, here 10, and both members carry it.
  EXPECT_EQ(plain3[10].unionId, 10u);
  EXPECT_EQ(plain3[11].unionId, 10u);
  // A map is a list of entry messages.
  EXPECT_EQ(plain3[12].type, PROTOBUF_C_TYPE_MESSAGE);
  EXPECT_EQ(plain3[12].label, PROTOBUF_C_LABEL_REPEATED);
  EXPECT_EQ(plain3[12].subMsgFields->at(2)->type, PROTOBUF_C_TYPE_STRING);
}

TEST(FdMap, InterleavedOneofsGetOneUnionIdEach) {
  OwnedMap choice(&kwmtest__choice__descriptor);
  // The numbers of the two oneofs alternate, so grouping neighbours would split them: 2, 4 and 6
  // must all get id 2, while 3 and 5 get id 3.
  for (uint32_t id : {2u, 4u, 6u}) {
    EXPECT_EQ(choice[id].unionId, 2u) << id;
    EXPECT_EQ(choice[id].flags, KWM_FIELD_FLAG_ONEOF);
  }
  for (uint32_t id : {3u, 5u}) EXPECT_EQ(choice[id].unionId, 3u) << id;
  for (uint32_t id : {1u, 7u}) EXPECT_EQ(choice[id].unionId, KWM_NO_UNION_ID) << id;
  ASSERT_NE(choice[6].subMsgFields, nullptr);
  EXPECT_EQ(choice[6].subMsgFields->size(), 2u);
}

TEST(FdMap, RecursiveTypesShareTheMapBeingBuilt) {
  OwnedMap tree(&kwmtest__tree__descriptor);
  // Equal addresses are required, not just equal contents: building a fresh map for each recursive
  // field would never come to an end.
  EXPECT_EQ(tree[2].subMsgFields, &tree.map);
  EXPECT_EQ(tree[3].subMsgFields, &tree.map);
  const field_map* forest = tree[4].subMsgFields;
  ASSERT_NE(forest, nullptr);
  EXPECT_EQ(forest->at(1)->subMsgFields, &tree.map);  // back through another message

  // Below another message, the recursive type gets its own map, shared by its own fields.
  OwnedMap everything(&kwmtest__everything__descriptor);
  field_map* inner = everything[6].subMsgFields;
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner, &everything.map);
  EXPECT_EQ(inner->at(3)->subMsgFields, inner);
  field_map* nest = everything[8].subMsgFields;
  EXPECT_EQ(nest->at(2)->subMsgFields, nest);
}

TEST(FdMap, DestroyEmptiesTheMapForReuse) {
  field_map map;
  FdMapCreate(&kwmtest__everything__descriptor, &map);
  EXPECT_EQ(map.size(), 8u);
  FdMapDestroy(&map);  // the sanitizers see any leak or double free among the levels
  EXPECT_TRUE(map.empty());
  FdMapCreate(&kwmtest__maps__descriptor, &map);
  EXPECT_EQ(map.size(), 3u);
  // Field 2 holds map entries, field 2 of an entry is its value, and that value is a message with
  // two fields, so the next destroy has three levels to release.
  EXPECT_EQ(map.at(2)->subMsgFields->at(2)->subMsgFields->size(), 2u);
  FdMapDestroy(&map);
  EXPECT_TRUE(map.empty());
  // A null descriptor yields an empty map, which must still be accepted by FdMapDestroy.
  FdMapCreate(nullptr, &map);
  EXPECT_TRUE(map.empty());
  FdMapDestroy(&map);
}

}  // namespace
