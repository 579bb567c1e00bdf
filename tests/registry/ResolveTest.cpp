// Cross-package resolution: where a sub-message or an RPC's message is found, how a replaced
// import re-points the packages that import it, and what a failed replacement leaves.
#include "tests/registry/RegistryFixture.h"
#include "tests/support/TraceCapture.h"

namespace registrytest {
namespace {

class ResolveTest : public RegistryTest {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(ResolveTest, OwnMessageWinsThenImportsInNameOrder) {
  MustLoad(Text({
      Package("a", "", {Message("Sub", {Field("1", "from_a")})}, {Rpc("/a.S/M", "Sub", "Sub")}),
      Package("b", "", {Message("Sub", {Field("1", "from_b")})}, {Rpc("/b.S/M", "Sub", "Sub")}),
      Package("Own", "a,b",
              {Message("Top", {Field("1", "t", "MESSAGE", "Sub")}),
               Message("Sub", {Field("2", "own")})},
              {Rpc("/Own.S/M", "Top", "Sub")}),
      Package("Imp", "b,a", {Message("Top", {Field("1", "t", "MESSAGE", "Sub")})},
              {Rpc("/Imp.S/M", "Top", "Sub")}),
  }));
  EXPECT_EQ(SubOf("/Own.S/M")->at(2)->name, "own");
  EXPECT_EQ(Lookup("/Own.S/M")->outMsg->fields->at(2)->name, "own");
  EXPECT_EQ(SubOf("/Imp.S/M"), FieldsOf("/a.S/M"));  // "a" sorts first, whatever the text's order
  EXPECT_EQ(Lookup("/Imp.S/M")->outMsg->fields, FieldsOf("/a.S/M"));
}

TEST_F(ResolveTest, ImportsAreSplitAtCommasWithoutTrimming) {
  MustLoad(Text({
      Package(" b", "", {Message("Sub", {Field("1", "blank")})}, {Rpc("/ b.S/M", "Sub", "Sub")}),
      Package("b", "", {Message("Sub", {Field("1", "plain")})}, {Rpc("/b.S/M", "Sub", "Sub")}),
      Package("I", "x, b", {Message("Top", {Field("1", "t", "MESSAGE", "Sub")})},
              {Rpc("/I.S/M", "Top", "Top")}),
  }));
  EXPECT_EQ(SubOf("/I.S/M")->at(1)->name, "blank");
}

TEST_F(ResolveTest, PackageWithoutMessageTableResolvesThroughImports) {
  MustLoad(Text({SimplePackage("Base"), "{\"User\":{\"imports\":\"Base\",\"rpcTable\":[" +
                                            Rpc("/User.S/M", "MBase", "MBase") + "]}}"}));
  EXPECT_EQ(Lookup("/User.S/M")->inMsg, Lookup("/Base.S/M")->inMsg);
  std::string err;
  EXPECT_EQ(LoadChangeable("{\"packageTable\":[{\"Lone\":{\"imports\":\"\",\"rpcTable\":[" +
                               Rpc("/Lone.S/M", "MBase", "MBase") + "]}}]}",
                           err),
            1);
  EXPECT_EQ(
      err, "MessageDescriptor for input message MBase not found for RPC /Lone.S/M in package Lone");
}

class ReplacementTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    MustLoad(Text({B("v1"),
                   Package("A", "B", {Message("MA", {Field("1", "a", "MESSAGE", "MB")})},
                           {Rpc("/A.S/M", "MA", "MA")}),
                   SimplePackage("C")}));
  }
  static std::string B(const std::string& version, const std::string& message = "MB") {
    return Package("B", "", {Message(message, {Field("1", version)})},
                   {Rpc("/B.S/M", message, message)});
  }
};

TEST_F(ReplacementTest, ReplacedImportRepointsUnchangedImporter) {
  rpc_descriptor* a = Lookup("/A.S/M");
  const field_map* c = FieldsOf("/C.S/M");
  ASSERT_EQ(SubOf("/A.S/M"), FieldsOf("/B.S/M"));
  kwmtest::TraceCapture traces;
  MustLoad(Text({B("v2")}));
  EXPECT_EQ(Lookup("/A.S/M"), a);  // A itself was not replaced
  EXPECT_EQ(SubOf("/A.S/M"), FieldsOf("/B.S/M"));
  EXPECT_EQ(SubOf("/A.S/M")->at(1)->name, "v2");
  EXPECT_EQ(FieldsOf("/C.S/M"), c);
  EXPECT_TRUE(traces.Has(6, "ParseJSON: Deleting the old entries in message table for package B"));
  EXPECT_TRUE(traces.Has(6, "PurgeMsgDescMap: Messages MB deleted from map"));
}

TEST_F(ReplacementTest, ReplacementDroppingAnUsedMessageFailsAndKeepsEveryPointer) {
  rpc_descriptor* a = Lookup("/A.S/M");
  rpc_descriptor* b = Lookup("/B.S/M");
  const field_map* sub = SubOf("/A.S/M");
  std::string err;
  EXPECT_EQ(LoadChangeable(Text({B("v2", "Renamed")}), err), 1);
  EXPECT_EQ(err,
            "MessageDescriptor for sub-message MB for field a not found during map resolution "
            "for messageMA in package A");
  EXPECT_EQ(Lookup("/A.S/M"), a);
  EXPECT_EQ(Lookup("/B.S/M"), b);
  EXPECT_EQ(SubOf("/A.S/M"), sub);
  EXPECT_EQ(sub->at(1)->name, "v1");
  MustLoad(Text({B("v3")}));  // nothing of the failed load is left in the way
  EXPECT_EQ(SubOf("/A.S/M")->at(1)->name, "v3");
}

}  // namespace
}  // namespace registrytest
