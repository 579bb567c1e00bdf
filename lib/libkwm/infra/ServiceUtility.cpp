/*
 * Backs the daemon's shared helpers with libxml2, PAM and the event library. The XML readers build
 * on one another: an XPath search yields a node set, each element's children become trimmed text,
 * and every libxml2 allocation made here is freed here, except a node set handed to the caller.
 * The two login checks share one mutex and answer with a plain yes or no, a wait that runs out
 * counting as no. The C functions at the end pass one process-wide event context to the event
 * library, so it must be set before a timer is started.
 */
#include "libkwm/infra/ServiceUtility.h"

#include <libxml/xpathInternals.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "libkwm/infra/KwmPam.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/TracedMutexLock.h"
#include "platform/Assert.h"

using clvy::wex::shared::ErrCode;

ServiceUtility* ServiceUtility::instance_ = nullptr;
// Holds a null context until kwm_set_event_context fills it; both timer functions read it at the
// moment they are called.
evContext kwm_infra_evcontext = {nullptr};

// The keys are cast from plain numbers, so a text can be listed without its enumerator's name.
// ValidateError treats a code with no entry here as unknown, so a new code needs its line in this
// table to keep its own number.
std::map<ErrCode::type, const char*> g_service_error_string = {
    {ErrCode::type(0), "Success"},
    {ErrCode::type(1), "Invalid Arguments"},
    {ErrCode::type(2), "No Data"},
    {ErrCode::type(3), "Daemon not responding"},
    {ErrCode::type(1001), "Failed to add route"},
    {ErrCode::type(1002), "Table id is invalid"},
    {ErrCode::type(1003), "IFL index is invalid"},
    {ErrCode::type(1004), "LC address is invalid"},
    {ErrCode::type(1005), "Prefix is invalid"},
    {ErrCode::type(1006), "Gateway handle for TAMD session invalid"},
    {ErrCode::type(1007), "Dynamic IFL create failed"},
    {ErrCode::type(1008), "Mask too short"},
    {ErrCode::type(1009), "Bad nexthop"},
    {ErrCode::type(1010), "Nexthop ECMP limit"},
    {ErrCode::type(1011), "Mask too long"},
    {ErrCode::type(1012), "RTT not ready"},
    {ErrCode::type(1013), "Route not found"},
    {ErrCode::type(1014), "Table not found"},
    {ErrCode::type(1015), "Route mask too short"},
    {ErrCode::type(1016), "Route mask too long"},
    {ErrCode::type(1017), "Cookie return failed for TAMD delete"},
    {ErrCode::type(1500), "Filter not found"},
    {ErrCode::type(1501), "Filter in use"},
    {ErrCode::type(1502), "Filter already exists"},
    {ErrCode::type(1503), "Filter configuration error"},
    {ErrCode::type(1504), "Term not found"},
    {ErrCode::type(1505), "Term already exists"},
    {ErrCode::type(1506), "Term configuration error"},
    {ErrCode::type(1507), "Term conflict error"},
    {ErrCode::type(1508), "Policer not found"},
    {ErrCode::type(1509), "Policer in use"},
    {ErrCode::type(1510), "Policer already exists"},
    {ErrCode::type(1511), "Policer configuration err "},
    {ErrCode::type(1512), "Attach point not found"},
    {ErrCode::type(1513), "Attach point already in use "},
    {ErrCode::type(1514), "No more ORVEX-VOS indices"},
    {ErrCode::type(1515), "Out of memory"},
    {ErrCode::type(1516), "Internal error"},
    {ErrCode::type(1517), "Timer not found"},
    {ErrCode::type(1518), "Timer in use"},
    {ErrCode::type(1519), "Timer exists"},
    {ErrCode::type(1520), "Timer configuration err"},
    {ErrCode::type(1521), "HKS session err"},
    {ErrCode::type(1522), "Prefix list not found"},
    {ErrCode::type(1523), "Forwarding source-class not found"},
    {ErrCode::type(1524), "Filter contains invalid term"},
    {ErrCode::type(1525), "Filter term has no match conditions"},
    {ErrCode::type(1526), "Invalid match condition in the terms"},
    {ErrCode::type(1527), "Invalid action in the terms"},
    {ErrCode::type(1528), "Error in ending terms"},
    {ErrCode::type(1529), "Error in Filter transaction send"},
    {ErrCode::type(1530), "Error in allocating transaction handler"},
    {ErrCode::type(1531), "Error in starting term"},
    {ErrCode::type(1532), "Wrong direction type in the filter argument"},
    {ErrCode::type(1533), "Policer Parameter invalid"},
    {ErrCode::type(1534), "Policer action discard failed"},
    {ErrCode::type(1535), "Failed to allocate filter stats handle"},
    {ErrCode::type(1536), "Failed to add counter"},
    {ErrCode::type(1537), "Failed to allocate stats transaction handle"},
    {ErrCode::type(1538), "Failed to send stats transaction"},
    {ErrCode::type(1539), "Failed to add policer for stats transaction"},
    {ErrCode::type(1540), "Statistics not available for this request"},
    {ErrCode::type(2000), "General Error"},
};

namespace {

constexpr size_t kReasonSize = 1024;
// Ends right after the colon so that whatever follows in the URI matches. A declaration in single
// quotes, or one whose URI begins with "https:", does not match and stays.
const char kStripFrom[] = "xmlns=\"http:";

LogManager* Log() { return LogManager::GetInstance(); }

// The largest code the table's enumeration can hold; other ints are no code of it.
constexpr int kLargestCode = ErrCode::ERR_GENERAL_ERROR;

// The trimmed text of `node`'s children into `out`; false when there is none.
bool ChildrenText(xmlDocPtr doc, xmlNodePtr node, std::string& out) {
  // The last argument has entity references replaced by their content. An element without children
  // gives NULL and so false, while one holding only blanks gives true with an empty text.
  xmlChar* text = xmlNodeListGetString(doc, node->children, 1);
  if (text == nullptr) return false;
  out = reinterpret_cast<const char*>(text);
  // The string belongs to the caller and came from libxml2's allocator, hence xmlFree, and only
  // after the copy into `out`.
  xmlFree(text);
  boost::algorithm::trim(out);
  return true;
}

// Searches the whole length of the string, which strlen or strchr could not do, as they stop at
// the first NUL.
bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

ServiceUtility::ServiceUtility() {
  // The pthread functions return their error code instead of setting errno, so rc itself goes to
  // strerror.
  int rc = pthread_mutex_init(&authMutex, nullptr);
  if (rc != 0) {
    Log()->TraceGeneral("%s: Auth mutex initialization failed due to %s", "ServiceUtility",
                        strerror(rc));
    KWM_ASSERT(rc == 0);
  }
}

ServiceUtility::~ServiceUtility() { pthread_mutex_destroy(&authMutex); }

ServiceUtility* ServiceUtility::GetInstance() {
  if (instance_ == nullptr) instance_ = new ServiceUtility();
  return instance_;
}

void ServiceUtility::StripXMLns(unsigned char* xml) {
  if (xml == nullptr) return;
  char* text = reinterpret_cast<char*>(xml);
  char* attribute = strstr(text, kStripFrom);
  // At the very start there is no separating character before the attribute to remove.
  if (attribute == nullptr || attribute == text) return;
  // The first ">" after the declaration is taken as the end of the tag, which is why attributes
  // following the declaration disappear with it.
  char* close = strchr(attribute, '>');
  if (close == nullptr) return;
  // An empty element keeps its "/": only the attributes go.
  char* keep = (close[-1] == '/' && close - 1 >= attribute) ? close - 1 : close;
  // Source and target overlap, so this must be memmove. Starting at attribute - 1 also overwrites
  // the separating blank, and the + 1 carries the terminating NUL along. The text only gets
  // shorter, so the buffer needs no spare room.
  memmove(attribute - 1, keep, strlen(keep) + 1);
}

xmlXPathObjectPtr ServiceUtility::GetNodeSet(xmlDocPtr doc, const xmlChar* xpath) {
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  if (context == nullptr) {
    Log()->TraceGeneral("%s:%s", __func__, "Error in xmlXPathNewContext");
    return nullptr;
  }
  // A NULL xpath takes the same path as an expression that fails to evaluate: traced, with NULL
  // returned.
  xmlXPathObjectPtr result = xpath != nullptr ? xmlXPathEvalExpression(xpath, context) : nullptr;
  // The result does not depend on the context, so the context is freed here, ahead of the checks,
  // and no return below can leak it. The nodes in the result still belong to `doc`, which must
  // outlive it.
  xmlXPathFreeContext(context);
  if (result == nullptr) {
    Log()->TraceGeneral("%s:%s", __func__, "Error in xmlXPathEvalExpression");
    return nullptr;
  }
  // An expression that yields a number or a string, such as count(//a), has no node set and
  // therefore ends here as "no result" too.
  if (result->nodesetval == nullptr || result->nodesetval->nodeNr == 0 ||
      result->nodesetval->nodeTab == nullptr) {
    xmlXPathFreeObject(result);
    Log()->TraceGeneral("%s:%s", __func__, "Error no result");
    return nullptr;
  }
  return result;
}

void ServiceUtility::GetNodeValue(xmlDocPtr doc, xmlNodePtr node, std::string& out) {
  // Cleared first, so that a NULL node or one without text cannot leave the caller's earlier value
  // in place.
  out.clear();
  if (node == nullptr || !ChildrenText(doc, node, out)) return;
  Log()->TraceGeneral("%s: nodename(%s) extracted_value(%s)", __func__,
                      reinterpret_cast<const char*>(node->name), out.c_str());
}

void ServiceUtility::GetXMLContent(xmlDocPtr doc, const xmlChar* xpath,
                                   std::list<std::string>& out) {
  out.clear();
  xmlXPathObjectPtr result = GetNodeSet(doc, xpath);
  if (result == nullptr) return;
  xmlNodeSetPtr nodes = result->nodesetval;
  for (int i = 0; i < nodes->nodeNr; ++i) {
    xmlNodePtr node = nodes->nodeTab[i];
    // XPath can also select attributes or text nodes; these are skipped, so `out` may hold fewer
    // entries than the node set and positions in the two need not agree.
    if (node == nullptr || node->type != XML_ELEMENT_NODE) {
      Log()->TraceGeneral("%s:%s", __func__, "Invalid node type");
      continue;
    }
    std::string text;
    if (!ChildrenText(doc, node, text)) {
      Log()->TraceGeneral("%s:%s", __func__, "xmlNodeListGetString returned null");
      continue;
    }
    Log()->TraceGeneral("%s: nodename(%s) extracted_value(%s)", __func__,
                        reinterpret_cast<const char*>(node->name), text.c_str());
    // The move leaves `text` unspecified, so it has to come after the trace. An element holding
    // only blanks is added as an empty string, while one without children was skipped above.
    out.push_back(std::move(text));
  }
  xmlXPathFreeObject(result);
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Input that is already escaped is, however: "&lt;" becomes "&amp;lt;". Quotes pass unchanged, so
// the result suits element text rather than a quoted attribute value.
std::string ServiceUtility::EscapeXmlText(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

void ServiceUtility::GetConfigString(std::string& text, std::map<std::string, std::string>& vars) {
  for (const auto& var : vars) {
    Log()->TraceGeneral("%s: name(%s) value(%s)", __func__, var.first.c_str(),
                        var.second.c_str());
    // Each entry works on the text the earlier ones left, so a value may itself bring in a later
    // name: with a = "$b" and b = "2", "$a" ends as "2".
    boost::algorithm::replace_all(text, "$" + var.first, var.second);
  }
}

void ServiceUtility::ValidateError(int& code, std::string& message) {
  if (!message.empty()) return;
  // The range is checked before the cast, because converting an int outside the enumeration's
  // range is undefined. With an empty message, 1013 gives "Route not found", while -1 and 1100
  // both fall through to the general error.
  auto found = code >= 0 && code <= kLargestCode
                   ? g_service_error_string.find(static_cast<ErrCode::type>(code))
                   : g_service_error_string.end();
  if (found != g_service_error_string.end()) {
    message = found->second;
    return;
  }
  code = ErrCode::ERR_GENERAL_ERROR;
  message = "General Error";
}

bool ServiceUtility::AuthenticateUser(std::string& user, std::string& password) {
  // A C string would end at the NUL: PAM would check another name or password than given.
  if (HoldsNul(user) || HoldsNul(password)) {
    Log()->TraceGeneral("%s: %s", __func__, "User name or password holds a NUL character");
    return false;
  }
  char reason[kReasonSize];
  unsigned int failDelayUsec = 0;
  int rc;
  {
    TracedMutexLock lock(&authMutex, __func__, "Auth mutex", LogManager::kFlagGeneral,
                         GetAuthLockWait());
    // Without the mutex PAM is not called at all, and the caller sees the same false as for a
    // wrong password.
    if (!lock.owns()) return false;
    rc = kwm_pam_authenticate_undelayed(user.c_str(), password.c_str(), reason, sizeof reason,
                                        &failDelayUsec);
    // `reason` starts uninitialised and is read only after a refusal.
    if (rc != KWM_PAM_OK) Log()->TraceGeneral("%s: %s", __func__, reason);
  }
  if (failDelayUsec > 0) std::this_thread::sleep_for(std::chrono::microseconds(failDelayUsec));
  return rc == KWM_PAM_OK;
}

bool ServiceUtility::AuthorizeUser(std::string& user) {
  if (HoldsNul(user)) {
    Log()->TraceGeneral("%s: %s", __func__, "Authorization failed!");
    return false;
  }
  // Starts as a refusal, so a lock wait that runs out ends in the same trace and the same false as
  // a missing permission.
  int rc = 1;
  {
    TracedMutexLock lock(&authMutex, __func__, "Auth mutex", LogManager::kFlagGeneral,
                         GetAuthLockWait());
    if (lock.owns()) rc = kwm_pam_check_permission(user.c_str());
  }
  if (rc != 0) Log()->TraceGeneral("%s: %s", __func__, "Authorization failed!");
  return rc == 0;
}

// Zero and negative values become 1. The value is read when a login check begins to wait, so a
// wait already under way keeps its old limit.
void ServiceUtility::SetAuthLockWait(int seconds) { authLockWaitSeconds = std::max(seconds, 1); }

extern "C" {

void kwm_set_event_context(evContext* ctx) {
  // The context is copied, so the caller's variable need not live on, though what it refers to
  // must.
  if (ctx != nullptr) kwm_infra_evcontext = *ctx;
}

evContext kwm_get_event_context(void) { return kwm_infra_evcontext; }

int kwm_start_timer(unsigned int seconds, unsigned int interval, evTimerFunc func,
                    evTimerID* id) {
  if (interval == 0) {
    // The due time is absolute, hence the addition to the present time, and a zero interval makes
    // the timer fire once: 30 and 0 fire a single time, 30 seconds from now.
    return evSetTimer(kwm_infra_evcontext, func, nullptr,
                      evAddTime(evNowTime(), evConsTime(seconds, 0)), evConsTime(0, 0), id);
  }
  return evSetTimer(kwm_infra_evcontext, func, nullptr, evNowTime(), evConsTime(interval, 0), id);
}

int kwm_stop_timer(evTimerID* id) {
  if (id == nullptr) return -1;
  // The id is passed by value, so the caller's variable still holds the old id afterwards.
  return evClearTimer(kwm_infra_evcontext, *id);
}

}  // extern "C"
