// The request translator of one Thrift call: reads the Thrift argument struct of a request and
// writes the request message inside it, field by field and guided by the input message's field
// map, straight into one growing protobuf buffer, which then becomes the body of the gRPC call.
//
// Owned by the daemon's generated handler, which builds one per request on the connection's
// thread, reads it once with ReadThriftInput and issues one call with it. Not thread-safe; the
// borrowed field maps are only read.
//
// Reading: the binary protocol over a memory or buffered transport (the server's) is read
// straight from the transport's buffer, exactly as the protocol's own operations would read it;
// any other protocol or transport through those operations.
//
// Untrusted input: every struct level (nested messages and union structs) counts against the
// protocol's recursion limit (the protocol throws TProtocolException DEPTH_LIMIT beyond it),
// list headers never drive a reservation beyond a bounded number of elements, and a list whose
// element type carries no data is refused like the protocol's own skip refuses it. Exceptions
// of the protocol pass to the caller unchanged; the translator throws none of its own.
#pragma once

#include <pthread.h>
#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <string>

#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/MoviWire.h"
#include "libkwm/infra/ProtoDescriptors.h"

class MoviToThrift;
struct thriftStreamCallInfo;

class ThriftToMovi {
 public:
  using TProtocol = apache::thrift::protocol::TProtocol;
  using TType = apache::thrift::protocol::TType;

  // Allocates bufSize zero bytes for the message (at least one). The field map is borrowed.
  ThriftToMovi(const message_descriptor* inputMessage, int bufSize);
  ~ThriftToMovi();

  ThriftToMovi(const ThriftToMovi&) = delete;
  ThriftToMovi& operator=(const ThriftToMovi&) = delete;

  // Reads the argument struct (the caller reads the message header before and its end after):
  // field 1 the request struct, field 2 the MQTT topic, anything else skipped. buf must be
  // protoBuf. Returns the length of the protobuf request (0 without field 1) and sets gotRequest
  // when field 1 arrived as a struct. A non-empty errorText afterwards means the request was not
  // translated in full.
  uint32_t ReadThriftInput(TProtocol* protocol, uint8_t* buf, bool& gotRequest);

  // Reads one Thrift struct whose fields belong to `fields` and writes them at out; returns the
  // bytes written (0 when the struct held a field it could not place). unionId is
  // KWM_NO_UNION_ID for a message, else the oneof whose union struct is read.
  uint32_t ParseThriftInput(TProtocol* protocol, uint8_t* out, field_map* fields, bool withTag,
                            uint32_t unionId);
  // Reads one value of the received type for field fieldId and writes it at out; returns the
  // bytes written.
  uint32_t ProcessThriftInput(TProtocol* protocol, TType type, int16_t fieldId, uint8_t* out,
                              field_map* fields, bool withTag);

  // Runs the unary gRPC call of the request: sends protoBuf/protoLen to the serving daemon in one
  // synchronous batch (no deadline) and leaves the reply bytes, the status and the details in
  // replyWriter. Returns 0 when replyWriter holds the outcome (the daemon's reply and status, a
  // failed wait, or the refusal of a call into a package being replaced), 1 when the call never
  // reached its wait (replyWriter's status and details then hold what the call set). `tag` is the
  // pluck key on `cq`; `metadata` may be NULL.
  int CreateUnaryCall(grpc_channel* channel, grpc_completion_queue* cq, const char* method,
                      const char* host, void* tag, MoviToThrift& replyWriter, const char* clientId,
                      MetadataMap* metadata);

  // Starts the streaming gRPC call of the request on the client's stream queue `cq`, and the
  // client's stream thread when `startThread` and no thread runs (an exited one is joined
  // first). `info` is the client's stream record with publisher, ownerThread and currentTag (the
  // request's filed tag, memBuf and writer set) filled in; the new thread's id goes to
  // *threadId. The topic is checked first. Returns 0 when the call was started (replyWriter's
  // status 0) or refused because its package is being replaced (status 14); 1, with status and
  // details saying why, when it was not started. Once started, the stream thread owns the tag:
  // it may be freed before this returns.
  int CreateStreamCall(grpc_channel* channel, grpc_completion_queue* cq, const char* method,
                       const char* host, thriftStreamCallInfo* info, MoviToThrift& replyWriter,
                       pthread_t* threadId, const char* clientId, bool startThread,
                       MetadataMap* metadata);

  // ---- Encoding ----
  // Values: signed/unsigned 32- and 64-bit integers, float, double, a 32-bit integer for BOOL,
  // a movi_binary_data for STRING and BYTES (carried whole, NULs included; a null value is the
  // empty text), nothing for MESSAGE.

  // Room of one tagged field; 0 with an errorText entry for an unknown type.
  uint32_t GetFieldPackedSize(ProtobufCType type, int fieldNumber, const void* value);
  // Writes one value (with its tag when withTag); returns tag plus value bytes, 0 on failure.
  // The caller has made the room.
  uint32_t PackSingleField(TProtocol* protocol, ProtobufCType type, int fieldNumber,
                           const void* value, uint8_t* out, field_map* fields, bool withTag);
  // Makes room for the value at out, then PackSingleField.
  uint32_t BuildProtoInput(TProtocol* protocol, ProtobufCType type, int fieldNumber,
                           const void* value, uint8_t* out, field_map* fields, bool withTag);
  // Writes a nested message (without its tag) whose fields are read from the protocol; returns
  // prefix plus content length.
  uint32_t PackPrefixField(TProtocol* protocol, uint8_t* out, field_map* subFields);
  // Writes the count elements of a list whose header the caller has read; returns the bytes.
  uint32_t PackRepeatedField(TProtocol* protocol, TType elementType, int fieldNumber,
                             uint32_t count, uint8_t* out, field_map* fields);

  uint8_t* protoBuf = nullptr;     // owned; malloc'ed, grown with realloc
  uint32_t protoLen = 0;           // length of the finished message, stored by the caller
  uint32_t protoBufSize = 0;       // capacity of protoBuf
  field_map::iterator fieldPos;    // the field looked up last
  field_map* msgFields = nullptr;  // the input message's fields; borrowed
  // One entry per error, each ending in "\n", bounded: the entries that fit in
  // kMaxErrorTextBytes as they stand, then one line counting the entries left out. A client
  // can send any number of bad fields, and the text travels on in the reply and the traces.
  std::string errorText;
  static constexpr size_t kMaxErrorTextBytes = 4096;
  // Adds one entry to errorText within its bound.
  void AddError(const std::string& entry);
  std::string topic;               // MQTT topic of a streaming request (argument field 2)
  bool traceValues = false;        // whether the thrift flag traces, read once per request

 private:
  // The members below are the library's own: hidden from the dynamic symbol table, so that
  // calls between them are direct and can be inlined.
#define KWM_HIDDEN __attribute__((visibility("hidden")))
  KWM_HIDDEN uint32_t FieldRoom(ProtobufCType type, int fieldNumber, const void* value);
  // BuildProtoInput and PackSingleField of every type but MESSAGE, whose value is read from a
  // protocol; out and offset are positions in protoBuf.
  KWM_HIDDEN uint32_t BuildValue(ProtobufCType type, int fieldNumber, const void* value,
                                 uint32_t offset, bool withTag);
  KWM_HIDDEN uint32_t PackValue(ProtobufCType type, int fieldNumber, const void* value,
                                uint8_t* out, bool withTag);
  // Grows protoBuf so that `need` bytes fit at `offset` (growth of at least 4096 bytes); a
  // failed growth ends the process.
  KWM_HIDDEN void Grow(uint64_t need, const char* caller, const char* separator);
  KWM_HIDDEN void EnsureRoom(uint64_t offset, uint64_t need, const char* caller,
                             const char* separator);
  uint32_t OffsetOf(const uint8_t* position) const {
    return static_cast<uint32_t>(position - protoBuf);
  }
  // Looks fieldId up into fieldPos; false when the map lacks it.
  KWM_HIDDEN bool FindField(field_map* fields, int32_t fieldId);
  // The same for the fields of one struct, which mostly arrive in field number order: `next`
  // (the entry after the last one found) is tried before the map is searched.
  KWM_HIDDEN const field_descriptor* FindStructField(field_map* fields, int32_t fieldId,
                                                     field_map::iterator& next);
  // Moves the `length` bytes at `from` to `to` (offsets), making room first when moving up.
  KWM_HIDDEN void MoveContent(uint32_t from, uint32_t to, uint32_t length, const char* caller);
  KWM_HIDDEN void ReportUnsignedText(int16_t fieldId, const uint8_t* text, uint32_t length,
                                     const char* limit);
#undef KWM_HIDDEN

  // The reading half, written once over a reader (ThriftToMovi.cpp): either the protocol's own
  // operations, or, for the binary protocol over one of Thrift's buffered transports, the values
  // taken straight from the transport's buffer. Positions are offsets in protoBuf.
  template <class Reader>
  uint32_t ReadArguments(Reader& in, bool& gotRequest);
  template <class Reader>
  uint32_t ReadFields(Reader& in, uint32_t offset, field_map* fields, bool withTag,
                      uint32_t unionId);
  // ProcessThriftInput once the field is known (the readers look each field up once).
  template <class Reader>
  uint32_t ReadValue(Reader& in, TType type, int16_t fieldId, const field_descriptor& field,
                     uint32_t offset, field_map* fields, bool withTag);
  template <class Reader>
  uint32_t ReadText(Reader& in, ProtobufCType type, int16_t fieldId, uint32_t offset,
                    bool withTag);
  // A MESSAGE field: its tag, then the nested message read from the protocol.
  template <class Reader>
  uint32_t ReadMessage(Reader& in, int fieldNumber, const field_descriptor& field,
                       uint32_t offset, bool withTag);
  // PackPrefixField.
  template <class Reader>
  uint32_t ReadNested(Reader& in, uint32_t offset, field_map* subFields);
  // PackRepeatedField once the field is known.
  template <class Reader>
  uint32_t ReadList(Reader& in, TType elementType, int fieldNumber, uint32_t count,
                    uint32_t offset, const field_descriptor* field, field_map* fields);
  template <class Reader>
  uint32_t ReadUnpacked(Reader& in, TType elementType, int fieldNumber, uint32_t count,
                        uint32_t offset, const field_descriptor& field, field_map* fields);
  template <class Reader>
  uint32_t ReadPacked(Reader& in, TType elementType, int fieldNumber, uint32_t count,
                      uint32_t offset, const field_descriptor& field, field_map* fields);
  // Reads the value of a field whose received type the field cannot take, and drops it.
  template <class Reader>
  void SkipElements(Reader& in, TType elementType, uint32_t count);

  std::string text_;  // a text value read by the protocol (not lent by a buffer); one at a time
  size_t keptErrorBytes_ = 0;   // length of the entries kept once one was left out
  uint32_t omittedErrors_ = 0;  // entries left out of errorText
};
