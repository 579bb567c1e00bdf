// pell: the login helper. Run with "-s" by the daemon, its standard input and output on pipes:
// it greets, reads one login request up to "</rpc>" (the daemon sends no line break and keeps
// the pipe open), checks the challenge response as the user's password through PAM's "login"
// service, answers with an rpc-reply, and exits (0 for a login, 1 for a refusal).
//
//   greeting: <?xml version="1.0"?> <orvexscript version="1.0"> <!-- session start -->
//   request:  <rpc><request-login><username>U</username>
//             <challenge-response>R</challenge-response></request-login></rpc>
//   answer:   <rpc-reply><status>success</status><message>..</message>
//             <login-name>PAM_USER</login-name><authentication-info>..</authentication-info>
//             </rpc-reply>
//   refusal:  <rpc-reply><error><message>reason</message></error></rpc-reply>
#include <errno.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr const char* kRequestEnd = "</rpc>";

bool WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void Scrub(std::string& secret) {
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
  secret.clear();
}

// Reads standard input up to the end of the request; false when it ends first or is too long.
bool ReadRequest(std::string& request) {
  char chunk[4096];
  size_t searchFrom = 0;  // the end marker may begin in the last bytes of the previous chunk
  for (;;) {
    size_t end = request.find(kRequestEnd, searchFrom);
    if (end != std::string::npos) {
      request.resize(end + strlen(kRequestEnd));
      return true;
    }
    if (request.size() > kMaxRequestBytes) return false;
    searchFrom = request.size() > 5 ? request.size() - 5 : 0;
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.append(chunk, static_cast<size_t>(n));
  }
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) return n;
  return nullptr;
}

bool TextOf(const xmlNode* node, std::string& out) {
  if (!node) return false;
  xmlChar* text = xmlNodeGetContent(node);
  if (!text) return false;
  out = reinterpret_cast<const char*>(text);
  memset(text, 0, static_cast<size_t>(xmlStrlen(text)));
  xmlFree(text);
  return true;
}

// The user name and challenge response of the request; false when it is malformed.
bool ParseRequest(std::string request, std::string& user, std::string& response) {
  request += "</orvexscript>";  // the root element stays open on the wire
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(request.data(), static_cast<int>(request.size()), "request", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  Scrub(request);
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || xmlStrcmp(root->name, BAD_CAST "orvexscript") != 0) return false;
  const xmlNode* login = Child(Child(root, "rpc"), "request-login");
  return TextOf(Child(login, "username"), user) &&
         TextOf(Child(login, "challenge-response"), response);
}

struct Credentials {
  const std::string* user;
  const std::string* password;
};

int Conversation(int count, const struct pam_message** messages, struct pam_response** replies,
                 void* data) {
  if (count <= 0 || !messages || !replies || !data) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const Credentials*>(data);
  auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count),
                                                    sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const std::string* value = nullptr;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) value = credentials->password;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) value = credentials->user;
    if (value) answers[i].resp = strdup(value->c_str());
  }
  *replies = answers;
  return PAM_SUCCESS;
}

// PAM's verdict on the password: true with the account's login name, or false with the reason.
bool Authenticate(const std::string& user, const std::string& password, std::string& loginName,
                  std::string& reason) {
  Credentials credentials{&user, &password};
  struct pam_conv conv = {Conversation, &credentials};
  pam_handle_t* handle = nullptr;
  int rc = pam_start("login", user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    reason = pam_strerror(handle, rc);
    return false;
  }
  rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  const void* item = nullptr;
  if (rc == PAM_SUCCESS && pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item)
    loginName = static_cast<const char*>(item);
  if (rc != PAM_SUCCESS)
    reason = rc == PAM_NEW_AUTHTOK_REQD ? "Password change required" : pam_strerror(handle, rc);
  else if (loginName.empty())
    reason = "Unable to get user";
  pam_end(handle, rc);
  return rc == PAM_SUCCESS && !loginName.empty();
}

int Answer(const std::string& reply) {
  WriteAll(reply + "</orvexscript>\n");
  return 0;
}

int Refuse(const std::string& reason) {
  Answer("<rpc-reply>\n<error>\n<message>" + Escaped(reason) +
         "</message>\n</error>\n</rpc-reply>\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-s") != 0) {
      fprintf(stderr, "usage: pell -s\n");
      return 2;
    }
  }
  if (!WriteAll("<?xml version=\"1.0\"?>\n<orvexscript version=\"1.0\">\n"
                "<!-- session start -->\n"))
    return 1;

  std::string request, user, password, loginName, reason;
  if (!ReadRequest(request)) return Refuse("Incomplete login request");
  bool parsed = ParseRequest(std::move(request), user, password);
  xmlCleanupParser();
  if (!parsed) return Refuse("Malformed login request");
  bool ok = Authenticate(user, password, loginName, reason);
  Scrub(password);
  if (!ok) return Refuse("Authentication failed: " + reason);
  Answer("<rpc-reply>\n<status>success</status>\n<message>Login successful</message>\n"
         "<login-name>" + Escaped(loginName) + "</login-name>\n"
         "<authentication-info>PAM service login</authentication-info>\n</rpc-reply>\n");
  return 0;
}
