// The request translator reads the binary protocol over Thrift's memory and buffered transports
// straight from the transport's buffer, and any other protocol or transport through
// the protocol's own operations. Both ways must give the same bytes, errors, traces, exceptions
// and transport position for every input, valid or not.
#include <gtest/gtest.h>

// This file makes Thrift's protocol and transports itself and feeds them damaged bytes. Thrift's
// headers store any received type byte in a TType and multiply an announced list size by the
// element size in int; like the translation fixture, the code they generate here is built
// without those two sanitizer checks.
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("enum", "signed-integer-overflow"))), \
                             apply_to = function)
#endif
#include <thrift/TConfiguration.h>
#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libkwm/infra/ThriftToMovi.h"
#include "tests/support/TraceCapture.h"
#include "tests/translation/TranslationFixture.h"
#include "translation_types.h"
#ifdef __clang__
#pragma clang attribute pop
#endif

namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using namespace apache::thrift::protocol;

// What one translation gave, exception included.
struct Outcome {
  bool gotRequest = false;
  std::string proto;
  std::string errorText;
  std::string topic;
  std::string exception;  // "" when none; else its type and text
  uint32_t leftUnread = 0;
  bool operator==(const Outcome& o) const {
    return gotRequest == o.gotRequest && proto == o.proto && errorText == o.errorText &&
           topic == o.topic && exception == o.exception && leftUnread == o.leftUnread;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{got " << o.gotRequest << ", " << o.proto.size() << " bytes, errors \""
            << o.errorText << "\", topic \"" << o.topic << "\", exception \"" << o.exception
            << "\", unread " << o.leftUnread << "}";
}

enum class Transport { kMemory, kBuffered };
const Transport kTransports[] = {Transport::kMemory, Transport::kBuffered};
const char* TransportName(Transport t) {
  switch (t) {
    case Transport::kMemory:
      return "memory";
    case Transport::kBuffered:
      return "buffered (16-byte buffer) over memory";
  }
  return "";
}

struct Limits {
  // -1: the input's length, so that a damaged length cannot make the protocol allocate more
  // than the input holds; 0: none.
  int32_t stringLimit = -1;
  int maxMessageSize = 0;  // 0: Thrift's default
};

// Translates `bytes` as the argument struct of `message` with the binary protocol over
// `transportKind`, or through a protocol that forwards to it.
Outcome Translate(Transport transportKind, bool forwarded, const std::string& message,
                  const std::string& bytes, const Limits& limits = Limits()) {
  auto config = limits.maxMessageSize ? std::make_shared<TConfiguration>(limits.maxMessageSize)
                                      : std::shared_ptr<TConfiguration>();
  const std::string& input = bytes;
  auto memory = std::make_shared<TMemoryBuffer>(config);
  if (!input.empty())
    memory->write(reinterpret_cast<const uint8_t*>(input.data()),
                  static_cast<uint32_t>(input.size()));
  std::shared_ptr<TTransport> transport = memory;
  if (transportKind == Transport::kBuffered)
    transport = std::make_shared<TBufferedTransport>(memory, 16, config);
  auto binary = std::make_shared<TBinaryProtocol>(transport);
  binary->setStringSizeLimit(limits.stringLimit >= 0 ? limits.stringLimit
                                                    : static_cast<int32_t>(input.size()));
  std::shared_ptr<TProtocol> protocol = binary;
  if (forwarded) protocol = std::make_shared<kwmtest::OpaqueProtocol>(binary);
  protocol->setRecurisionLimit(100);

  Outcome out;
  ThriftToMovi t(kwmtest::TranslationMessage(message), 16);
  try {
    uint32_t len = t.ReadThriftInput(protocol.get(), t.protoBuf, out.gotRequest);
    out.proto.assign(reinterpret_cast<const char*>(t.protoBuf), len);
  } catch (const apache::thrift::TException& e) {
    out.exception = std::string(typeid(e).name()) + ": " + e.what();
  }
  out.errorText = t.errorText;
  out.topic = t.topic;
  out.leftUnread = memory->available_read();
  return out;
}

// Expects the binary protocol over every transport to read what the protocol's own operations
// read over the same transport.
void ExpectSameOnEveryStack(const std::string& message, const std::string& bytes,
                            const Limits& limits = Limits()) {
  for (Transport transport : kTransports) {
    SCOPED_TRACE(TransportName(transport));
    EXPECT_EQ(Translate(transport, false, message, bytes, limits),
              Translate(transport, true, message, bytes, limits));
  }
}

// Valid requests of every fixture message: generated structs with deterministic contents.
std::vector<std::pair<std::string, std::string>> ValidRequests() {
  std::vector<std::pair<std::string, std::string>> requests;
  const std::string topic = "t/topic";
  {
    kwmtest_thrift::Scalars s;
    s.__set_f_int32(-123456), s.__set_f_sint32(-77), s.__set_f_sfixed32(99);
    s.__set_f_int64(1234567890123LL), s.__set_f_sint64(-98765432101LL), s.__set_f_sfixed64(5);
    s.__set_f_uint32("4294967295"), s.__set_f_fixed32("+7"), s.__set_f_uint64("-1");
    s.__set_f_fixed64("18446744073709551615");
    s.__set_f_float(1.25), s.__set_f_double(-3.5e100), s.__set_f_bool(true), s.__set_f_enum(2);
    s.__set_f_string(std::string(300, 's')), s.__set_f_bytes(std::string("a\0b", 3));
    kwmtest_thrift::Leaf leaf;
    leaf.__set_name("leaf"), leaf.__set_value(9);
    s.__set_f_message(leaf);
    s.__set_f_mid_number(2048), s.__set_f_high_number("12");
    requests.emplace_back("kwmtest.Scalars", kwmtest::ThriftArgsBytes(s, &topic));
  }
  {
    kwmtest_thrift::Repeated r;
    for (int i = 0; i < 300; ++i) {
      r.p_int32.push_back(i * 7919 - 5000), r.u_int32.push_back(-i);
      r.p_uint64.push_back(std::to_string(UINT64_MAX / (i + 1)));
      r.p_uint32.push_back(i % 50 == 0 ? "x" : std::to_string(i * 300));
      r.p_double.push_back(i / 3.0), r.p_bool.push_back(i % 3 == 0);
      r.r_string.push_back(std::string(i % 40, char('a' + i % 26)));
    }
    kwmtest_thrift::Leaf leaf;
    leaf.__set_value(3);
    r.r_message.assign(20, leaf);
    r.__isset.p_int32 = r.__isset.u_int32 = r.__isset.p_uint64 = r.__isset.p_uint32 = true;
    r.__isset.p_double = r.__isset.p_bool = r.__isset.r_string = r.__isset.r_message = true;
    requests.emplace_back("kwmtest.Repeated", kwmtest::ThriftArgsBytes(r));
  }
  {
    kwmtest_thrift::Nest n;
    n.__set_payload(std::string(130, 'p'));
    for (int i = 0; i < 5; ++i) {
      kwmtest_thrift::Nest outer;
      outer.__set_payload(std::string(20 + i, 'q'));
      outer.inner = std::make_shared<kwmtest_thrift::Nest>(n);
      outer.__isset.inner = true;
      n = outer;
    }
    requests.emplace_back("kwmtest.Nest", kwmtest::ThriftArgsBytes(n));
  }
  return requests;
}

TEST(RequestReaderPaths, ValidRequestsReadTheSameOnEveryStack) {
  for (const auto& request : ValidRequests()) {
    SCOPED_TRACE(request.first);
    ExpectSameOnEveryStack(request.first, request.second);
    Outcome o = Translate(Transport::kMemory, false, request.first, request.second);
    EXPECT_TRUE(o.gotRequest);
    EXPECT_EQ(o.exception, "");
  }
}

TEST(RequestReaderPaths, DamagedRequestsFailTheSameOnEveryStack) {
  // Every prefix of a request, and seeded random damage: byte flips, inserted and removed bytes.
  std::mt19937 random(20261226);
  const char* messages[] = {"kwmtest.Everything", "kwmtest.Repeated", "kwmtest.Choice",
                            "kwmtest.Tree", "kwmtest.Scalars"};
  for (const auto& request : ValidRequests()) {
    const std::string& bytes = request.second;
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16) {
      SCOPED_TRACE("prefix " + std::to_string(cut));
      ExpectSameOnEveryStack(request.first, bytes.substr(0, cut));
    }
    for (int round = 0; round < 300; ++round) {
      std::string damaged = bytes;
      for (int k = 0; k < 1 + round % 4; ++k) {
        size_t at = random() % damaged.size();
        switch (random() % 3) {
          case 0:
            damaged[at] = static_cast<char>(random());
            break;
          case 1:
            damaged.insert(at, 1, static_cast<char>(random()));
            break;
          default:
            damaged.erase(at, 1);
        }
      }
      SCOPED_TRACE("damage round " + std::to_string(round));
      ExpectSameOnEveryStack(messages[round % 5], damaged);
    }
  }
}

TEST(RequestReaderPaths, ProtocolLimitsApplyOnEveryStack) {
  for (const auto& request : ValidRequests()) {
    SCOPED_TRACE(request.first);
    for (int32_t stringLimit : {1, 12, 100, 299, 300}) {
      SCOPED_TRACE("string limit " + std::to_string(stringLimit));
      ExpectSameOnEveryStack(request.first, request.second, Limits{stringLimit, 0});
    }
    for (int maxSize : {8, 64, 512, 4000}) {
      SCOPED_TRACE("max message size " + std::to_string(maxSize));
      ExpectSameOnEveryStack(request.first, request.second, Limits{0, maxSize});
    }
  }
  // The limits do refuse: a 300-byte text against a limit of 299.
  EXPECT_NE(Translate(Transport::kMemory, false, ValidRequests()[0].first,
                      ValidRequests()[0].second, Limits{299, 0})
                .exception,
            "");
}

// The thrift-flag traces, but for the one line that names the reader taken.
std::vector<std::string> ThriftTraces(kwmtest::TraceCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& r : capture.Records())
    if (r.flag == 5 && r.text.rfind("ReadThriftInput: arguments read ", 0) != 0)
      lines.push_back(r.text);
  return lines;
}

TEST(RequestReaderPaths, TracesAreTheSameOnEveryStack) {
  for (const auto& request : ValidRequests()) {
    SCOPED_TRACE(request.first);
    for (Transport transport : kTransports) {
      SCOPED_TRACE(TransportName(transport));
      std::vector<std::string> lines[2];
      for (bool forwarded : {false, true}) {
        kwmtest::TraceCapture capture;
        Translate(transport, forwarded, request.first, request.second);
        lines[forwarded] = ThriftTraces(capture);
      }
      EXPECT_FALSE(lines[0].empty());
      EXPECT_EQ(lines[0], lines[1]);
    }
  }
  kwmtest::TraceCapture capture;
  Translate(Transport::kMemory, false, ValidRequests()[0].first, ValidRequests()[0].second);
  for (const char* line : {"ProcessThriftInput:Got -123456 for i32 field with id 1",
                           "ProcessThriftInput:Got 1234567890123 for i64 field with id 4",
                           "ProcessThriftInput:Got true for boolean field with id 13",
                           "ProcessThriftInput:Got 1.250000 for double field with id 11",
                           "BuildProtoInput: Buffer Reallocation is successful"}) {
    EXPECT_TRUE(capture.Has(5, line)) << line;
  }
}

// The operations that the encoder calls for nested values are public too; called directly they
// trace the values they read like a whole request does.
TEST(RequestReaderPaths, DirectCallsTraceTheirValues) {
  kwmtest::ThriftBuffer input;
  input.protocol->writeI32(5);
  ThriftToMovi t(kwmtest::TranslationMessage("kwmtest.Scalars"), 16);
  kwmtest::TraceCapture capture;
  EXPECT_EQ(t.ProcessThriftInput(input.protocol.get(), T_I32, 1, t.protoBuf,
                                 kwmtest::TranslationFields("kwmtest.Scalars"), true),
            2u);
  EXPECT_TRUE(capture.Has(5, "ProcessThriftInput:Got 5 for i32 field with id 1"));
}

}  // namespace
