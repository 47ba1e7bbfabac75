// Where the time of a real bundle build goes, stage by stage, on the React
// and Tailwind v4 fixture: a first build with an empty npm cache, a first
// build with that cache warm, a rebuild with nothing changed, rebuilds after
// a save of a component (the median of five, and each stage's median), and
// beside them the scratch project's Vite started directly and the pin check
// alone.
// Reaches the npm registry; needs Node 20.19 or later on PATH. Prints JSON.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/importer/build_pipeline.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/importer/scratch_project.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::importer::bundler;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

LiveBundleSpec fixture_copy(const fs::path& to) {
  fs::copy(fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/ds-react-tw4", to, fs::copy_options::recursive);
  LiveBundleSpec spec;
  spec.scratch_dir = scratch_dir_for(to, std::nullopt, "ui", kLiveBuildFolder);
  spec.entry = to / "src/index.ts";
  spec.manifest_dir = to;
  spec.framework = Framework::React;
  spec.tailwind_mode = TailwindMode::V4;
  spec.tailwind_globals = {"src/globals.css"};
  return spec;
}

json::Json timed_build(runtime::Runtime& rt, const LiveBundleSpec& spec) {
  json::Json stages = json::Json::object();
  BuildOptions options;
  options.on_stage = [&stages](std::string_view stage, Clock::duration took) { stages[std::string(stage)] = ms(took); };
  const auto start = Clock::now();
  rt.block_on(build_live_bundle(spec, nullptr, false, options));
  return json::Json{{"total_ms", ms(Clock::now() - start)}, {"stages_ms", stages}};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A save of one component, then the build: what a user waits for before the
// publish's upload.
json::Json rebuilds_after_saves(runtime::Runtime& rt, const LiveBundleSpec& spec, int runs) {
  std::vector<double> totals;
  std::map<std::string, std::vector<double>> stages;
  for (int i = 0; i < runs; ++i) {
    testing::write_text(spec.manifest_dir / "src/Card.tsx",
                        fmt::format("export function Card() {{ return <div className=\"p-{}\">saved</div>; }}\n", i));
    const json::Json one = timed_build(rt, spec);
    totals.push_back(one["total_ms"].get<double>());
    for (const auto& [stage, took] : one["stages_ms"].items())
      stages[stage].push_back(took.get<double>());
  }
  json::Json medians = json::Json::object();
  for (auto& [stage, values] : stages)
    medians[stage] = median(values);
  return json::Json{{"runs", runs}, {"median_total_ms", median(totals)}, {"median_stages_ms", medians}};
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const fs::path cache = tmp / "npm-cache";
  testing::ScopedEnv npm_cache("npm_config_cache", cache.string());
  runtime::Runtime rt(2);
  json::Json out = json::Json::object();
  try {
    out["first_build_cold_cache"] = timed_build(rt, fixture_copy(tmp / "cold"));
    const LiveBundleSpec warm = fixture_copy(tmp / "warm");
    out["first_build_warm_cache"] = timed_build(rt, warm);
    out["rebuild_nothing_changed"] = timed_build(rt, warm);
    out["rebuild_after_save"] = rebuilds_after_saves(rt, warm, 5);

    platform::Command vite((warm.scratch_dir / "node_modules/.bin/vite").string());
    vite.arg("build").arg("-c").arg((warm.scratch_dir / "vite.config.mjs").string()).current_dir(warm.manifest_dir);
    auto start = Clock::now();
    platform::Output bare = rt.block_on(process_registry::output_grouped(vite, nullptr));
    out["bare_vite_ms"] = ms(Clock::now() - start);
    out["bare_vite_ok"] = bare.status.success();

    start = Clock::now();
    rt.block_on(verify_dependency_pins(scratch_dependencies(warm), {}));
    out["pin_check_ms"] = ms(Clock::now() - start);
  } catch (const std::exception& e) {
    out["error"] = e.what();
    std::puts(out.dump(2).c_str());
    return 1;
  }
  std::puts(out.dump(2).c_str());
  return 0;
}
