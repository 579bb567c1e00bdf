#include "daemon/ThriftReplies.h"

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/MoviToThrift.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

namespace kwmd {

void FinishArguments(TProtocol* in) {
  in->readMessageEnd();
  in->getTransport()->readEnd();
}

void DropArguments(TProtocol* in) {
  in->skip(apache::thrift::protocol::T_STRUCT);
  FinishArguments(in);
}

void WriteApplicationException(TProtocol* out, const std::string& method, int32_t seqid,
                               TApplicationException::TApplicationExceptionType type,
                               const std::string& text) {
  TApplicationException error(type, text);
  out->writeMessageBegin(method, apache::thrift::protocol::T_EXCEPTION, seqid);
  error.write(out);
  out->writeMessageEnd();
  out->getTransport()->writeEnd();
  out->getTransport()->flush();
}

namespace {

// Runs one write of the reply writer; the plain TException after an exception reply is dropped.
template <typename Write>
void WriteDroppingExceptionReply(Write write) {
  try {
    write();
  } catch (const TTransportException&) {
    throw;
  } catch (const TProtocolException&) {
    throw;
  } catch (const TException& e) {
    LogManager::GetInstance()->TraceThrift("%s: exception reply sent: %s", "process", e.what());
  }
}

}  // namespace

void WriteReply(MoviToThrift& reply) {
  WriteDroppingExceptionReply([&] { reply.WriteResult(true, false, true); });
}

void WriteAcknowledgement(MoviToThrift& reply) {
  WriteDroppingExceptionReply([&] { reply.WriteStreamResult(true); });
}

void WriteStatus(TProtocol* out, const std::string& method, int32_t seqid, grpc_status_code code,
                 const std::string& details) {
  MoviToThrift reply(out, nullptr, method, seqid, 16);
  reply.status = code;
  reply.details = details;
  WriteReply(reply);
}

}  // namespace kwmd
