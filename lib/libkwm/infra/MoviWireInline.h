// The wire primitives as inline functions, for the translators' hot paths inside the library:
// calls through the exported movi_ functions of a shared library cannot be inlined. MoviWire.cpp
// exports each of these under its movi_ name; the behaviour is documented in MoviWire.h.
#pragma once

#include <protobuf-c/protobuf-c.h>
#include <stdint.h>
#include <string.h>

#include "libkwm/infra/MoviWire.h"

namespace moviwire {

// The sizes and writers sit in the request encoder's per-value path: always inlined there.
#define MOVIWIRE_INLINE inline __attribute__((always_inline))

constexpr uint8_t kMore = 0x80;  // continuation bit of a varint byte

MOVIWIRE_INLINE uint32_t ZigZag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

MOVIWIRE_INLINE uint64_t ZigZag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// Bytes of a varint that ends within the first limit bytes, or 0.
inline uint32_t VarintEnd(uint32_t limit, const uint8_t* data) {
  for (uint32_t i = 0; i < limit; ++i) {
    if ((data[i] & kMore) == 0) return i + 1;
  }
  return 0;
}

inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline uint32_t ParseUint32(uint32_t n, const uint8_t* data);

MOVIWIRE_INLINE uint32_t GetTagSize(uint32_t number) {
  if (number < (1u << 4)) return 1;
  if (number < (1u << 11)) return 2;
  if (number < (1u << 18)) return 3;
  if (number < (1u << 25)) return 4;
  return 5;
}

MOVIWIRE_INLINE uint32_t Uint32Size(uint32_t value) {
  if (value < (1u << 7)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 21)) return 3;
  if (value < (1u << 28)) return 4;
  return 5;
}

MOVIWIRE_INLINE uint32_t Int32Size(int32_t value) {
  return value < 0 ? 10 : Uint32Size(static_cast<uint32_t>(value));
}

MOVIWIRE_INLINE uint32_t Sint32Size(int32_t value) { return Uint32Size(ZigZag32(value)); }

MOVIWIRE_INLINE uint32_t Uint64Size(uint64_t value) {
  uint32_t high = static_cast<uint32_t>(value >> 32);
  if (high == 0) return Uint32Size(static_cast<uint32_t>(value));
  if (high < (1u << 3)) return 5;
  if (high < (1u << 10)) return 6;
  if (high < (1u << 17)) return 7;
  if (high < (1u << 24)) return 8;
  if (high < (1u << 31)) return 9;
  return 10;
}

MOVIWIRE_INLINE uint32_t Sint64Size(int64_t value) { return Uint64Size(ZigZag64(value)); }

inline uint32_t GetTypeMinSize(ProtobufCType type) {
  switch (type) {
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT:
      return 4;
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
      return 8;
    default:
      return 1;
  }
}

// Only scalars pack; a packed flag on a text or message field is not honoured. (The
// translators' shared rule, not one of the exported primitives.)
inline bool IsPackableType(ProtobufCType type) {
  return type != PROTOBUF_C_TYPE_STRING && type != PROTOBUF_C_TYPE_BYTES &&
         type != PROTOBUF_C_TYPE_MESSAGE;
}

MOVIWIRE_INLINE uint32_t Uint32Pack(uint32_t value, uint8_t* out) {
  uint32_t n = 0;
  if (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | kMore);
    value >>= 7;
    if (value >= 0x80) {
      out[n++] = static_cast<uint8_t>(value | kMore);
      value >>= 7;
      if (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | kMore);
        value >>= 7;
        if (value >= 0x80) {
          out[n++] = static_cast<uint8_t>(value | kMore);
          value >>= 7;
        }
      }
    }
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

MOVIWIRE_INLINE uint32_t Int32Pack(int32_t value, uint8_t* out) {
  if (value >= 0) return Uint32Pack(static_cast<uint32_t>(value), out);
  out[0] = static_cast<uint8_t>(value | kMore);
  out[1] = static_cast<uint8_t>((value >> 7) | kMore);
  out[2] = static_cast<uint8_t>((value >> 14) | kMore);
  out[3] = static_cast<uint8_t>((value >> 21) | kMore);
  out[4] = static_cast<uint8_t>((value >> 28) | kMore);
  out[5] = out[6] = out[7] = out[8] = 0xFF;
  out[9] = 0x01;
  return 10;
}

MOVIWIRE_INLINE uint32_t Sint32Pack(int32_t value, uint8_t* out) {
  return Uint32Pack(ZigZag32(value), out);
}

MOVIWIRE_INLINE uint32_t Uint64Pack(uint64_t value, uint8_t* out) {
  uint32_t high = static_cast<uint32_t>(value >> 32);
  uint32_t low = static_cast<uint32_t>(value);
  if (high == 0) return Uint32Pack(low, out);
  out[0] = static_cast<uint8_t>(low | kMore);
  out[1] = static_cast<uint8_t>((low >> 7) | kMore);
  out[2] = static_cast<uint8_t>((low >> 14) | kMore);
  out[3] = static_cast<uint8_t>((low >> 21) | kMore);
  if (high < 8) {
    out[4] = static_cast<uint8_t>((high << 4) | (low >> 28));
    return 5;
  }
  out[4] = static_cast<uint8_t>(((high & 7) << 4) | (low >> 28) | kMore);
  return 5 + Uint32Pack(high >> 3, out + 5);
}

MOVIWIRE_INLINE uint32_t Sint64Pack(int64_t value, uint8_t* out) {
  return Uint64Pack(ZigZag64(value), out);
}

MOVIWIRE_INLINE uint32_t TagPack(uint32_t number, uint8_t* out) {
  if (number < (1u << 29)) return Uint32Pack(number << 3, out);
  return Uint64Pack(static_cast<uint64_t>(number) << 3, out);
}

MOVIWIRE_INLINE uint32_t Fixed32Pack(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return 4;
}

MOVIWIRE_INLINE uint32_t Fixed64Pack(uint64_t value, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return 8;
}

MOVIWIRE_INLINE uint32_t BooleanPack(int32_t value, uint8_t* out) {
  out[0] = value ? 1 : 0;
  return 1;
}

inline uint32_t StringPack(const char* text, uint8_t* out) {
  if (text == nullptr) {
    out[0] = 0;
    return 1;
  }
  uint32_t len = static_cast<uint32_t>(strlen(text));
  uint32_t prefix = Uint32Pack(len, out);
  memcpy(out + prefix, text, len);
  return prefix + len;
}

inline uint32_t BinaryDataPack(const movi_binary_data* bd, uint8_t* out) {
  uint32_t prefix = Uint32Pack(bd->len, out);
  if (bd->len > 0) memcpy(out + prefix, bd->data, bd->len);
  return prefix + bd->len;
}

inline uint32_t ParseTagAndWiretype(uint32_t len, const uint8_t* data, uint32_t* number_out,
                                    uint32_t* wire_type_out) {
  *wire_type_out = data[0] & 7;
  uint32_t number = (data[0] >> 3) & 0x0F;
  if ((data[0] & kMore) == 0) {
    *number_out = number;
    return 1;
  }
  uint32_t limit = Min(len, 5);
  for (uint32_t i = 1; i < limit; ++i) {
    number |= static_cast<uint32_t>(data[i] & 0x7F) << (4 + 7 * (i - 1));
    if ((data[i] & kMore) == 0) {
      *number_out = number;
      return i + 1;
    }
  }
  return 0;
}

inline uint32_t ScanLengthPrefixedData(uint32_t len, const uint8_t* data,
                                       uint32_t* prefix_len_out) {
  if (len == 0) return 0;
  uint32_t prefix = VarintEnd(Min(len, 5), data);
  if (prefix == 0) return 0;
  uint32_t payload = ParseUint32(prefix, data);
  if (payload > len - prefix) return 0;
  *prefix_len_out = prefix;
  return prefix + payload;
}

inline uint32_t ScanVarint(uint32_t len, const uint8_t* data) {
  return VarintEnd(Min(len, 10), data);
}

inline uint32_t ParseUint32(uint32_t n, const uint8_t* data) {
  uint32_t value = 0;
  uint32_t masked = Min(n, 4);
  for (uint32_t i = 0; i < masked; ++i) value |= static_cast<uint32_t>(data[i] & 0x7F) << (7 * i);
  if (n >= 5) value |= static_cast<uint32_t>(data[4]) << 28;
  return value;
}

inline int32_t ParseInt32(uint32_t n, const uint8_t* data) {
  return static_cast<int32_t>(ParseUint32(n, data));
}

inline uint64_t ParseUint64(uint32_t n, const uint8_t* data) {
  if (n < 5) return ParseUint32(n, data);
  uint64_t value = 0;
  uint32_t used = Min(n, 10);  // groups past the tenth fall beyond 64 bits
  for (uint32_t i = 0; i < used; ++i) value |= static_cast<uint64_t>(data[i] & 0x7F) << (7 * i);
  return value;
}

inline int32_t Unzigzag32(uint32_t value) {
  return static_cast<int32_t>((value & 1) ? ~(value >> 1) : (value >> 1));
}

inline int64_t Unzigzag64(uint64_t value) {
  return static_cast<int64_t>((value & 1) ? ~(value >> 1) : (value >> 1));
}

inline int32_t ParseBoolean(uint32_t n, const uint8_t* data) {
  for (uint32_t i = 0; i < n; ++i) {
    if (data[i] & 0x7F) return 1;
  }
  return 0;
}

inline uint32_t ParseFixedUint32(const uint8_t* data) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

inline uint64_t ParseFixedUint64(const uint8_t* data) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
  return value;
}

#undef MOVIWIRE_INLINE

}  // namespace moviwire
