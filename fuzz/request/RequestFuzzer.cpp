// Arbitrary Thrift binary-protocol bytes as the argument struct of a request. The first byte
// picks the request message; the translator must end with a result or a Thrift exception, never
// a crash, a hang or a leak.
#include <thrift/Thrift.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "libkwm/infra/ThriftToMovi.h"
#include "tests/translation/TranslationFixture.h"

namespace {

const char* const kMessages[] = {"kwmtest.Everything", "kwmtest.Repeated", "kwmtest.Choice",
                                 "kwmtest.Tree", "kwmtest3.Plain3"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* message = kMessages[data[0] % (sizeof kMessages / sizeof kMessages[0])];
  kwmtest::ThriftBuffer input(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  input.protocol->setRecurisionLimit(100);  // as the daemon sets it on every connection
  // Thrift's binary protocol allocates a string of the announced length before reading it when
  // its transport cannot lend the bytes; no string can be longer than the input.
  input.protocol->setStringSizeLimit(static_cast<int32_t>(size));
  ThriftToMovi translator(kwmtest::TranslationMessage(message), 64);
  bool gotRequest = false;
  try {
    translator.protoLen =
        translator.ReadThriftInput(input.protocol.get(), translator.protoBuf, gotRequest);
  } catch (const apache::thrift::TException&) {
    // Malformed input ends the request; the connection's server loop handles it.
  }
  return 0;
}
