// The names descriptor files give field types and labels ("PROTOBUF_C_TYPE_INT32",
// "PROTOBUF_C_LABEL_REPEATED"), for a field as libprotobuf describes it.
#pragma once

#include <google/protobuf/descriptor.h>

namespace kwmtest {

// NULL for a type without descriptor form (groups).
inline const char* ProtobufCTypeName(google::protobuf::FieldDescriptor::Type type) {
  using google::protobuf::FieldDescriptor;
  // Chosen by the declared type, not the C++ type: int32, sint32 and sfixed32 fields are all int32
  // in C++ but get three different names here, because their encodings differ.
  switch (type) {
    case FieldDescriptor::TYPE_INT32: return "PROTOBUF_C_TYPE_INT32";
    case FieldDescriptor::TYPE_SINT32: return "PROTOBUF_C_TYPE_SINT32";
    case FieldDescriptor::TYPE_SFIXED32: return "PROTOBUF_C_TYPE_SFIXED32";
    case FieldDescriptor::TYPE_INT64: return "PROTOBUF_C_TYPE_INT64";
    case FieldDescriptor::TYPE_SINT64: return "PROTOBUF_C_TYPE_SINT64";
    case FieldDescriptor::TYPE_SFIXED64: return "PROTOBUF_C_TYPE_SFIXED64";
    case FieldDescriptor::TYPE_UINT32: return "PROTOBUF_C_TYPE_UINT32";
    case FieldDescriptor::TYPE_FIXED32: return "PROTOBUF_C_TYPE_FIXED32";
    case FieldDescriptor::TYPE_UINT64: return "PROTOBUF_C_TYPE_UINT64";
    case FieldDescriptor::TYPE_FIXED64: return "PROTOBUF_C_TYPE_FIXED64";
    case FieldDescriptor::TYPE_FLOAT: return "PROTOBUF_C_TYPE_FLOAT";
    case FieldDescriptor::TYPE_DOUBLE: return "PROTOBUF_C_TYPE_DOUBLE";
    case FieldDescriptor::TYPE_BOOL: return "PROTOBUF_C_TYPE_BOOL";
    case FieldDescriptor::TYPE_ENUM: return "PROTOBUF_C_TYPE_ENUM";
    case FieldDescriptor::TYPE_STRING: return "PROTOBUF_C_TYPE_STRING";
    case FieldDescriptor::TYPE_BYTES: return "PROTOBUF_C_TYPE_BYTES";
    case FieldDescriptor::TYPE_MESSAGE: return "PROTOBUF_C_TYPE_MESSAGE";
    // Groups end up here, so a caller has to check for NULL before making a std::string of the
    // result.
    default: return nullptr;
  }
}

// The field must not be NULL. The result is a string literal, so nobody frees it.
inline const char* ProtobufCLabelName(const google::protobuf::FieldDescriptor* field) {
  // A field that is neither required nor repeated counts as optional, including a proto3 field
  // written without a label. A "repeated int32" field gives PROTOBUF_C_LABEL_REPEATED, and so does
  // a map, which libprotobuf describes as a repeated message.
  return field->is_required()   ? "PROTOBUF_C_LABEL_REQUIRED"
         : field->is_repeated() ? "PROTOBUF_C_LABEL_REPEATED"
                                : "PROTOBUF_C_LABEL_OPTIONAL";
}

}  // namespace kwmtest
