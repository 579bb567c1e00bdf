// The registry core: RPC lookups and the upgrade barrier (marks and call references), over a
// chain of registered packages A imports B imports C, plus fixed packages and a package whose
// name holds ".".
#include <chrono>
#include <memory>

#include "tests/registry/RegistryFixture.h"
#include "tests/support/TraceCapture.h"

namespace registrytest {
namespace {

const std::string kReferenced =
    " is referenced by RPCs issued by clients and so upgrade cannot be performed";
const std::string kDependant =
    " is referenced by RPCs issued by client and so upgrade cannot be performed";

class BarrierTest : public RegistryTest {
 protected:
  void SetUp() override {
    WriteFixed("fixed.json", Text({SimplePackage("F"), SimplePackage("F2", "G")}));
    WriteRegistered(
        "chain.json",
        Text({Package("C", "", {Message("MC", {Field("1", "c")})}, {Rpc("/C.S/M", "MC", "MC")}),
              Package("B", "C", {Message("MB", {Field("1", "b", "MESSAGE", "MC")})},
                      {Rpc("/B.S/M", "MB", "MB")}),
              Package("A", "B", {Message("MA", {Field("1", "a", "MESSAGE", "MB")})},
                      {Rpc("/A.S/M", "MA", "MA")}),
              SimplePackage("D"), SimplePackage("a"), SimplePackage("a.b")}));
    WriteRegistered("reg_package_map", "A;;true\n");
    Start();
    ASSERT_EQ(Registry()->Init(), 0);
    ASSERT_NE(Lookup("/A.S/M"), nullptr);
  }

  int Call(const std::string& path, package_ref& counted) {
    std::string p = path;
    return Registry()->IncrRefCount(p, &counted);
  }
  void Release(const std::string& path, const package_ref& counted) {
    std::string p = path;
    Registry()->DecrRefCount(p, counted);
  }
  int Mark(const std::string& package, std::string& err, package_descriptor* created = nullptr) {
    std::string p = package;
    return Registry()->MarkPackageUpgraded(p, err, true, created);
  }
  void Unmark(const std::string& package) {
    std::string p = package;
    Registry()->UnMarkPackageUpgraded(p, true);
  }
};

TEST_F(BarrierTest, GetRpcDescLooksUpThePackageOfThePath) {
  struct Row {
    const char* what;
    std::string path;
    std::string package;
    const char* inMessage;  // of the RPC found; NULL for none
    bool skipBefore;
    bool skipAfter;
  };
  const Row rows[] = {
      {"package from the path", "/A.S/M", "", "MA", false, true},
      {"unknown RPC of a known package still sets the flag", "/A.S/Nope", "", nullptr, false, true},
      {"a path without a dot names the empty package", "/A/M", "", nullptr, false, false},
      {"a given package is used as it stands", "/x", "A", nullptr, false, true},
      {"a given package that does not hold the path", "/A.S/M", "B", nullptr, true, false},
      {"unknown package", "/Nope.S/M", "", nullptr, true, true},
      {"a package whose name holds a dot", "/a.b.S/M", "", "Ma.b", true, false},
      {"the shorter name keeps its own RPCs", "/a.S/M", "", "Ma", true, false},
      {"fixed package", "/F.S/M", "", "MF", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    bool skip = r.skipBefore;
    rpc_descriptor* rpc = Registry()->GetRpcDesc(r.path, skip, r.package);
    if (r.inMessage) {
      ASSERT_NE(rpc, nullptr);
      EXPECT_EQ(rpc->inMsgDescriptor, r.inMessage);
    } else {
      EXPECT_EQ(rpc, nullptr);
    }
    EXPECT_EQ(skip, r.skipAfter);
  }
}

TEST_F(BarrierTest, PackageLeftWithoutMapsGivesNullAndLeavesTheFlag) {
  std::string err;
  ASSERT_EQ(LoadChangeable(Text({SimplePackage("E"), "{\"Bad\":{\"imports\":7}}"}), err), 1);
  bool skip = true;
  EXPECT_EQ(Registry()->GetRpcDesc("/E.S/M", skip, ""), nullptr);
  EXPECT_TRUE(skip);
  package_ref counted;
  EXPECT_EQ(Call("/E.S/M", counted), 0);  // E was unmarked by the failed load's closing step
  EXPECT_EQ(counted, (package_ref{"E"}));
  Release("/E.S/M", counted);
}

TEST_F(BarrierTest, MarksAndReferencesTable) {
  struct Row {
    const char* what;
    std::vector<std::string> held;    // RPC paths with an admitted call, taken first
    std::vector<std::string> marked;  // packages marked next
    bool markOperation;               // the operation: a mark (else a call)
    std::string target;               // the package to mark, or the RPC path to call
    int expected;
    std::string err;      // of a refused mark
    package_ref counted;  // of an admitted call
  };
  const Row rows[] = {
      {"a call on a fixed package counts nothing", {}, {}, false, "/F.S/M", 0, "", {}},
      {"a call on an unknown package holds only its name", {}, {}, false, "/X.S/M", 0, "", {"X"}},
      {"a path without package counts nothing", {}, {}, false, "/A/M", 0, "", {}},
      {"a call on A counts every package it reaches",
       {},
       {},
       false,
       "/A.S/M",
       0,
       "",
       {"A", "B", "C"}},
      {"C marked refuses a call on A", {}, {"C"}, false, "/A.S/M", 1, "", {}},
      {"C marked refuses a call on B", {}, {"C"}, false, "/B.S/M", 1, "", {}},
      {"C marked admits an unrelated package", {}, {"C"}, false, "/D.S/M", 0, "", {"D"}},
      {"B marked refuses A and admits C", {}, {"B"}, false, "/C.S/M", 0, "", {"C"}},
      {"a call on A refuses the replacement of C",
       {"/A.S/M"},
       {},
       true,
       "C",
       1,
       "Package C" + kReferenced,
       {}},
      {"a call on A refuses the replacement of B",
       {"/A.S/M"},
       {},
       true,
       "B",
       1,
       "Package B" + kReferenced,
       {}},
      {"a call on A refuses the replacement of A",
       {"/A.S/M"},
       {},
       true,
       "A",
       1,
       "Package A" + kReferenced,
       {}},
      {"a call on C leaves A replaceable", {"/C.S/M"}, {}, true, "A", 0, "", {}},
      {"a fixed package is never marked", {}, {}, true, "F", 0, "", {}},
      {"a dotted package is counted under its own name", {}, {}, false, "/a.b.S/M", 0, "", {"a.b"}},
      {"a dotted package marked refuses its calls", {}, {"a.b"}, false, "/a.b.S/M", 1, "", {}},
      {"a call on a dotted package refuses its replacement",
       {"/a.b.S/M"},
       {},
       true,
       "a.b",
       1,
       "Package a.b" + kReferenced,
       {}},
      {"marking a.b leaves a alone", {}, {"a.b"}, false, "/a.S/M", 0, "", {"a"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<package_ref> held(r.held.size());
    for (size_t i = 0; i < r.held.size(); ++i) ASSERT_EQ(Call(r.held[i], held[i]), 0);
    std::string err;
    for (const std::string& m : r.marked) ASSERT_EQ(Mark(m, err), 0) << err;

    if (r.markOperation) {
      err.clear();
      EXPECT_EQ(Mark(r.target, err), r.expected);
      EXPECT_EQ(err, r.err);
      if (r.expected == 0) Unmark(r.target);
    } else {
      package_ref counted{"stale"};
      EXPECT_EQ(Call(r.target, counted), r.expected);
      EXPECT_EQ(counted, r.counted);
      if (r.expected == 0) Release(r.target, counted);
    }
    for (const std::string& m : r.marked) Unmark(m);
    for (size_t i = 0; i < r.held.size(); ++i) Release(r.held[i], held[i]);
    // Every row leaves nothing counted and nothing marked behind.
    for (const char* p : {"A", "B", "C", "D", "a", "a.b"}) {
      ASSERT_EQ(Mark(p, err), 0) << p << ": " << err;
      Unmark(p);
    }
  }
}

TEST_F(BarrierTest, UnmarkedImportIsCountedOnceItIsUnmarked) {
  std::string err;
  ASSERT_EQ(Mark("B", err), 0);
  package_ref counted;
  EXPECT_EQ(Call("/A.S/M", counted), 1);
  EXPECT_TRUE(counted.empty());
  Unmark("B");
  EXPECT_EQ(Call("/A.S/M", counted), 0);
  EXPECT_EQ(counted, (package_ref{"A", "B", "C"}));
  Release("/A.S/M", counted);
}

// A call admitted while B had no barrier record did not count B; its release must not take
// away the count of a later call that did.
TEST_F(BarrierTest, ReleaseTakesBackOnlyWhatTheCallCounted) {
  Registry()->DeleteRegServDesc("B");
  package_ref first, second;
  ASSERT_EQ(Call("/A.S/M", first), 0);
  EXPECT_EQ(first, (package_ref{"A", "C"}));

  // The first mark of B creates its record and is refused through its dependant A.
  std::string err;
  EXPECT_EQ(Mark("B", err), 1);
  EXPECT_EQ(err, "Dependant Package A" + kDependant);

  ASSERT_EQ(Call("/B.S/M", second), 0);
  EXPECT_EQ(second, (package_ref{"B", "C"}));
  Release("/A.S/M", first);
  err.clear();
  EXPECT_EQ(Mark("B", err), 1);
  EXPECT_EQ(err, "Package B" + kReferenced);

  Release("/B.S/M", second);
  EXPECT_EQ(Mark("B", err), 0);
  package_ref refused;
  EXPECT_EQ(Call("/B.S/M", refused), 1);  // the record created above is B's barrier now
  Unmark("B");
}

TEST_F(BarrierTest, DoubleReleaseNeverGoesBelowZero) {
  package_ref counted;
  ASSERT_EQ(Call("/C.S/M", counted), 0);
  Release("/C.S/M", counted);
  Release("/C.S/M", counted);
  package_ref again;
  ASSERT_EQ(Call("/C.S/M", again), 0);
  std::string err;
  EXPECT_EQ(Mark("C", err), 1);  // counted once: 1, not 0
  Release("/C.S/M", again);
  EXPECT_EQ(Mark("C", err), 0);
  Unmark("C");
}

// A fixed package that imports a name no load has defined yet can come to resolve into the
// package a registration creates: its calls are counted, and refuse that registration.
TEST_F(BarrierTest, CallOnFixedPackageRefusesTheImportItWaitsFor) {
  package_ref counted;
  ASSERT_EQ(Call("/F2.S/M", counted), 0);
  EXPECT_EQ(counted, (package_ref{"F2"}));
  std::string err;
  std::unique_ptr<package_descriptor> created(new package_descriptor);
  EXPECT_EQ(Mark("G", err, created.get()), 1);
  EXPECT_EQ(err, "Dependant Package F2" + kDependant);
  Release("/F2.S/M", counted);
  Registry()->DeleteRegServDesc("G");
}

// A call admitted before its package existed finds the package that a registration creates
// meanwhile: that package must not be replaced under the call.
TEST_F(BarrierTest, PackageCreatedDuringACallIsNotReplacedUnderIt) {
  const std::string text = Text({SimplePackage("P")});
  package_ref counted;
  ASSERT_EQ(Call("/P.S/M", counted), 0);
  std::string err;
  ASSERT_FALSE(Registry()->RegisterService(text, "p", "", false, err)) << err;
  ASSERT_NE(Lookup("/P.S/M"), nullptr);

  err.clear();
  EXPECT_TRUE(Registry()->RegisterService(text, "p", "", false, err));
  EXPECT_EQ(err, "Package P" + kReferenced);

  Release("/P.S/M", counted);
  err.clear();
  EXPECT_FALSE(Registry()->RegisterService(text, "p", "", false, err)) << err;
}

TEST_F(BarrierTest, PackageSummaryListsEveryPackageWithItsActiveRpcs) {
  std::string err;
  ASSERT_FALSE(Registry()->RegisterService(Text({SimplePackage("P")}), "p", "host:1", false, err))
      << err;
  // Q stays in the package map without maps: the element after it fails.
  EXPECT_EQ(LoadChangeable(Text({SimplePackage("Q"), "{\"\":{}}"}), err), 1);

  std::vector<std::string> names;
  for (const package_summary& package : Registry()->PackageSummary()) {
    SCOPED_TRACE(package.name);
    names.push_back(package.name);
    if (package.name == "Q") {
      EXPECT_EQ(package.rpcs, 0u);
      EXPECT_TRUE(package.daemons.empty());
    } else {
      EXPECT_EQ(package.rpcs, 1u);
      EXPECT_EQ(package.daemons,
                (std::set<std::string>{package.name == "P" ? "host:1" : "svcd"}));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "D", "F", "F2", "P", "Q", "a", "a.b"}));
}

// The look-ups try every "." of a path as the end of a package name: a client's path with
// very many of them must cost no more than the package names loaded, or one request would hold
// the registry lock, and every other call with it, for minutes.
TEST_F(BarrierTest, PathWithVeryManyDotsIsAnsweredAtOnce) {
  std::string path = "/A";
  for (int i = 0; i < 300000; ++i) path += ".a";
  path += "/M";
  const auto start = std::chrono::steady_clock::now();
  package_ref counted;
  ASSERT_EQ(Call(path, counted), 0);
  ASSERT_GE(counted.size(), 3u);  // counted as a call into package A
  EXPECT_EQ(package_ref(counted.begin(), counted.begin() + 3), (package_ref{"A", "B", "C"}));
  EXPECT_EQ(Lookup(path), nullptr);
  Release(path, counted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::string err;
  EXPECT_EQ(Mark("A", err), 0) << err;  // the release took back what the call counted
  Unmark("A");
}

TEST_F(BarrierTest, UnmarkWithoutBarrierRecordOnlyTraces) {
  Registry()->DeleteRegServDesc("D");
  kwmtest::TraceCapture traces;
  Unmark("D");
  EXPECT_TRUE(traces.Has(6, "UnMarkPackageUpgraded: Package D not found in regServicesDescMap "));
  package_ref counted{"stale"};
  EXPECT_EQ(Call("/D.S/M", counted), 0);
  EXPECT_TRUE(counted.empty());
  EXPECT_TRUE(traces.Has(6, "IncrRefCount: Package D not found in regServicesDescMap "));
}

}  // namespace
}  // namespace registrytest
