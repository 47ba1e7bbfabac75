// A workspace engine's first pull of many design systems (a new machine, or
// a first start after a large import) against the fake backend, on a small
// runtime. While the pass runs, a timer on the same runtime asks to fire every
// 10 ms; its worst lateness shows whether the pass's file work (two fsyncs
// per YAML) keeps the runtime's threads from other work. Prints one JSON
// object.
//
//   workspace_pull_bench [rows=5000] [threads=2]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/backend/convex_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;
using namespace workspace_sync_engine;
using json::Json;
using Steady = std::chrono::steady_clock;

// Services that do nothing: only the pull's own work is measured.
class QuietServices final : public Services {
 public:
  boost::asio::awaitable<ValidationOutcome> validate(std::string) override {
    co_return ValidationResult{.ok = true, .phase = "schema", .errors = {}};
  }
  std::string ds_status_md(const std::vector<SnapshotRow>& rows) override {
    return "status of " + std::to_string(rows.size()) + "\n";
  }
  std::string ds_reference_md(const std::vector<SnapshotRow>& rows) override {
    return "reference of " + std::to_string(rows.size()) + "\n";
  }
  std::vector<RegistryEntry> registry_for_workspace(const std::string&) override { return {}; }
  void resume_live_builds_if_needed(std::shared_ptr<WorkspaceSyncEngine>) override {}
  boost::asio::awaitable<BuildOutcome> run_live_build(std::shared_ptr<WorkspaceSyncEngine>, std::string) override {
    co_return BuildUnchanged{};
  }
  bool take_manual_request(const std::string&, const std::string&) override { return false; }
  void note_build_event(const std::string&, const std::string&, const fs::path&) override {}
  bool is_build_echo(const std::string&, const std::string&, const fs::path&) override { return false; }
};

std::string yaml_of(int i) {
  std::string yaml = "name: Kit " + std::to_string(i) + "\ntokens:\n";
  while (yaml.size() < 2048)
    yaml += "  color-" + std::to_string(yaml.size()) + ": \"#336699\"\n";
  return yaml;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 2;

  testing::FakeBackend backend;
  Json listed = Json::array();
  for (int i = 0; i < rows; ++i)
    listed.push_back({{"_id", "ds" + std::to_string(i)},
                      {"workspaceId", "ws_1"},
                      {"name", "Kit"},
                      {"slug", "kit-" + std::to_string(i)},
                      {"yaml", yaml_of(i)},
                      {"updatedAt", 1.0}});
  backend.control("POST", "/_control/directory", {{"designSystems", listed}});
  convex_client::ConvexHttpClient client(backend.url());
  client.with_token(backend.session().at("token").get<std::string>());

  testing::TempDir sync_root;
  runtime::Runtime rt(threads);
  auto engine = WorkspaceSyncEngine::create(StartOptions{
      .sync_root = sync_root.path(),
      .workspace = {.id = "ws_1", .name = "Acme", .slug = "acme", .role = "owner"},
      .client = client,
      .session_id = "bench",
      .services = std::make_shared<QuietServices>(),
      .executor = rt.executor(),
  });
  fs::create_directories(engine->ds_dir);

  // The ticker: how late a 10 ms timer on the same runtime fires.
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> worst_late_us{0};
  std::atomic<std::int64_t> ticks{0};
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    while (!done.load()) {
      const auto asked = Steady::now();
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
      const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - asked).count() - 10'000;
      worst_late_us = std::max<std::int64_t>(worst_late_us.load(), late);
      ticks.fetch_add(1);
    }
  };
  boost::asio::co_spawn(rt.executor(), ticker(), boost::asio::detached);

  const auto t0 = Steady::now();
  const bool changed = rt.block_on(engine->pull_and_apply());
  const double pass_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  done = true;

  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(engine->ds_dir))
    ++files;
  std::printf(
      "{\"rows\":%d,\"runtime_threads\":%zu,\"changed\":%s,\"first_pass_ms\":%.0f,\"files\":%zu,"
      "\"timer_ticks\":%lld,\"timer_worst_late_ms\":%.1f}\n",
      rows, threads, changed ? "true" : "false", pass_ms, files, static_cast<long long>(ticks.load()),
      static_cast<double>(worst_late_us.load()) / 1000);
  engine->stop();
  engine.reset();
  return 0;
}
