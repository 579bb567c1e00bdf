/*
 * Runs the connectivity watcher's Listen on a thread of its own and plays client connections on
 * pool threads. A PeerSession does its work through thread_.Run, because ClientManager's context
 * belongs to the thread that calls it. Open must come before AddWatchedChannel, and End deletes
 * the context again.
 */
#include "tests/connectivity/WatcherSupport.h"

#include <grpc/grpc_security.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>

#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"

namespace kwmtest {

namespace {

void* RunListen(void*) {
  ConnectivityManager::GetInstance()->Listen();
  return nullptr;
}

}  // namespace

WatchLoop::WatchLoop() {
  pthread_t thread;
  // Joined by the watcher's Terminate.
  if (pthread_create(&thread, nullptr, RunListen, nullptr) != 0) {
    ADD_FAILURE() << "no watch thread";
    return;
  }
  running_ = true;
  // Terminate is refused with 1 until Listen has run, so a Stop that came too early would leave
  // the thread unjoined.
  EXPECT_TRUE(WaitFor([] { return ConnectivityManager::GetInstance()->isThreadRunning(); }));
}

WatchLoop::~WatchLoop() {
  if (running_) Stop();
}

int WatchLoop::Stop() {
  // Cleared first, so the destructor does not terminate the watcher again after an explicit Stop.
  running_ = false;
  return ConnectivityManager::GetInstance()->Terminate();
}

grpc_channel* ChannelToNowhere() {
  std::string target = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  grpc_channel_credentials* credentials = grpc_insecure_credentials_create();
  grpc_channel* channel = grpc_channel_create(target.c_str(), credentials, nullptr);
  // The channel keeps its own reference to the credentials.
  grpc_channel_credentials_release(credentials);
  return channel;
}

// The 1 makes an idle channel try to connect. The call returns before the attempt is refused, so
// callers must wait for the effect.
void Fail(grpc_channel* channel) { grpc_channel_check_connectivity_state(channel, 1); }

PeerSession::PeerSession(ConnectionThread& thread, const std::string& peer)
    : thread_(thread),
      peer_(peer),
      input_(std::make_shared<OriginTransport>(peer)),
      inputProtocol_(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(input_)),
      outputProtocol_(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
          std::make_shared<RecordingTransport>())) {}

PeerSession::~PeerSession() {
  if (open_) End();
}

void PeerSession::Open() {
  thread_.Run(
      [this] { ClientManager::GetInstance()->createContext(inputProtocol_, outputProtocol_); });
  open_ = true;
}

grpc_channel* PeerSession::AddWatchedChannel(const std::string& daemon) {
  grpc_channel* channel = ChannelToNowhere();
  thread_.Run([&] {
    ClientManager::GetInstance()->AddMoviChannel(daemon, channel);
    // Built on the pool thread, since pthread_self() tells the watcher whose connection to close.
    // A refused tag stays the caller's to delete.
    connTag* tag = connTag::ForThriftConnection(peer_, channel, daemon, pthread_self());
    if (ConnectivityManager::GetInstance()->AddChannel(tag) != 0) delete tag;
  });
  return channel;
}

// The context's channels are destroyed with it, so pointers from AddWatchedChannel must not be
// used afterwards.
void PeerSession::End() {
  thread_.Run([this] {
    ClientManager::GetInstance()->deleteContext(nullptr, inputProtocol_, outputProtocol_);
  });
  open_ = false;
}

}  // namespace kwmtest
