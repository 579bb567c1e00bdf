// The XML token reader: one table of (bytes, flags) -> tokens, the same tokens however the bytes
// are split into reads, the no-op token, line numbers, invalid data, and the management-socket
// wrappers.
#include <errno.h>

#include "reader/mgmt_sock.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/reader/SyscallWrappers.h"
#include "tests/support/SystemLogCapture.h"

namespace readertest {
namespace {

using Tokens = std::vector<std::string>;

// "type:token ns=.. rest=.." (ns and rest only when set); the marker and the end by name.
std::string Describe(int type, const char* token, const char* ns, const char* rest) {
  // The cast lets an unset type of -1 become a huge number, which is named "strange" instead of
  // matching a real type.
  std::string text = fbuf_xml_type(static_cast<unsigned>(type));
  if (type == FBUF_XML_EOM || type == FBUF_XML_EOF || type == FBUF_XML_NOOP) return text;
  text += std::string(":") + (token ? token : "(null)");
  if (ns) text += std::string(" ns=") + ns;
  if (rest) text += std::string(" rest=") + rest;
  return text;
}

std::string NextToken(fbuf_t* reader, unsigned xflags) {
  // Reset for each call, because some tokens leave ns and rest untouched; a value from the token
  // before would otherwise show up in this one's description.
  int type = -1;
  const char* ns = nullptr;
  const char* rest = nullptr;
  char* token = fbuf_get_xml_namespace(reader, &type, &ns, &rest, xflags);
  if (type == FBUF_XML_EOF) {
    EXPECT_EQ(token, nullptr);
  }
  return Describe(type, token, ns, rest);
}

// Every token up to the end of the input, the final "eof" included.
Tokens AllTokens(fbuf_t* reader, unsigned xflags) {
  Tokens tokens;
  while (tokens.size() < 1000) {
    tokens.push_back(NextToken(reader, xflags));
    // An "eof" alone does not finish the loop, since the reader can report the end while text is
    // still pending: "<a>text" gives "open:a", "eof", "data:text", "eof". The bound of 1000 stops
    // a reader that never gets there.
    if (tokens.back() == "eof" && (reader->flags & FBUF_EOF) && reader->pending == 0) break;
  }
  return tokens;
}

Tokens TokensOf(const std::vector<std::string>& pieces, unsigned xflags) {
  kwmtest::TempDir dir;
  // Packets make each piece one read, which the split test depends on.
  Reader reader = ReaderYielding(Source::kPackets, pieces, dir);
  // If no reader could be made, the result is a token no row expects, so the comparison fails with
  // a readable message instead of using a null reader.
  return reader ? AllTokens(reader.get(), xflags) : Tokens{"no reader"};
}

// One document, the flags it is read with and the tokens expected, written as Describe prints
// them. Since the rows are also run with the bytes split at each position, an expectation must not
// depend on where a read ends.
struct TokenRow {
  const char* what;
  std::string bytes;
  unsigned xflags;
  Tokens tokens;
};

// With this flag "<junk:status>" is the token "junk:status"; without it the token is "status" and
// the prefix goes to ns.
const unsigned kNoNamespace = FBUF_XML_NO_NAMESPACE;
// With this flag "a\nb<x>" yields the single text "a\nb"; without it the line feed ends the first
// text, giving "a" and then "b".
const unsigned kDataToTag = FBUF_XML_DATA_TO_TAG;
// With this flag the blanks in "<a> \n <b/>" come out as two texts of one blank each, split at the
// line feed; without it they are skipped.
const unsigned kKeepBlanks = FBUF_XML_KEEP_BLANKS;

const TokenRow kTokenRows[] = {
    {"declaration", "<?xml version=\"1.0\"?>", 0, {"proc-insn:xml rest=version=\"1.0\"", "eof"}},
    {"declaration with two attributes", "<?xml version=\"1.0\" encoding=\"us-ascii\" ?>", 0,
     {"proc-insn:xml rest=version=\"1.0\" encoding=\"us-ascii\" ", "eof"}},
    {"open tag with an attribute, its line feed dropped", "<rpc-reply a=\"1\">\nhello</rpc-reply>",
     0, {"open:rpc-reply rest=a=\"1\"", "data:hello", "close:rpc-reply", "eof"}},
    {"prefixed tags", "<junk:status></junk:status>", 0,
     {"open:status ns=junk", "close:status ns=junk", "eof"}},
    {"prefix kept whole", "<junk:status>", kNoNamespace, {"open:junk:status", "eof"}},
    {"abort tag", "<abort/>", 0, {"abort:abort", "eof"}},
    {"abort tag with an attribute", "<abort x='1' />", 0, {"abort:abort rest=x='1' ", "eof"}},
    {"abort-now is an empty tag", "<abort-now/>", 0, {"empty-tag:abort-now", "eof"}},
    {"comment", "<!-- session start -->", 0, {"comment:session start", "eof"}},
    {"empty comment", "<!---->", 0, {"comment:", "eof"}},
    {"comment holding '>'", "<!-- a > b -->", 0, {"comment:a > b", "eof"}},
    {"comment right after text", "x<!-- a>b -->", 0, {"data:x", "comment:a>b", "eof"}},
    {"text between tags", "<a>hello</a>", 0, {"open:a", "data:hello", "close:a", "eof"}},
    {"leading blanks of text stay", "<a>  x y</a>", 0, {"open:a", "data:  x y", "close:a", "eof"}},
    {"data lines end at line feeds", "a\nb<x>", 0, {"data:a", "data:b", "open:x", "eof"}},
    {"data runs to the tag", "a\nb<x>", kDataToTag, {"data:a\nb", "open:x", "eof"}},
    {"marker between tags", "<a>]]>]]><b/>", 0, {"open:a", "]]>]]>", "empty-tag:b", "eof"}},
    {"marker consumes the text before it", "x]]>]]>\n<c>", 0, {"]]>]]>", "open:c", "eof"}},
    {"marker after a line feed is text", "x\n]]>]]>z<c>", kDataToTag,
     {"data:x\n]]>]]>z", "open:c", "eof"}},
    {"close tag with blanks", "</ a >", 0, {"close:a", "eof"}},
    {"tag over two lines", "<a\nb='1'>", 0, {"open:a rest=b='1'", "eof"}},
    {"declaration markup is an error", "<!DOCTYPE x>", 0, {"error:!DOCTYPE x", "eof"}},
    {"processing instruction without '?'", "<?bad thing>", 0, {"error:bad rest=thing", "eof"}},
    {"empty tag name", "<>", 0, {"open:", "eof"}},
    {"unterminated tag at the end", "<abc", 0, {"eof", "open:abc", "eof"}},
    {"text at the end", "<a>text", 0, {"open:a", "eof", "data:text", "eof"}},
    {"blanks at the end", "<a>   ", 0, {"open:a", "eof", "eof"}},
    {"carriage return and line feed after a tag", "<a>\r\nb\r\n</a>", 0,
     {"open:a", "data:b", "close:a", "eof"}},
    {"entities are not decoded", "<a>&lt;</a>", 0, {"open:a", "data:&lt;", "close:a", "eof"}},
    {"blank text skipped", "<a> \n <b/>", 0, {"open:a", "empty-tag:b", "eof"}},
    {"blank text kept", "<a> \n <b/>", kKeepBlanks,
     {"open:a", "data: ", "data: ", "empty-tag:b", "eof"}},
    {"greeting of the login helper",
     "<?xml version=\"1.0\"?>\n<orvexscript version=\"1.0\">\n<!-- session start -->\n", 0,
     {"proc-insn:xml rest=version=\"1.0\"", "open:orvexscript rest=version=\"1.0\"",
      "comment:session start", "eof"}},
    {"answer of the login helper",
     "<rpc-reply>\n<status>success</status>\n<login-name>alice</login-name>\n</rpc-reply>\n",
     kDataToTag,
     {"open:rpc-reply", "open:status", "data:success", "close:status", "open:login-name",
      "data:alice", "close:login-name", "close:rpc-reply", "eof"}},
};

TEST(XmlTokenTest, TokensOfWholeDocuments) {
  for (const TokenRow& row : kTokenRows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(TokensOf({row.bytes}, row.xflags), row.tokens);
  }
}

// Each write of a SOCK_SEQPACKET pair comes out as one read: every split position, and every
// byte on its own, must give the tokens of the whole document.
TEST(XmlTokenTest, SplitAtEveryByteGivesTheSameTokens) {
  for (const TokenRow& row : kTokenRows) {
    SCOPED_TRACE(row.what);
    // Starts at 1 and stops before the size, so both parts hold at least one byte.
    for (size_t at = 1; at < row.bytes.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      // Stops at the first wrong split, so one fault does not repeat its message for each later
      // position.
      ASSERT_EQ(TokensOf({row.bytes.substr(0, at), row.bytes.substr(at)}, row.xflags),
                row.tokens);
    }
    std::vector<std::string> bytes;
    // The count-and-character constructor makes a string of one byte; each of these is then
    // written as its own packet.
    for (char c : row.bytes) bytes.emplace_back(1, c);
    EXPECT_EQ(TokensOf(bytes, row.xflags), row.tokens) << "one byte per read";
  }
}

TEST(XmlTokenTest, OutputsKeptOrCleared) {
  kwmtest::TempDir dir;
  Reader reader = ReaderYielding(Source::kPipe, {"<?pi x?><!x>]]>]]>text"}, dir);
  // Both outputs start with a recognizable value, so the checks can tell one left alone ("old")
  // from one cleared (null).
  const char* ns = "old";
  const char* rest = "old";
  int type = -1;
  EXPECT_STREQ(fbuf_get_xml_namespace(reader.get(), &type, &ns, &rest, 0), "pi");
  EXPECT_EQ(type, FBUF_XML_PROC_INSN);
  EXPECT_STREQ(ns, "old") << "a processing instruction leaves ns alone";
  EXPECT_STREQ(rest, "x");
  fbuf_get_xml_namespace(reader.get(), &type, &ns, &rest, 0);
  EXPECT_EQ(type, FBUF_XML_ERROR);
  EXPECT_STREQ(ns, "old");
  // An error token does write rest, and this one has nothing after its name, so the old value is
  // replaced by null.
  EXPECT_EQ(rest, nullptr);
  rest = "old";
  fbuf_get_xml_namespace(reader.get(), &type, &ns, &rest, 0);
  EXPECT_EQ(type, FBUF_XML_EOM);
  EXPECT_STREQ(rest, "old") << "the marker writes neither output";
  // Without rest the attributes stay in the token.
  Reader plain = ReaderYielding(Source::kPipe, {"<a b='1'>"}, dir);
  EXPECT_STREQ(fbuf_get_xml(plain.get(), &type, nullptr, 0), "a b='1'");
}

TEST(XmlTokenTest, NoOpTokens) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  WriteAll(ends[1], "<a>");
  Reader reader(fbuf_fdopen(ends[0], FBUF_OWN_FD));
  const char* ns = "old";
  const char* rest = "old";
  int type = -1;
  // "<a>" is already in the pipe, but ten armed failures hide it. The call gives up after ten
  // tries, and the next one, with no failures left, reads the tag.
  ArmReadEagain(ends[0], 10);
  char* token = fbuf_get_xml_namespace(reader.get(), &type, &ns, &rest, 0);
  EXPECT_EQ(type, FBUF_XML_NOOP) << "ten reads found nothing yet";
  // An empty string, not null: a null token goes with the end of the input, so a caller can tell
  // "nothing yet" from "finished".
  EXPECT_STREQ(token, "");
  EXPECT_EQ(ns, nullptr);
  EXPECT_EQ(rest, nullptr);
  EXPECT_EQ(EagainsGiven(), 10);
  EXPECT_EQ(NextToken(reader.get(), 0), "open:a");

  // A line feed dropped after a tag that empties the buffer gives one no-op under the flag.
  reader->flags |= FBUF_NOOP_AT_END;
  WriteAll(ends[1], "\n");
  // The line feed belongs to the "<a>" read before and gives no text. Without the flag the call
  // would go on looking for a token; with it the call returns at once and clears the flag, so a
  // caller has to set it again each time.
  EXPECT_EQ(NextToken(reader.get(), 0), "no-op");
  EXPECT_FALSE(reader->flags & FBUF_NOOP_AT_END);
  // The '<' ends the text "x" and also starts the next tag, which the reader has to remember
  // across the calls below.
  WriteAll(ends[1], "x<");
  EXPECT_EQ(NextToken(reader.get(), 0), "data:x");

  // A tag's inside cut short by a no-op is still a tag's inside at the next call.
  WriteAll(ends[1], "b");
  ArmReadEagain(ends[0], 10);
  EXPECT_EQ(NextToken(reader.get(), 0), "no-op");
  WriteAll(ends[1], "/>");
  // If the reader had forgotten the '<', "b/>" would come out as text.
  EXPECT_EQ(NextToken(reader.get(), 0), "empty-tag:b");
  close(ends[1]);
}

TEST(XmlTokenTest, LineNumbersUnderTheFlag) {
  kwmtest::TempDir dir;
  Reader reader = ReaderYielding(Source::kPipe, {"<a>\n<b>\n\n<c>"}, dir);
  reader->flags |= FBUF_COUNT_LINES;
  // For the first two tokens, token_line is the line the tag stands on, counted from 0, and
  // cur_line has already moved past the line feed dropped after it: "<a>" gives 0 and 1, "<b>"
  // gives 1 and 2.
  std::vector<std::pair<int, int>> lines;  // (token_line, cur_line) after each token
  for (int i = 0; i < 3; ++i) {
    NextToken(reader.get(), 0);
    lines.emplace_back(reader->token_line, reader->cur_line);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {3, 2}}));
}

TEST(XmlTokenTest, ControlBytesEndTheInput) {
  struct Row {
    const char* what;
    // In the first row "<a>" follows the bad byte in the same packet and must not come out as a
    // token: the control byte ends the input for good.
    std::vector<std::string> pieces;
    Tokens tokens;
    // The expected log text, or empty when nothing may be logged. The byte appears in octal after
    // a zero, so 0x1f, which is 37 in octal, is written as \037.
    std::string event;
  } rows[] = {
      {"byte 0x01", {"\x01<a>"}, {"eof"}, "LIBCVX_INVALID_XML_DATA: Invalid XML data '\\01'"},
      {"byte 0x1f after a tag", {"<a>", "\x1f"}, {"open:a", "eof"},
       "LIBCVX_INVALID_XML_DATA: Invalid XML data '\\037'"},
      {"end of transmission", {"\x04"}, {"eof"}, ""},
      {"a blank is not invalid", {"\t<a>"}, {"open:a", "eof"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Capturing starts before the reader is made, and anew for each row, so the count of records
    // belongs to this row alone.
    kwmtest::SystemLogRecords log;
    EXPECT_EQ(TokensOf(row.pieces, 0), row.tokens);
    auto records = log.Records();
    if (row.event.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 3);
    EXPECT_EQ(records[0].tag, "LIBCVX_INVALID_XML_DATA");
    EXPECT_EQ(records[0].text, row.event);
    EXPECT_EQ(records[0].fields, std::vector<std::string>{"data"});
  }
}

TEST(XmlTokenTest, TypeNames) {
  EXPECT_STREQ(fbuf_xml_type(3), "open");
  EXPECT_STREQ(fbuf_xml_type(11), "]]>]]>");
  // 11 is the last number with a name here, so 12 tests the upper bound. The converted -1 is the
  // largest unsigned value and falls under the same bound.
  EXPECT_STREQ(fbuf_xml_type(12), "strange");
  EXPECT_STREQ(fbuf_xml_type(static_cast<unsigned>(-1)), "strange");
}

TEST(XmlTokenTest, ManagementSocketWrappers) {
  int type = -1;
  errno = 0;
  EXPECT_EQ(mgmt_sock_get_xml(nullptr, &type, nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);

  kwmtest::SystemLogRecords log;
  // A socket object without a reader. The call must log the failed check, at syslog's highest
  // priority 0, and report the end of the input instead of using the null pointer.
  mgmt_sock_s empty = {nullptr, 0};
  EXPECT_EQ(mgmt_sock_get_xml(&empty, &type, nullptr, 0), nullptr);
  EXPECT_EQ(type, FBUF_XML_EOF);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].priority, 0);
  EXPECT_EQ(records[0].text, "cvx/mgmt_sock:151: insist 'msp->ms_fbp != NULL' failed");

  kwmtest::TempDir dir;
  // The 5 passed here becomes the time-out of the reader inside, as the check below confirms.
  mgmt_sock_s* socket =
      mgmt_sock_fdopen(DescriptorYielding(Source::kPipe, {"<a:b c='d'>x"}, dir), 5, 0);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->ms_fbp->timeout, 5);
  const char* ns = nullptr;
  const char* rest = nullptr;
  EXPECT_STREQ(mgmt_sock_get_xml_namespace(socket, &type, &ns, &rest, 0), "b");
  EXPECT_STREQ(ns, "a");
  EXPECT_STREQ(rest, "c='d'");
  // Reading the tag also brought "x" into the buffer. The flag tells a caller to ask for another
  // token before waiting on the descriptor, which may show no new input.
  EXPECT_TRUE(socket->ms_flags & MS_INPUT_PENDING);
  EXPECT_EQ(mgmt_sock_get_xml(socket, &type, nullptr, 0), nullptr);  // the end, "x" pending
  EXPECT_STREQ(mgmt_sock_get_xml(socket, &type, nullptr, 0), "x");
  // Cleared once "x" has been taken, because nothing buffered is left.
  EXPECT_FALSE(socket->ms_flags & MS_INPUT_PENDING);
  mgmt_sock_destroy(socket);
}

}  // namespace
}  // namespace readertest
