// Test pieces for the connectivity watcher: its watch loop on a thread of its own, channels to
// ports nothing listens on (made to fail on demand), tags built as the daemon builds them, and
// Thrift sessions with a chosen peer string served by a shared pool thread.
#pragma once

#include <grpc/grpc.h>
#include <pthread.h>

#include <memory>
#include <string>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/ConnectivityManager.h"
#include "tests/session/SessionTestSupport.h"

namespace kwmtest {

// The watcher's loop on a thread of its own, running once the constructor returns. Stop
// terminates the watcher (which joins the thread) and returns Terminate's result.
class WatchLoop {
 public:
  WatchLoop();
  ~WatchLoop();  // stops the loop when it still runs
  WatchLoop(const WatchLoop&) = delete;
  WatchLoop& operator=(const WatchLoop&) = delete;
  int Stop();

 private:
  bool running_ = false;
};

// An insecure channel to a loopback port that nothing listens on: it stays idle until it is
// asked to connect (Fail), and then reaches TRANSIENT_FAILURE within milliseconds.
grpc_channel* ChannelToNowhere();
// Makes `channel` connect, so that a channel to nowhere fails.
void Fail(grpc_channel* channel);

// A transport with a chosen origin that counts its closes.
class OriginTransport : public RecordingTransport {
 public:
  explicit OriginTransport(std::string origin) : origin_(std::move(origin)) {}
  const std::string getOrigin() const override { return origin_; }

 private:
  std::string origin_;
};

// One Thrift connection with the peer string `peer`, served by `thread` (which may serve one
// connection after another, as a pool thread does).
class PeerSession {
 public:
  PeerSession(ConnectionThread& thread, const std::string& peer);
  ~PeerSession();  // ends the connection when it is still open

  // Opens the connection on its thread (createContext).
  void Open();
  // On the connection's thread: a channel to nowhere, filed in the context under `daemon` and
  // with the watcher, as the daemon's processor files a client's channel. Returns the channel.
  grpc_channel* AddWatchedChannel(const std::string& daemon);
  // Ends the connection on its thread (deleteContext).
  void End();
  // How often the watcher (or anyone) closed the connection's input side.
  int closes() const { return input_->closes(); }
  pthread_t tid() const { return thread_.tid(); }
  const std::string& peer() const { return peer_; }

 private:
  ConnectionThread& thread_;
  std::string peer_;
  std::shared_ptr<OriginTransport> input_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> inputProtocol_, outputProtocol_;
  bool open_ = false;
};

}  // namespace kwmtest
