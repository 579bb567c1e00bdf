// Re-registers the three test packages (RegistrationPackages.h) with a kwmd in turn, each time
// with new field names, retrying a registration that the upgrade barrier refuses a bounded
// number of times, and prints how each registration ended.
//
//   soak-registrar --port P [--target HOST:PORT] [--count N] [--retries R] [--gap-ms G]
//
// Every registration names the target (default none). Between two registrations it pauses a
// random time of up to G ms (default 0).
//
// Exit status 0 when every answer was a registration or a barrier refusal, 1 when another
// answer came, 2 for bad usage.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "Registry.h"
#include "tests/e2e/RegistrationPackages.h"

namespace {

// Whether `error` is the registry's refusal of a package that a call in flight reaches.
bool IsBarrierRefusal(const std::string& error) {
  for (const char* package : e2e::kRegisteredPackages) {
    if (error == e2e::ReferencedText(package) || error == e2e::DependantReferencedText(package)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, count = 300, retries = 100, gapMs = 0;
  std::string target;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--retries") == 0) retries = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--gap-ms") == 0) gapMs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--target") == 0) target = argv[i + 1];
  }
  if (port <= 0 || count <= 0 || retries <= 0 || gapMs < 0) {
    std::fprintf(stderr,
                 "usage: soak-registrar --port P [--target HOST:PORT] [--count N] [--retries R] "
                 "[--gap-ms G]\n");
    return 2;
  }
  using namespace apache::thrift;
  auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
  socket->setRecvTimeout(30000);
  auto buffered = std::make_shared<transport::TBufferedTransport>(socket);
  kwmd_thrift::RegistryClient client(std::make_shared<protocol::TMultiplexedProtocol>(
      std::make_shared<protocol::TBinaryProtocol>(buffered), "kwmd.Registry"));

  long atOnce = 0, afterRetries = 0, refused = 0, unexpected = 0, refusedAttempts = 0;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pauseUs(0, 2000);
  std::uniform_int_distribution<int> gapUs(0, gapMs * 1000);
  try {
    buffered->open();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
      kwmd_thrift::RegisterRequest request;
      const std::string package = e2e::kRegisteredPackages[i % 3];
      request.__set_register_id(package);
      request.__set_target(target);
      request.__set_descriptor(e2e::RegisteredPackageText(package, "s" + std::to_string(i)));
      bool done = false;
      for (int attempt = 1; attempt <= retries && !done; ++attempt) {
        kwmd_thrift::RegisterReply reply;
        client.RegisterService(reply, request);
        if (reply.registered) {
          ++(attempt == 1 ? atOnce : afterRetries);
          done = true;
        } else if (IsBarrierRefusal(reply.error)) {
          ++refusedAttempts;
          // A pause before trying again, so that the callers' gaps can come round.
          std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        } else {
          if (++unexpected <= 5)
            std::fprintf(stderr, "unexpected refusal: %s\n", reply.error.c_str());
          done = true;
        }
      }
      if (!done) ++refused;
    }
  } catch (const TException& e) {
    std::fprintf(stderr, "registration failed: %s\n", e.what());
    ++unexpected;
  }
  std::printf(
      "registrations: %d (registered %ld at once and %ld after retries; refused %ld "
      "after %d attempts each; unexpected %ld); barrier refusals of single attempts: "
      "%ld\n",
      count, atOnce, afterRetries, refused, retries, unexpected, refusedAttempts);
  return unexpected == 0 ? 0 : 1;
}
