// The per-session cost of serving a folder: the listing of a generated
// 100,000-file tree (walk, ignore rules, ranking, caps) and a search over it. Prints Google Benchmark's JSON with --benchmark_format=json.
// The listing also reports its user and kernel CPU time per run: the kernel
// part (a stat per file) is the floor no change to our code lowers.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/serve/folder_serve.hpp"

namespace {

using namespace vellumtide::folder_serve;
namespace fs = std::filesystem;

constexpr int kPackages = 100;

// 100 packages of 1,000 small sources each, with ignore files and pruned
// folders; removed at exit.
struct Tree {
  fs::path root;
  Tree() {
    std::string base = "/tmp/vellumtide-bench-serve-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr)
      std::abort();
    root = fs::canonical(base);
    std::ofstream(root / ".gitignore") << "*.log\n/generated/\n";
    fs::create_directories(root / ".git");
    for (int p = 0; p < kPackages; ++p) {
      fs::path dir = root / fmt::format("packages/p{:02}/src", p);
      fs::create_directories(dir);
      std::ofstream(dir.parent_path() / "package.json") << "{}\n";
      for (int f = 0; f < 1000; ++f) {
        std::ofstream(dir / fmt::format("component{:04}.tsx", f))
            << fmt::format("export const C{0} = () => <div>{0}</div>;\n// filler line\n", f);
      }
    }
    fs::create_directories(root / "node_modules/dep");
    std::ofstream(root / "node_modules/dep/index.js") << "x\n";
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree instance;
  return instance;
}

double ms_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }

void BM_BuildManifest(benchmark::State& state) {
  tree();  // made before the first measure
  rusage before{};
  ::getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) {
    FolderManifest manifest = build_manifest(tree().root);
    benchmark::DoNotOptimize(manifest.files.data());
  }
  rusage after{};
  ::getrusage(RUSAGE_THREAD, &after);
  const double runs = static_cast<double>(state.iterations());
  state.counters["files"] = kPackages * 1000;
  state.counters["user_ms"] = (ms_of(after.ru_utime) - ms_of(before.ru_utime)) / runs;
  state.counters["sys_ms"] = (ms_of(after.ru_stime) - ms_of(before.ru_stime)) / runs;
}
BENCHMARK(BM_BuildManifest)->Unit(benchmark::kMillisecond);

void BM_GrepNoHits(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(handle_grep(tree().root, "never-present-text", std::nullopt, "i", nullptr));
}
BENCHMARK(BM_GrepNoHits)->Unit(benchmark::kMillisecond);

void BM_GrepCapped(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(handle_grep(tree().root, "filler", std::nullopt, "", nullptr));
}
BENCHMARK(BM_GrepCapped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
