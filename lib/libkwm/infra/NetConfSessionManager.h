// NETCONF operations of the daemon's clients over sessions of the system's XML session library:
// configuration sessions that load, commit and roll back a client's configuration, and one-shot
// operations that run a ready RPC, a CLI command or an RPC built from a name and parameters.
//
// Configuration session modes: 3 an ephemeral instance (the client's own open text, or the
// template with a database name from the client manager's pool; the session is kept in the
// client's record until its connection ends), 2 batch, any other value the exclusive lock.
// Results of the configuration operations: 0 done (warnings allowed), 2000 refused (an error
// reply, no session, a request not sent, a body refused before sending), -1 a sent request
// without a reply or with an unprintable one, or a commit request not sent.
//
// Traces (general flag): the fixed texts as they stand; configuration bodies, commands, RPCs
// and printed replies only by kind, format, action and length, as they may carry secrets.
//
// A singleton without state and without locks. Every operation runs on its caller's thread and
// uses a session of its own, except a client's kept ephemeral session, which only the client's
// connection thread uses (and its teardown closes). The calls into the client manager take its
// monitor inside.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <map>
#include <string>

#include "platform/XmlSession.h"

// The open-configuration text of an ephemeral instance from the pool (254 characters); the
// placeholder "$instance-name" is replaced by the database name.
extern const std::string template_open_eph_configuration;

class NetConfSessionManager {
 public:
  // The instance, created on first use (no lock: the daemon creates it before its threads).
  static NetConfSessionManager* GetInstance();

  // A bare session, or NULL (traced).
  orvex::xs_session_s* AcquireNetConfOpSession();
  // Terminates the session (NULL accepted).
  void ReleaseNetConfOpSession(orvex::xs_session_s* session);

  // An opened configuration session of `mode`, or NULL: no session, no pooled name (mode 3;
  // `err` untouched), or the open or lock refused (`err` := the error text). A failed open
  // terminates the session and, in mode 3, returns the pooled name it took, never another.
  orvex::xs_session_s* AcquireNetConfCfgSession(std::string& err, unsigned int mode);
  // Replaces "$instance-name" in `xml` by `dbName`.
  void GetNetConfOpenConfigXML(std::string& xml, std::string dbName);
  // Sends the lock and evaluates its reply like an open reply: 0 locked (warnings allowed);
  // -1 not sent, no reply, or refused (`err`, when given, := the error text).
  int LockConfiguration(orvex::xs_session_s* session, std::string* err = nullptr);
  // Sends the rollback and frees its reply unevaluated.
  void Rollback0(orvex::xs_session_s* session);
  // Sends the close, takes its reply only when the close was sent, and terminates the session
  // (NULL accepted).
  void ReleaseNetConfCfgSession(orvex::xs_session_s* session);
  // The load request's attribute and tag strings for `format` and `action`; an output is set
  // only by a matching row.
  void GetConfigTagInfo(std::string& format, std::string& action, std::string& actionAttr,
                        std::string& formatAttr, std::string& openTag, std::string& closeTag);

  // Loads `config` with `action` in `format` and commits it (`commitXml`, or the default commit
  // text when empty); a refused load or commit is rolled back. A body of format "xml" must be
  // well-formed XML content, and no text may hold a NUL byte: else 2000 and `err` say so before
  // anything is sent. Returns 0, 2000 or -1; `err` holds the error texts joined by ":".
  int CommitNetConfConfig(std::string& config, std::string& err, std::string format,
                          std::string action, std::string commitXml, unsigned int mode);

  // Reply evaluation: a load reply's elements' children, an open or commit reply's elements
  // and their siblings, and one rpc-error from its first child.
  void ProcessLoadReplyXML(xmlNodeSet* reply, int& code, std::string& msg);
  void ProcessCommitReplyXML(xmlNodeSet* reply, int& code, std::string& msg);
  void GetRPCError(xmlNode* child, int& code, std::string& msg);

  // One-shot operations on a bare session of their own. Each returns the printed reply
  // (malloc'ed, the caller frees it), or NULL: no session, nothing sent, no reply, not
  // printable. ExecuteXMLCommand sends `xml` unchanged and strips the reply's first default
  // namespace declaration. ExecuteCliCommand sends the trimmed command as character data in a
  // command element of `format` ("text", "xml", else json). ExecuteNetConfRpc builds the RPC
  // `rpc` of `format` with `params` as its elements, in name order (a value "True": an empty
  // element); a name that is not an XML name sends nothing.
  char* ExecuteXMLCommand(std::string xml);
  char* ExecuteCliCommand(std::string command, std::string format);
  char* ExecuteNetConfRpc(std::string rpc, const std::map<std::string, std::string>& params,
                          std::string format);

 private:
  NetConfSessionManager() = default;

  // Sends an open text and evaluates its reply; true when opened, else `err` := the error.
  bool OpenConfiguration(orvex::xs_session_s* session, const std::string& text,
                         std::string& err);
  // A bare session for a one-shot operation, or NULL (traced for `who`).
  orvex::xs_session_s* OneShotSession(const char* who);
  // Sends `text` on `session`, takes and prints the reply, frees it and terminates the session.
  // `shown` is what the trace says of the text.
  char* RunOneShot(const char* who, orvex::xs_session_s* session, const std::string& text,
                   const std::string& shown);

  static NetConfSessionManager* instance_;
};
