// The management side of the XML session library's stand-in: a scriptable NETCONF responder.
// It runs inside a test process (installed with platform::SetXmlSessionResponder) or inside the
// responder program, which serves it on a Unix-domain socket (XmlSession.h).
//
// It records per session every text it received, in order, with whether the text is a
// well-formed XML document, and answers by the root element of the RPC:
//   open-configuration, lock-configuration, unlock-configuration, close-configuration: ok
//   load-configuration: load-configuration-results holding ok
//   commit-configuration: commit-results with commit-success and no ok
//   anything else: an output element holding the received text as character data
// Every reply is an rpc-reply element laid out on several lines, so its blank text nodes count.
// Scripted rules change the answer to a given root element: a failed send, no reply, an
// rpc-error (severity error or warning), a reply text of the test's own, or an unprintable
// reply. Launches can be refused.
//
// Thread-safe: every member takes the responder's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class NetconfResponder {
 public:
  enum class Fault {
    kFailSend,     // the send is refused; nothing is recorded as received
    kNoReply,      // received, never answered
    kError,        // an rpc-error of severity error carrying `text` as its message
    kWarning,      // the same with severity warning
    kReply,        // `text` is the whole reply
    kUnprintable,  // the default reply, which the printer then refuses
  };
  // One scripted answer: applies to the next `times` RPCs whose root element is `root` ("" for
  // any), in every session; -1 times: for ever.
  struct Rule {
    std::string root;
    Fault fault = Fault::kError;
    std::string text;
    int times = 1;
  };
  struct Answer {
    bool sent = true;      // false: the send failed
    bool replied = false;  // a reply follows
    bool printable = true;
    std::string reply;
  };
  struct Received {
    std::string text;
    bool wellFormed = false;
  };
  struct Session {
    int id = 0;
    std::vector<Received> received;
    bool terminated = false;
  };

  // Refuses the next `count` launches.
  void FailLaunches(int count);
  void Script(const Rule& rule);
  // Forgets the rules, the refused launches and every session's record.
  void Reset();

  // The session side. Launch gives the new session's id, or -1 when refused.
  int Launch();
  Answer Receive(int session, const std::string& text);
  void Terminate(int session);

  // Every session launched since the last Reset, in launch order.
  std::vector<Session> Sessions() const;
  // The same as text for the socket's control request, and read back.
  std::string SessionsText() const;
  static std::vector<Session> ParseSessionsText(const std::string& text);

  // The name of the document element of `text` ("" when it is not a well-formed document).
  static std::string RootElement(const std::string& text, bool* wellFormed = nullptr);
  // The scripted rule as one line ("<fault> <times> <root>\n<text>") and back, for the socket's
  // control request; false when the line is not a rule.
  static std::string RuleText(const Rule& rule);
  static bool ParseRuleText(const std::string& text, Rule& rule);

 private:
  static std::string DefaultReply(const std::string& root, const std::string& text);
  static std::string ErrorReply(const std::string& root, const std::string& severity,
                                const std::string& message);
  // Requires lock_. The rule for `root`, used up by one; NULL when none applies.
  bool TakeRule(const std::string& root, Rule& rule);

  mutable std::mutex lock_;
  std::vector<Rule> rules_;        // guarded by lock_
  int failLaunches_ = 0;           // guarded by lock_
  std::vector<Session> sessions_;  // guarded by lock_
  int nextId_ = 1;                 // guarded by lock_
};

// Frames on the responder's socket: a 4-byte big-endian length, then that many bytes; the first
// byte of a frame says what it is.
namespace netconf_wire {
constexpr uint32_t kMaxFrame = 64u * 1024 * 1024;
// Reads or writes one whole frame within `timeoutMs` (negative: no bound); false on a timeout,
// an end, an error or a frame above kMaxFrame. ReadFrame also refuses a frame longer than
// `maxBytes` from its length alone, before reading any of it, and then stores that length in
// *refusedLength when it is given (else leaves it).
bool WriteFrame(int fd, const std::string& frame, int timeoutMs);
bool ReadFrame(int fd, std::string& frame, int timeoutMs, uint32_t maxBytes = kMaxFrame,
               uint32_t* refusedLength = nullptr);
// A control connection of a test to the responder program at `socketPath`: asks for the
// sessions' text (request "C" "sessions"), adds a rule or resets. False when it cannot talk.
bool QuerySessions(const std::string& socketPath, std::string& text);
bool SendRule(const std::string& socketPath, const NetconfResponder::Rule& rule);
bool SendReset(const std::string& socketPath);
// Connects to the Unix-domain socket at `path`; -1 on failure.
int ConnectUnix(const std::string& path);
}  // namespace netconf_wire

}  // namespace platform
