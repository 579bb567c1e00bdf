// sample-client: calls the sample API through kwmd with the client code that the Thrift
// compiler generated from sample.thrift, and prints every reply.
//
//   sample-client [--connect HOST:PORT]      (default 127.0.0.1:9090)
//
// Makes a few calls, one of which the sample service answers with NOT_FOUND, and exits 0 when
// every call behaved as the sample service promises.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "Sample.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: sample-client [--connect HOST:PORT]\n");
  return 2;
}

// Runs one call and prints its reply (or its exception); returns whether it succeeded.
template <typename Call>
bool Show(const char* what, Call call) {
  std::cout << what << "\n";
  try {
    auto reply = call();
    std::cout << "  -> " << reply << "\n";
    return true;
  } catch (const TApplicationException& e) {
    std::cout << "  -> error (TApplicationException type " << e.getType() << "): " << e.what()
              << "\n";
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:9090";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc) {
      target = argv[++i];
    } else {
      return Usage();
    }
  }
  std::string::size_type colon = target.rfind(':');
  if (colon == std::string::npos) return Usage();
  std::string host = target.substr(0, colon);
  int port = std::atoi(target.c_str() + colon + 1);

  auto socket = std::make_shared<TSocket>(host, port);
  auto transport = std::make_shared<TBufferedTransport>(socket);
  auto protocol = std::make_shared<TBinaryProtocol>(transport);
  sample_thrift::SampleClient client(std::make_shared<TMultiplexedProtocol>(protocol, "sample.Sample"));

  bool ok = true;
  try {
    transport->open();

    sample_thrift::GetRequest alpha;
    alpha.__set_key("alpha");
    ok &= Show("Get(key=alpha)", [&] {
      sample_thrift::Record reply;
      client.Get(reply, alpha);
      return reply;
    });

    sample_thrift::GetRequest missing;
    missing.__set_key("missing");
    // The sample service has no such record: NOT_FOUND is the expected answer.
    ok &= !Show("Get(key=missing)", [&] {
      sample_thrift::Record reply;
      client.Get(reply, missing);
      return reply;
    });

    sample_thrift::Record record;
    record.__set_name("echoed");
    record.__set_id("12345678901234567890");
    record.__set_tags({"a", "b"});
    sample_thrift::Contact phone;
    phone.__set_phone("+1 555 0199");
    record.__set_contact(phone);
    ok &= Show("Echo(name=echoed, id=12345678901234567890, tags=[a, b], phone=+1 555 0199)",
               [&] {
                 sample_thrift::Record reply;
                 client.Echo(reply, record);
                 return reply;
               });

    ok &= Show("WhoAmI()", [&] {
      sample_thrift::Caller reply;
      client.WhoAmI(reply, sample_thrift::Empty());
      return reply;
    });
    transport->close();
  } catch (const TException& e) {
    std::cerr << "sample-client: " << e.what() << "\n";
    return 1;
  }
  return ok ? 0 : 1;
}
