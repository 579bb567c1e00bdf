// Loading descriptor texts and files: every refusal with its exact text (leaving the active maps
// as they were), the format's lenient corners, and the start-up load of both directories.
#include <sys/stat.h>

#include <map>

#include "tests/registry/RegistryFixture.h"
#include "tests/support/TraceCapture.h"

namespace registrytest {
namespace {

// Field 5 of message M with every member except `missing`; `replace` sets one member's JSON.
std::string FieldWith(const std::string& missing, const std::string& member = "",
                      const std::string& json = "") {
  std::map<std::string, std::string> members = {{"name", "\"f\""},
                                                {"label", "\"PROTOBUF_C_LABEL_OPTIONAL\""},
                                                {"type", "\"PROTOBUF_C_TYPE_INT32\""},
                                                {"flags", "0"},
                                                {"unionId", "65535"},
                                                {"subMessage", "\"\""}};
  // An empty `missing` erases nothing, so FieldWith("", "type", "\"int\"") keeps all six members
  // and changes one.
  members.erase(missing);
  // The value is pasted in as raw JSON, so a string must bring its own quotes: "3" yields the
  // number 3, while "\"LABEL\"" yields a string.
  if (!member.empty()) members[member] = json;
  std::vector<std::string> parts;
  for (const auto& m : members) parts.push_back("\"" + m.first + "\":" + m.second);
  return "{\"5\":{" + Join(parts) + "}}";
}

// The values are valid as long as the text also declares message MP, so the absent member is the
// one thing left to refuse.
std::string RpcWith(const std::string& missing) {
  std::map<std::string, std::string> members = {{"inMsgDescriptor", "\"MP\""},
                                                {"outMsgDescriptor", "\"MP\""},
                                                {"dName", "\"svcd\""},
                                                {"isStreamAPI", "false"}};
  members.erase(missing);
  std::vector<std::string> parts;
  for (const auto& m : members) parts.push_back("\"" + m.first + "\":" + m.second);
  return "{\"/P.S/M2\":{" + Join(parts) + "}}";
}

// The text itself gives P no imports, but it is loaded over the P of SetUp, which already imports
// Q.
std::string PWithMessages(const std::vector<std::string>& messages,
                          const std::vector<std::string>& rpcs = {}) {
  return Text({Package("P", "", messages, rpcs)});
}

// Each test begins with the fixed package F and the changeable packages Q and P, where P imports
// Q. A test that calls Start() again gets a new start-up load from the files written by then.
class LoadTest : public RegistryTest {
 protected:
  void SetUp() override {
    // The fixed file has to exist before Start(), which reads it. Q stands before P in the text
    // below because P imports it.
    WriteFixed("fixed.json", Text({SimplePackage("F")}));
    Start();
    MustLoad(Text({SimplePackage("Q"), SimplePackage("P", "Q")}));
  }
};

TEST_F(LoadTest, RefusedTextsChangeNothing) {
  // Texts are compared verbatim, so spacing counts: the row for a missing subMessage has a space
  // before this tail, while the rows for the other missing members have none.
  const std::string in5 = "in message M of package P";
  struct Row {
    const char* what;
    std::string text;
    std::string err;
  };
  // Some rows need care when edited. The import row gives P the imports "Q,F", which the load
  // after the loop depends on. 4294967296 is one above the largest unsigned 32-bit value. Ids 1
  // and 01 collide because they are compared as numbers, yet the message quotes the id as written.
  // In the last row Q is valid by itself, so it shows that an element accepted earlier in a text
  // is dropped when a later one fails.
  const Row rows[] = {
      {"not JSON", "{\"packageTable\":[", "Could not parse JSON content, please check the syntax"},
      {"no packageTable", "{\"tables\":[]}", "JSON file doesn't have packageTable array"},
      {"package element without member", Text({"{}"}), "Package is NULL"},
      {"package element that is not an object", Text({"[1]"}), "Package is NULL"},
      {"empty package name", Text({"{\"\":{\"imports\":\"\"}}"}), "Invalid package name "},
      {"no imports", Text({"{\"P\":{}}"}), "Mandatory parameter imports not found for package P"},
      {"imports not a string", Text({"{\"P\":{\"imports\":[]}}"}),
       "Mandatory parameter imports of package P is not a string"},
      {"fixed package", Text({SimplePackage("F")}),
       "Updating unchangeable Package F is not allowed"},
      {"import of a fixed package", Text({SimplePackage("P", "Q,F")}),
       "Package P imports from an unchangeable package F"},
      {"field without name", PWithMessages({Message("M", {FieldWith("name")})}),
       "Mandatory parameter name not found for field5" + in5},
      {"field without label", PWithMessages({Message("M", {FieldWith("label")})}),
       "Mandatory parameter label not found for field5" + in5},
      {"field without type", PWithMessages({Message("M", {FieldWith("type")})}),
       "Mandatory parameter type not found for field5" + in5},
      {"field without flags", PWithMessages({Message("M", {FieldWith("flags")})}),
       "Mandatory parameter flags not found for field5" + in5},
      {"field without unionId", PWithMessages({Message("M", {FieldWith("unionId")})}),
       "Mandatory parameter unionId not found for field5" + in5},
      {"field without subMessage", PWithMessages({Message("M", {FieldWith("subMessage")})}),
       "Mandatory parameter subMessage not found for field5 " + in5},
      {"field name not a string", PWithMessages({Message("M", {FieldWith("", "name", "3")})}),
       "Mandatory parameter name of field 5 " + in5 + " is not a string"},
      {"unknown label", PWithMessages({Message("M", {FieldWith("", "label", "\"LABEL\"")})}),
       "Invalid label LABEL for field 5 " + in5},
      {"unknown type", PWithMessages({Message("M", {FieldWith("", "type", "\"int\"")})}),
       "Invalid type int for field 5 " + in5},
      {"field id not a number", PWithMessages({Message("M", {Field("x1", "f")})}),
       "Invalid field id x1 " + in5 + ": a field id is a decimal number"},
      {"field id out of range", PWithMessages({Message("M", {Field("4294967296", "f")})}),
       "Invalid field id 4294967296 " + in5 + ": a field id is a decimal number"},
      {"field element without member", PWithMessages({Message("M", {"{}"})}),
       "Field element without a field id " + in5},
      {"message element without member", PWithMessages({"{}"}),
       "Message element without a message name in package P"},
      {"duplicate field id written 1 and 01",
       PWithMessages({Message("M", {Field("1", "a"), Field("01", "b")})}),
       "Duplicate entry for field id 01 found for message M in package P"},
      {"duplicate message", PWithMessages({Message("M", {}), Message("M", {})}),
       "Duplicate entry for Message M found  in package P"},
      {"duplicate message over two elements of one package",
       Text({Package("P", "", {Message("M", {})}, {}), Package("P", "", {Message("M", {})}, {})}),
       "Duplicate entry for Message M found  in package P"},
      {"RPC without inMsgDescriptor",
       PWithMessages({Message("MP", {})}, {RpcWith("inMsgDescriptor")}),
       "Mandatory parameter inMsgDescriptor not found for RPC /P.S/M2 of package P"},
      {"RPC without outMsgDescriptor",
       PWithMessages({Message("MP", {})}, {RpcWith("outMsgDescriptor")}),
       "Mandatory parameter outMsgDescriptor not found for RPC /P.S/M2 of package P"},
      {"RPC without dName", PWithMessages({Message("MP", {})}, {RpcWith("dName")}),
       "Mandatory parameter dName not found for RPC /P.S/M2 of package P"},
      {"RPC without isStreamAPI", PWithMessages({Message("MP", {})}, {RpcWith("isStreamAPI")}),
       "Mandatory parameter isStreamAPI not found for RPC /P.S/M2of package P"},
      {"RPC element without member", PWithMessages({Message("MP", {})}, {"{}"}),
       "RPC element without an RPC path in package P"},
      {"duplicate RPC",
       PWithMessages({Message("MP", {})}, {Rpc("/P.S/M", "MP", "MP"), Rpc("/P.S/M", "MP", "MP")}),
       "Duplicate entry for RPC descriptor /P.S/M found in package P"},
      {"MESSAGE field without sub-message",
       PWithMessages({Message("M", {Field("1", "f", "MESSAGE")})}),
       "Field f of type PROTOBUF_C_TYPE_MESSAGE has a NULL sub-message during map resolution for "
       "messageM in package P"},
      {"unknown sub-message", PWithMessages({Message("M", {Field("1", "f", "MESSAGE", "Nope")})}),
       "MessageDescriptor for sub-message Nope for field f not found during map resolution for "
       "messageM in package P"},
      {"unknown input message", PWithMessages({Message("MP", {})}, {Rpc("/P.S/M", "Nope", "MP")}),
       "MessageDescriptor for input message Nope not found for RPC /P.S/M in package P"},
      {"unknown output message", PWithMessages({Message("MP", {})}, {Rpc("/P.S/M", "MP", "Nope")}),
       "MessageDescriptor for output message Nope not found for rpc /P.S/M in package P"},
      {"a good package followed by a bad one", Text({SimplePackage("Q"), "{\"P\":{}}"}),
       "Mandatory parameter imports not found for package P"},
  };
  // Kept to compare addresses after each row: a rebuilt descriptor with equal contents would not
  // pass, since the very same object must still be served.
  rpc_descriptor* p = Lookup("/P.S/M");
  rpc_descriptor* q = Lookup("/Q.S/M");
  rpc_descriptor* f = Lookup("/F.S/M");
  ASSERT_TRUE(p && q && f);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string err;
    // A refused load returns 1 and puts its reason in err, which is fresh for each row so that no
    // earlier text can satisfy the comparison.
    EXPECT_EQ(LoadChangeable(r.text, err), 1);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(Lookup("/P.S/M"), p);
    EXPECT_EQ(Lookup("/Q.S/M"), q);
    EXPECT_EQ(Lookup("/F.S/M"), f);
    // Reads through the old pointer, so a sanitizer would also notice if the refused load had
    // freed P's message. The count of 1 shows that no field was added to it or lost.
    EXPECT_EQ(p->inMsg->fields->size(), 1u);
    package_ref counted;
    std::string path = "/P.S/M";
    // A package still marked for upgrade would refuse this call with 1. The reference is given
    // back at once so that no count on P carries over into the next row.
    EXPECT_EQ(Registry()->IncrRefCount(path, &counted), 0) << "left marked";
    Registry()->DecrRefCount(path, counted);
  }
  // Nothing those loads added to the imports of P stays: F would now refuse every load of P.
  MustLoad(Text({SimplePackage("P", "Q")}));
}

TEST_F(LoadTest, LenientFormatCorners) {
  // An empty table is a valid text that defines nothing, unlike a missing one, which is refused.
  MustLoad("{\"packageTable\":[]}");
  // Member names match in any letter case, as PackageTable, IMPORTS and rpctable show. Of a
  // package element with several members only the first is read: "Ignored" has no imports and
  // would otherwise make the load fail.
  MustLoad("{\"PackageTable\":[{\"R\":{\"IMPORTS\":\"\",\"MESSAGETABLE\":[" +
           Message("MR", {Field("1", "f")}) + "],\"rpctable\":[" + Rpc("/R.S/M", "MR", "MR") +
           "]},\"Ignored\":{}}]}");
  ASSERT_NE(Lookup("/R.S/M"), nullptr);
  bool skip = false;
  // The package is given by name, so the result does not depend on how a package is derived from
  // the path.
  EXPECT_EQ(Registry()->GetRpcDesc("/Ignored.S/M", skip, "Ignored"), nullptr);

  // isStreamAPI is false only for JSON false; flags and unionId take true as 1.
  MustLoad(Text({Package(
      "S", "",
      {Message("MS", {"{\"3\":{\"name\":\"n\",\"label\":\"PROTOBUF_C_LABEL_REPEATED\",\"type\":"
                      "\"PROTOBUF_C_TYPE_BYTES\",\"flags\":true,\"unionId\":\"x\",\"subMessage\":"
                      "\"ignored\"}}"})},
      {Rpc("/S.S/A", "MS", "MS", "d", "false"), Rpc("/S.S/B", "MS", "MS", "d", "\"false\""),
       Rpc("/S.S/C", "MS", "MS", "d", "0"), Rpc("/S.S/D", "MS", "MS", "d", "true")})}));
  EXPECT_FALSE(Lookup("/S.S/A")->isStreamAPI);
  EXPECT_TRUE(Lookup("/S.S/B")->isStreamAPI);
  EXPECT_TRUE(Lookup("/S.S/C")->isStreamAPI);
  EXPECT_TRUE(Lookup("/S.S/D")->isStreamAPI);
  // The key "3" of the text has become the number 3; at() throws if the field was not stored under
  // it.
  const field_descriptor* field = Lookup("/S.S/A")->inMsg->fields->at(3);
  EXPECT_EQ(field->label, PROTOBUF_C_LABEL_REPEATED);
  EXPECT_EQ(field->type, PROTOBUF_C_TYPE_BYTES);
  // JSON true is read as 1 here, while the string given for unionId is read as 0 instead of being
  // refused.
  EXPECT_EQ(field->flags, 1u);
  EXPECT_EQ(field->unionId, 0u);
  // The name is kept as text, but it is not looked up for a BYTES field, so an unknown message is
  // no error and the sub-message fields stay null.
  EXPECT_EQ(field->subMessage, "ignored");
  EXPECT_EQ(field->subMsgFields, nullptr);
}

TEST_F(LoadTest, SecondLoadReplacesMessagesAndAddsImports) {
  // Capturing has to begin before the load, because the purge of the old messages is traced while
  // it runs.
  kwmtest::TraceCapture traces;
  // This text names no imports and does not define MQ. It loads only because P keeps the import of
  // Q from SetUp.
  MustLoad(Text({Package("P", "", {Message("Other", {})}, {Rpc("/P.S/N", "Other", "MQ")})}));
  // The RPC is gone because the new text does not list it: a load replaces a package's RPCs and
  // messages instead of merging them.
  EXPECT_EQ(Lookup("/P.S/M"), nullptr);
  ASSERT_NE(Lookup("/P.S/N"), nullptr);
  // Equal pointers show that P uses Q's own message object and not a copy, which is why replacing
  // a package also concerns those that import it.
  EXPECT_EQ(Lookup("/P.S/N")->outMsg, Lookup("/Q.S/M")->inMsg);  // Q is still imported
  EXPECT_TRUE(traces.Has(6, "PurgeMsgDescMap: Messages MP deleted from map"));
}

TEST_F(LoadTest, StartupLoadsBothDirectoriesInTheirOrder) {
  // This name is accepted and notes.txt is not, so ".json" counts even when it is not at the end
  // of the file name.
  WriteFixed("a.json.bak", Text({SimplePackage("Fb")}));
  WriteFixed("notes.txt", Text({SimplePackage("Fn")}));
  // R can be refused for importing F only if F is already known as fixed, so the fixed directory
  // has to be loaded first.
  WriteRegistered("r.json", Text({SimplePackage("R", "F")}));
  kwmtest::TraceCapture traces;
  // The second start in this test, after the one in SetUp: it picks up the three files written
  // above.
  Start();
  EXPECT_NE(Lookup("/F.S/M"), nullptr);
  EXPECT_NE(Lookup("/Fb.S/M"), nullptr);
  EXPECT_EQ(Lookup("/Fn.S/M"), nullptr);
  EXPECT_EQ(Lookup("/R.S/M"), nullptr);  // a registered package may not import a fixed one
  // The double slash belongs to the traced text and must be matched as it stands.
  EXPECT_TRUE(traces.Has(6, "BuildMap: filename is /usr/lib/movi//fixed.json"));
  EXPECT_TRUE(traces.Has(6, "ParseJSON: Package R imports form an unchangeable package F"));
}

// A file that fails in every round fails the start-up load; the files that load are served
// with their stored settings, and the map file is not rewritten.
TEST_F(LoadTest, FailingStoredFileFailsTheLoadAndKeepsTheMapFile) {
  // No file defines the message Nowhere, so the RPC cannot be resolved in any round, whatever else
  // has been loaded.
  WriteRegistered("bad.json", Text({Package("R", "", {}, {Rpc("/R.S/M", "Nowhere", "Nowhere")})}));
  WriteRegistered("good.json", Text({SimplePackage("G")}));
  // The second column is the target that the test expects to find on G's RPC, which shows that the
  // stored settings are applied even though another file fails.
  WriteRegistered("reg_package_map", "G;t;true\n");
  Start();
  EXPECT_EQ(Lookup("/R.S/M"), nullptr);
  ASSERT_NE(Lookup("/G.S/M"), nullptr);
  EXPECT_EQ(Lookup("/G.S/M")->target, "t");
  EXPECT_EQ(root.ReadFile("opt/lib/movi/reg_package_map"), "G;t;true\n");
  ASSERT_EQ(Registry()->LoadFailures().size(), 1u);
  // rfind with position 0 tests for a prefix: the entry must begin with the file's path, while the
  // reason after it is left open.
  EXPECT_EQ(Registry()->LoadFailures()[0].rfind("/opt/lib/movi//bad.json: ", 0), 0u);
}

// Registered packages that import each other, stored one file each: they all come back whatever
// order the directory lists the files in, each with its map settings.
TEST_F(LoadTest, StoredChainOfImportsLoadsInAnyDirectoryOrder) {
  // Each pair holds a package and the one it imports; C ends the chain with an empty import.
  const std::vector<std::pair<std::string, std::string>> chain = {
      {"C", ""}, {"B", "C"}, {"A", "B"}};
  // Several names per package, so that some listing puts an importer before its import.
  for (const char* prefix : {"1", "x", "m"}) {
    // Together with the three prefixes this writes nine files, three per package, such as 1C.json,
    // xC.json and mC.json. Repeats are allowed, since a later load of a package replaces the
    // earlier one.
    for (const auto& package : chain) {
      // B gets a field of message type MC and A one of type MB. C imports nothing and gets a plain
      // INT32 field, because a MESSAGE field without a sub-message is refused.
      const std::string sub = package.second.empty() ? "" : "M" + package.second;
      const std::string field = sub.empty() ? Field("1", "f") : Field("1", "f", "MESSAGE", sub);
      WriteRegistered(std::string(prefix) + package.first + ".json",
                      Text({Package(package.first, package.second,
                                    {Message("M" + package.first, {field})},
                                    {Rpc(RpcPath(package.first), "M" + package.first,
                                         "M" + package.first)})}));
    }
  }
  WriteRegistered("reg_package_map", "A;127.0.0.1:1;true\nB;;false\nC;;false\n");
  Start();
  for (const auto& package : chain) {
    SCOPED_TRACE(package.first);
    ASSERT_NE(Lookup(RpcPath(package.first)), nullptr);
  }
  EXPECT_EQ(Lookup(RpcPath("A"))->target, "127.0.0.1:1");
  // Every package is loaded several times, so an importer still bound to an earlier copy of its
  // import would differ here.
  EXPECT_EQ(SubOf(RpcPath("A")), FieldsOf(RpcPath("B")));
  EXPECT_EQ(SubOf(RpcPath("B")), FieldsOf(RpcPath("C")));
  // A file that had to wait for its import in one round must not be reported once a later round
  // has loaded it.
  EXPECT_TRUE(Registry()->LoadFailures().empty());
}

// Only a missing map file reads as an empty map: any other failure to read it stops the start-up
// load before anything is loaded, and the file is not rewritten.
TEST_F(LoadTest, UnreadableMapFileStopsTheStartupLoad) {
  WriteRegistered("good.json", Text({SimplePackage("G")}));
  // Making an entry below this path turns the map file's name into a directory, so it exists but
  // cannot be read as a file, which is different from being absent.
  root.Make("opt/lib/movi/reg_package_map/x");
  kwmtest::TraceCapture traces;
  Start();
  EXPECT_EQ(Lookup("/G.S/M"), nullptr);
  // Even the fixed package is not served, although its file is fine: the map is read before either
  // directory is loaded.
  EXPECT_EQ(Lookup("/F.S/M"), nullptr);
  EXPECT_TRUE(traces.Has(
      6, "BuildMap: Building registered packages map from /opt/lib/movi/reg_package_map failed"));
  EXPECT_TRUE(root.Exists("opt/lib/movi/reg_package_map"));
}

TEST_F(LoadTest, RegistrationWithoutItsDirectoryFailsAndLoadsNothing) {
  kwmtest::TraceCapture traces;
  // Filled in advance to show that this failure is reported by the return value alone: err comes
  // back untouched, and the reason appears only in the trace.
  std::string err = "as passed";
  // Nothing has created opt/lib under the test root, so creating the registry's directory inside
  // it fails for want of a parent.
  EXPECT_TRUE(Registry()->RegisterService(Text({SimplePackage("N")}), "n", "", false, err));
  EXPECT_EQ(err, "as passed");
  EXPECT_TRUE(traces.Has(6,
                         "RegisterService: Creating directory /opt/lib/movi/ failed due to No "
                         "such file or directory"));
  EXPECT_EQ(Lookup("/N.S/M"), nullptr);  // what cannot be stored is not served
}

TEST_F(LoadTest, UnreadableDescriptorFileIsSkipped) {
  root.Make("opt/lib/movi/dir.json/x");  // a directory named like a descriptor file
  WriteRegistered("good.json", Text({SimplePackage("G")}));
  Start();
  EXPECT_NE(Lookup("/G.S/M"), nullptr);
  // No map file existed, so the start-up load writes one with an empty target and false for G.
  // That it is written at all shows that dir.json was skipped and not counted as a failure, which
  // would have kept the map from being written.
  EXPECT_EQ(root.ReadFile("opt/lib/movi/reg_package_map"), "G;;false\n");
}

}  // namespace
}  // namespace registrytest
