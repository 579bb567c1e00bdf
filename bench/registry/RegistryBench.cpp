// Start-up load and one registration against a registry of N packages (20 messages of 4 fields
// and 2 RPCs each, one descriptor file per package as registrations store them), for N = 100,
// 1,000 and 10,000. Counters: the heap the loaded registry holds and the process's peak RSS
// (run one size per process, --benchmark_filter=/N$, to read the peak of that size alone).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libkwm/infra/ProtoDescManager.h"
#include "platform/FileRoot.h"
#include "tests/registry/DescriptorText.h"

namespace {

const int kMessages = 20;

std::string Msg(int i) { return "Msg" + std::to_string(i); }

// Message i holds a sub-message field over message i+1 (the last one none), so every load
// resolves 19 references per package.
std::string PackageText(const std::string& name, int version) {
  using namespace registrytest;
  std::vector<std::string> messages;
  for (int i = 0; i < kMessages; ++i) {
    std::vector<std::string> fields = {Field("1", "id_v" + std::to_string(version)),
                                       Field("2", "text", "STRING"),
                                       Field("3", "values", "UINT64", "", "REPEATED")};
    if (i + 1 < kMessages) fields.push_back(Field("4", "next", "MESSAGE", Msg(i + 1)));
    messages.push_back(Message(Msg(i), fields));
  }
  return Text({Package(name, "", messages,
                       {Rpc("/" + name + ".Svc/Get", "Msg0", "Msg1"),
                        Rpc("/" + name + ".Svc/Watch", "Msg0", "Msg1", "svcd", "true")})});
}

std::string PackageName(int i) {
  char name[32];
  snprintf(name, sizeof name, "bench%05d", i);
  return name;
}

// One file root per size, written once and removed at exit.
class Tree {
 public:
  static const std::string& For(int packages) {
    static std::map<int, Tree> trees;
    auto it = trees.find(packages);
    if (it == trees.end()) it = trees.emplace(packages, Tree(packages)).first;
    return it->second.root_;
  }
  Tree(Tree&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }
  ~Tree() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 private:
  explicit Tree(int packages) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kwm-bench-XXXXXX").string();
    if (!mkdtemp(&pattern[0])) abort();
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/opt/lib/movi");
    std::filesystem::create_directories(root_ + "/usr/lib/movi");
    for (int i = 0; i < packages; ++i) {
      std::string name = PackageName(i);
      std::ofstream(root_ + "/opt/lib/movi/" + name + ".json") << PackageText(name, 0);
    }
  }
  std::string root_;
};

double HeapBytes() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double PeakRssBytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

void StartupLoad(benchmark::State& state) {
  int packages = static_cast<int>(state.range(0));
  platform::SetFileRoot(Tree::For(packages));
  double heap = 0;
  for (auto _ : state) {
    double before = HeapBytes();
    ProtoDescManager* registry = ProtoDescManager::GetInstance();
    benchmark::DoNotOptimize(registry);
    state.PauseTiming();
    heap = HeapBytes() - before;
    bool skip = false;
    if (!registry->GetRpcDesc("/" + PackageName(packages - 1) + ".Svc/Get", skip, "")) {
      state.SkipWithError("the last package was not loaded");
    }
    ProtoDescManager::ResetInstance();
    state.ResumeTiming();
  }
  state.counters["registry_MB"] = heap / 1e6;
  state.counters["peak_rss_MB"] = PeakRssBytes() / 1e6;
}

void RegisterOne(benchmark::State& state) {
  int packages = static_cast<int>(state.range(0));
  platform::SetFileRoot(Tree::For(packages));
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  std::string name = PackageName(0);
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = PackageText(name, ++version);
    std::string err;
    state.ResumeTiming();
    if (registry->RegisterService(text, name, "", false, err)) state.SkipWithError(err.c_str());
  }
  state.counters["peak_rss_MB"] = PeakRssBytes() / 1e6;
  ProtoDescManager::ResetInstance();
}

// The part of a registration that grows with N: reading the registered packages map (one line
// per loaded package), applying it and writing it back.
void MapFileRoundTrip(benchmark::State& state) {
  int packages = static_cast<int>(state.range(0));
  platform::SetFileRoot(Tree::For(packages));
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  for (auto _ : state) {
    std::string err;
    if (registry->BuildRegPackageMap()) state.SkipWithError("reading the map failed");
    registry->UpdatePackageInfo();
    if (registry->UpdateRegPackageMapFile(err)) state.SkipWithError(err.c_str());
  }
  ProtoDescManager::ResetInstance();
}

BENCHMARK(StartupLoad)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(RegisterOne)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(MapFileRoundTrip)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
