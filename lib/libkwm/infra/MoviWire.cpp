#include "libkwm/infra/MoviWire.h"

#include <stdlib.h>

#include "libkwm/infra/MoviWireInline.h"

extern "C" {

uint32_t movi_get_tag_size(uint32_t number) { return moviwire::GetTagSize(number); }
uint32_t movi_uint32_size(uint32_t value) { return moviwire::Uint32Size(value); }
uint32_t movi_int32_size(int32_t value) { return moviwire::Int32Size(value); }
uint32_t movi_sint32_size(int32_t value) { return moviwire::Sint32Size(value); }
uint32_t movi_uint64_size(uint64_t value) { return moviwire::Uint64Size(value); }
uint32_t movi_sint64_size(int64_t value) { return moviwire::Sint64Size(value); }
uint32_t movi_get_type_min_size(ProtobufCType type) { return moviwire::GetTypeMinSize(type); }
uint32_t movi_uint32_pack(uint32_t value, uint8_t* out) { return moviwire::Uint32Pack(value, out); }
uint32_t movi_int32_pack(int32_t value, uint8_t* out) { return moviwire::Int32Pack(value, out); }
uint32_t movi_sint32_pack(int32_t value, uint8_t* out) { return moviwire::Sint32Pack(value, out); }
uint32_t movi_uint64_pack(uint64_t value, uint8_t* out) { return moviwire::Uint64Pack(value, out); }
uint32_t movi_sint64_pack(int64_t value, uint8_t* out) { return moviwire::Sint64Pack(value, out); }
uint32_t movi_tag_pack(uint32_t number, uint8_t* out) { return moviwire::TagPack(number, out); }
uint32_t movi_fixed32_pack(uint32_t value, uint8_t* out) {
  return moviwire::Fixed32Pack(value, out);
}
uint32_t movi_fixed64_pack(uint64_t value, uint8_t* out) {
  return moviwire::Fixed64Pack(value, out);
}
uint32_t movi_boolean_pack(int32_t value, uint8_t* out) {
  return moviwire::BooleanPack(value, out);
}
uint32_t movi_string_pack(const char* text, uint8_t* out) {
  return moviwire::StringPack(text, out);
}
uint32_t movi_binary_data_pack(const movi_binary_data* bd, uint8_t* out) {
  return moviwire::BinaryDataPack(bd, out);
}
uint32_t movi_parse_tag_and_wiretype(uint32_t len, const uint8_t* data, uint32_t* number_out,
                                     uint32_t* wire_type_out) {
  return moviwire::ParseTagAndWiretype(len, data, number_out, wire_type_out);
}
uint32_t movi_scan_length_prefixed_data(uint32_t len, const uint8_t* data,
                                        uint32_t* prefix_len_out) {
  return moviwire::ScanLengthPrefixedData(len, data, prefix_len_out);
}
uint32_t movi_scan_varint(uint32_t len, const uint8_t* data) {
  return moviwire::ScanVarint(len, data);
}
uint32_t movi_parse_uint32(uint32_t n, const uint8_t* data) {
  return moviwire::ParseUint32(n, data);
}
int32_t movi_parse_int32(uint32_t n, const uint8_t* data) { return moviwire::ParseInt32(n, data); }
uint64_t movi_parse_uint64(uint32_t n, const uint8_t* data) {
  return moviwire::ParseUint64(n, data);
}
int32_t movi_unzigzag32(uint32_t value) { return moviwire::Unzigzag32(value); }
int64_t movi_unzigzag64(uint64_t value) { return moviwire::Unzigzag64(value); }
int32_t movi_parse_boolean(uint32_t n, const uint8_t* data) {
  return moviwire::ParseBoolean(n, data);
}
uint32_t movi_parse_fixed_uint32(const uint8_t* data) { return moviwire::ParseFixedUint32(data); }
uint64_t movi_parse_fixed_uint64(const uint8_t* data) { return moviwire::ParseFixedUint64(data); }

void* movi_do_alloc(ProtobufCAllocator* allocator, size_t size) {
  return allocator->alloc(allocator->allocator_data, size);
}

void movi_do_free(ProtobufCAllocator* allocator, void* block) {
  if (block != NULL) allocator->free(allocator->allocator_data, block);
}

void* movi_system_alloc(void* /*allocator_data*/, size_t size) { return malloc(size); }

void movi_system_free(void* /*allocator_data*/, void* block) { free(block); }

}  // extern "C"
