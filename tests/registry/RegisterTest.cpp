// Run-time registration: what it stores (the service file, the registered packages map), how
// it comes back after a restart, its refusals, and the map file's reading rules.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "tests/registry/RegistryFixture.h"

namespace registrytest {
namespace {

const char kMapFile[] = "opt/lib/movi/reg_package_map";

class RegisterTest : public RegistryTest {
 protected:
  void SetUp() override {
    WriteFixed("fixed.json", Text({SimplePackage("F")}));
    root.Make("opt/lib/.keep");  // /opt/lib exists on the system; movi/ is made on demand
    Start();
  }
  bool Register(const std::string& json, const std::string& id, const std::string& target,
                bool skip, std::string& err) {
    return Registry()->RegisterService(json, id, target, skip, err);
  }
  static std::string TwoRpcs(const std::string& name, const std::string& daemon = "svcd") {
    std::string message = "M" + name;
    return Package(name, "", {Message(message, {Field("1", "f")})},
                   {Rpc("/" + name + ".S/A", message, message, daemon),
                    Rpc("/" + name + ".S/B", message, message, daemon)});
  }
};

TEST_F(RegisterTest, StoresTheTextAndTheMapLineAndComesBackAfterRestart) {
  const std::string json = "  " + Text({TwoRpcs("p")}) + "\n\n ";
  std::string err;
  ASSERT_FALSE(Register(json, "svc", "10.0.0.1:50051", true, err)) << err;
  EXPECT_EQ(root.ReadFile("opt/lib/movi/svc.json"), json);
  EXPECT_EQ(root.ReadFile(kMapFile), "p;10.0.0.1:50051;true\n");
  struct stat st;
  ASSERT_EQ(stat((root.path() + "/opt/lib/movi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  for (const char* path : {"/p.S/A", "/p.S/B"}) {
    SCOPED_TRACE(path);
    bool skip = false;
    rpc_descriptor* rpc = Registry()->GetRpcDesc(path, skip, "");
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->target, "10.0.0.1:50051");
    EXPECT_EQ(rpc->dName, "");
    EXPECT_TRUE(skip);
  }

  Start();  // a restart loads it back as a changeable package with its settings
  bool skip = false;
  rpc_descriptor* rpc = Registry()->GetRpcDesc("/p.S/A", skip, "");
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->target, "10.0.0.1:50051");
  EXPECT_EQ(rpc->dName, "");
  EXPECT_TRUE(skip);
  EXPECT_EQ(root.ReadFile(kMapFile), "p;10.0.0.1:50051;true\n");
  ASSERT_FALSE(Register(Text({TwoRpcs("p", "other")}), "svc", "", false, err)) << err;
  EXPECT_EQ(Lookup("/p.S/A")->dName, "other");
  EXPECT_EQ(Lookup("/p.S/A")->target, "");
  EXPECT_EQ(root.ReadFile(kMapFile), "p;;false\n");
}

TEST_F(RegisterTest, TwoRegisterIdsLeaveTwoFiles) {
  std::string err;
  ASSERT_FALSE(Register(Text({TwoRpcs("p", "one")}), "first", "", false, err)) << err;
  ASSERT_FALSE(Register(Text({TwoRpcs("p", "two")}), "second", "", false, err)) << err;
  EXPECT_TRUE(root.Exists("opt/lib/movi/first.json"));
  EXPECT_TRUE(root.Exists("opt/lib/movi/second.json"));
  EXPECT_EQ(Lookup("/p.S/A")->dName, "two");
}

TEST_F(RegisterTest, RefusalsChangeNothing) {
  std::string err;
  ASSERT_FALSE(Register(Text({TwoRpcs("p")}), "svc", "t1", false, err)) << err;
  const std::string stored = root.ReadFile("opt/lib/movi/svc.json");
  const std::string map = root.ReadFile(kMapFile);
  rpc_descriptor* before = Lookup("/p.S/A");

  struct Row {
    const char* what;
    std::string json;
    std::string id;
    std::string target;
    std::string err;
  };
  const std::string newline =
      "Invalid package name q\nr;x;true: a registered package name must "
      "not hold \";\", CR, LF or NUL characters";
  const Row rows[] = {
      {"register id with a slash", Text({TwoRpcs("p", "x")}), "../svc", "",
       "Invalid register id: a register id is a file name without \"/\" or NUL characters"},
      {"register id with NUL", Text({TwoRpcs("p", "x")}), std::string("s\0x", 3), "",
       "Invalid register id: a register id is a file name without \"/\" or NUL characters"},
      {"empty register id", Text({TwoRpcs("p", "x")}), "", "",
       "Invalid register id: a register id must not be empty"},
      {"register id ..", Text({TwoRpcs("p", "x")}), "..", "",
       "Invalid register id: a register id must not start with \".\""},
      {"hidden register id", Text({TwoRpcs("p", "x")}), ".hidden", "",
       "Invalid register id: a register id must not start with \".\""},
      {"register id with a newline", Text({TwoRpcs("p", "x")}), "a\nb", "",
       "Invalid register id: a register id must not hold control characters"},
      {"register id with DEL", Text({TwoRpcs("p", "x")}), "a\x7f", "",
       "Invalid register id: a register id must not hold control characters"},
      {"register id of 201 characters", Text({TwoRpcs("p", "x")}), std::string(201, 'L'), "",
       "Invalid register id: a register id must not be longer than 200 characters"},
      {"target with a newline", Text({TwoRpcs("p", "x")}), "svc", "t\nq;;false",
       "Invalid target: a target must not hold blanks or control characters"},
      {"target with NUL", Text({TwoRpcs("p", "x")}), "svc", std::string("t\0", 2),
       "Invalid target: a target must not hold blanks or control characters"},
      {"target with a blank", Text({TwoRpcs("p", "x")}), "svc", "host :1",
       "Invalid target: a target must not hold blanks or control characters"},
      {"target with a tab", Text({TwoRpcs("p", "x")}), "svc", "host\t:1",
       "Invalid target: a target must not hold blanks or control characters"},
      {"package name with a newline", Text({TwoRpcs("q\\nr;x;true")}), "svc", "", newline},
      {"fixed package", Text({SimplePackage("F")}), "svc", "",
       "Updating unchangeable Package F is not allowed"},
      {"a refused load", Text({TwoRpcs("p"), "{\"z\":{}}"}), "svc", "",
       "Mandatory parameter imports not found for package z"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    err.clear();
    EXPECT_TRUE(Register(r.json, r.id, r.target, true, err));
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(root.ReadFile("opt/lib/movi/svc.json"), stored);
    EXPECT_EQ(root.ReadFile(kMapFile), map);
    EXPECT_EQ(Lookup("/p.S/A"), before);
    EXPECT_EQ(before->target, "t1");
  }
  EXPECT_FALSE(root.Exists("svc.json"));
  EXPECT_FALSE(root.Exists("opt/lib/svc.json"));
  EXPECT_FALSE(root.Exists("opt/lib/movi/.json"));
  EXPECT_FALSE(root.Exists("opt/lib/movi/...json"));
}

// Register ids and targets that every start loads again as they stand are accepted: ids of 200
// characters, with dots, dashes and non-ASCII letters; every form of gRPC target.
TEST_F(RegisterTest, IdsAndTargetsThatStoredFilesUseAreAccepted) {
  const std::pair<std::string, std::string> rows[] = {
      {std::string(200, 'L'), "10.0.0.1:50051"},
      {"my-svc_v1.2", "[2001:db8::1]:50051"},
      {"dienst-\xc3\xa4", "unix:/run/svc.sock"},
      {"x..y", "dns:///svc.example.com:443"},
      {"plain", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first + " " + row.second);
    std::string err;
    EXPECT_FALSE(Register(Text({TwoRpcs("p" + std::to_string(row.first.size()))}), row.first,
                          row.second, false, err))
        << err;
    EXPECT_TRUE(root.Exists("opt/lib/movi/" + row.first + ".json"));
  }
}

// Both files are written aside and put in place only when both were written: a failed open,
// write or rename of either refuses the registration, leaves both files as they were and keeps
// the earlier version served, now and after a restart.
TEST_F(RegisterTest, AFailedWriteOfEitherFileChangesNothing) {
  std::string err;
  ASSERT_FALSE(Register(Text({TwoRpcs("p")}), "svc", "", false, err)) << err;
  const std::string stored = root.ReadFile("opt/lib/movi/svc.json");
  const std::string map = root.ReadFile(kMapFile);
  rpc_descriptor* before = Lookup("/p.S/A");
  ASSERT_NE(before, nullptr);

  const std::string dir = root.path() + "/opt/lib/movi/";
  auto blocked = [&](const std::string& name) { root.Make("opt/lib/movi/" + name + "/x"); };
  auto full = [&](const std::string& name) {
    ASSERT_EQ(symlink("/dev/full", (dir + name).c_str()), 0);  // every write: ENOSPC
  };
  auto unblock = [&](const std::string& name) {
    rmdir((dir + name + "/x").c_str());
    rmdir((dir + name).c_str());
    unlink((dir + name).c_str());
  };
  struct Row {
    const char* what;
    std::function<void()> inject;
    std::string id;
    std::string err;
    std::string left;  // what the injection left, removed after the row
  };
  const Row rows[] = {
      {"the service file cannot be opened", [&] { blocked(".register.tmp"); }, "svc",
       "Error opening file /opt/lib/movi/svc.json to store the JSON content", ".register.tmp"},
      {"the service file's write fails", [&] { full(".register.tmp"); }, "svc",
       "Error writing file /opt/lib/movi/svc.json to store the JSON content", ".register.tmp"},
      {"the service file cannot be put in place", [&] { blocked("other.json"); }, "other",
       "Error writing file /opt/lib/movi/other.json to store the JSON content", "other.json"},
      {"the map cannot be opened", [&] { blocked(".reg_package_map.tmp"); }, "svc",
       "Error opening file /opt/lib/movi/reg_package_map to store registered packages",
       ".reg_package_map.tmp"},
      {"the map's write fails", [&] { full(".reg_package_map.tmp"); }, "svc",
       "Error writing file /opt/lib/movi/reg_package_map to store registered packages",
       ".reg_package_map.tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.inject();
    err.clear();
    EXPECT_TRUE(Register(Text({TwoRpcs("p", "x")}), row.id, "t", true, err));
    EXPECT_EQ(err, row.err);
    unblock(row.left);
    EXPECT_EQ(root.ReadFile("opt/lib/movi/svc.json"), stored);
    EXPECT_EQ(root.ReadFile(kMapFile), map);
    EXPECT_EQ(Lookup("/p.S/A"), before);
    EXPECT_EQ(before->dName, "svcd");
    EXPECT_EQ(before->target, "");
    for (const char* aside : {".register.tmp", ".register.old", ".reg_package_map.tmp"}) {
      EXPECT_FALSE(root.Exists(std::string("opt/lib/movi/") + aside)) << aside;
    }
  }
  Start();  // a restart serves the same
  ASSERT_NE(Lookup("/p.S/A"), nullptr);
  EXPECT_EQ(Lookup("/p.S/A")->dName, "svcd");
  EXPECT_EQ(root.ReadFile(kMapFile), map);
}

// Re-registering a register id without a package that another package imports would leave the
// importer unloadable at the next start: refused, unless another file holds the package. A
// dropped package that nothing imports is no reason to refuse.
TEST_F(RegisterTest, ARegistrationDroppingAnImportedPackageIsRefused) {
  const std::string cb = SimplePackage("cb");
  const std::string ca = SimplePackage("ca", "cb");
  std::string err;
  ASSERT_FALSE(Register(Text({cb, ca}), "cyc1", "", false, err)) << err;
  const std::string stored = root.ReadFile("opt/lib/movi/cyc1.json");
  const std::string map = root.ReadFile(kMapFile);

  EXPECT_TRUE(Register(Text({ca}), "cyc1", "", false, err));
  EXPECT_EQ(err,
            "Re-registering cyc1 without package cb is refused: package ca imports it and no "
            "other descriptor file holds it");
  EXPECT_EQ(root.ReadFile("opt/lib/movi/cyc1.json"), stored);
  EXPECT_EQ(root.ReadFile(kMapFile), map);

  // An importer in another file counts the same.
  ASSERT_FALSE(Register(Text({SimplePackage("cc", "cb")}), "other", "", false, err)) << err;
  EXPECT_TRUE(Register(Text({SimplePackage("ca")}), "cyc1", "", false, err));
  EXPECT_EQ(err,
            "Re-registering cyc1 without package cb is refused: package cc imports it and no "
            "other descriptor file holds it");

  // Another file holding cb: accepted, and a restart loads ca and cb.
  ASSERT_FALSE(Register(Text({cb}), "cbfile", "", false, err)) << err;
  ASSERT_FALSE(Register(Text({ca}), "cyc1", "", false, err)) << err;
  Start();
  EXPECT_NE(Lookup("/ca.S/M"), nullptr);
  EXPECT_NE(Lookup("/cb.S/M"), nullptr);

  // Nothing imports cd: dropping it is accepted.
  ASSERT_FALSE(Register(Text({SimplePackage("cd")}), "solo", "", false, err)) << err;
  EXPECT_FALSE(Register(Text({SimplePackage("ce")}), "solo", "", false, err)) << err;
}

TEST_F(RegisterTest, UnreadableMapFileFailsAndIsNotRewritten) {
  root.Make(std::string(kMapFile) + "/x");  // a directory where the file should be
  std::string err;
  EXPECT_TRUE(Register(Text({TwoRpcs("p")}), "svc", "", false, err));
  EXPECT_EQ(err, "Building registered packages map from /opt/lib/movi/reg_package_map failed");
  EXPECT_EQ(Lookup("/p.S/A"), nullptr);
  EXPECT_FALSE(root.Exists("opt/lib/movi/svc.json"));
  struct stat st;
  ASSERT_EQ(stat((root.path() + "/" + kMapFile).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));  // left as it was
}

TEST_F(RegisterTest, MapFileReadingRules) {
  struct Row {
    const char* what;
    std::string file;
    std::string rewritten;
  };
  const Row rows[] = {
      {"the target runs to the last separator", "a;b;c;true\n", "a;b;c;true\n"},
      {"one separator is skipped", "a;true\n", ""},
      {"an empty target", "a;;false\n", "a;;false\n"},
      {"a carriage return makes the flag false", "a;t;true\r\n", "a;t;false\n"},
      {"the flag is case-sensitive", "a;t;TRUE\n", "a;t;false\n"},
      {"the first line of a package counts", "a;x;true\na;y;false\n", "a;x;true\n"},
      {"a line without separator is skipped", "no separator\nb;;true", "b;;true\n"},
      {"lines come back in name order", "z;1;false\nm;2;true\n", "m;2;true\nz;1;false\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    root.WriteFile(kMapFile, r.file);
    Start();
    EXPECT_EQ(root.ReadFile(kMapFile), r.rewritten);
  }
}

TEST_F(RegisterTest, MapEntriesApplyToLoadedPackages) {
  WriteRegistered("s.json", Text({TwoRpcs("p"), TwoRpcs("q")}));
  root.WriteFile(kMapFile, "p;host:1;true\nq;;true\ngone;t;false\n");
  Start();
  bool skip = false;
  rpc_descriptor* p = Registry()->GetRpcDesc("/p.S/B", skip, "");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(skip);
  EXPECT_EQ(p->target, "host:1");
  EXPECT_EQ(p->dName, "");
  skip = false;
  rpc_descriptor* q = Registry()->GetRpcDesc("/q.S/B", skip, "");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(skip);
  EXPECT_EQ(q->dName, "svcd");
  EXPECT_EQ(root.ReadFile(kMapFile), "gone;t;false\np;host:1;true\nq;;true\n");
}

}  // namespace
}  // namespace registrytest
