#include "libkwm/infra/ThriftToMovi.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>

#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/MoviToThrift.h"
#include "libkwm/infra/MoviWireInline.h"
#include "libkwm/infra/ServerBufferedTransport.h"
#include "platform/Assert.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TBufferBase;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using namespace apache::thrift::protocol;  // the TType enumerators

namespace {

// The per-value helpers of the hot path.
#define KWM_INLINE inline __attribute__((always_inline))

constexpr uint32_t kMinGrowth = 4096;

// A list header announces a count that the input may not hold: room is reserved for at most
// this many elements at once, and every further element makes its own room.
constexpr uint32_t kMaxReservedElements = 1024;

// Any received type byte beyond the enumeration's range is kept as this unknown type, which is
// skipped, and so refused, like every type that carries no known data.
constexpr TType kUnknownType = static_cast<TType>(31);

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

// Thrift's protocols store any received type byte in a TType; it is taken by its bits.
TType ReceivedType(const TType& received) {
  std::underlying_type<TType>::type raw;
  static_assert(sizeof raw == sizeof received, "TType is stored as its underlying type");
  memcpy(&raw, &received, sizeof raw);
  return static_cast<uint64_t>(raw) <= 31 ? static_cast<TType>(raw) : kUnknownType;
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

KWM_INLINE bool IsKnownType(ProtobufCType type) {
  return static_cast<unsigned>(type) <= PROTOBUF_C_TYPE_MESSAGE;
}

// Whether the eight bytes at text are all decimal digits, and their value. Eight digits at a
// time: a 20-digit text takes three steps instead of twenty dependent ones.
KWM_INLINE bool EightDigits(const uint8_t* text, uint32_t& value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  memcpy(&v, text, sizeof v);  // the first digit in the lowest byte
  if ((v & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
      ((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL) {
    return false;  // a byte outside '0'..'9'
  }
  v -= 0x3030303030303030ULL;
  v = v * 10 + (v >> 8);  // two-digit values in the low byte of every 16-bit lane
  v = ((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32)) +
       ((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32))) >>
      32;
  value = static_cast<uint32_t>(v);
  return true;
#else
  uint32_t result = 0;
  for (int i = 0; i < 8; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i]) - '0';
    if (digit > 9) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
#endif
}

// Decimal text to an unsigned integer, as Boost's lexical_cast takes it: one optional sign, at
// least one digit, nothing else; "-n" is n negated modulo 2^bits; a value beyond max fails.
template <typename T>
KWM_INLINE bool ParseUnsignedText(const uint8_t* text, uint32_t length, T& value) {
  uint32_t i = 0;
  bool negative = false;
  if (length > 0 && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == length) return false;
  while (i + 1 < length && text[i] == '0') ++i;  // leading zeros never overflow
  // Up to digits10 digits always fit; one more digit may; any longer text fails either way
  // (too large, or not all digits).
  constexpr uint32_t kSafeDigits = std::numeric_limits<T>::digits10;
  const uint32_t digits = length - i;
  if (digits > kSafeDigits + 1) return false;
  const uint32_t safeEnd = digits > kSafeDigits ? length - 1 : length;
  T result = 0;
  for (uint32_t chunk; safeEnd - i >= 8; i += 8) {
    if (!EightDigits(text + i, chunk)) return false;
    result = static_cast<T>(result * 100000000u + chunk);
  }
  for (; i < safeEnd; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i]) - '0';
    if (digit > 9) return false;
    result = static_cast<T>(result * 10 + digit);
  }
  if (i < length) {
    const unsigned digit = static_cast<unsigned>(text[i]) - '0';
    if (digit > 9) return false;
    if (__builtin_mul_overflow(result, T(10), &result)) return false;
    if (__builtin_add_overflow(result, T(digit), &result)) return false;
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

// ---------------------------------------------------------------------------------------------
// Readers: the two ways of taking values from the request's protocol. Both offer the same
// operations; the translator's reading half is written once over either.

// Every read through the protocol's own operations: any protocol over any transport.
class ProtocolReader {
 public:
  ProtocolReader(TProtocol* protocol, std::string& text) : protocol_(protocol), text_(text) {}

  TProtocol* protocol() const { return protocol_; }
  void StructBegin() { protocol_->readStructBegin(name_); }
  void StructEnd() { protocol_->readStructEnd(); }
  void FieldBegin(TType& type, int16_t& id) {
    protocol_->readFieldBegin(name_, type, id);
    type = ReceivedType(type);
  }
  void FieldEnd() { protocol_->readFieldEnd(); }
  void ListBegin(TType& elementType, uint32_t& count) {
    protocol_->readListBegin(elementType, count);
    elementType = ReceivedType(elementType);
  }
  void ListEnd() { protocol_->readListEnd(); }
  void Skip(TType type) { protocol_->skip(type); }

  bool Bool() {
    bool value = false;
    protocol_->readBool(value);
    return value;
  }
  int32_t I32() {
    int32_t value = 0;
    protocol_->readI32(value);
    return value;
  }
  int64_t I64() {
    int64_t value = 0;
    protocol_->readI64(value);
    return value;
  }
  double Double() {
    double value = 0;
    protocol_->readDouble(value);
    return value;
  }
  // Reads a text value and hands its bytes to use(data, length), valid during the call.
  template <class Use>
  uint32_t Text(Use&& use) {
    protocol_->readBinary(text_);  // the translator's text keeps its capacity
    return use(reinterpret_cast<const uint8_t*>(text_.data()),
               static_cast<uint32_t>(text_.size()));
  }
  void String(std::string& value) { protocol_->readString(value); }

 private:
  TProtocol* protocol_;
  std::string& text_;
  std::string name_;  // struct and field names, which the translator does not use
};

// TBufferBase keeps its read position to itself; a class derived from it may form pointers to
// those members and use them on any such buffer.
struct BufferPosition : TBufferBase {
  static uint8_t*& Base(TBufferBase& buffer) { return buffer.*(&BufferPosition::rBase_); }
  static const uint8_t* Bound(TBufferBase& buffer) { return buffer.*(&BufferPosition::rBound_); }
};

// The binary protocol over a memory or buffered transport: the values are taken
// straight from the transport's buffer, as the protocol itself would take them, without a
// virtual call per value. Reads the buffer cannot satisfy take the transport's own slow path;
// list headers and skipped values go through the protocol's operations.
class BufferReader {
 public:
  BufferReader(TProtocol* protocol, TBufferBase* buffer, int32_t stringLimit, std::string& text)
      : protocol_(protocol), buffer_(buffer), stringLimit_(stringLimit), text_(text) {}

  TProtocol* protocol() const { return protocol_; }
  // The binary protocol reads nothing for these.
  void StructBegin() {}
  void StructEnd() {}
  void FieldEnd() {}
  void ListEnd() {}

  KWM_INLINE void FieldBegin(TType& type, int16_t& id) {
    uint8_t byte;
    Read(&byte, 1);
    type = byte <= 31 ? static_cast<TType>(byte) : kUnknownType;
    if (type == T_STOP) {
      id = 0;
      return;
    }
    uint8_t b[2];
    Read(b, 2);
    id = static_cast<int16_t>((b[0] << 8) | b[1]);
  }
  void ListBegin(TType& elementType, uint32_t& count) {
    // The protocol's own header read: it applies its container limit and size check.
    protocol_->readListBegin(elementType, count);
    elementType = ReceivedType(elementType);
  }
  void Skip(TType type) { protocol_->skip(type); }

  KWM_INLINE bool Bool() {
    uint8_t byte;
    Read(&byte, 1);
    return byte != 0;
  }
  KWM_INLINE int32_t I32() {
    uint8_t b[4];
    Read(b, 4);
    return static_cast<int32_t>(BigEndian32(b));
  }
  KWM_INLINE int64_t I64() { return static_cast<int64_t>(Read64()); }
  KWM_INLINE double Double() {
    uint64_t bits = Read64();
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Reads a text value and hands its bytes to use(data, length), valid during the call.
  template <class Use>
  KWM_INLINE uint32_t Text(Use&& use) {
    uint32_t length;
    const uint8_t* data = TextBytes(length, text_);
    return use(data, length);
  }
  void String(std::string& value) {
    uint32_t length;
    const uint8_t* data = TextBytes(length, value);
    if (data != reinterpret_cast<const uint8_t*>(value.data()))
      value.assign(reinterpret_cast<const char*>(data), length);
  }

 private:
  // As the binary protocol reads a string: the length and its checks, then the bytes, lent by
  // the buffer when it holds them all (and consumed, as the protocol consumes them before it
  // returns; they stay in place until the next read), else read into `into` as the protocol
  // reads them into its string.
  KWM_INLINE const uint8_t* TextBytes(uint32_t& length, std::string& into) {
    const int32_t size = I32();
    if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    if (stringLimit_ > 0 && size > stringLimit_)
      throw TProtocolException(TProtocolException::SIZE_LIMIT);
    length = static_cast<uint32_t>(size);
    if (size == 0) {
      into.clear();
      return reinterpret_cast<const uint8_t*>(into.data());
    }
    uint32_t available = length;
    if (const uint8_t* lent = buffer_->borrow(nullptr, &available)) {
      buffer_->consume(length);
      return lent;
    }
    into.resize(length);
    Read(reinterpret_cast<uint8_t*>(&into[0]), length);
    return reinterpret_cast<const uint8_t*>(into.data());
  }

  // TBufferBase::readAll: bytes the buffer holds are copied out and passed over, anything else
  // takes the transport's own readAll. (Written out here because TBufferBase's inline version
  // offsets its buffer pointer even while it is null, which the sanitizers report.)
  KWM_INLINE void Read(uint8_t* out, uint32_t n) {
    uint8_t*& base = BufferPosition::Base(*buffer_);
    const uint8_t* bound = BufferPosition::Bound(*buffer_);
    if (base != nullptr && n <= static_cast<size_t>(bound - base)) {
      memcpy(out, base, n);
      base += n;
      return;
    }
    static_cast<TTransport*>(buffer_)->readAll(out, n);
  }
  static KWM_INLINE uint32_t BigEndian32(const uint8_t* b) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
  }
  KWM_INLINE uint64_t Read64() {
    uint8_t b[8];
    Read(b, 8);
    return (static_cast<uint64_t>(BigEndian32(b)) << 32) | BigEndian32(b + 4);
  }

  TProtocol* protocol_;
  TBufferBase* buffer_;
  int32_t stringLimit_;
  std::string& text_;  // where a text goes when the buffer cannot lend it
};

// The binary protocol keeps its string size limit to itself; a class derived from it may form a
// pointer to that member and read it from any binary protocol.
struct BinaryProtocolLimits : TBinaryProtocol {
  static int32_t StringLimit(TBinaryProtocol& protocol) {
    return protocol.*(&BinaryProtocolLimits::string_limit_);
  }
};

// The transports whose reads are exactly TBufferBase's inline ones (each takes readAll, borrow
// and consume from it unchanged), under the exact binary protocol (a derived protocol may read
// differently): the buffered transport (also as the server reads through it) and the memory
// buffer. NULL for anything else.
TBufferBase* LendingBuffer(TProtocol* protocol, int32_t& stringLimit) {
  if (protocol == nullptr || typeid(*protocol) != typeid(TBinaryProtocol)) return nullptr;
  TTransport* transport = protocol->getTransport().get();  // the protocol keeps it alive
  if (transport == nullptr) return nullptr;
  const std::type_info& type = typeid(*transport);
  if (type != typeid(TBufferedTransport) && type != typeid(ServerBufferedTransport) &&
      type != typeid(TMemoryBuffer)) {
    return nullptr;
  }
  stringLimit = BinaryProtocolLimits::StringLimit(static_cast<TBinaryProtocol&>(*protocol));
  return static_cast<TBufferBase*>(transport);
}

// Runs body(reader) with the fastest reader that reads `protocol` exactly as its own
// operations would.
template <class Body>
uint32_t WithReader(TProtocol* protocol, std::string& text, Body&& body) {
  int32_t stringLimit = 0;
  if (TBufferBase* buffer = LendingBuffer(protocol, stringLimit)) {
    BufferReader in(protocol, buffer, stringLimit, text);
    return body(in);
  }
  ProtocolReader in(protocol, text);
  return body(in);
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

void ThriftToMovi::AddError(const std::string& entry) {
  if (omittedErrors_ == 0 && errorText.size() + entry.size() <= kMaxErrorTextBytes) {
    errorText += entry;
    return;
  }
  // The kept entries stay as they are; one last line counts what was left out.
  if (omittedErrors_++ == 0) keptErrorBytes_ = errorText.size();
  errorText.resize(keptErrorBytes_);
  errorText += "... and " + std::to_string(omittedErrors_) + " more error" +
               (omittedErrors_ == 1 ? "" : "s") + " left out\n";
}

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

KWM_INLINE const field_descriptor* ThriftToMovi::FindStructField(field_map* fields,
                                                                 int32_t fieldId,
                                                                 field_map::iterator& next) {
  if (fields == nullptr || fieldId <= 0) return nullptr;
  const uint32_t number = static_cast<uint32_t>(fieldId);
  if (next != fields->end() && next->first == number) {
    fieldPos = next;
  } else {
    fieldPos = fields->find(number);
    if (fieldPos == fields->end()) return nullptr;
  }
  next = std::next(fieldPos);
  return fieldPos->second;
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
    replyWriter.details = kGrpcCallBlockedText;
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
// Reading: the public operations pick the reader once; everything below them is read with it.
// The per-value traces are tested once per operation, not once per value.

uint32_t ThriftToMovi::ReadThriftInput(TProtocol* protocol, uint8_t* /*buf*/, bool& gotRequest) {
  traceValues = Log()->wouldTrace(LogManager::kFlagThrift);
  return WithReader(protocol, text_, [&](auto& in) {
    if (traceValues) {
      constexpr bool lent = std::is_same<std::decay_t<decltype(in)>, BufferReader>::value;
      Log()->TraceThrift("%s: arguments read %s", "ReadThriftInput",
                         lent ? "from the transport's buffer" : "through the protocol");
    }
    return ReadArguments(in, gotRequest);
  });
}

uint32_t ThriftToMovi::ParseThriftInput(TProtocol* protocol, uint8_t* out, field_map* fields,
                                        bool withTag, uint32_t unionId) {
  traceValues = Log()->wouldTrace(LogManager::kFlagThrift);
  const uint32_t offset = OffsetOf(out);
  return WithReader(protocol, text_, [&](auto& in) {
    return ReadFields(in, offset, fields, withTag, unionId);
  });
}

uint32_t ThriftToMovi::ProcessThriftInput(TProtocol* protocol, TType type, int16_t fieldId,
                                          uint8_t* out, field_map* fields, bool withTag) {
  traceValues = Log()->wouldTrace(LogManager::kFlagThrift);
  const uint32_t offset = OffsetOf(out);
  return WithReader(protocol, text_, [&](auto& in) -> uint32_t {
    if (!FindField(fields, fieldId)) {
      if (CarriesData(type)) in.Skip(type);
      return 0;
    }
    return ReadValue(in, type, fieldId, *fieldPos->second, offset, fields, withTag);
  });
}

template <class Reader>
uint32_t ThriftToMovi::ReadArguments(Reader& in, bool& gotRequest) {
  TInputRecursionTracker depth(*in.protocol());
  gotRequest = false;
  uint32_t result = 0;
  TType type;
  int16_t id;
  in.StructBegin();
  while (true) {
    in.FieldBegin(type, id);
    if (type == T_STOP) break;
    if (id == 1 && type == T_STRUCT) {
      gotRequest = true;
      result = ReadFields(in, 0, msgFields, true, KWM_NO_UNION_ID);
    } else if (id == 2 && type == T_STRING) {
      in.String(topic);
    } else {
      in.Skip(type);
    }
    in.FieldEnd();
  }
  in.StructEnd();
  return result;
}

template <class Reader>
uint32_t ThriftToMovi::ReadFields(Reader& in, uint32_t offset, field_map* fields, bool withTag,
                                  uint32_t unionId) {
  // Every struct level counts against the protocol's limit: a client cannot nest deeper than
  // the stack allows.
  TInputRecursionTracker depth(*in.protocol());
  uint32_t written = 0;
  bool failed = false;
  field_map::iterator next = fields ? fields->begin() : field_map::iterator();
  TType type;
  int16_t id;
  in.StructBegin();
  while (true) {
    in.FieldBegin(type, id);
    if (type == T_STOP) break;
    const field_descriptor* field = FindStructField(fields, id, next);
    // Inside a union struct only that oneof's members belong.
    const bool known = field != nullptr &&
                       (unionId == KWM_NO_UNION_ID ||
                        ((field->flags & KWM_FIELD_FLAG_ONEOF) && field->unionId == unionId));
    if (!known) {
      AddError("Unknown field with id " + std::to_string(id) + " received\n");
      Log()->TraceThrift("%s: fid %d not found in the field descriptor Map", "ParseThriftInput",
                         id);
      in.Skip(type);
      failed = true;
      in.FieldEnd();
      continue;
    }
    const uint32_t position = offset + written;
    if ((field->flags & KWM_FIELD_FLAG_ONEOF) && field->unionId != unionId) {
      if (type == T_STRUCT) {
        written += ReadFields(in, position, fields, withTag, field->unionId);
      } else {
        in.Skip(type);
      }
    } else {
      written += ReadValue(in, type, id, *field, position, fields, withTag);
    }
    in.FieldEnd();
  }
  in.StructEnd();
  return failed ? 0 : written;
}

template <class Reader>
KWM_INLINE uint32_t ThriftToMovi::ReadValue(Reader& in, TType type, int16_t fieldId,
                                            const field_descriptor& field, uint32_t offset,
                                            field_map* fields, bool withTag) {
  const ProtobufCType fieldType = field.type;
  switch (type) {
    case T_BOOL:
    case T_I32:
    case T_I64:
    case T_DOUBLE:
    case T_STRING:
    case T_STRUCT:
      if (!TakesThriftType(fieldType, type)) {
        in.Skip(type);
        return 0;
      }
      break;
    default:
      break;
  }
  FieldValue value{};
  switch (type) {
    case T_BOOL: {
      const bool flag = in.Bool();
      value.i32 = flag ? 1 : 0;
      if (traceValues) {
        Log()->TraceThrift(flag ? "%s:Got true for boolean field with id %d"
                                : "%s:Got false for boolean field with id %d",
                           kProcessThriftInput, fieldId);
      }
      return BuildValue(fieldType, fieldId, &value, offset, withTag);
    }
    case T_I32:
      value.i32 = in.I32();
      if (traceValues)
        Log()->TraceThrift("%s:Got %d for i32 field with id %d", kProcessThriftInput, value.i32,
                           fieldId);
      return BuildValue(fieldType, fieldId, &value, offset, withTag);
    case T_I64:
      value.i64 = in.I64();
      if (traceValues)
        Log()->TraceThrift("%s:Got %lld for i64 field with id %d", kProcessThriftInput,
                           static_cast<long long>(value.i64), fieldId);
      return BuildValue(fieldType, fieldId, &value, offset, withTag);
    case T_DOUBLE: {
      const double received = in.Double();
      if (traceValues)
        Log()->TraceThrift("%s:Got %f for double field with id %d", kProcessThriftInput, received,
                           fieldId);
      if (fieldType == PROTOBUF_C_TYPE_FLOAT) {
        value.f32 = static_cast<float>(received);
      } else {
        value.f64 = received;
      }
      return BuildValue(fieldType, fieldId, &value, offset, withTag);
    }
    case T_STRING:
      return ReadText(in, fieldType, fieldId, offset, withTag);
    case T_STRUCT:
      return ReadMessage(in, fieldId, field, offset, withTag);
    case T_LIST: {
      TType elementType;
      uint32_t count = 0;
      in.ListBegin(elementType, count);
      const uint32_t written =
          ReadList(in, elementType, fieldId, count, offset, &field, fields);
      in.ListEnd();
      return written;
    }
    case T_STOP:
    case T_VOID:
    case T_U64:
    case T_UTF8:
    case T_UTF16:
      return 0;
    default:
      in.Skip(type);
      return 0;
  }
}

void ThriftToMovi::ReportUnsignedText(int16_t fieldId, const uint8_t* text, uint32_t length,
                                      const char* limit) {
  const std::string value(reinterpret_cast<const char*>(text), length);
  AddError("Field with id " + std::to_string(fieldId) + " has value " + value + " that is larger" +
           " than " + limit + "\n");
  Log()->TraceThrift("%s: field with id %d has value %s that is larger that %s",
                     kProcessThriftInput, fieldId, value.c_str(), limit);
}

template <class Reader>
KWM_INLINE uint32_t ThriftToMovi::ReadText(Reader& in, ProtobufCType type, int16_t fieldId,
                                           uint32_t offset, bool withTag) {
  return in.Text([&](const uint8_t* data, uint32_t length) -> uint32_t {
    FieldValue value{};
    switch (type) {
      case PROTOBUF_C_TYPE_UINT32:
      case PROTOBUF_C_TYPE_FIXED32:
        if (!ParseUnsignedText(data, length, value.u32)) {
          ReportUnsignedText(fieldId, data, length, "ULONG_MAX");
          return 0;
        }
        break;
      case PROTOBUF_C_TYPE_UINT64:
      case PROTOBUF_C_TYPE_FIXED64:
        if (!ParseUnsignedText(data, length, value.u64)) {
          ReportUnsignedText(fieldId, data, length, "ULLONG_MAX");
          return 0;
        }
        break;
      default:
        // Texts travel whole, by length: binary data may hold NULs.
        value.text = {length, data};
        break;
    }
    return BuildValue(type, fieldId, &value, offset, withTag);
  });
}

template <class Reader>
uint32_t ThriftToMovi::ReadMessage(Reader& in, int fieldNumber, const field_descriptor& field,
                                   uint32_t offset, bool withTag) {
  if (field.subMsgFields == nullptr) {
    AddError("Field with id " + std::to_string(fieldNumber) + " has no message descriptor\n");
    Log()->TraceThrift("%s: field with id %d has no message descriptor", kProcessThriftInput,
                       fieldNumber);
    in.Skip(T_STRUCT);
    return 0;
  }
  // The room of a MESSAGE field: its tag and one byte for the length.
  const uint32_t need = withTag ? FieldRoom(PROTOBUF_C_TYPE_MESSAGE, fieldNumber, nullptr) : 1;
  EnsureRoom(offset, need, "BuildProtoInput", ": ");
  uint32_t t = 0;
  if (withTag) {
    t = moviwire::TagPack(static_cast<uint32_t>(fieldNumber), protoBuf + offset);
    protoBuf[offset] |= MOVI_WIRE_TYPE_LENGTH_PREFIXED;
  }
  return t + ReadNested(in, offset + t, field.subMsgFields);
}

template <class Reader>
uint32_t ThriftToMovi::ReadNested(Reader& in, uint32_t offset, field_map* subFields) {
  // One byte was reserved for the length; content moves up only when it needs more.
  uint32_t n = ReadFields(in, offset + 1, subFields, true, KWM_NO_UNION_ID);
  uint32_t p = moviwire::Uint32Size(n);
  if (p != 1) MoveContent(offset + 1, offset + p, n, "PackPrefixField");
  moviwire::Uint32Pack(n, protoBuf + offset);
  return p + n;
}

template <class Reader>
void ThriftToMovi::SkipElements(Reader& in, TType elementType, uint32_t count) {
  // Each element reads at least one byte, so the loop ends with the input.
  for (uint32_t i = 0; i < count; ++i) in.Skip(elementType);
}

template <class Reader>
uint32_t ThriftToMovi::ReadList(Reader& in, TType elementType, int fieldNumber, uint32_t count,
                                uint32_t offset, const field_descriptor* field,
                                field_map* fields) {
  if (count == 0) return 0;
  if (!CarriesData(elementType)) {
    // Nothing would be read per element: a huge count would spin. The protocol's skip refuses
    // such lists the same way.
    throw TProtocolException(TProtocolException::INVALID_DATA, "invalid TType");
  }
  if (field == nullptr || !TakesThriftType(field->type, elementType)) {
    SkipElements(in, elementType, count);
    return 0;
  }
  if (elementType == T_STRUCT || !(field->flags & KWM_FIELD_FLAG_PACKED) ||
      !moviwire::IsPackableType(field->type)) {
    return ReadUnpacked(in, elementType, fieldNumber, count, offset, *field, fields);
  }
  return ReadPacked(in, elementType, fieldNumber, count, offset, *field, fields);
}

template <class Reader>
uint32_t ThriftToMovi::ReadUnpacked(Reader& in, TType elementType, int fieldNumber,
                                    uint32_t count, uint32_t offset,
                                    const field_descriptor& field, field_map* fields) {
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    written += ReadValue(in, elementType, static_cast<int16_t>(fieldNumber), field,
                         offset + written, fields, true);
  }
  return written;
}

template <class Reader>
uint32_t ThriftToMovi::ReadPacked(Reader& in, TType elementType, int fieldNumber, uint32_t count,
                                  uint32_t offset, const field_descriptor& field,
                                  field_map* fields) {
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
  const uint32_t start = offset + t + lengthSizeMin;
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    written += ReadValue(in, elementType, static_cast<int16_t>(fieldNumber), field,
                         start + written, fields, false);
  }
  // The prefix was sized for the smallest content; move the content up or down to fit the
  // real length.
  uint32_t actual = moviwire::Uint32Size(written);
  if (actual != lengthSizeMin)
    MoveContent(start, offset + t + actual, written, "PackRepeatedField");
  moviwire::Uint32Pack(written, protoBuf + offset + t);
  return t + actual + written;
}

// ---------------------------------------------------------------------------------------------
// Encoding

uint32_t ThriftToMovi::GetFieldPackedSize(ProtobufCType type, int fieldNumber, const void* value) {
  return FieldRoom(type, fieldNumber, value);
}

uint32_t ThriftToMovi::BuildProtoInput(TProtocol* protocol, ProtobufCType type, int fieldNumber,
                                       const void* value, uint8_t* out, field_map* fields,
                                       bool withTag) {
  if (type != PROTOBUF_C_TYPE_MESSAGE)
    return BuildValue(type, fieldNumber, value, OffsetOf(out), withTag);
  const uint32_t offset = OffsetOf(out);
  EnsureRoom(offset, withTag ? FieldRoom(type, fieldNumber, value) : 1, "BuildProtoInput", ": ");
  return PackSingleField(protocol, type, fieldNumber, value, protoBuf + offset, fields, withTag);
}

uint32_t ThriftToMovi::PackSingleField(TProtocol* protocol, ProtobufCType type, int fieldNumber,
                                       const void* value, uint8_t* out, field_map* fields,
                                       bool withTag) {
  if (type != PROTOBUF_C_TYPE_MESSAGE) return PackValue(type, fieldNumber, value, out, withTag);
  if (!FindField(fields, fieldNumber) || fieldPos->second->subMsgFields == nullptr) {
    return 0;  // the reader refuses such fields before they get here
  }
  traceValues = Log()->wouldTrace(LogManager::kFlagThrift);
  field_map* subFields = fieldPos->second->subMsgFields;
  uint32_t t = withTag ? moviwire::TagPack(static_cast<uint32_t>(fieldNumber), out) : 0;
  if (withTag) out[0] |= MOVI_WIRE_TYPE_LENGTH_PREFIXED;
  const uint32_t offset = OffsetOf(out) + t;
  return t + WithReader(protocol, text_, [&](auto& in) {
           return ReadNested(in, offset, subFields);
         });
}

uint32_t ThriftToMovi::PackPrefixField(TProtocol* protocol, uint8_t* out, field_map* subFields) {
  traceValues = Log()->wouldTrace(LogManager::kFlagThrift);
  const uint32_t offset = OffsetOf(out);
  return WithReader(protocol, text_, [&](auto& in) { return ReadNested(in, offset, subFields); });
}

uint32_t ThriftToMovi::PackRepeatedField(TProtocol* protocol, TType elementType, int fieldNumber,
                                         uint32_t count, uint8_t* out, field_map* fields) {
  traceValues = Log()->wouldTrace(LogManager::kFlagThrift);
  const uint32_t offset = OffsetOf(out);
  return WithReader(protocol, text_, [&](auto& in) {
    const field_descriptor* field =
        count != 0 && FindField(fields, fieldNumber) ? fieldPos->second : nullptr;
    return ReadList(in, elementType, fieldNumber, count, offset, field, fields);
  });
}

// The error entry of an unknown type, out of the hot path.
__attribute__((noinline, cold)) static void UnknownTypeEntry(ThriftToMovi& request,
                                                             const char* what, const char* middle,
                                                             const char* format,
                                                             const char* operation,
                                                             ProtobufCType type, int fieldNumber) {
  request.AddError(std::string(what) + std::to_string(type) + middle +
                   std::to_string(fieldNumber) + "\n");
  Log()->TraceThrift(format, operation, static_cast<int>(type), fieldNumber);
}

KWM_INLINE uint32_t ThriftToMovi::FieldRoom(ProtobufCType type, int fieldNumber,
                                            const void* value) {
  if (!IsKnownType(type)) {
    UnknownTypeEntry(*this, "Unknown protobuf field type ", " for field with id ",
                     "%s: Unknown protobuf field type %d for field with id %d",
                     "GetFieldPackedSize", type, fieldNumber);
    return 0;
  }
  return moviwire::GetTagSize(static_cast<uint32_t>(fieldNumber)) + ValueRoom(type, value);
}

KWM_INLINE uint32_t ThriftToMovi::BuildValue(ProtobufCType type, int fieldNumber,
                                             const void* value, uint32_t offset, bool withTag) {
  uint32_t need = withTag ? FieldRoom(type, fieldNumber, value) : ValueRoom(type, value);
  EnsureRoom(offset, need, "BuildProtoInput", ": ");
  return PackValue(type, fieldNumber, value, protoBuf + offset, withTag);
}

KWM_INLINE uint32_t ThriftToMovi::PackValue(ProtobufCType type, int fieldNumber,
                                            const void* value, uint8_t* out, bool withTag) {
  if (!IsKnownType(type)) {
    UnknownTypeEntry(*this, "Unknown thrift field type ", " received for field with id ",
                     "%s: Unknown thrift field type %d received for field with id %d",
                     "PackSingleField", type, fieldNumber);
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
      static const uint8_t kNoBytes[1] = {0};
      static const movi_binary_data kEmpty{0, kNoBytes};
      const movi_binary_data* text = value ? static_cast<const movi_binary_data*>(value) : &kEmpty;
      n = moviwire::BinaryDataPack(text, v);
      wireType = MOVI_WIRE_TYPE_LENGTH_PREFIXED;
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE:
      return 0;  // read from a protocol: PackSingleField and ReadMessage write it
  }
  if (withTag) out[0] |= static_cast<uint8_t>(wireType);
  return t + n;
}
