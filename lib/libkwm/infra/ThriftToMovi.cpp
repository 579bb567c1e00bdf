#include "libkwm/infra/ThriftToMovi.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/MoviToThrift.h"
#include "libkwm/infra/MoviWireInline.h"
#include "platform/Assert.h"

using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TProtocolException;
using namespace apache::thrift::protocol;  // the TType enumerators

namespace {

// The per-value helpers of the hot path.
#define KWM_INLINE inline __attribute__((always_inline))

constexpr uint32_t kMinGrowth = 4096;

// A list header announces a count that the input may not hold: room is reserved for at most
// this many elements at once, and every further element makes its own room.
constexpr uint32_t kMaxReservedElements = 1024;

// One value handed to the encoder, in the representation its protobuf type takes.
union FieldValue {
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  float f32;
  double f64;
  movi_binary_data text;
};

// The value readers trace under the name of the operation that the caller sees.
const char kProcessThriftInput[] = "ProcessThriftInput";

LogManager* Log() { return LogManager::GetInstance(); }

// Thrift's protocols store any received type byte in a TType. A value beyond the enumeration's
// range is taken by its bits and kept as an unknown type (31), which is skipped, and so refused,
// like every type that carries no known data.
TType ReceivedType(const TType& received) {
  std::underlying_type<TType>::type raw;
  static_assert(sizeof raw == sizeof received, "TType is stored as its underlying type");
  memcpy(&raw, &received, sizeof raw);
  return static_cast<uint64_t>(raw) <= 31 ? static_cast<TType>(raw) : static_cast<TType>(31);
}

// Whether a value received as `received` can be written as a field of protobuf type `type`.
KWM_INLINE bool TakesThriftType(ProtobufCType type, TType received) {
  switch (received) {
    case T_BOOL:
      return type == PROTOBUF_C_TYPE_BOOL;
    case T_I32:
      return type == PROTOBUF_C_TYPE_INT32 || type == PROTOBUF_C_TYPE_SINT32 ||
             type == PROTOBUF_C_TYPE_SFIXED32 || type == PROTOBUF_C_TYPE_ENUM;
    case T_I64:
      return type == PROTOBUF_C_TYPE_INT64 || type == PROTOBUF_C_TYPE_SINT64 ||
             type == PROTOBUF_C_TYPE_SFIXED64;
    case T_DOUBLE:
      return type == PROTOBUF_C_TYPE_FLOAT || type == PROTOBUF_C_TYPE_DOUBLE;
    case T_STRING:
      return type == PROTOBUF_C_TYPE_UINT32 || type == PROTOBUF_C_TYPE_FIXED32 ||
             type == PROTOBUF_C_TYPE_UINT64 || type == PROTOBUF_C_TYPE_FIXED64 ||
             type == PROTOBUF_C_TYPE_STRING || type == PROTOBUF_C_TYPE_BYTES;
    case T_STRUCT:
      return type == PROTOBUF_C_TYPE_MESSAGE;
    default:
      return false;
  }
}

// Types whose values occupy bytes on the wire; anything else cannot be skipped or counted.
bool CarriesData(TType type) {
  switch (type) {
    case T_BOOL:
    case T_BYTE:
    case T_I16:
    case T_I32:
    case T_I64:
    case T_DOUBLE:
    case T_STRING:
    case T_STRUCT:
    case T_MAP:
    case T_SET:
    case T_LIST:
      return true;
    default:
      return false;
  }
}

// Only scalars are packed; a packed flag on a text or message field is ignored.
bool IsPackable(ProtobufCType type) {
  return type != PROTOBUF_C_TYPE_STRING && type != PROTOBUF_C_TYPE_BYTES &&
         type != PROTOBUF_C_TYPE_MESSAGE;
}

bool IsKnownType(ProtobufCType type) {
  return static_cast<unsigned>(type) <= PROTOBUF_C_TYPE_MESSAGE;
}

// Decimal text to an unsigned integer, as Boost's lexical_cast takes it: one optional sign, at
// least one digit, nothing else; "-n" is n negated modulo 2^bits; a value beyond max fails.
template <typename T>
bool ParseUnsignedText(const std::string& text, T& value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  T result = 0;
  constexpr T kMax = static_cast<T>(~T(0));
  for (; i < text.size(); ++i) {
    unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return false;
    if (result > (kMax - digit) / 10) return false;
    result = static_cast<T>(result * 10 + digit);
  }
  value = negative ? static_cast<T>(T(0) - result) : result;
  return true;
}

// Encoded size of one value without its tag; 0 for an unknown type.
KWM_INLINE uint32_t ValueRoom(ProtobufCType type, const void* value) {
  switch (type) {
    case PROTOBUF_C_TYPE_INT32:
      return moviwire::Int32Size(*static_cast<const int32_t*>(value));
    case PROTOBUF_C_TYPE_SINT32:
      return moviwire::Sint32Size(*static_cast<const int32_t*>(value));
    case PROTOBUF_C_TYPE_INT64:
      return moviwire::Uint64Size(static_cast<uint64_t>(*static_cast<const int64_t*>(value)));
    case PROTOBUF_C_TYPE_SINT64:
      return moviwire::Sint64Size(*static_cast<const int64_t*>(value));
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_ENUM:
      return moviwire::Uint32Size(*static_cast<const uint32_t*>(value));
    case PROTOBUF_C_TYPE_UINT64:
      return moviwire::Uint64Size(*static_cast<const uint64_t*>(value));
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT:
      return 4;
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
      return 8;
    case PROTOBUF_C_TYPE_BOOL:
    case PROTOBUF_C_TYPE_MESSAGE:
      return 1;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES: {
      uint32_t len = value ? static_cast<const movi_binary_data*>(value)->len : 0;
      return moviwire::Uint32Size(len) + len;
    }
    default:
      return 0;
  }
}

}  // namespace

ThriftToMovi::ThriftToMovi(const message_descriptor* inputMessage, int bufSize) {
  uint32_t size = bufSize > 0 ? static_cast<uint32_t>(bufSize) : 1;
  protoBuf = static_cast<uint8_t*>(calloc(size, 1));
  if (protoBuf == nullptr) {
    Log()->TraceThrift("%s Buffer creation failed", __func__);
    KWM_ASSERT(protoBuf != nullptr);
  }
  protoBufSize = size;
  msgFields = inputMessage ? inputMessage->fields : nullptr;
}

ThriftToMovi::~ThriftToMovi() { free(protoBuf); }

KWM_INLINE void ThriftToMovi::EnsureRoom(uint64_t offset, uint64_t need, const char* caller,
                                         const char* separator) {
  if (offset + need >= protoBufSize) Grow(need, caller, separator);
}

void ThriftToMovi::Grow(uint64_t need, const char* caller, const char* separator) {
  uint64_t growth = need > kMinGrowth ? need : kMinGrowth;
  uint64_t newSize = protoBufSize + growth;
  uint8_t* grown = newSize <= UINT32_MAX
                       ? static_cast<uint8_t*>(realloc(protoBuf, static_cast<size_t>(newSize)))
                       : nullptr;
  if (grown == nullptr) {
    Log()->TraceThrift("%s%sBuffer Reallocation failed", caller, separator);
    KWM_ASSERT(grown != nullptr);
  }
  Log()->TraceThrift("%s%sBuffer Reallocation is successful", caller, separator);
  protoBuf = grown;
  protoBufSize = static_cast<uint32_t>(newSize);
}

void ThriftToMovi::MoveContent(uint32_t from, uint32_t to, uint32_t length, const char* caller) {
  if (to > from) EnsureRoom(static_cast<uint64_t>(from) + length, to - from, caller, ": ");
  memmove(protoBuf + to, protoBuf + from, length);
}

bool ThriftToMovi::FindField(field_map* fields, int32_t fieldId) {
  if (fields == nullptr || fieldId <= 0) return false;
  fieldPos = fields->find(static_cast<uint32_t>(fieldId));
  return fieldPos != fields->end();
}

void ThriftToMovi::SkipValue(TProtocol* protocol, TType type) { protocol->skip(type); }

void ThriftToMovi::SkipElements(TProtocol* protocol, TType elementType, uint32_t count) {
  // Each element reads at least one byte, so the loop ends with the input.
  for (uint32_t i = 0; i < count; ++i) protocol->skip(elementType);
}

// ---------------------------------------------------------------------------------------------
// The unary call

int ThriftToMovi::CreateUnaryCall(grpc_channel* channel, grpc_completion_queue* cq,
                                  const char* method, const char* host, void* tag,
                                  MoviToThrift& replyWriter, const char* clientId,
                                  MetadataMap* metadata) {
  gpr_timespec deadline = gpr_inf_future(GPR_CLOCK_REALTIME);
  // The call holds the package reference until this operation returns.
  GrpcCall call(channel, cq, method, host, deadline, true, 6);
  if (call.IsGrpcCallBlocked()) {
    replyWriter.details = "RPC blocked as RegisterService RPC is invoked";
    replyWriter.status = GRPC_STATUS_UNAVAILABLE;
    return 0;
  }
  grpc_event* event = nullptr;
  unsigned char* reply = nullptr;
  unsigned int replyLen = 0;
  char* details = nullptr;
  int result = call.GrpcUnaryCall(tag, &event, protoBuf, protoLen, &reply, replyLen, clientId,
                                  replyWriter.status, &details, metadata, nullptr);
  const bool gotEvent = event != nullptr;
  delete event;
  replyWriter.details = details ? details : "";
  delete[] details;
  if (result != 0) {
    free(reply);
    return gotEvent ? 0 : 1;
  }
  replyWriter.replyLen = replyLen;
  if (replyWriter.replyBufSize < replyLen) {
    unsigned char* grown = static_cast<unsigned char*>(realloc(replyWriter.replyBuf, replyLen));
    if (grown == nullptr) {
      Log()->TraceThrift("%s: Buffer Reallocation failed", __func__);
      KWM_ASSERT(grown != nullptr);
    }
    replyWriter.replyBuf = grown;
    replyWriter.replyBufSize = replyLen;
  }
  if (replyLen > 0 && reply != nullptr) memcpy(replyWriter.replyBuf, reply, replyLen);
  free(reply);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

uint32_t ThriftToMovi::ReadThriftInput(TProtocol* protocol, uint8_t* /*buf*/, bool& gotRequest) {
  TInputRecursionTracker depth(*protocol);
  // The per-value traces below are tested once per request, not once per value.
  traceValues = Log()->wouldTrace(LogManager::kFlagThrift);
  gotRequest = false;
  uint32_t result = 0;
  std::string name;
  TType type;
  int16_t id;
  protocol->readStructBegin(name);
  while (true) {
    protocol->readFieldBegin(name, type, id);
    type = ReceivedType(type);
    if (type == T_STOP) break;
    if (id == 1 && type == T_STRUCT) {
      gotRequest = true;
      result = ParseThriftInput(protocol, protoBuf, msgFields, true, KWM_NO_UNION_ID);
    } else if (id == 2 && type == T_STRING) {
      protocol->readString(topic);
    } else {
      SkipValue(protocol, type);
    }
    protocol->readFieldEnd();
  }
  protocol->readStructEnd();
  return result;
}

uint32_t ThriftToMovi::ParseThriftInput(TProtocol* protocol, uint8_t* out, field_map* fields,
                                        bool withTag, uint32_t unionId) {
  // Every struct level counts against the protocol's limit: a client cannot nest deeper than
  // the stack allows.
  TInputRecursionTracker depth(*protocol);
  const uint32_t offset = OffsetOf(out);
  uint32_t written = 0;
  bool failed = false;
  std::string name;
  TType type;
  int16_t id;
  protocol->readStructBegin(name);
  while (true) {
    protocol->readFieldBegin(name, type, id);
    type = ReceivedType(type);
    if (type == T_STOP) break;
    // Inside a union struct only that oneof's members belong.
    bool known = FindField(fields, id) &&
                 (unionId == KWM_NO_UNION_ID || ((fieldPos->second->flags & KWM_FIELD_FLAG_ONEOF) &&
                                                 fieldPos->second->unionId == unionId));
    if (!known) {
      errorText += "Unknown field with id " + std::to_string(id) + " received\n";
      Log()->TraceThrift("%s: fid %d not found in the field descriptor Map", __func__, id);
      SkipValue(protocol, type);
      failed = true;
      protocol->readFieldEnd();
      continue;
    }
    const field_descriptor* field = fieldPos->second;
    uint8_t* position = protoBuf + offset + written;
    if ((field->flags & KWM_FIELD_FLAG_ONEOF) && field->unionId != unionId) {
      if (type == T_STRUCT) {
        written += ParseThriftInput(protocol, position, fields, withTag, field->unionId);
      } else {
        SkipValue(protocol, type);
      }
    } else {
      written += ProcessValue(protocol, type, id, *field, position, fields, withTag);
    }
    protocol->readFieldEnd();
  }
  protocol->readStructEnd();
  return failed ? 0 : written;
}

uint32_t ThriftToMovi::ProcessThriftInput(TProtocol* protocol, TType type, int16_t fieldId,
                                          uint8_t* out, field_map* fields, bool withTag) {
  if (!FindField(fields, fieldId)) {
    if (CarriesData(type)) SkipValue(protocol, type);
    return 0;
  }
  return ProcessValue(protocol, type, fieldId, *fieldPos->second, out, fields, withTag);
}

uint32_t ThriftToMovi::ProcessValue(TProtocol* protocol, TType type, int16_t fieldId,
                                    const field_descriptor& field, uint8_t* out, field_map* fields,
                                    bool withTag) {
  const ProtobufCType fieldType = field.type;
  switch (type) {
    case T_BOOL:
    case T_I32:
    case T_I64:
    case T_DOUBLE:
    case T_STRING:
    case T_STRUCT:
      if (!TakesThriftType(fieldType, type)) {
        SkipValue(protocol, type);
        return 0;
      }
      break;
    default:
      break;
  }
  switch (type) {
    case T_BOOL: {
      bool flag = false;
      protocol->readBool(flag);
      FieldValue value{};
      value.i32 = flag ? 1 : 0;
      if (traceValues) {
        Log()->TraceThrift(flag ? "%s:Got true for boolean field with id %d"
                                : "%s:Got false for boolean field with id %d",
                           kProcessThriftInput, fieldId);
      }
      return BuildValue(protocol, fieldType, fieldId, &value, out, fields, withTag);
    }
    case T_I32: {
      FieldValue value{};
      protocol->readI32(value.i32);
      if (traceValues)
        Log()->TraceThrift("%s:Got %d for i32 field with id %d", kProcessThriftInput, value.i32,
                           fieldId);
      return BuildValue(protocol, fieldType, fieldId, &value, out, fields, withTag);
    }
    case T_I64: {
      FieldValue value{};
      protocol->readI64(value.i64);
      if (traceValues)
        Log()->TraceThrift("%s:Got %lld for i64 field with id %d", kProcessThriftInput,
                           static_cast<long long>(value.i64), fieldId);
      return BuildValue(protocol, fieldType, fieldId, &value, out, fields, withTag);
    }
    case T_DOUBLE: {
      double received = 0;
      protocol->readDouble(received);
      if (traceValues)
        Log()->TraceThrift("%s:Got %f for double field with id %d", kProcessThriftInput, received,
                           fieldId);
      FieldValue value{};
      if (fieldType == PROTOBUF_C_TYPE_FLOAT) {
        value.f32 = static_cast<float>(received);
      } else {
        value.f64 = received;
      }
      return BuildValue(protocol, fieldType, fieldId, &value, out, fields, withTag);
    }
    case T_STRING:
      return ReadText(protocol, fieldType, fieldId, out, fields, withTag);
    case T_STRUCT:
      return ReadStruct(protocol, fieldId, field, out, fields, withTag);
    case T_LIST: {
      TType elementType;
      uint32_t count = 0;
      protocol->readListBegin(elementType, count);
      elementType = ReceivedType(elementType);
      uint32_t written = PackRepeatedField(protocol, elementType, fieldId, count, out, fields);
      protocol->readListEnd();
      return written;
    }
    case T_STOP:
    case T_VOID:
    case T_U64:
    case T_UTF8:
    case T_UTF16:
      return 0;
    default:
      SkipValue(protocol, type);
      return 0;
  }
}

uint32_t ThriftToMovi::ReadText(TProtocol* protocol, ProtobufCType type, int16_t fieldId,
                                uint8_t* out, field_map* fields, bool withTag) {
  std::string& text = text_;  // keeps its capacity from one text to the next
  protocol->readBinary(text);
  FieldValue value{};
  switch (type) {
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32: {
      if (!ParseUnsignedText(text, value.u32)) {
        errorText += "Field with id " + std::to_string(fieldId) + " has value " + text +
                     " that is larger" + " than ULONG_MAX\n";
        Log()->TraceThrift("%s: field with id %d has value %s that is larger that ULONG_MAX",
                           kProcessThriftInput, fieldId, text.c_str());
        return 0;
      }
      return BuildValue(protocol, type, fieldId, &value, out, fields, withTag);
    }
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64: {
      if (!ParseUnsignedText(text, value.u64)) {
        errorText += "Field with id " + std::to_string(fieldId) + " has value " + text +
                     " that is larger" + " than ULLONG_MAX\n";
        Log()->TraceThrift("%s: field with id %d has value %s that is larger that ULLONG_MAX",
                           kProcessThriftInput, fieldId, text.c_str());
        return 0;
      }
      return BuildValue(protocol, type, fieldId, &value, out, fields, withTag);
    }
    default: {
      // Texts travel whole, by length: binary data may hold NULs.
      value.text = {static_cast<uint32_t>(text.size()),
                    reinterpret_cast<const uint8_t*>(text.data())};
      return BuildValue(protocol, type, fieldId, &value, out, fields, withTag);
    }
  }
}

uint32_t ThriftToMovi::ReadStruct(TProtocol* protocol, int16_t fieldId,
                                  const field_descriptor& field, uint8_t* out, field_map* fields,
                                  bool withTag) {
  if (field.subMsgFields == nullptr) {
    errorText += "Field with id " + std::to_string(fieldId) + " has no message descriptor\n";
    Log()->TraceThrift("%s: field with id %d has no message descriptor", kProcessThriftInput,
                       fieldId);
    SkipValue(protocol, T_STRUCT);
    return 0;
  }
  return BuildValue(protocol, PROTOBUF_C_TYPE_MESSAGE, fieldId, nullptr, out, fields, withTag);
}

// ---------------------------------------------------------------------------------------------
// Encoding

uint32_t ThriftToMovi::GetFieldPackedSize(ProtobufCType type, int fieldNumber, const void* value) {
  return FieldRoom(type, fieldNumber, value);
}

uint32_t ThriftToMovi::BuildProtoInput(TProtocol* protocol, ProtobufCType type, int fieldNumber,
                                       const void* value, uint8_t* out, field_map* fields,
                                       bool withTag) {
  return BuildValue(protocol, type, fieldNumber, value, out, fields, withTag);
}

uint32_t ThriftToMovi::PackSingleField(TProtocol* protocol, ProtobufCType type, int fieldNumber,
                                       const void* value, uint8_t* out, field_map* fields,
                                       bool withTag) {
  return PackValue(protocol, type, fieldNumber, value, out, fields, withTag);
}

uint32_t ThriftToMovi::FieldRoom(ProtobufCType type, int fieldNumber, const void* value) {
  if (!IsKnownType(type)) {
    errorText += "Unknown protobuf field type " + std::to_string(type) + " for field with id " +
                 std::to_string(fieldNumber) + "\n";
    Log()->TraceThrift("%s: Unknown protobuf field type %d for field with id %d",
                       "GetFieldPackedSize", static_cast<int>(type), fieldNumber);
    return 0;
  }
  return moviwire::GetTagSize(static_cast<uint32_t>(fieldNumber)) + ValueRoom(type, value);
}

KWM_INLINE uint32_t ThriftToMovi::BuildValue(TProtocol* protocol, ProtobufCType type,
                                             int fieldNumber, const void* value, uint8_t* out,
                                             field_map* fields, bool withTag) {
  uint32_t need = withTag ? FieldRoom(type, fieldNumber, value) : ValueRoom(type, value);
  uint32_t offset = OffsetOf(out);
  EnsureRoom(offset, need, "BuildProtoInput", ": ");
  return PackValue(protocol, type, fieldNumber, value, protoBuf + offset, fields, withTag);
}

KWM_INLINE uint32_t ThriftToMovi::PackValue(TProtocol* protocol, ProtobufCType type,
                                            int fieldNumber, const void* value, uint8_t* out,
                                            field_map* fields, bool withTag) {
  if (!IsKnownType(type)) {
    errorText += "Unknown thrift field type " + std::to_string(type) +
                 " received for field with id " + std::to_string(fieldNumber) + "\n";
    Log()->TraceThrift("%s: Unknown thrift field type %d received for field with id %d",
                       "PackSingleField", static_cast<int>(type), fieldNumber);
    return 0;
  }
  uint32_t t = withTag ? moviwire::TagPack(static_cast<uint32_t>(fieldNumber), out) : 0;
  uint8_t* v = out + t;
  uint32_t wireType = MOVI_WIRE_TYPE_VARINT;
  uint32_t n = 0;
  switch (type) {
    case PROTOBUF_C_TYPE_INT32:
      n = moviwire::Int32Pack(*static_cast<const int32_t*>(value), v);
      break;
    case PROTOBUF_C_TYPE_SINT32:
      n = moviwire::Sint32Pack(*static_cast<const int32_t*>(value), v);
      break;
    case PROTOBUF_C_TYPE_INT64:
      n = moviwire::Uint64Pack(static_cast<uint64_t>(*static_cast<const int64_t*>(value)), v);
      break;
    case PROTOBUF_C_TYPE_SINT64:
      n = moviwire::Sint64Pack(*static_cast<const int64_t*>(value), v);
      break;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_ENUM:
      n = moviwire::Uint32Pack(*static_cast<const uint32_t*>(value), v);
      break;
    case PROTOBUF_C_TYPE_UINT64:
      n = moviwire::Uint64Pack(*static_cast<const uint64_t*>(value), v);
      break;
    case PROTOBUF_C_TYPE_BOOL:
      n = moviwire::BooleanPack(*static_cast<const int32_t*>(value), v);
      break;
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT: {
      uint32_t bits;
      memcpy(&bits, value, sizeof bits);
      n = moviwire::Fixed32Pack(bits, v);
      wireType = MOVI_WIRE_TYPE_32BIT;
      break;
    }
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: {
      uint64_t bits;
      memcpy(&bits, value, sizeof bits);
      n = moviwire::Fixed64Pack(bits, v);
      wireType = MOVI_WIRE_TYPE_64BIT;
      break;
    }
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES: {
      static const movi_binary_data kEmpty{0, nullptr};
      const movi_binary_data* text = value ? static_cast<const movi_binary_data*>(value) : &kEmpty;
      n = moviwire::BinaryDataPack(text, v);
      wireType = MOVI_WIRE_TYPE_LENGTH_PREFIXED;
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      if (!FindField(fields, fieldNumber) || fieldPos->second->subMsgFields == nullptr) {
        return 0;  // the reader refuses such fields before they get here
      }
      if (withTag) out[0] |= MOVI_WIRE_TYPE_LENGTH_PREFIXED;  // before the buffer may move
      return t + PackPrefixField(protocol, v, fieldPos->second->subMsgFields);
    }
  }
  if (withTag) out[0] |= static_cast<uint8_t>(wireType);
  return t + n;
}

uint32_t ThriftToMovi::PackPrefixField(TProtocol* protocol, uint8_t* out, field_map* subFields) {
  const uint32_t offset = OffsetOf(out);
  // One byte was reserved for the length; content moves up only when it needs more.
  uint32_t n = ParseThriftInput(protocol, out + 1, subFields, true, KWM_NO_UNION_ID);
  uint32_t p = moviwire::Uint32Size(n);
  if (p != 1) MoveContent(offset + 1, offset + p, n, __func__);
  moviwire::Uint32Pack(n, protoBuf + offset);
  return p + n;
}

uint32_t ThriftToMovi::PackRepeatedField(TProtocol* protocol, TType elementType, int fieldNumber,
                                         uint32_t count, uint8_t* out, field_map* fields) {
  if (count == 0) return 0;
  if (!CarriesData(elementType)) {
    // Nothing would be read per element: a huge count would spin. The protocol's skip refuses
    // such lists the same way.
    throw TProtocolException(TProtocolException::INVALID_DATA, "invalid TType");
  }
  if (!FindField(fields, fieldNumber) || !TakesThriftType(fieldPos->second->type, elementType)) {
    SkipElements(protocol, elementType, count);
    return 0;
  }
  const field_descriptor* field = fieldPos->second;
  const uint32_t offset = OffsetOf(out);
  if (elementType == T_STRUCT || !(field->flags & KWM_FIELD_FLAG_PACKED) ||
      !IsPackable(field->type)) {
    return PackUnpackedElements(protocol, elementType, fieldNumber, count, offset, *field, fields);
  }
  return PackPackedElements(protocol, elementType, fieldNumber, count, offset, *field, fields);
}

uint32_t ThriftToMovi::PackUnpackedElements(TProtocol* protocol, TType elementType, int fieldNumber,
                                            uint32_t count, uint32_t offset,
                                            const field_descriptor& field, field_map* fields) {
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    written += ProcessValue(protocol, elementType, static_cast<int16_t>(fieldNumber), field,
                            protoBuf + offset + written, fields, true);
  }
  return written;
}

uint32_t ThriftToMovi::PackPackedElements(TProtocol* protocol, TType elementType, int fieldNumber,
                                          uint32_t count, uint32_t offset,
                                          const field_descriptor& field, field_map* fields) {
  const uint32_t tagSize = moviwire::GetTagSize(static_cast<uint32_t>(fieldNumber));
  const uint32_t minSize = moviwire::GetTypeMinSize(field.type);
  const uint64_t minContent = static_cast<uint64_t>(minSize) * count;
  const uint32_t lengthSizeMin =
      minContent > UINT32_MAX ? 5 : moviwire::Uint32Size(static_cast<uint32_t>(minContent));
  const uint32_t reservedCount = count < kMaxReservedElements ? count : kMaxReservedElements;
  uint64_t reserve = static_cast<uint64_t>(minSize + tagSize) * reservedCount;
  if (reserve < tagSize + lengthSizeMin) reserve = tagSize + lengthSizeMin;
  EnsureRoom(offset, reserve, "PackRepeatedField", " ");

  uint32_t t = moviwire::TagPack(static_cast<uint32_t>(fieldNumber), protoBuf + offset);
  protoBuf[offset] |= MOVI_WIRE_TYPE_LENGTH_PREFIXED;
  const uint32_t start = t + lengthSizeMin;
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    written += ProcessValue(protocol, elementType, static_cast<int16_t>(fieldNumber), field,
                            protoBuf + offset + start + written, fields, false);
  }
  // The prefix was sized for the smallest content; move the content up or down to fit the
  // real length.
  uint32_t actual = moviwire::Uint32Size(written);
  if (actual != lengthSizeMin)
    MoveContent(offset + start, offset + t + actual, written, "PackRepeatedField");
  moviwire::Uint32Pack(written, protoBuf + offset + t);
  return t + actual + written;
}
