// The NETCONF tests' fixture: a fresh client manager, the scriptable responder installed in this
// process, and one client connection (a context on a thread of its own) to run operations on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/NetConfSessionManager.h"
#include "platform/NetconfResponder.h"
#include "platform/XmlSession.h"
#include "tests/session/SessionTestSupport.h"

namespace kwmtest {

using Responder = platform::NetconfResponder;

class NetconfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientManager* old = ClientManager::GetInstance();
    ClientManager::ResetInstance();
    delete old;
    ClientManager::GetInstance();
    platform::SetXmlSessionResponder(&responder);
    platform::SetXmlSessionReplyTimeout(2000);
    conn.Open();
  }
  void TearDown() override {
    conn.End();
    platform::SetXmlSessionResponder(nullptr);
  }

  static NetConfSessionManager* Netconf() { return NetConfSessionManager::GetInstance(); }
  // Runs `task` on the client's connection thread.
  void OnClient(const std::function<void()>& task) { conn.Run(task); }

  // A commit on the client's thread; `err` receives the error text.
  int Commit(std::string config, std::string& err, const std::string& format,
             const std::string& action, unsigned int mode, const std::string& commitXml = "") {
    int code = 0;
    OnClient([&] {
      code = Netconf()->CommitNetConfConfig(config, err, format, action, commitXml, mode);
    });
    return code;
  }

  // Every text the responder received in all sessions, in launch order.
  std::vector<std::string> AllTexts() {
    std::vector<std::string> texts;
    for (const auto& session : responder.Sessions()) {
      for (const auto& received : session.received) texts.push_back(received.text);
    }
    return texts;
  }

  Responder responder;
  MemoryConnection conn;
};

// A scripted rule.
inline Responder::Rule Rule(const std::string& root, Responder::Fault fault,
                            const std::string& text = "", int times = 1) {
  Responder::Rule rule;
  rule.root = root;
  rule.fault = fault;
  rule.text = text;
  rule.times = times;
  return rule;
}

}  // namespace kwmtest
