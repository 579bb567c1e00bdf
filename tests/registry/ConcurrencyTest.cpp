// Calls and registrations at the same time, over the chain A imports B imports C: callers take a
// reference, walk every descriptor reachable from the RPC and release it, while one thread
// registers C and B again and again. Run under the sanitizers this shows that no call reads a
// freed descriptor; it also checks every refusal's text and that a registration that succeeded
// is what the next call sees.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/DaemonTraceFile.h"
#include "tests/registry/RegistryFixture.h"

namespace registrytest {
namespace {

// The version goes into the name of field 1, so a caller can tell from the descriptor it was given
// which registration built it: CText(3) names the field c_v3.
std::string CText(int version) {
  return Text({Package("C", "", {Message("MC", {Field("1", "c_v" + std::to_string(version))})},
                       {Rpc("/C.S/M", "MC", "MC")})});
}

// Field 1 refers to message MC of the imported package C, so a walk from MB crosses into C's
// descriptors. The version is in field 2, for example b_v4.
std::string BText(int version) {
  return Text({Package("B", "C",
                       {Message("MB", {Field("1", "b", "MESSAGE", "MC"),
                                       Field("2", "b_v" + std::to_string(version))})},
                       {Rpc("/B.S/M", "MB", "MB")})});
}

// Registered once and not replaced during the run. MA reaches MB and through it MC, so a call on A
// depends on both packages that are being replaced.
const std::string kAText = Text({Package(
    "A", "B", {Message("MA", {Field("1", "a", "MESSAGE", "MB")})}, {Rpc("/A.S/M", "MA", "MA")})});

// With prefix "c_v", the name c_v12 gives 12. A null field or another name gives -1, which is
// below every published version, so the caller counts it as stale.
int VersionOf(const field_descriptor* field, const std::string& prefix) {
  if (!field || field->name.compare(0, prefix.size(), prefix) != 0) return -1;
  return std::stoi(field->name.substr(prefix.size()));
}

// Reads every field reachable from `fields`; returns how many were read.
size_t Walk(const field_map* fields, int depth = 0) {
  // The depth bound would end the walk if messages referred to each other in a cycle. The chain
  // here uses depths 0 to 2 and then meets a null map.
  if (!fields || depth > 8) return 0;
  size_t seen = 0;
  for (const auto& entry : *fields) {
    const field_descriptor* field = entry.second;
    // Reading the name touches the descriptor itself, which is what lets a sanitizer notice a
    // freed one. Each field adds at least 1, so a total of 0 means there was no field to read.
    seen += (field->name.empty() ? 1 : 2) + Walk(field->subMsgFields, depth + 1);
  }
  return seen;
}

class ConcurrencyTest : public RegistryTest {};

TEST_F(ConcurrencyTest, CallsNeverSeeFreedDescriptorsWhileCAndBAreReplaced) {
  // Creates opt/lib under the test root. Without it the registry cannot create its own directory
  // below, and every registration fails.
  root.Make("opt/lib/.keep");
  Start();
  std::string err;
  // Imports come first: MB names MC and MA names MB, so each sub-message must already be known.
  // RegisterService returns true on failure.
  ASSERT_FALSE(Registry()->RegisterService(CText(0), "c", "", false, err)) << err;
  ASSERT_FALSE(Registry()->RegisterService(BText(0), "b", "", false, err)) << err;
  ASSERT_FALSE(Registry()->RegisterService(kAText, "a", "", false, err)) << err;

  std::atomic<bool> done{false};
  std::atomic<int> lastC{0}, lastB{0};
  std::atomic<long> admitted{0}, refused{0}, stale{0}, broken{0};

  auto caller = [&](int seed) {
    const char* paths[] = {"/A.S/M", "/B.S/M", "/C.S/M"};
    for (unsigned i = seed; !done.load(); ++i) {
      std::string path = paths[i % 3];
      // Read before the reference is taken, so the check asks only that registrations finished by
      // then are visible. A newer version is fine: with cMin 5, c_v7 passes and c_v3 is stale.
      int cMin = lastC.load(), bMin = lastB.load();
      package_ref counted;
      // A refused call has counted nothing, so it goes on to the next path without a release.
      if (Registry()->IncrRefCount(path, &counted) != 0) {
        ++refused;
        std::this_thread::yield();
        continue;
      }
      bool skip = false;
      // From here until DecrRefCount the raw descriptor pointers are protected by the reference
      // alone, so the release must stay after the last read.
      rpc_descriptor* rpc = Registry()->GetRpcDesc(path, skip, "");
      if (!rpc || !rpc->inMsg || !rpc->outMsg || Walk(rpc->inMsg->fields) == 0) {
        ++broken;
      } else {
        const field_map* fields = rpc->inMsg->fields;
        // The chain is entered at different depths: A reaches MB through field 1, B starts at MB,
        // and C has no MB because its fields are already those of MC.
        const field_map* mb = path == "/A.S/M"   ? fields->at(1)->subMsgFields
                              : path == "/B.S/M" ? fields
                                                 : nullptr;
        const field_map* mc = mb ? mb->at(1)->subMsgFields : fields;
        if (VersionOf(mc->at(1), "c_v") < cMin) ++stale;
        if (mb && VersionOf(mb->at(2), "b_v") < bMin) ++stale;
      }
      Registry()->DecrRefCount(path, counted);
      ++admitted;
      std::this_thread::yield();
    }
  };

  const std::set<std::string> allowed = {
      "Package C is referenced by RPCs issued by clients and so upgrade cannot be performed",
      "Package B is referenced by RPCs issued by clients and so upgrade cannot be performed",
      "Dependant Package B is referenced by RPCs issued by client and so upgrade cannot be "
      "performed",
      "Dependant Package A is referenced by RPCs issued by client and so upgrade cannot be "
      "performed"};
  // Plain variables are enough: the registrar thread alone writes them, and the test reads them
  // after joining it.
  std::set<std::string> unexpected;
  int registered = 0, registrationRefusals = 0;
  auto registrar = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The version advances only on success, so a refused registration is retried with the same
    // text. Odd versions replace C and even ones B; the deadline bounds the retries.
    for (int version = 1; version <= 40 && std::chrono::steady_clock::now() < deadline;) {
      bool isC = version % 2 == 1;
      std::string why;
      bool failed = isC ? Registry()->RegisterService(CText(version), "c", "", false, why)
                        : Registry()->RegisterService(BText(version), "b", "", false, why);
      if (failed) {
        ++registrationRefusals;
        if (!allowed.count(why)) unexpected.insert(why);
        std::this_thread::yield();
        continue;
      }
      (isC ? lastC : lastB).store(version);
      ++registered;
      ++version;
    }
    // Set on both ways out of the loop, 40 versions or the deadline, because the callers run until
    // they see it.
    done.store(true);
  };

  // Every refused call traces which package of its chain is being replaced.
  std::atomic<long> upgradeTraces{0};
  const std::string refusalPrefix = "IncrRefCount: Package ";
  const std::string refusalSuffix = " is being upgraded through RegisterService RPC";
  // Installed before the callers start, so that no refusal is missed, and removed after they are
  // joined, because the lambda refers to locals of this test.
  Calvory::DaemonTraceFile::SetCapture([&](const Calvory::TraceRecord& r) {
    const std::string& t = r.text;
    if (t.size() == refusalPrefix.size() + 1 + refusalSuffix.size() &&
        t.compare(0, refusalPrefix.size(), refusalPrefix) == 0 &&
        t.compare(t.size() - refusalSuffix.size(), std::string::npos, refusalSuffix) == 0 &&
        std::string("ABC").find(t[refusalPrefix.size()]) != std::string::npos) {
      ++upgradeTraces;
    }
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(caller, i);
  std::thread registering(registrar);
  registering.join();
  for (std::thread& t : threads) t.join();
  Calvory::DaemonTraceFile::SetCapture(nullptr);
  EXPECT_GE(upgradeTraces.load(), refused.load());

  // The streamed value is evaluated only when the expectation fails, so begin() is dereferenced
  // only on a set that has an element.
  EXPECT_TRUE(unexpected.empty()) << *unexpected.begin();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  // Guards against an empty pass: a run in which nearly every registration was refused would prove
  // little about replacement.
  EXPECT_GT(registered, 10);
  EXPECT_GT(admitted.load(), 0);
  RecordProperty("registered", registered);
  RecordProperty("registration_refusals", registrationRefusals);
  RecordProperty("calls_admitted", static_cast<int>(admitted.load()));
  RecordProperty("calls_refused", static_cast<int>(refused.load()));

  // After the storm every count is back at 0: both packages can be replaced again.
  EXPECT_FALSE(Registry()->RegisterService(CText(99), "c", "", false, err)) << err;
  EXPECT_FALSE(Registry()->RegisterService(BText(99), "b", "", false, err)) << err;
}

}  // namespace
}  // namespace registrytest
