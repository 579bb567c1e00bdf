/*
 * Runs a server's body on a pthread and lets other threads learn that it returned. Run sets a flag
 * in a shared EndState, on which both WaitEnded and the watcher threads of ArmStopBound wait. A
 * watcher that sees no end in time exits the whole process.
 */
#include "daemon/ServerThread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "libkwm/infra/LogManager.h"
#include "platform/SystemLog.h"

namespace kwmd {

ServerThread::ServerThread(std::string server)
    : server_(std::move(server)), state_(std::make_shared<EndState>()) {}

ServerThread::~ServerThread() = default;

bool ServerThread::Start(std::function<void()> body) {
  body_ = std::move(body);
  // pthread_create returns its error and does not set errno, so the error is copied there for the
  // caller.
  int error = pthread_create(&thread_, nullptr, Run, this);
  if (error != 0) {
    errno = error;
    return false;
  }
  started_ = true;
  return true;
}

void* ServerThread::Run(void* self) {
  auto* thread = static_cast<ServerThread*>(self);
  // The state is taken first: the object may go once the thread was joined, not before.
  std::shared_ptr<EndState> state = thread->state_;
  thread->body_();
  {
    std::lock_guard<std::mutex> hold(state->lock);
    state->ended = true;
  }
  // The local shared_ptr keeps the condition variable alive here even if the object is already
  // gone.
  state->changed.notify_all();
  return nullptr;
}

void ServerThread::ArmStopBound() {
  // The detached watcher gets copies and never touches this object, which may be deleted before
  // the bound runs out.
  std::shared_ptr<EndState> state = state_;
  std::string server = server_;
  std::thread([state, server] {
    std::unique_lock<std::mutex> hold(state->lock);
    if (state->changed.wait_for(hold, std::chrono::seconds(kStopBoundSeconds),
                                [&] { return state->ended; })) {
      return;
    }
    logging_event(1, "KWM_RESTART_ON_CONFIG_CHANGE", nullptr,
                  "KWM_RESTART_ON_CONFIG_CHANGE: %s server thread did not end %d s after its "
                  "stop, KWM will be restarted",
                  server.c_str(), kStopBoundSeconds);
    LogManager::GetInstance()->TraceConfig(
        "%s: %s server thread did not end %d s after its stop, KWM will be restarted",
        "ArmStopBound", server.c_str(), kStopBoundSeconds);
    std::fprintf(stderr, "kwmd: the %s server did not stop within %d s; exiting\n",
                 server.c_str(), kStopBoundSeconds);
    // _exit flushes no stdio buffers and runs no exit handlers, so the output is flushed first.
    std::fflush(nullptr);
    _exit(1);
  }).detach();
}

bool ServerThread::WaitEnded(std::chrono::steady_clock::time_point deadline) {
  // Without a started thread nothing would ever set ended, and the wait would last until the
  // deadline.
  if (!started_) return true;
  std::unique_lock<std::mutex> hold(state_->lock);
  return state_->changed.wait_until(hold, deadline, [&] { return state_->ended; });
}

}  // namespace kwmd
