// Where the time of a real bundle build goes, stage by stage, on the React
// and Tailwind v4 fixture: a first build with an empty npm cache, a first
// build with that cache warm, a rebuild with nothing changed, rebuilds after
// a save of a component (the median of five, and each stage's median), the
// live build of a registered repository from a save to "local build
// published" against the local backend (the schema check, the bundle build
// beside it, the upload and publish; the median of seven saves and each
// stage's median), and beside them the scratch project's Vite started
// directly and the pin check alone.
// Reaches the npm registry; needs Node 20.19 or later on PATH (the Node 22 of
// tests/tools) and the local backend's Node program. Prints JSON.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/backend/convex_client.hpp"
#include "core/base/json.hpp"
#include "core/importer/build_pipeline.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/importer/scratch_project.hpp"
#include "core/live_source/build_host.hpp"
#include "core/live_source/build_loop.hpp"
#include "core/live_source/bundle_upload.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::importer::bundler;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  options.on_stage = [&stages](std::string_view stage, Steady::duration took) { stages[std::string(stage)] = ms(took); };
  const auto start = Steady::now();
  rt.block_on(build_live_bundle(spec, nullptr, false, options));
  return json::Json{{"total_ms", ms(Steady::now() - start)}, {"stages_ms", stages}};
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

// The host of the live builds: the local backend's client and the bundle
// this host published last, as the workspace engine keeps them.
class BenchHost final : public live_source::build_host::BuildHost {
 public:
  explicit BenchHost(const std::string& url, const std::string& token) : client_(url) { client_.with_token(token); }
  const std::string& build_workspace_id() const override { return workspace_; }
  const convex_client::ConvexHttpClient& build_client() const override { return client_; }
  const process_registry::RegistryHandle& build_process_registry() const override { return registry_; }
  std::optional<live_source::build_host::KnownDs> known_for_slug(const std::string&) override {
    std::lock_guard lock(mutex_);
    live_source::build_host::KnownDs known;
    known.id = "d1";
    known.published_bundle = published_;
    return known;
  }
  void record_status(const std::string&, convex_client::DesignSystemStatus) override {}
  void record_local_publish(const std::string&, convex_client::PublishedBundle bundle) override {
    std::lock_guard lock(mutex_);
    published_ = std::move(bundle);
  }
  void mark_build_phase(const std::string&, std::string) override {}
  void clear_build_phase(const std::string&) override {}
  void write_status_md() override {}
  void schedule_live_build_with(std::string, live_source::build_host::BuildTrigger) override {}

 private:
  std::string workspace_ = "ws_1";
  convex_client::ConvexHttpClient client_;
  process_registry::RegistryHandle registry_ = process_registry::BuildProcessRegistry::create();
  std::mutex mutex_;
  std::optional<convex_client::PublishedBundle> published_;
};

// Saves of one component of a registered repository, each followed by the
// live build a save schedules, timed from the save to its "local build
// published" (the watcher's debounce, which the user's editor sees too, not
// counted). The stages run partly side by side, so they add up to more than
// the total. `side_by_side` off holds the whole bundle build until the
// schema check has passed, as the run did when its steps ran one after
// another: the figure to compare with.
json::Json saves_to_published(runtime::Runtime& rt, const fs::path& repo, int runs, bool side_by_side) {
  testing::FakeBackend backend;
  backend.control("POST", "/_control/directory",
                  {{"designSystems", json::Json::array({{{"_id", "d1"},
                                                         {"workspaceId", "ws_1"},
                                                         {"name", "ui"},
                                                         {"slug", "ui"},
                                                         {"yaml", "name: UI\n"},
                                                         {"updatedAt", 1.0}}})}});
  auto host = std::make_shared<BenchHost>(backend.url(), backend.session().at("token").get<std::string>());
  testing::write_text(repo / "vellumtide.yaml",
                      "name: UI\nsource:\n  live: true\nscope:\n  - Button\n  - Card\nbuild:\n  framework: react\n"
                      "  entry: src/index.ts\ntailwind:\n  build:\n    mode: v4\n    globalsCss:\n      - src/globals.css\n");
  live_source::registry::upsert({"ws_1", "ui", repo});
  live_source::sidecar::upsert_entry(repo, "ws_1", {.workspace_id = "ws_1", .slug = "ui", .manifest_path = "vellumtide.yaml", .created_at = 1});

  std::mutex mutex;
  std::map<std::string, double> stages;
  Steady::time_point started;
  auto note = [&](const std::string& stage, Steady::duration took) {
    std::lock_guard lock(mutex);
    stages[stage] = ms(took);
  };
  live_source::build_loop::LiveBuildSeams seams = live_source::build_loop::default_live_build_seams();
  auto check = seams.check_schema;
  seams.check_schema = [&, check](std::string yaml) -> boost::asio::awaitable<live_source::row_schema_check::SchemaCheck> {
    const auto start = Steady::now();
    live_source::row_schema_check::SchemaCheck checked = co_await check(std::move(yaml));
    note("schema_check", Steady::now() - start);
    co_return checked;
  };
  seams.build_bundle = [&](LiveBundleSpec spec, process_registry::RegistryHandle registry, bool scripts,
                           BuildGate gate) -> boost::asio::awaitable<BuiltBundle> {
    if (!side_by_side)
      co_await pass(gate);
    note("before_build", Steady::now() - started);
    const auto start = Steady::now();
    BuildOptions options;
    options.before_repository_commands = std::move(gate);
    options.on_stage = [&](std::string_view stage, Steady::duration took) { note("build." + std::string(stage), took); };
    BuiltBundle built = co_await build_live_bundle(std::move(spec), std::move(registry), scripts, std::move(options));
    note("bundle_build", Steady::now() - start);
    co_return built;
  };
  auto upload = seams.upload_and_publish;
  seams.upload_and_publish = [&, upload](const convex_client::ConvexHttpClient& client, live_source::bundle_upload::LiveRelease release,
                                         BundleArtifacts artifacts) -> boost::asio::awaitable<void> {
    const auto start = Steady::now();
    co_await upload(client, std::move(release), std::move(artifacts));
    note("upload_and_publish", Steady::now() - start);
  };

  // The first build installs; the saves after it are what is measured.
  const auto first_start = Steady::now();
  rt.block_on(live_source::build_loop::run_live_build(host, "ui", seams, system_clock()));
  const double first_ms = ms(Steady::now() - first_start);
  std::vector<double> totals;
  std::map<std::string, std::vector<double>> per_stage;
  for (int i = 0; i < runs; ++i) {
    testing::write_text(repo / "src/Card.tsx",
                        fmt::format("export function Card() {{ return <div className=\"m-{}\">saved</div>; }}\n", i));
    stages.clear();
    started = Steady::now();
    const live_source::build_host::BuildOutcome outcome =
        rt.block_on(live_source::build_loop::run_live_build(host, "ui", seams, system_clock()));
    totals.push_back(ms(Steady::now() - started));
    if (!std::holds_alternative<live_source::build_host::BuildPublished>(outcome))
      throw std::runtime_error("a save did not publish");
    for (const auto& [stage, took] : stages)
      per_stage[stage].push_back(took);
  }
  json::Json medians = json::Json::object();
  for (auto& [stage, values] : per_stage)
    medians[stage] = median(values);
  return json::Json{{"runs", runs},
                    {"first_build_ms", first_ms},
                    {"totals_ms", totals},
                    {"median_total_ms", median(totals)},
                    {"median_stages_ms", medians}};
}

}  // namespace

int main() {
  testing::TempDir tmp;
  testing::TempHome home;  // the live build's registry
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
    out["save_to_published"] = saves_to_published(rt, warm.manifest_dir, 7, true);
    out["save_to_published_one_after_another"] = saves_to_published(rt, warm.manifest_dir, 7, false);

    platform::Command vite((warm.scratch_dir / "node_modules/.bin/vite").string());
    vite.arg("build").arg("-c").arg((warm.scratch_dir / "vite.config.mjs").string()).current_dir(warm.manifest_dir);
    auto start = Steady::now();
    platform::Output bare = rt.block_on(process_registry::output_grouped(vite, nullptr));
    out["bare_vite_ms"] = ms(Steady::now() - start);
    out["bare_vite_ok"] = bare.status.success();

    start = Steady::now();
    rt.block_on(verify_dependency_pins(scratch_dependencies(warm), {}));
    out["pin_check_ms"] = ms(Steady::now() - start);
  } catch (const std::exception& e) {
    out["error"] = e.what();
    std::puts(out.dump(2).c_str());
    return 1;
  }
  std::puts(out.dump(2).c_str());
  return 0;
}
