// echo-serviced: a grpc++ service daemon that answers every unary call of any method with the
// request message, byte for byte. Lets the end-to-end tests run any message through kwmd and
// back.
//
//   echo-serviced [--listen HOST:PORT]     (default 127.0.0.1:0)
//
// Prints "echo-serviced: listening on HOST:PORT" once it serves; stops on SIGINT or SIGTERM.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "examples/service/ServiceDaemon.h"

namespace {

class EchoReactor : public grpc::ServerGenericBidiReactor {
 public:
  EchoReactor() { StartRead(&message_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
    }
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer message_;
};

class EchoService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

}  // namespace

int main(int argc, char** argv) {
  EchoService service;
  return kwmexample::RunServiceDaemon(
      "echo-serviced", argc, argv, "127.0.0.1:0",
      [&](grpc::ServerBuilder& builder) { builder.RegisterCallbackGenericService(&service); });
}
