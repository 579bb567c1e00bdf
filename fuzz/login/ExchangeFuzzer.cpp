// Fuzzes the login helper exchange: arbitrary helper output, cut into reads as the input
// chooses, read by the handshake and then the answer (or by the answer alone). The reading
// must end, and unless a byte could end the input at a read's start, the results and texts are
// those of the same output read whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/reader/FuzzInput.h"
#include "libkwm/infra/LoginHelperExchange.h"

namespace {

std::string Exchange(const std::vector<std::string>& reads, bool withHandshake) {
  mgmt_sock_s* socket = mgmt_sock_fdopen(readerfuzz::DescriptorYielding(reads), 0, 1 << 20);
  if (!socket) abort();
  std::string err, status, message, loginName, authInfo, outcome;
  if (withHandshake) outcome = std::to_string(ProcessAuthHandShake(socket, err)) + err + "|";
  int response = ProcessAuthResponse(socket, status, message, loginName, authInfo);
  mgmt_sock_destroy(socket);
  return outcome + std::to_string(response) + status + "|" + message + "|" + loginName + "|" +
         authInfo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readerfuzz::Input input = readerfuzz::ParseInput(data, size);
  bool withHandshake = input.options & 1;
  std::string split = Exchange(input.reads, withHandshake);
  std::string bytes = input.Bytes();
  if (readerfuzz::HasControlBytes(bytes)) return 0;
  if (split != Exchange({bytes}, withHandshake)) abort();
  return 0;
}
