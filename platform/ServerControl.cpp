#include "platform/ServerControl.h"

#include <cerrno>
#include <mutex>

namespace {

std::mutex& StartersLock() {
  static std::mutex lock;
  return lock;
}
std::function<int()>& GrpcStarter() {  // guarded by StartersLock()
  static std::function<int()> start;
  return start;
}
std::function<int()>& ThriftStarter() {  // guarded by StartersLock()
  static std::function<int()> start;
  return start;
}

// The start runs outside the lock: it may take as long as a server's bind.
int RunStarter(std::function<int()>& installed) {
  std::function<int()> start;
  {
    std::lock_guard<std::mutex> hold(StartersLock());
    start = installed;
  }
  if (!start) {
    errno = ENOSYS;
    return -1;
  }
  return start();
}

}  // namespace

int kwm_grpc_start_accept_thread() { return RunStarter(GrpcStarter()); }
int kwm_thrift_start_accept_thread() { return RunStarter(ThriftStarter()); }

namespace platform {

void SetServerStarters(std::function<int()> grpcStart, std::function<int()> thriftStart) {
  std::lock_guard<std::mutex> hold(StartersLock());
  GrpcStarter() = std::move(grpcStart);
  ThriftStarter() = std::move(thriftStart);
}

}  // namespace platform
