// The toolbox shared by the daemon and the NETCONF operations: timers on the daemon's event
// context, searching and reading XML replies with libxml2, filling "$name" placeholders of
// configuration templates, the error texts of the shared service interface, and user
// authentication (PAM) and authorization (login-class "perm") one at a time.
//
// A singleton, created by the daemon before its threads use it and kept until the process
// ends. The XML operations, GetConfigString and ValidateError work only on their arguments and
// may run on any thread at once. AuthenticateUser and AuthorizeUser serialise on authMutex;
// nothing else is locked while it is held (a caller may hold the client manager's monitor).
// Neither waits for authMutex longer than the lock wait (SetAuthLockWait): a wait that runs
// out refuses, so that one PAM transaction that hangs refuses later logins instead of holding
// their threads. PAM's delay after a failed authentication is waited out by the caller after
// authMutex is released: it slows down the one who failed, not every other login.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <pthread.h>

#include <atomic>
#include <list>
#include <map>
#include <string>

#include "platform/ErrCode.h"
#include "platform/EventLib.h"

class ServiceUtility {
 public:
  // The instance, created on first use (no lock: the daemon creates it before its threads).
  static ServiceUtility* GetInstance();

  ServiceUtility(const ServiceUtility&) = delete;
  ServiceUtility& operator=(const ServiceUtility&) = delete;

  void SetEvContext(evContext* ctx) { evCtx = ctx; }
  evContext* GetEvContext() { return evCtx; }

  // Removes, in place, the first default-namespace declaration whose URI begins with "http:"
  // (with the attributes after it in that element), so that XPath without prefixes matches.
  // `<a xmlns="http://x" b="1">` becomes `<a>`, `<a xmlns="http://x"/>` becomes `<a/>`.
  static void StripXMLns(unsigned char* xml);
  // The result of `xpath` on `doc` when it selects at least one node, else NULL (traced). The
  // caller frees it with xmlXPathFreeObject.
  static xmlXPathObjectPtr GetNodeSet(xmlDocPtr doc, const xmlChar* xpath);
  // `out` := the text of `node`'s children, trimmed; empty when there is none.
  static void GetNodeValue(xmlDocPtr doc, xmlNodePtr node, std::string& out);
  // `out` := the trimmed text of every element node that `xpath` selects, in document order.
  static void GetXMLContent(xmlDocPtr doc, const xmlChar* xpath, std::list<std::string>& out);
  // Replaces every "$name" of `text` by its value, entry by entry in ascending name order;
  // replaced text is not scanned again within an entry.
  static void GetConfigString(std::string& text, std::map<std::string, std::string>& vars);
  // `text` as XML character data: every "&", "<" and ">" becomes its predefined entity.
  static std::string EscapeXmlText(const std::string& text);
  // An empty `message` gets the text of `code`; an unknown code becomes 2000 "General Error".
  // A non-empty message leaves both as they are.
  static void ValidateError(int& code, std::string& message);

  // Whether PAM's "login" service authenticates `user` with `password` and accepts the
  // account. The reason of a refusal is traced; the password never is.
  bool AuthenticateUser(std::string& user, std::string& password);
  // Whether the login class of `user` grants "perm" "all" or "maintenance".
  bool AuthorizeUser(std::string& user);

  // How long AuthenticateUser and AuthorizeUser wait for authMutex, in seconds (at least 1).
  static constexpr int kDefaultAuthLockWaitSeconds = 10;
  void SetAuthLockWait(int seconds);
  int GetAuthLockWait() const { return authLockWaitSeconds.load(); }

 private:
  ServiceUtility();
  ~ServiceUtility();

  evContext* evCtx = nullptr;  // set by the daemon; not used inside the library
  pthread_mutex_t authMutex;   // one PAM transaction or login-class lookup at a time
  // Set by the daemon's main thread, read by every thread that authenticates: atomic.
  std::atomic<int> authLockWaitSeconds{kDefaultAuthLockWaitSeconds};

  static ServiceUtility* instance_;
};

// The codes of the shared service interface and their texts, from load to unload.
extern std::map<clvy::wex::shared::ErrCode::type, const char*> g_service_error_string;

extern "C" {
// The event context on which the timers run; set by the daemon before the first timer.
extern evContext kwm_infra_evcontext;

// Copies the context `ctx` points to (ignored when NULL).
void kwm_set_event_context(evContext* ctx);
evContext kwm_get_event_context(void);
// A one-shot timer due `seconds` from now (`interval` 0), or a periodic one due now and then
// every `interval` seconds (`seconds` unused). The callback gets no user argument. `id`
// receives the timer. The event library's result: 0 set, -1 failed.
int kwm_start_timer(unsigned int seconds, unsigned int interval, evTimerFunc func,
                    evTimerID* id);
// Clears the timer: 0, or -1 (also for a timer already spent, or a NULL id).
int kwm_stop_timer(evTimerID* id);
}
