// The protobuf wire primitives of the library: size, write, scan and read tags, varints, ZigZag
// values, fixed-width values and length-prefixed byte strings, plus the pluggable allocator.
// Every function is pure (no state, no locks) and safe on any thread. No writer checks the room
// left in its output: the caller reserves it first with the size functions. Fixed-width values
// are least significant byte first on every host.
#pragma once

#include <protobuf-c/protobuf-c.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Wire types of a tag's low 3 bits.
enum {
  MOVI_WIRE_TYPE_VARINT = 0,
  MOVI_WIRE_TYPE_64BIT = 1,
  MOVI_WIRE_TYPE_LENGTH_PREFIXED = 2,
  MOVI_WIRE_TYPE_32BIT = 5,
};

// A byte string by length: it may hold NULs.
typedef struct movi_binary_data {
  uint32_t len;
  const uint8_t* data;
} movi_binary_data;

// ---- Sizes ----
uint32_t movi_get_tag_size(uint32_t number);
uint32_t movi_uint32_size(uint32_t value);
uint32_t movi_int32_size(int32_t value);  // 10 for any negative value
uint32_t movi_sint32_size(int32_t value);
uint32_t movi_uint64_size(uint64_t value);
uint32_t movi_sint64_size(int64_t value);
// Smallest encoded size of one value of the type: 4 or 8 for the fixed widths, else 1.
uint32_t movi_get_type_min_size(ProtobufCType type);

// ---- Writers: each returns the number of bytes written at out ----
// Writes the tag with wire type bits 0; the caller ORs the wire type into out[0].
uint32_t movi_tag_pack(uint32_t number, uint8_t* out);
uint32_t movi_uint32_pack(uint32_t value, uint8_t* out);
uint32_t movi_int32_pack(int32_t value, uint8_t* out);  // negative: 10 bytes, sign-extended
uint32_t movi_sint32_pack(int32_t value, uint8_t* out);
uint32_t movi_uint64_pack(uint64_t value, uint8_t* out);
uint32_t movi_sint64_pack(int64_t value, uint8_t* out);
uint32_t movi_fixed32_pack(uint32_t value, uint8_t* out);
uint32_t movi_fixed64_pack(uint64_t value, uint8_t* out);
uint32_t movi_boolean_pack(int32_t value, uint8_t* out);
// Null and "" both write the single byte 0; else the length up to the terminator and the text.
uint32_t movi_string_pack(const char* text, uint8_t* out);
uint32_t movi_binary_data_pack(const movi_binary_data* bd, uint8_t* out);

// ---- Scanners and readers: data is the first byte to read, len the bytes available ----
// Stores the wire type at once; returns the tag length (at most min(len, 5) bytes read) and
// stores the field number, or returns 0 (number not stored) when the tag does not end in time.
// len must be at least 1.
uint32_t movi_parse_tag_and_wiretype(uint32_t len, const uint8_t* data, uint32_t* number_out,
                                     uint32_t* wire_type_out);
// Returns prefix length + payload length and stores the prefix length, or 0 when len is 0, the
// length varint does not end within min(len, 5) bytes, or the payload does not fit in len.
uint32_t movi_scan_length_prefixed_data(uint32_t len, const uint8_t* data,
                                        uint32_t* prefix_len_out);
// Length of the varint at data (at most min(len, 10)), 0 when it does not end in time.
uint32_t movi_scan_varint(uint32_t len, const uint8_t* data);
// The readers take the varint length n a scanner returned; they read at most n bytes.
uint32_t movi_parse_uint32(uint32_t n, const uint8_t* data);
int32_t movi_parse_int32(uint32_t n, const uint8_t* data);
uint64_t movi_parse_uint64(uint32_t n, const uint8_t* data);
int32_t movi_unzigzag32(uint32_t value);
int64_t movi_unzigzag64(uint64_t value);
int32_t movi_parse_boolean(uint32_t n, const uint8_t* data);
uint32_t movi_parse_fixed_uint32(const uint8_t* data);  // reads 4 bytes
uint64_t movi_parse_fixed_uint64(const uint8_t* data);  // reads 8 bytes

// ---- Allocator hooks ----
// Calls the allocation hook; the result is unchecked (callers check it).
void* movi_do_alloc(ProtobufCAllocator* allocator, size_t size);
// Calls the release hook unless block is null.
void movi_do_free(ProtobufCAllocator* allocator, void* block);
void* movi_system_alloc(void* allocator_data, size_t size);  // malloc
void movi_system_free(void* allocator_data, void* block);    // free

#ifdef __cplusplus
}
#endif
