// The desktop app's status snapshot with 2,000 project rows in 50
// workspaces: the copy under the state lock (`AppState::snapshot`, what the
// lock is held for) and the JSON the page receives (made by the caller after
// the lock is released), per call, with the JSON's size. And the live
// design-system listing of 500 design systems in 50 workspaces, one in ten
// registered on this machine with its record and manifest on disk. Prints
// Google Benchmark's JSON with --benchmark_format=json.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tray/commands/live_commands.hpp"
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

constexpr int kDesignSystemsPerWorkspace = 10;

// The listing as the command runs it once the lock is released: the
// engines' rows joined with the registry, the records and the manifests.
void BM_LiveDesignSystemListing(benchmark::State& bench) {
  namespace fs = std::filesystem;
  using workspace_sync_engine::DsRowSnapshot;
  testing::TempHome home;
  testing::TempDir repos;
  std::vector<live_source::registry::RegistryEntry> registry;
  std::vector<commands::LiveEngineView> engines;
  std::vector<WorkspaceStatus> workspaces;
  for (int w = 0; w < kWorkspaces; ++w) {
    const std::string id = fmt::format("w{:04}", w);
    workspaces.push_back({id, fmt::format("workspace-{}", w), fmt::format("Workspace {}", w), true, true, std::nullopt});
    // One repository per workspace builds its first design system here.
    const fs::path repo = repos / fmt::format("repo-{}", w);
    testing::write_text(repo / "src/index.tsx", "export const Button = () => null;\n");
    testing::write_text(repo / "vellumtide.yaml",
                        "name: Kit\nbuild:\n  framework: react\n  entry: src/index.tsx\ninstall:\n  installCommand: npm ci\n");
    live_source::sidecar::write(repo, {2, {{id, "ds-0", "./vellumtide.yaml", 1766900000000.0}}});
    registry.push_back({id, "ds-0", repo});
    std::vector<DsRowSnapshot> rows;
    for (int d = 0; d < kDesignSystemsPerWorkspace; ++d) {
      DsRowSnapshot row;
      row.design_system_id = fmt::format("{}-d{}", id, d);
      row.slug = fmt::format("ds-{}", d);
      row.display_name = fmt::format("Design system {}", d);
      row.is_live = d < 5;  // the first local, four built elsewhere, then external ones
      row.source_kind = row.is_live ? "live" : "npm";
      row.updated_at = 1766900000000.0;
      rows.push_back(std::move(row));
    }
    engines.push_back({id, fs::path("/home/user/Vellumtide") / workspaces.back().slug / "_design-systems",
                       [rows = std::move(rows)] { return rows; }});
  }
  live_source::registry::write(registry);
  std::size_t listed = 0;
  for (auto _ : bench) {
    json::OrderedJson rows = commands::live_design_system_rows(engines, workspaces);
    listed = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  bench.counters["rows"] = static_cast<double>(listed);
}
BENCHMARK(BM_LiveDesignSystemListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
