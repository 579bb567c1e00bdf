// Field maps built from the message descriptors that protobuf-c's code generator compiles into
// a program, so that messages known at compile time go through the same translators as those of
// the descriptor files. The map object is the caller's; its contents (the descriptors and every
// sub-message map) are created by FdMapCreate and freed by FdMapDestroy. Not thread-safe: the
// caller serialises its use of a map.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include "libkwm/infra/ProtoDescriptors.h"

// Fills the empty `map` from `descriptor`: one field_descriptor per field, with its label (a
// proto3 singular field, LABEL_NONE, becomes OPTIONAL), type and flags; every member of one
// oneof gets the oneof's lowest field number as unionId; a MESSAGE field gets its own map of the
// sub-message's fields. A message type met again on the way down (a recursive type) shares the
// map already being built for it instead of being expanded again. An allocation failure ends the
// process.
void FdMapCreate(const ProtobufCMessageDescriptor* descriptor, field_map* map);

// Frees every descriptor and sub-map that FdMapCreate put into `map` and leaves it empty; the
// map object stays the caller's.
void FdMapDestroy(field_map* map);
