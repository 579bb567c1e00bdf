// The replies the daemon's processors write themselves, for calls that the registry's RPCs do
// not answer: reading past a call's arguments, exception replies, and replies naming a gRPC
// status. Every writer ends and flushes the message.
#pragma once

#include <grpc/status.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <string>

class MoviToThrift;

namespace kwmd {

// Ends the message whose arguments were read.
void FinishArguments(apache::thrift::protocol::TProtocol* in);
// Reads what is left of a call that will not be translated.
void DropArguments(apache::thrift::protocol::TProtocol* in);

// Writes an exception reply that names no gRPC status (the call never reached the library).
void WriteApplicationException(
    apache::thrift::protocol::TProtocol* out, const std::string& method, int32_t seqid,
    apache::thrift::TApplicationException::TApplicationExceptionType type, const std::string& text);

// Writes the reply (or the exception reply of a non-zero status). The writer throws a plain
// TException after an exception reply; that one only reports what the client already has, so
// it is dropped and the connection stays usable. A failing transport or protocol still ends it.
void WriteReply(MoviToThrift& reply);
// The same for the acknowledgement of a streaming request.
void WriteAcknowledgement(MoviToThrift& reply);

// Answers a call with a gRPC status that the library did not produce, without touching any
// descriptor (the reply writer gets no output message).
void WriteStatus(apache::thrift::protocol::TProtocol* out, const std::string& method, int32_t seqid,
                 grpc_status_code code, const std::string& details);

}  // namespace kwmd
