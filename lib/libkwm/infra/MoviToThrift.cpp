#include "libkwm/infra/MoviToThrift.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>

#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/MoviWire.h"
#include "libkwm/infra/MoviWireInline.h"
#include "platform/Assert.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
namespace tp = apache::thrift::protocol;

static_assert(TApplicationException::PROTOCOL_ERROR == 7, "exception replies carry type 7");

namespace {

// The rendered body of a reply written through the binary protocol: the bytes that the
// protocol's own writes would give, built in memory first so that a reply that fails to decode
// half way leaves nothing behind. One per thread, kept across replies (see ThreadStaging).
class StagingBuffer {
 public:
  StagingBuffer() = default;
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  ~StagingBuffer() { std::free(data_); }

  void Clear() { size_ = 0; }
  // Gives a large block back, so that one huge reply does not stay with the thread.
  void Trim(size_t keep) {
    if (capacity_ <= keep) return;
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  size_t Size() const { return size_; }
  const uint8_t* Data() const { return data_; }
  uint8_t* At(size_t pos) { return data_ + pos; }

  // n more bytes at the end, to be filled by the caller.
  uint8_t* Grow(size_t n) {
    if (capacity_ - size_ < n) Reserve(n);
    uint8_t* out = data_ + size_;
    size_ += n;
    return out;
  }

 private:
  void Reserve(size_t n) {
    size_t capacity = capacity_ ? capacity_ : 256;
    while (capacity - size_ < n) capacity *= 2;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Every writer renders on the thread that uses it and finishes before it returns, so one buffer
// per thread serves them all without an allocation per reply.
StagingBuffer& ThreadStaging() {
  static thread_local StagingBuffer buffer;
  return buffer;
}
constexpr size_t kStagingKeep = size_t{1} << 20;


// The Thrift type written for each protobuf type, indexed by ProtobufCType.
constexpr TType kThriftTypeOf[] = {
    tp::T_I32,     // INT32
    tp::T_I32,     // SINT32
    tp::T_I32,     // SFIXED32
    tp::T_I64,     // INT64
    tp::T_I64,     // SINT64
    tp::T_I64,     // SFIXED64
    tp::T_STRING,  // UINT32: decimal text
    tp::T_STRING,  // FIXED32: decimal text
    tp::T_STRING,  // UINT64: decimal text
    tp::T_STRING,  // FIXED64: decimal text
    tp::T_DOUBLE,  // FLOAT, widened
    tp::T_DOUBLE,  // DOUBLE
    tp::T_BOOL,    // BOOL
    tp::T_I32,     // ENUM
    tp::T_STRING,  // STRING
    tp::T_STRING,  // BYTES
    tp::T_STRUCT,  // MESSAGE
};
constexpr uint32_t kLastProtobufType = PROTOBUF_C_TYPE_MESSAGE;
static_assert(sizeof(kThriftTypeOf) / sizeof(kThriftTypeOf[0]) == kLastProtobufType + 1,
              "one Thrift type per protobuf type");

constexpr int kAnyWireType = -1;

// The wire type a singular member of the type must carry. BOOL is read whatever it carries.
int RequiredWireType(ProtobufCType type) {
  switch (type) {
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT: return MOVI_WIRE_TYPE_32BIT;
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: return MOVI_WIRE_TYPE_64BIT;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
    case PROTOBUF_C_TYPE_MESSAGE: return MOVI_WIRE_TYPE_LENGTH_PREFIXED;
    case PROTOBUF_C_TYPE_BOOL: return kAnyWireType;
    default: return MOVI_WIRE_TYPE_VARINT;
  }
}

// Thrift field ids are the low 16 bits of the field number, taken as signed.
int16_t ThriftFieldId(uint32_t number) {
  return static_cast<int16_t>(static_cast<uint16_t>(number & 0xFFFF));
}

// The trace of a packed varint element that does not end within the payload.
const char* BadPackedVarintFormat(ProtobufCType type) {
  switch (type) {
    case PROTOBUF_C_TYPE_INT32: return "%s: Bad packed-repeated int32 value";
    case PROTOBUF_C_TYPE_SINT32: return "%s:Bad packed-repeated sint32 value";
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_ENUM: return "%s:Bad packed-repeated enum or uint32 value";
    case PROTOBUF_C_TYPE_SINT64: return "%s:Bad packed-repeated sint64 value";
    default: return "%s:Bad packed-repeated int64/uint64 value";
  }
}

void TraceBadPackedVarint(const char* op, ProtobufCType type) {
  // The format is one of the fixed texts above, each with a single %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  LogManager::GetInstance()->TraceThrift(BadPackedVarintFormat(type), op);
#pragma GCC diagnostic pop
}

// A descriptor's type and label as stored, read without loading them as enums: a descriptor may
// hold a number outside the enumeration, which must be refused, not trusted.
static_assert(sizeof(ProtobufCType) == sizeof(int32_t) && sizeof(ProtobufCLabel) == sizeof(int32_t),
              "protobuf-c enumerations are int sized");
uint32_t StoredType(const field_descriptor* field) {
  int32_t raw;
  std::memcpy(&raw, &field->type, sizeof raw);
  return static_cast<uint32_t>(raw);
}
uint32_t StoredLabel(const field_descriptor* field) {
  int32_t raw;
  std::memcpy(&raw, &field->label, sizeof raw);
  return static_cast<uint32_t>(raw);
}

enum class PackedClass { kFixed32, kFixed64, kVarint, kBool };

PackedClass PackedClassOf(ProtobufCType type) {
  switch (type) {
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT: return PackedClass::kFixed32;
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: return PackedClass::kFixed64;
    case PROTOBUF_C_TYPE_BOOL: return PackedClass::kBool;
    default: return PackedClass::kVarint;
  }
}

// One member of a protobuf message as the scan found it.
struct _ScannedProtoMember {
  uint32_t tag = 0;  // field number
  uint8_t wireType = 0;
  uint8_t prefixLen = 0;                    // length prefix of a wire type 2 value, else 0
  const field_descriptor* field = nullptr;  // borrowed from the field map
  uint32_t len = 0;                         // bytes of the value, prefix included; a run extends it
  const uint8_t* data = nullptr;            // first byte of the value
  uint32_t rem = 0;                         // bytes from data to the end of the bytes scanned

  const uint8_t* Payload() const { return data + prefixLen; }
  uint32_t PayloadLen() const { return len - prefixLen; }
};

// Finds the length of m's value from its wire type, data and rem. Failures are traced under op
// with the value's offset; a bad length prefix only when tracePrefix is set.
inline int MeasureValue(const char* op, _ScannedProtoMember& m, uint32_t offset, bool tracePrefix) {
  m.prefixLen = 0;
  switch (m.wireType) {
    case MOVI_WIRE_TYPE_VARINT:
      m.len = moviwire::ScanVarint(m.rem, m.data);
      if (m.len == 0) {
        LogManager::GetInstance()->TraceThrift("%s:Unterminated varint at offset %d", op,
                                               static_cast<int>(offset));
        return 1;
      }
      return 0;
    case MOVI_WIRE_TYPE_64BIT:
      if (m.rem < 8) {
        LogManager::GetInstance()->TraceThrift("%s:Too short after 64 bit wiretype at offset %d",
                                               op, static_cast<int>(offset));
        return 1;
      }
      m.len = 8;
      return 0;
    case MOVI_WIRE_TYPE_LENGTH_PREFIXED: {
      uint32_t prefixLen = 0;
      m.len = moviwire::ScanLengthPrefixedData(m.rem, m.data, &prefixLen);
      if (m.len == 0) {
        if (tracePrefix) {
          LogManager::GetInstance()->TraceThrift("%s:Empty prefix field length at offset %d", op,
                                                 static_cast<int>(offset));
        }
        return 1;
      }
      m.prefixLen = static_cast<uint8_t>(prefixLen);
      return 0;
    }
    case MOVI_WIRE_TYPE_32BIT:
      if (m.rem < 4) {
        LogManager::GetInstance()->TraceThrift("%s:Too short after 32 bit wiretype at offset %d",
                                               op, static_cast<int>(offset));
        return 1;
      }
      m.len = 4;
      return 0;
    default:
      LogManager::GetInstance()->TraceThrift("%s: unsupported wire type %d at offset %d", op,
                                             static_cast<int>(m.wireType),
                                             static_cast<int>(offset));
      return 1;
  }
}

void PutBigEndian32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

void PutBigEndian64(uint8_t* out, uint64_t v) {
  PutBigEndian32(out, static_cast<uint32_t>(v >> 32));
  PutBigEndian32(out + 4, static_cast<uint32_t>(v));
}

// Decimal texts of unsigned values, two digits per step over 32-bit chunks of eight digits:
// unsigned 64-bit texts are a large part of many replies.
constexpr uint32_t kMaxDecimalDigits = 20;
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly eight digits of v (below 10^8), leading zeros included.
inline void FormatEightDigits(uint32_t v, char* out) {
  const uint32_t high = v / 10000;
  const uint32_t low = v % 10000;
  std::memcpy(out, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(out + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(out + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(out + 6, kDigitPairs + 2 * (low % 100), 2);
}

// The digits of v (below 10^8) without leading zeros; returns their count.
inline uint32_t FormatUpToEightDigits(uint32_t v, char* out) {
  uint32_t digits = 1;
  for (uint32_t bound = 10; digits < 8 && v >= bound; bound *= 10) ++digits;
  char* end = out + digits;
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(out, kDigitPairs + 2 * v, 2);
  } else {
    *out = static_cast<char>('0' + v);
  }
  return digits;
}

// The decimal text of v at out (room for kMaxDecimalDigits); returns its length.
inline uint32_t FormatDecimal(uint64_t v, char* out) {
  constexpr uint64_t kE8 = 100000000;
  if (v < kE8) return FormatUpToEightDigits(static_cast<uint32_t>(v), out);
  if (v < kE8 * kE8) {
    const uint32_t n = FormatUpToEightDigits(static_cast<uint32_t>(v / kE8), out);
    FormatEightDigits(static_cast<uint32_t>(v % kE8), out + n);
    return n + 8;
  }
  const uint64_t rest = v % (kE8 * kE8);
  const uint32_t n = FormatUpToEightDigits(static_cast<uint32_t>(v / (kE8 * kE8)), out);
  FormatEightDigits(static_cast<uint32_t>(rest / kE8), out + n);
  FormatEightDigits(static_cast<uint32_t>(rest % kE8), out + n + 8);
  return n + 16;
}

// Reads the varint at data within min(avail, 10) bytes in one pass: returns its length, or 0
// when it does not end in time, and stores its value (bits beyond 64 dropped). The low 32 bits
// are what the 32-bit readers of the wire primitives give for the same bytes.
inline uint32_t ReadVarint(const uint8_t* data, uint32_t avail, uint64_t& value) {
  const uint32_t limit = avail < 10 ? avail : 10;
  uint64_t v = 0;
  for (uint32_t i = 0; i < limit; ++i) {
    const uint64_t b = data[i];
    v |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      value = v;
      return i + 1;
    }
  }
  return 0;
}

// The three targets of the decoder share one shape of write operations. A list's size is
// either given to ListBegin (kNeedsListSizes) or patched in by ListEnd.

// Writes through any TProtocol; list sizes must be known before their elements.
class ProtocolSink {
 public:
  static constexpr bool kNeedsListSizes = true;

  ProtocolSink(TProtocol* protocol, std::string* text) : protocol_(protocol), text_(text) {}

  void FieldBegin(const char* name, TType type, int16_t id) {
    protocol_->writeFieldBegin(name, type, id);
  }
  void FieldEnd() { protocol_->writeFieldEnd(); }
  void FieldStop() { protocol_->writeFieldStop(); }
  void StructBegin(const char* name) { protocol_->writeStructBegin(name); }
  void StructEnd() { protocol_->writeStructEnd(); }
  size_t ListBegin(TType elementType, uint32_t size) {
    protocol_->writeListBegin(elementType, size);
    return 0;
  }
  void ListEnd(size_t, uint32_t) { protocol_->writeListEnd(); }
  void Bool(bool v) { protocol_->writeBool(v); }
  void I32(int32_t v) { protocol_->writeI32(v); }
  void I64(int64_t v) { protocol_->writeI64(v); }
  void Double(double v) { protocol_->writeDouble(v); }
  void String(const void* data, uint32_t len) {
    text_->assign(static_cast<const char*>(data), len);
    protocol_->writeString(*text_);
  }

 private:
  TProtocol* protocol_;
  std::string* text_;  // reused for every text, so texts cost no allocation once it has grown
};

// Renders into memory exactly what TBinaryProtocol writes (names are not on its wire).
class BinarySink {
 public:
  static constexpr bool kNeedsListSizes = false;

  explicit BinarySink(StagingBuffer& out) : out_(out) {}

  void FieldBegin(const char*, TType type, int16_t id) {
    uint8_t* p = out_.Grow(3);
    p[0] = static_cast<uint8_t>(type);
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8);
    p[2] = static_cast<uint8_t>(id);
  }
  void FieldEnd() {}
  void FieldStop() { *out_.Grow(1) = static_cast<uint8_t>(tp::T_STOP); }
  void StructBegin(const char*) {}
  void StructEnd() {}
  // The size is patched in by ListEnd once the elements are written.
  size_t ListBegin(TType elementType, uint32_t) {
    size_t sizeAt = out_.Size() + 1;
    *out_.Grow(5) = static_cast<uint8_t>(elementType);
    return sizeAt;
  }
  void ListEnd(size_t sizeAt, uint32_t size) { PutBigEndian32(out_.At(sizeAt), size); }
  void Bool(bool v) { *out_.Grow(1) = v ? 1 : 0; }
  void I32(int32_t v) { PutBigEndian32(out_.Grow(4), static_cast<uint32_t>(v)); }
  void I64(int64_t v) { PutBigEndian64(out_.Grow(8), static_cast<uint64_t>(v)); }
  void Double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutBigEndian64(out_.Grow(8), bits);
  }
  void String(const void* data, uint32_t len) {
    uint8_t* p = out_.Grow(size_t{4} + len);
    PutBigEndian32(p, len);
    if (len != 0) std::memcpy(p + 4, data, len);
  }

 private:
  StagingBuffer& out_;
};

// Writes nothing: the decoder run over it only checks that a reply decodes.
class CheckSink {
 public:
  static constexpr bool kNeedsListSizes = false;

  void FieldBegin(const char*, TType, int16_t) {}
  void FieldEnd() {}
  void FieldStop() {}
  void StructBegin(const char*) {}
  void StructEnd() {}
  size_t ListBegin(TType, uint32_t) { return 0; }
  void ListEnd(size_t, uint32_t) {}
  void Bool(bool) {}
  void I32(int32_t) {}
  void I64(int64_t) {}
  void Double(double) {}
  void String(const void*, uint32_t) {}
};

// Walks protobuf bytes member by member, guided by a field map, and writes every value into
// Sink in the order the members arrive. Operations return 0 for success, 1 for failure; after a
// failure the sink holds a partial rendering, which the caller discards (or, for ProtocolSink,
// never reaches: the bytes were checked over CheckSink first).
//
// `depth` is the Thrift struct depth of the struct whose fields are being written; a struct
// that would go deeper than the protocol's recursion limit fails the decoding, so neither the
// stack nor the client's reader is taken deeper than that limit.
template <class Sink>
class ReplyDecoder {
 public:
  ReplyDecoder(Sink& sink, uint32_t depthLimit, bool traceNotices)
      : sink_(sink), depthLimit_(depthLimit), traceNotices_(traceNotices) {}

  int ParseMoviInput(uint32_t len, const uint8_t* data, const field_map* fields, uint32_t depth);

 private:
  // Members mostly arrive in field-number order, so the entry after the last one found is
  // tried before the map is searched.
  static const field_descriptor* LookUp(const field_map* fields, uint32_t number,
                                        field_map::const_iterator& next) {
    if (fields == nullptr) return nullptr;
    field_map::const_iterator it = next;
    if (it == fields->end() || it->first != number) it = fields->find(number);
    if (it == fields->end()) return nullptr;
    next = std::next(it);
    return it->second;
  }
  static bool IsPackedMember(const _ScannedProtoMember& m) {
    return m.wireType == MOVI_WIRE_TYPE_LENGTH_PREFIXED &&
           moviwire::IsPackableType(m.field->type);
  }

  int ProcessMoviInput(_ScannedProtoMember& m, uint32_t depth);
  int ProcessSingleField(const _ScannedProtoMember& m, bool inContainer, uint32_t depth);
  int ProcessRepeatedField(_ScannedProtoMember& m, uint32_t depth);
  int ProcessPackedRepeatedField(ProtobufCType type, const uint8_t* payload, uint32_t n,
                                 uint32_t& elements);
  template <class Visit>
  int ForEachRunMember(const _ScannedProtoMember& first, Visit visit, uint32_t& extraLen);
  int CalcRepeatedFieldCount(const _ScannedProtoMember& first, uint32_t& count);
  int CalcPackedRepeatedFieldCount(ProtobufCType type, uint32_t len, const uint8_t* data,
                                   uint32_t& count);
  int WriteToThrift(const _ScannedProtoMember& m, bool inContainer, uint32_t depth);
  int WriteMessage(const _ScannedProtoMember& m, uint32_t depth);
  void WriteScalar(ProtobufCType type, const uint8_t* data, uint32_t len);
  void WriteDecimal(uint64_t value);
  int RefuseDepth(uint32_t fieldNumber);

  Sink& sink_;
  uint32_t depthLimit_;
  bool traceNotices_;  // trace the members passed over (off on a second pass over the bytes)
};

template <class Sink>
int ReplyDecoder<Sink>::ParseMoviInput(uint32_t len, const uint8_t* data, const field_map* fields,
                                       uint32_t depth) {
  static const char kOp[] = "ParseMoviInput";
  uint32_t pos = 0;
  field_map::const_iterator next;
  if (fields != nullptr) next = fields->begin();
  while (pos < len) {
    uint32_t number = 0;
    uint32_t wireType = 0;
    uint32_t tagLen = moviwire::ParseTagAndWiretype(len - pos, data + pos, &number, &wireType);
    if (tagLen == 0) {
      LogManager::GetInstance()->TraceThrift("%s:Error parsing tag/wiretype at offset %u", kOp,
                                             pos);
      return 1;
    }
    _ScannedProtoMember m;
    m.tag = number;
    m.wireType = static_cast<uint8_t>(wireType);
    m.field = LookUp(fields, number, next);
    m.data = data + pos + tagLen;
    m.rem = len - pos - tagLen;
    if (m.field == nullptr && traceNotices_) {
      LogManager::GetInstance()->TraceThrift("%s:Field id %d not found in the map", kOp,
                                             static_cast<int>(number));
    }
    if (MeasureValue(kOp, m, pos + tagLen, false) != 0) return 1;
    if (m.field != nullptr && ProcessMoviInput(m, depth) != 0) {
      LogManager::GetInstance()->TraceThrift("%s:Error emitting thrift output for %d", kOp,
                                             static_cast<int>(number));
      return 1;
    }
    pos += tagLen + m.len;  // m.len covers a whole repeated run
  }
  return 0;
}

template <class Sink>
int ReplyDecoder<Sink>::ProcessMoviInput(_ScannedProtoMember& m, uint32_t depth) {
  const field_descriptor* field = m.field;
  if (StoredType(field) > kLastProtobufType) {
    LogManager::GetInstance()->TraceThrift("%s:Unrecognized Protobuf type %d", "ProcessSingleField",
                                           static_cast<int>(StoredType(field)));
    return 1;
  }
  if (field->type == PROTOBUF_C_TYPE_MESSAGE && field->subMsgFields == nullptr) {
    // Nothing can decode it; the member is passed over like an unknown one.
    if (traceNotices_) {
      LogManager::GetInstance()->TraceThrift("%s:No field map for message field %d, member skipped",
                                             "ProcessMoviInput", static_cast<int>(m.tag));
    }
    return 0;
  }
  switch (StoredLabel(field)) {
    case PROTOBUF_C_LABEL_REQUIRED:
    case PROTOBUF_C_LABEL_OPTIONAL:
    case PROTOBUF_C_LABEL_NONE:  // proto3 singular
      return ProcessSingleField(m, false, depth);
    case PROTOBUF_C_LABEL_REPEATED: return ProcessRepeatedField(m, depth);
    default:
      LogManager::GetInstance()->TraceThrift("%s:Unrecognized label for tag %d", "ProcessMoviInput",
                                             static_cast<int>(m.tag));
      return 1;
  }
}

template <class Sink>
int ReplyDecoder<Sink>::ProcessSingleField(const _ScannedProtoMember& m, bool inContainer,
                                           uint32_t depth) {
  int required = RequiredWireType(m.field->type);
  if (required != kAnyWireType && m.wireType != required) return 1;
  return WriteToThrift(m, inContainer, depth);
}

// A repeated field's members that follow each other form a run and become one Thrift list.
// Each member of the run may be packed (wire type 2 for a scalar type) or a single element,
// in any mix, as protobuf parsers accept them.
template <class Sink>
int ReplyDecoder<Sink>::ProcessRepeatedField(_ScannedProtoMember& m, uint32_t depth) {
  const ProtobufCType type = m.field->type;
  uint32_t size = 0;
  if (Sink::kNeedsListSizes && CalcRepeatedFieldCount(m, size) != 0) return 1;

  sink_.FieldBegin("", tp::T_LIST, ThriftFieldId(m.tag));
  size_t list = sink_.ListBegin(kThriftTypeOf[type], size);
  uint32_t elements = 0;
  auto writeMember = [&](const _ScannedProtoMember& member) -> int {
    if (IsPackedMember(member)) {
      return ProcessPackedRepeatedField(type, member.Payload(), member.PayloadLen(), elements);
    }
    ++elements;
    return ProcessSingleField(member, true, depth);
  };
  uint32_t extraLen = 0;
  if (ForEachRunMember(m, writeMember, extraLen) != 0) return 1;
  sink_.ListEnd(list, elements);
  sink_.FieldEnd();
  m.len += extraLen;
  return 0;
}

// Calls visit for first and for every member of the same field that directly follows it;
// extraLen receives the bytes of the followers, tags included.
template <class Sink>
template <class Visit>
int ReplyDecoder<Sink>::ForEachRunMember(const _ScannedProtoMember& first, Visit visit,
                                         uint32_t& extraLen) {
  static const char kOp[] = "CalcRepeatedFieldCount";
  extraLen = 0;
  if (visit(first) != 0) return 1;
  const uint8_t* start = first.data + first.len;
  const uint32_t rem = first.rem - first.len;
  _ScannedProtoMember next = first;
  while (extraLen < rem) {
    const uint8_t* at = start + extraLen;
    uint32_t number = 0;
    uint32_t wireType = 0;
    uint32_t tagLen = moviwire::ParseTagAndWiretype(rem - extraLen, at, &number, &wireType);
    if (tagLen == 0) {
      LogManager::GetInstance()->TraceThrift("%s:Error parsing tag/wiretype at offset %u", kOp,
                                             extraLen);
      return 1;
    }
    if (number != first.tag) break;
    next.wireType = static_cast<uint8_t>(wireType);
    next.data = at + tagLen;
    next.rem = rem - extraLen - tagLen;
    if (MeasureValue(kOp, next, extraLen + tagLen, true) != 0) return 1;
    if (visit(next) != 0) return 1;
    extraLen += tagLen + next.len;
  }
  return 0;
}

template <class Sink>
int ReplyDecoder<Sink>::CalcRepeatedFieldCount(const _ScannedProtoMember& first, uint32_t& count) {
  count = 0;
  auto countMember = [&](const _ScannedProtoMember& member) -> int {
    if (!IsPackedMember(member)) {
      ++count;
      return 0;
    }
    uint32_t packed = 0;
    if (CalcPackedRepeatedFieldCount(member.field->type, member.PayloadLen(), member.Payload(),
                                     packed) != 0) {
      return 1;
    }
    count += packed;
    return 0;
  };
  uint32_t extraLen = 0;
  return ForEachRunMember(first, countMember, extraLen);
}

template <class Sink>
int ReplyDecoder<Sink>::CalcPackedRepeatedFieldCount(ProtobufCType type, uint32_t len,
                                                     const uint8_t* data, uint32_t& count) {
  switch (PackedClassOf(type)) {
    case PackedClass::kFixed32: count = len / 4; return 0;
    case PackedClass::kFixed64: count = len / 8; return 0;
    case PackedClass::kBool: count = len; return 0;
    case PackedClass::kVarint: break;
  }
  count = 0;
  for (uint32_t pos = 0; pos < len; ++count) {
    uint32_t n = moviwire::ScanVarint(len - pos, data + pos);
    if (n == 0) {
      TraceBadPackedVarint("CalcPackedRepeatedFieldCount", type);
      return 1;
    }
    pos += n;
  }
  return 0;
}

// Writes the elements of one packed member; a remainder too short for a fixed-width element is
// ignored.
template <class Sink>
int ReplyDecoder<Sink>::ProcessPackedRepeatedField(ProtobufCType type, const uint8_t* payload,
                                                   uint32_t n, uint32_t& elements) {
  static const char kOp[] = "ProcessPackedRepeatedField";
  switch (PackedClassOf(type)) {
    case PackedClass::kFixed32:
    case PackedClass::kFixed64: {
      const uint32_t width = PackedClassOf(type) == PackedClass::kFixed32 ? 4 : 8;
      const uint32_t count = n / width;
      for (uint32_t i = 0; i < count; ++i) WriteScalar(type, payload + i * width, width);
      elements += count;
      return 0;
    }
    case PackedClass::kBool:
      for (uint32_t i = 0; i < n; ++i) {
        if (payload[i] > 1) {
          LogManager::GetInstance()->TraceThrift("%s:Bad packed-repeated boolean value", kOp);
          return 1;
        }
        sink_.Bool(payload[i] == 1);
      }
      elements += n;
      return 0;
    case PackedClass::kVarint: break;
  }
  // One loop per type, so that the type is not looked at again for every element.
  auto each = [&](auto write) -> int {
    for (uint32_t pos = 0; pos < n; ++elements) {
      uint64_t value = 0;
      uint32_t len = ReadVarint(payload + pos, n - pos, value);
      if (len == 0) {
        TraceBadPackedVarint(kOp, type);
        return 1;
      }
      write(value);
      pos += len;
    }
    return 0;
  };
  switch (type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_ENUM:
      return each(
          [this](uint64_t v) { sink_.I32(static_cast<int32_t>(static_cast<uint32_t>(v))); });
    case PROTOBUF_C_TYPE_SINT32:
      return each(
          [this](uint64_t v) { sink_.I32(moviwire::Unzigzag32(static_cast<uint32_t>(v))); });
    case PROTOBUF_C_TYPE_UINT32:
      return each([this](uint64_t v) { WriteDecimal(static_cast<uint32_t>(v)); });
    case PROTOBUF_C_TYPE_INT64:
      return each([this](uint64_t v) { sink_.I64(static_cast<int64_t>(v)); });
    case PROTOBUF_C_TYPE_SINT64:
      return each([this](uint64_t v) { sink_.I64(moviwire::Unzigzag64(v)); });
    default:  // UINT64
      return each([this](uint64_t v) { WriteDecimal(v); });
  }
}

// Writes one decoded value: inside its oneof's union struct when it belongs to one, with its
// own field header unless it is a list element.
template <class Sink>
int ReplyDecoder<Sink>::WriteToThrift(const _ScannedProtoMember& m, bool inContainer,
                                      uint32_t depth) {
  const field_descriptor* field = m.field;
  const TType thriftType = kThriftTypeOf[field->type];
  const bool inUnion = !inContainer && field->unionId != KWM_NO_UNION_ID;
  if (inUnion) {
    if (depth + 1 > depthLimit_) return RefuseDepth(m.tag);
    sink_.FieldBegin("success", tp::T_STRUCT, ThriftFieldId(field->unionId));
    sink_.StructBegin("union");
    ++depth;
  }
  if (!inContainer) sink_.FieldBegin("", thriftType, ThriftFieldId(m.tag));
  switch (field->type) {
    case PROTOBUF_C_TYPE_MESSAGE:
      if (WriteMessage(m, depth) != 0) return 1;
      break;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
      sink_.String(m.Payload(), m.PayloadLen());  // whole, NULs included
      break;
    default: WriteScalar(field->type, m.data, m.len); break;
  }
  if (!inContainer) sink_.FieldEnd();
  if (inUnion) {
    sink_.FieldStop();
    sink_.StructEnd();
    sink_.FieldEnd();
  }
  return 0;
}

template <class Sink>
int ReplyDecoder<Sink>::WriteMessage(const _ScannedProtoMember& m, uint32_t depth) {
  if (depth + 1 > depthLimit_) return RefuseDepth(m.tag);
  sink_.StructBegin("out");
  if (ParseMoviInput(m.PayloadLen(), m.Payload(), m.field->subMsgFields, depth + 1) != 0) {
    LogManager::GetInstance()->TraceThrift("%s:Error emitting contents of structure with id %d",
                                           "WriteToThrift", static_cast<int>(m.tag));
    return 1;
  }
  sink_.FieldStop();
  sink_.StructEnd();
  return 0;
}

template <class Sink>
int ReplyDecoder<Sink>::RefuseDepth(uint32_t fieldNumber) {
  LogManager::GetInstance()->TraceThrift("%s:Field %d nests deeper than the recursion limit of %u",
                                         "WriteToThrift", static_cast<int>(fieldNumber),
                                         depthLimit_);
  return 1;
}

// data and len: the varint (its measured length) or the fixed-width bytes of one value.
template <class Sink>
void ReplyDecoder<Sink>::WriteScalar(ProtobufCType type, const uint8_t* data, uint32_t len) {
  switch (type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_ENUM: sink_.I32(moviwire::ParseInt32(len, data)); break;
    case PROTOBUF_C_TYPE_SINT32:
      sink_.I32(moviwire::Unzigzag32(moviwire::ParseUint32(len, data)));
      break;
    case PROTOBUF_C_TYPE_SFIXED32:
      sink_.I32(static_cast<int32_t>(moviwire::ParseFixedUint32(data)));
      break;
    case PROTOBUF_C_TYPE_FIXED32: WriteDecimal(moviwire::ParseFixedUint32(data)); break;
    case PROTOBUF_C_TYPE_FLOAT: {
      uint32_t bits = moviwire::ParseFixedUint32(data);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      sink_.Double(value);
      break;
    }
    case PROTOBUF_C_TYPE_UINT32: WriteDecimal(moviwire::ParseUint32(len, data)); break;
    case PROTOBUF_C_TYPE_INT64:
      sink_.I64(static_cast<int64_t>(moviwire::ParseUint64(len, data)));
      break;
    case PROTOBUF_C_TYPE_SINT64:
      sink_.I64(moviwire::Unzigzag64(moviwire::ParseUint64(len, data)));
      break;
    case PROTOBUF_C_TYPE_UINT64: WriteDecimal(moviwire::ParseUint64(len, data)); break;
    case PROTOBUF_C_TYPE_SFIXED64:
      sink_.I64(static_cast<int64_t>(moviwire::ParseFixedUint64(data)));
      break;
    case PROTOBUF_C_TYPE_FIXED64: WriteDecimal(moviwire::ParseFixedUint64(data)); break;
    case PROTOBUF_C_TYPE_DOUBLE: {
      uint64_t bits = moviwire::ParseFixedUint64(data);
      double value;
      std::memcpy(&value, &bits, sizeof value);
      sink_.Double(value);
      break;
    }
    case PROTOBUF_C_TYPE_BOOL: sink_.Bool(moviwire::ParseBoolean(len, data) != 0); break;
    default:  // texts and messages are not scalars; callers never pass them
      break;
  }
}

template <class Sink>
void ReplyDecoder<Sink>::WriteDecimal(uint64_t value) {
  char text[kMaxDecimalDigits];
  sink_.String(text, FormatDecimal(value, text));
}

}  // namespace

std::string GetGrpcStatus(grpc_status_code code) {
  switch (static_cast<int>(code)) {
    case -1: return "GRPC_STATUS__DO_NOT_USE";
    case 0: return "GRPC_STATUS_OK";
    case 1: return "GRPC_STATUS_CANCELLED";
    case 2: return "GRPC_STATUS_UNKNOWN";
    case 3: return "GRPC_STATUS_INVALID_ARGUMENT";
    case 4: return "GRPC_STATUS_DEADLINE_EXCEEDED";
    case 5: return "GRPC_STATUS_NOT_FOUND";
    case 6: return "GRPC_STATUS_ALREADY_EXISTS";
    case 7: return "GRPC_STATUS_PERMISSION_DENIED";
    case 8: return "GRPC_STATUS_RESOURCE_EXHAUSTED";
    case 9: return "GRPC_STATUS_FAILED_PRECONDITION";
    case 10: return "GRPC_STATUS_ABORTED";
    case 11: return "GRPC_STATUS_OUT_OF_RANGE";
    case 12: return "GRPC_STATUS_UNIMPLEMENTED";
    case 13: return "GRPC_STATUS_INTERNAL";
    case 14: return "GRPC_STATUS_UNAVAILABLE";
    case 15: return "GRPC_STATUS_DATA_LOSS";
    case 16: return "GRPC_STATUS_UNAUTHENTICATED";
    default: return std::string();
  }
}

MoviToThrift::MoviToThrift(TProtocol* protocol, const message_descriptor* outputMessage,
                           std::string method, int seqid, int bufSize)
    : msgFields(outputMessage != nullptr ? outputMessage->fields : nullptr),
      protocol(protocol),
      seqId(seqid),
      methodName(std::move(method)),
      // The exact type: a derived protocol may write differently.
      binaryProtocol_(protocol != nullptr && typeid(*protocol) == typeid(tp::TBinaryProtocol)) {
  const size_t size = bufSize > 0 ? static_cast<size_t>(bufSize) : 0;
  // calloc(0) may give NULL, which is no failure: keep one byte at least.
  replyBuf = static_cast<unsigned char*>(std::calloc(size != 0 ? size : 1, 1));
  if (replyBuf == nullptr) {
    LogManager::GetInstance()->TraceThrift("%s Buffer creation failed", "MoviToThrift");
    KWM_ASSERT(replyBuf != nullptr);
  }
  replyBufSize = static_cast<uint32_t>(size);
}

MoviToThrift::~MoviToThrift() { std::free(replyBuf); }

int MoviToThrift::WriteResult(bool withEnvelope, bool, bool checkStatus) {
  if (checkStatus && status != GRPC_STATUS_OK) WriteError();
  if (!WriteReply(withEnvelope)) {
    LogManager::GetInstance()->TraceThrift("%s:Reply of method %s could not be decoded",
                                           "WriteResult", methodName.c_str());
    if (withEnvelope) WriteException(GRPC_STATUS_INTERNAL, kUndecodableReplyText);
    return 1;
  }
  Flush();
  return 0;
}

bool MoviToThrift::WriteReply(bool withEnvelope) {
  const uint32_t depthLimit = protocol->getRecursionLimit();
  // The decoded fields live in "result" (and, with envelope, in its "success" struct).
  const uint32_t depth = withEnvelope ? 2 : 1;
  if (binaryProtocol_) {
    // Of the structs around the fields, this protocol writes only the "success" field header
    // and the field stops: they are rendered with the fields, the message header around them.
    StagingBuffer& staging = ThreadStaging();
    staging.Clear();
    BinarySink sink(staging);
    if (withEnvelope) sink.FieldBegin("success", tp::T_STRUCT, 0);
    ReplyDecoder<BinarySink> renderer(sink, depthLimit, true);
    const bool decoded = renderer.ParseMoviInput(replyLen, replyBuf, msgFields, depth) == 0;
    if (decoded) {
      if (withEnvelope) sink.FieldStop();
      sink.FieldStop();
      if (withEnvelope) protocol->writeMessageBegin(methodName, tp::T_REPLY, seqId);
      protocol->getTransport()->write(staging.Data(), static_cast<uint32_t>(staging.Size()));
      if (withEnvelope) protocol->writeMessageEnd();
    }
    staging.Trim(kStagingKeep);
    return decoded;
  }
  // Any other protocol: check the whole reply first, then write it.
  CheckSink check;
  ReplyDecoder<CheckSink> checker(check, depthLimit, true);
  if (checker.ParseMoviInput(replyLen, replyBuf, msgFields, depth) != 0) return false;
  ProtocolSink sink(protocol, &text_);
  ReplyDecoder<ProtocolSink> writer(sink, depthLimit, false);
  WriteEnvelopeOpen(withEnvelope);
  writer.ParseMoviInput(replyLen, replyBuf, msgFields, depth);
  WriteEnvelopeClose(withEnvelope);
  return true;
}

void MoviToThrift::WriteEnvelopeOpen(bool withEnvelope) {
  if (withEnvelope) {
    protocol->writeMessageBegin(methodName, tp::T_REPLY, seqId);
    protocol->writeStructBegin("result");
    protocol->writeFieldBegin("success", tp::T_STRUCT, 0);
    protocol->writeStructBegin("");
  } else {
    protocol->writeStructBegin("result");
  }
}

void MoviToThrift::WriteEnvelopeClose(bool withEnvelope) {
  protocol->writeFieldStop();
  protocol->writeStructEnd();
  if (withEnvelope) {
    protocol->writeFieldEnd();
    protocol->writeFieldStop();
    protocol->writeStructEnd();
    protocol->writeMessageEnd();
  }
}

void MoviToThrift::Flush() { protocol->getTransport()->flush(); }

int MoviToThrift::WriteStreamResult(bool withEnvelope) {
  if (status != GRPC_STATUS_OK) WriteError();
  if (withEnvelope) protocol->writeMessageBegin(methodName, tp::T_REPLY, seqId);
  protocol->writeStructBegin("result");
  protocol->writeFieldBegin("success", tp::T_BOOL, 0);
  protocol->writeBool(true);
  protocol->writeFieldEnd();
  protocol->writeFieldStop();
  protocol->writeStructEnd();
  if (withEnvelope) {
    protocol->writeMessageEnd();
    Flush();
  }
  return 0;
}

void MoviToThrift::WriteError() { WriteException(status, details); }

void MoviToThrift::WriteException(grpc_status_code code, const std::string& statusDetails) {
  std::string text = "TMultiplexedProcessor: RPC Execution for method " + methodName +
                     " failed with status: " + GetGrpcStatus(code);
  if (!statusDetails.empty()) text += " Details: " + statusDetails;
  protocol->writeMessageBegin(methodName, tp::T_EXCEPTION, seqId);
  TApplicationException exception(TApplicationException::PROTOCOL_ERROR, text);
  exception.write(protocol);
  protocol->writeMessageEnd();
  std::shared_ptr<apache::thrift::transport::TTransport> transport = protocol->getTransport();
  transport->writeEnd();
  transport->flush();
  LogManager::GetInstance()->TraceThrift("%s:%s", "WriteError", text.c_str());
  throw TException(text);
}
