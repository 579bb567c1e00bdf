// ServiceUtility's error texts, template filling, XPath helpers and namespace stripping.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ServiceUtility.h"
#include "tests/support/TraceCapture.h"

namespace {

constexpr int kGeneral = LogManager::kFlagGeneral;

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

Doc Parse(const std::string& xml) {
  return Doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "reply.xml", nullptr, 0));
}

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

TEST(ValidateErrorTest, EveryRowOfTheTable) {
  // Every code with its text; 1511 and 1513 keep their trailing blank.
  const std::map<int, std::string> kRows = {
      {0, "Success"}, {1, "Invalid Arguments"}, {2, "No Data"}, {3, "Daemon not responding"},
      {1001, "Failed to add route"}, {1002, "Table id is invalid"},
      {1003, "IFL index is invalid"}, {1004, "LC address is invalid"},
      {1005, "Prefix is invalid"}, {1006, "Gateway handle for TAMD session invalid"},
      {1007, "Dynamic IFL create failed"}, {1008, "Mask too short"}, {1009, "Bad nexthop"},
      {1010, "Nexthop ECMP limit"}, {1011, "Mask too long"}, {1012, "RTT not ready"},
      {1013, "Route not found"}, {1014, "Table not found"}, {1015, "Route mask too short"},
      {1016, "Route mask too long"}, {1017, "Cookie return failed for TAMD delete"},
      {1500, "Filter not found"}, {1501, "Filter in use"}, {1502, "Filter already exists"},
      {1503, "Filter configuration error"}, {1504, "Term not found"},
      {1505, "Term already exists"}, {1506, "Term configuration error"},
      {1507, "Term conflict error"}, {1508, "Policer not found"}, {1509, "Policer in use"},
      {1510, "Policer already exists"}, {1511, "Policer configuration err "},
      {1512, "Attach point not found"}, {1513, "Attach point already in use "},
      {1514, "No more ORVEX-VOS indices"}, {1515, "Out of memory"}, {1516, "Internal error"},
      {1517, "Timer not found"}, {1518, "Timer in use"}, {1519, "Timer exists"},
      {1520, "Timer configuration err"}, {1521, "HKS session err"},
      {1522, "Prefix list not found"}, {1523, "Forwarding source-class not found"},
      {1524, "Filter contains invalid term"}, {1525, "Filter term has no match conditions"},
      {1526, "Invalid match condition in the terms"}, {1527, "Invalid action in the terms"},
      {1528, "Error in ending terms"}, {1529, "Error in Filter transaction send"},
      {1530, "Error in allocating transaction handler"}, {1531, "Error in starting term"},
      {1532, "Wrong direction type in the filter argument"},
      {1533, "Policer Parameter invalid"}, {1534, "Policer action discard failed"},
      {1535, "Failed to allocate filter stats handle"}, {1536, "Failed to add counter"},
      {1537, "Failed to allocate stats transaction handle"},
      {1538, "Failed to send stats transaction"},
      {1539, "Failed to add policer for stats transaction"},
      {1540, "Statistics not available for this request"}, {2000, "General Error"}};
  ASSERT_EQ(kRows.size(), 63u);
  ASSERT_EQ(g_service_error_string.size(), kRows.size());
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.first);
    int code = row.first;
    std::string message;
    ServiceUtility::ValidateError(code, message);
    EXPECT_EQ(code, row.first);
    EXPECT_EQ(message, row.second);
  }
}

TEST(ValidateErrorTest, UnknownCodesBecomeGeneralAndMessagesAreKept) {
  for (int unknown : {42, 4, 1018, 1541, 1999, 2001, -1, 1 << 30}) {
    SCOPED_TRACE(unknown);
    int code = unknown;
    std::string message;
    ServiceUtility::ValidateError(code, message);
    EXPECT_EQ(code, 2000);
    EXPECT_EQ(message, "General Error");
  }
  for (int any : {0, 1514, 42}) {
    int code = any;
    std::string message = "the daemon's own words";
    ServiceUtility::ValidateError(code, message);
    EXPECT_EQ(code, any);
    EXPECT_EQ(message, "the daemon's own words");
  }
}

TEST(GetConfigStringTest, FillsEveryPlaceholderOnceInNameOrder) {
  struct Row {
    const char* what;
    std::string text;
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const std::vector<Row> kRows = {
      {"every occurrence", "<a>$x</a><b>$x</b>$x", {{"x", "1"}}, "<a>1</a><b>1</b>1"},
      // "name" comes before "name2" and is replaced inside the longer placeholder too.
      {"prefix names", "$name2 $name", {{"name", "A"}, {"name2", "B"}}, "A2 A"},
      // A value holding its own placeholder is not scanned again.
      {"no rescan", "$v", {{"v", "$v$v"}}, "$v$v"},
      // A later entry sees what an earlier one wrote.
      {"later entries see earlier results", "$a", {{"a", "$b"}, {"b", "done"}}, "done"},
      {"unknown names stay", "$other and $", {{"x", "1"}}, "$other and $"},
      {"nothing to fill", "plain", {}, "plain"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    std::string text = row.text;
    std::map<std::string, std::string> vars = row.vars;
    ServiceUtility::GetConfigString(text, vars);
    EXPECT_EQ(text, row.expected);
  }
  kwmtest::TraceCapture traces;
  std::string text = "$x";
  std::map<std::string, std::string> vars = {{"x", "1"}};
  ServiceUtility::GetConfigString(text, vars);
  EXPECT_TRUE(traces.Has(kGeneral, "GetConfigString: name(x) value(1)"));
}

TEST(GetNodeSetTest, NothingSelectedOrNoNodeSetGivesNull) {
  Doc doc = Parse("<r><a>1</a></r>");
  ASSERT_TRUE(doc);
  struct Row {
    const char* xpath;
    const char* trace;
  };
  const std::vector<Row> kRows = {
      {"/r/missing", "GetNodeSet:Error no result"},
      {"count(/r/a)", "GetNodeSet:Error no result"},  // a number, no node set
      {"/r/[", "GetNodeSet:Error in xmlXPathEvalExpression"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.xpath);
    kwmtest::TraceCapture traces;
    EXPECT_EQ(ServiceUtility::GetNodeSet(doc.get(), X(row.xpath)), nullptr);
    EXPECT_TRUE(traces.Has(kGeneral, row.trace));
  }
  xmlXPathObjectPtr found = ServiceUtility::GetNodeSet(doc.get(), X("/r/a"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->nodesetval->nodeNr, 1);
  xmlXPathFreeObject(found);
}

TEST(GetXMLContentTest, ElementsTrimmedOtherNodesSkipped) {
  Doc doc = Parse(
      "<r><a>  one\n</a>text beside<a/><a>   </a><a>t<b>w</b>o</a><a>&amp;x</a></r>");
  ASSERT_TRUE(doc);
  kwmtest::TraceCapture traces;
  std::list<std::string> out = {"stale"};
  // The elements and a text node between them, in document order.
  ServiceUtility::GetXMLContent(doc.get(), X("/r/a | /r/text()"), out);
  // The empty element has no text; the blank-only one is kept, empty.
  EXPECT_EQ(out, (std::list<std::string>{"one", "", "to", "&x"}));
  EXPECT_TRUE(traces.Has(kGeneral, "GetXMLContent:Invalid node type"));
  EXPECT_TRUE(traces.Has(kGeneral, "GetXMLContent:xmlNodeListGetString returned null"));
  EXPECT_TRUE(traces.Has(kGeneral, "GetXMLContent: nodename(a) extracted_value(one)"));

  ServiceUtility::GetXMLContent(doc.get(), X("/r/none"), out);
  EXPECT_TRUE(out.empty());
}

TEST(GetNodeValueTest, TrimmedTextOrEmpty) {
  Doc doc = Parse("<r><a>\t v a l \n</a><e/></r>");
  ASSERT_TRUE(doc);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  xmlNodePtr a = root->children;
  xmlNodePtr e = a->next;
  kwmtest::TraceCapture traces;
  std::string out = "stale";
  ServiceUtility::GetNodeValue(doc.get(), a, out);
  EXPECT_EQ(out, "v a l");
  EXPECT_TRUE(traces.Has(kGeneral, "GetNodeValue: nodename(a) extracted_value(v a l)"));
  traces.Clear();
  ServiceUtility::GetNodeValue(doc.get(), e, out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(traces.Records().empty());
}

TEST(StripXMLnsTest, RemovesTheFirstHttpDefaultNamespace) {
  struct Row {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Row> kRows = {
      {"declaration", "<rpc-reply xmlns=\"http://x/y\"><a/></rpc-reply>", "<rpc-reply><a/></rpc-reply>"},
      {"no declaration", "<a><b/></a>", "<a><b/></a>"},
      {"https is not http:", "<a xmlns=\"https://x\"/>", "<a xmlns=\"https://x\"/>"},
      {"urn is kept", "<a xmlns=\"urn:x\">t</a>", "<a xmlns=\"urn:x\">t</a>"},
      {"only the first", "<a xmlns=\"http://1\"><b xmlns=\"http://2\"/></a>",
       "<a><b xmlns=\"http://2\"/></a>"},
      {"at the very start", "xmlns=\"http://x\">", "xmlns=\"http://x\">"},
      {"later attributes go too", "<a xmlns=\"http://x\" b=\"1\">t</a>", "<a>t</a>"},
      {"an empty element keeps its slash", "<x xmlns=\"http://a\"/>", "<x/>"},
      {"no closing bracket", "<a xmlns=\"http://x\"", "<a xmlns=\"http://x\""},
      {"prefixed declaration", "<a xmlns:p=\"http://x\"/>", "<a xmlns:p=\"http://x\"/>"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    std::vector<unsigned char> text(row.in.begin(), row.in.end());
    text.push_back('\0');
    ServiceUtility::StripXMLns(text.data());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data())), row.out);
  }
}

TEST(StripXMLnsTest, StrippedReplyMatchesXPathWithoutPrefixes) {
  std::string reply = "<rpc-reply xmlns=\"http://x/y\"><v> 7 </v></rpc-reply>";
  std::vector<unsigned char> text(reply.begin(), reply.end());
  text.push_back('\0');
  ServiceUtility::StripXMLns(text.data());
  Doc doc = Parse(reinterpret_cast<char*>(text.data()));
  ASSERT_TRUE(doc);
  std::list<std::string> out;
  ServiceUtility::GetXMLContent(doc.get(), X("/rpc-reply/v"), out);
  EXPECT_EQ(out, std::list<std::string>{"7"});
}

}  // namespace
