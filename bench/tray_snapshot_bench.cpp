// The desktop app's status snapshot with 2,000 project rows in 50
// workspaces: the copy under the state lock (`AppState::snapshot`, what the
// lock is held for) and the JSON the page receives (made by the caller after
// the lock is released), per call, with the JSON's size. Prints Google
// Benchmark's JSON with --benchmark_format=json.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/runtime/runtime.hpp"
#include "tray/state.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::tray;

constexpr int kWorkspaces = 50;
constexpr int kProjects = 2'000;

void fill(AppState& state, runtime::Runtime& rt) {
  rt.block_on([](AppState& state) -> boost::asio::awaitable<void> {
    auto inner = co_await state.inner.lock();
    inner->session = auth::StoredAuth{.deployment_url = "https://bench.example", .token = "t", .user_id = "u@example.test"};
    inner->folder = "/home/user/Vellumtide";
    for (int w = 0; w < kWorkspaces; ++w)
      inner->workspaces.push_back(
          {fmt::format("w{:04}", w), fmt::format("workspace-{}", w), fmt::format("Workspace {}", w), true, true, std::nullopt});
    for (int p = 0; p < kProjects; ++p) {
      const int w = p % kWorkspaces;
      inner->projects.push_back({fmt::format("p{:05}", p), fmt::format("project-{}", p), fmt::format("Project {}", p),
                                 fmt::format("w{:04}", w), fmt::format("workspace-{}", w), fmt::format("Workspace {}", w),
                                 true, true, "owner@example.test", p % 3 == 0 ? "vue" : "react"});
    }
    inner->startup = daemon_status::StartupPhase::ready();
    inner->last_sync_at_ms = 1766900000000.0;
  }(state));
}

// What `inner` is held for: the copy (and the watcher row).
void BM_SnapshotCopyUnderLock(benchmark::State& bench) {
  runtime::Runtime rt(2);
  AppState state;
  fill(state, rt);
  for (auto _ : bench) {
    StatusSnapshot snapshot = rt.block_on(state.snapshot());
    benchmark::DoNotOptimize(snapshot);
  }
  bench.counters["projects"] = kProjects;
}
BENCHMARK(BM_SnapshotCopyUnderLock)->Unit(benchmark::kMicrosecond);

// The page's JSON, made from the copy with no lock held.
void BM_SnapshotJson(benchmark::State& bench) {
  runtime::Runtime rt(2);
  AppState state;
  fill(state, rt);
  const StatusSnapshot snapshot = rt.block_on(state.snapshot());
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = to_json_text(snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
