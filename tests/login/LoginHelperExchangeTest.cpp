// The login helper exchange over scripted bytes (the greeting and the answer as the helper's
// output), and the request as a real child receives it.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/LoginHelperExchange.h"
#include "platform/Deadline.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TraceCapture.h"

namespace logintest {
namespace {

using readertest::DescriptorYielding;
using readertest::Source;

struct IgnoreSigpipe : ::testing::Environment {
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

struct SocketCloser {
  void operator()(mgmt_sock_s* socket) const { mgmt_sock_destroy(socket); }
};
using Socket = std::unique_ptr<mgmt_sock_s, SocketCloser>;

// A management socket over `pieces` (one read each), ending after them.
Socket SocketYielding(const std::vector<std::string>& pieces, const kwmtest::TempDir& dir) {
  return Socket(mgmt_sock_fdopen(DescriptorYielding(Source::kPackets, pieces, dir), 5, 0));
}

struct HandshakeRow {
  const char* what;
  std::vector<std::string> pieces;
  int result;
  std::string err;
};

TEST(LoginHelperExchangeTest, Handshake) {
  const HandshakeRow rows[] = {
      {"root and session start", {"<orvexscript>\n<!-- session start -->\n"}, 0, ""},
      {"the helper's greeting",
       {"<?xml version=\"1.0\"?>\n<orvexscript version=\"1.0\">\n", "<!-- session ",
        "start -->\n"},
       0, ""},
      {"session start before the root is ignored; then the end",
       {"<!-- session start --><orvexscript>"}, 1, ""},
      {"error element, then the root closes",
       {"<orvexscript><error>denied", "</error></orvexscript>"}, 1, "denied"},
      {"error text with entities", {"<orvexscript><error>a &amp; &lt;b&gt;</error>"}, 1,
       "a & <b>"},
      {"later error text replaces earlier", {"<orvexscript><error>one<br/>two</error>"}, 1,
       "two"},
      {"error, then session start", {"<orvexscript><error>x<!-- session start -->"}, 1, "x"},
      {"root closes", {"<orvexscript></orvexscript>"}, 1, ""},
      {"abort", {"<orvexscript><abort/><!-- session start -->"}, 1, ""},
      {"a close of error without its open", {"<orvexscript></error>"}, 0, ""},
      {"the output ends at once", {}, 1, ""},
      {"the output ends inside the greeting", {"<orvexscript><!-- sess"}, 1, ""},
      {"the output ends after the root", {"<orvexscript>\n"}, 1, ""},
  };
  for (const HandshakeRow& row : rows) {
    SCOPED_TRACE(row.what);
    kwmtest::TempDir dir;
    Socket socket = SocketYielding(row.pieces, dir);
    std::string err;
    EXPECT_EQ(ProcessAuthHandShake(socket.get(), err), row.result);
    EXPECT_EQ(err, row.err);
  }
}

struct ResponseRow {
  const char* what;
  std::vector<std::string> pieces;
  int result;
  std::string status, message, loginName, authInfo;
};

TEST(LoginHelperExchangeTest, Response) {
  const ResponseRow rows[] = {
      {"a login",
       {"<rpc-reply><status>success</status><message>ok</message>"
        "<login-name>alice</login-name></rpc-reply>"},
       0, "success", "ok", "alice", ""},
      {"the helper's answer over several reads",
       {"<rpc-reply>\n<status>success</status>\n<message>Login ", "successful</message>\n",
        "<login-name>al", "ice</login-name>\n<authentication-info>PAM</authentication-info>\n",
        "</rpc-reply>\n</orvexscript>\n"},
       0, "success", "Login successful", "alice", "PAM"},
      {"an error element, whatever else",
       {"<rpc-reply><status>success</status><error><message>no</message></error>"
        "<login-name>alice</login-name></rpc-reply>"},
       1, "success", "no", "alice", ""},
      {"text outside the four elements is dropped",
       {"<rpc-reply>loose<other>x</other><status>s</status></rpc-reply>"}, 0, "s", "", "", ""},
      {"text under two marks goes to status",
       {"<rpc-reply><status><message>m</message></status></rpc-reply>"}, 0, "m", "", "", ""},
      {"entities decoded",
       {"<rpc-reply><login-name>a&lt;b&amp;&quot;c&apos;&#65;&#x42;</login-name></rpc-reply>"},
       0, "", "", "a<b&\"c'AB", ""},
      {"prefixed names", {"<x:rpc-reply><x:status>ok</x:status></x:rpc-reply>"}, 0, "ok", "", "",
       ""},
      {"the output ends before the answer closes",
       {"<rpc-reply><status>success</status><login-name>al"}, 1, "success", "", "", ""},
      {"the output ends at once", {}, 1, "", "", "", ""},
  };
  for (const ResponseRow& row : rows) {
    SCOPED_TRACE(row.what);
    kwmtest::TempDir dir;
    Socket socket = SocketYielding(row.pieces, dir);
    std::string status, message, loginName, authInfo;
    EXPECT_EQ(ProcessAuthResponse(socket.get(), status, message, loginName, authInfo), row.result);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(loginName, row.loginName);
    EXPECT_EQ(authInfo, row.authInfo);
  }
}

std::string ReadToEnd(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

std::string ChildText(xmlNode* parent, const char* name) {
  for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) {
      xmlChar* text = xmlNodeGetContent(n);
      std::string value = reinterpret_cast<const char*>(text);
      xmlFree(text);
      return value;
    }
  return "(missing " + std::string(name) + ")";
}

// "cat -s" stands in for the helper: it gives back exactly what it was sent.
TEST(LoginHelperExchangeTest, RequestReachesTheHelperUnchanged) {
  const std::string value = "a<b&\"c'>";
  child_s* child = child_create("/bin/cat");
  ASSERT_EQ(ProcessAuthRequest(value, value + "!", child), 0);
  ASSERT_EQ(child_close_write_pipe(child), 0);
  std::string sent = ReadToEnd(child_get_read_pipe(child));
  int status = -1;
  EXPECT_EQ(child_wait(child, &status, 0), 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  child_destroy(child);

  EXPECT_EQ(sent, BuildLoginRequest(value, value + "!"));
  EXPECT_EQ(sent.find('\n'), std::string::npos) << "no line break";
  EXPECT_EQ(sent.find("</orvexscript>"), std::string::npos) << "the root stays open";
  std::string closed = sent + "</orvexscript>";
  xmlDoc* doc = xmlReadMemory(closed.data(), static_cast<int>(closed.size()), "request", nullptr,
                              XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  xmlNode* root = xmlDocGetRootElement(doc);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "orvexscript");
  xmlChar* version = xmlGetProp(root, BAD_CAST "version");
  EXPECT_STREQ(reinterpret_cast<const char*>(version), "1.0");
  xmlFree(version);
  xmlNode* login = nullptr;
  for (xmlNode* rpc = root->children; rpc; rpc = rpc->next)
    if (rpc->type == XML_ELEMENT_NODE && xmlStrcmp(rpc->name, BAD_CAST "rpc") == 0)
      for (xmlNode* n = rpc->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE) login = n;
  ASSERT_NE(login, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(login->name), "request-login");
  EXPECT_EQ(ChildText(login, "username"), value);
  EXPECT_EQ(ChildText(login, "challenge-response"), value + "!");
  xmlFreeDoc(doc);
}

TEST(LoginHelperExchangeTest, RequestFailures) {
  kwmtest::TraceCapture traces;
  // A record whose child was started already cannot start another.
  child_s* child = child_create("/bin/cat");
  ASSERT_EQ(ProcessAuthRequest("u", "p", child), 0);
  EXPECT_EQ(ProcessAuthRequest("u", "p", child), 1);
  EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral,
                         "ProcessAuthRequest: Error forking /usr/libexec/pell to perform "
                         "authentication"));
  child_destroy(child);

  // A helper that exits without reading: a request larger than the pipe cannot be delivered.
  child_s* quitter = child_create("/bin/true");
  const std::string secret = "secret-" + std::string(200000, 's');
  EXPECT_EQ(ProcessAuthRequest("u", secret, quitter), 1);
  EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral,
                         "ProcessAuthRequest: Write to pell failed due to: Broken pipe"));
  pid_t pid = child_pid(quitter);
  child_destroy(quitter);
  readertest::ExpectReaped(pid);
  for (const auto& r : traces.Records()) EXPECT_EQ(r.text.find("secret-"), std::string::npos);
}

// A helper that never reads, and a request larger than a pipe holds: the write does not block,
// it gives up at the record's deadline. The helper leads a process group of its own.
TEST(LoginHelperExchangeTest, RequestWriteEndsAtTheDeadline) {
  kwmtest::TraceCapture traces;
  kwmtest::TempDir dir;
  dir.WriteFile("helper", "#!/bin/sh\nexec sleep 60\n");
  const std::string path = dir.path() + "/helper";
  chmod(path.c_str(), 0755);
  child_s* child = child_create(path.c_str());
  const timespec deadline = platform::DeadlineAfter(1);
  child_set_deadline(child, &deadline);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProcessAuthRequest("u", std::string(200000, '&'), child), 1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 2.0);
  EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral,
                         "ProcessAuthRequest: Write to pell failed due to: Connection timed out"));
  const pid_t pid = child_pid(child);
  EXPECT_EQ(getpgid(pid), pid);
  child_destroy(child);
  readertest::ExpectReaped(pid);
}

}  // namespace
}  // namespace logintest
