// A workspace engine's first pull of many design systems (a new machine, or
// a first start after a large import) against the fake backend, on a small
// runtime. While the pass runs, a timer on the same runtime asks to fire every
// 10 ms; its worst lateness shows whether the pass's file work (two fsyncs
// per YAML) keeps the runtime's threads from other work. Then the same
// timer runs while design systems are validated one after another, each
// verdict asking for the two documents that list every row to be written
// again (the program's own renderers, which read every row's YAML), until
// the documents show the last verdict. Prints one JSON object.
//
//   workspace_pull_bench [rows=5000] [threads=2] [validations=200]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/backend/convex_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/host_services.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;
using namespace workspace_sync_engine;
using json::Json;
using Steady = std::chrono::steady_clock;

// Services that do nothing but render the program's own two documents:
// only the pull's and the verdicts' own work is measured.
class QuietServices final : public Services {
 public:
  boost::asio::awaitable<ValidationOutcome> validate(std::string) override {
    co_return ValidationResult{.ok = true, .phase = "schema", .errors = {}};
  }
  std::string ds_status_md(const std::vector<SnapshotRow>& rows) override {
    ++status_writes;
    return documents_->ds_status_md(rows);
  }
  std::string ds_reference_md(const std::vector<SnapshotRow>& rows) override {
    return documents_->ds_reference_md(rows);
  }
  std::vector<RegistryEntry> registry_for_workspace(const std::string&) override { return {}; }
  void resume_live_builds_if_needed(std::shared_ptr<WorkspaceSyncEngine>) override {}
  boost::asio::awaitable<BuildOutcome> run_live_build(std::shared_ptr<WorkspaceSyncEngine>, std::string) override {
    co_return BuildUnchanged{};
  }
  bool take_manual_request(const std::string&, const std::string&) override { return false; }
  void note_build_event(const std::string&, const std::string&, const fs::path&) override {}
  bool is_build_echo(const std::string&, const std::string&, const fs::path&) override { return false; }

  std::atomic<int> status_writes{0};

 private:
  const std::shared_ptr<Services> documents_ = host_services::workspace_services();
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
  const int validations = argc > 3 ? std::atoi(argv[3]) : 200;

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
  // Before the client: its pooled connections hold strands of the
  // runtime's context, so the client goes first at the end.
  runtime::Runtime rt(threads);
  convex_client::ConvexHttpClient client(backend.url());
  client.with_token(backend.session().at("token").get<std::string>());

  testing::TempDir sync_root;
  auto services = std::make_shared<QuietServices>();
  auto engine = WorkspaceSyncEngine::create(StartOptions{
      .sync_root = sync_root.path(),
      .workspace = {.id = "ws_1", .name = "Acme", .slug = "acme", .role = "owner"},
      .client = client,
      .session_id = "bench",
      .services = services,
      .executor = rt.executor(),
  });
  fs::create_directories(engine->ds_dir);

  // The ticker: how late a 10 ms timer on the same runtime fires. Each
  // phase reports how often it fired and its median, 99th-percentile and
  // worst lateness (the worst alone mostly shows a busy machine).
  std::atomic<bool> done{false};
  std::mutex late_lock;
  std::vector<double> late_ms;
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    while (!done.load()) {
      const auto asked = Steady::now();
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
      const double late = std::chrono::duration<double, std::milli>(Steady::now() - asked).count() - 10;
      std::lock_guard hold(late_lock);
      late_ms.push_back(late);
    }
  };
  auto phase_timer = [&] {
    std::vector<double> seen;
    {
      std::lock_guard hold(late_lock);
      seen.swap(late_ms);
    }
    std::sort(seen.begin(), seen.end());
    const auto at = [&](double q) { return seen.empty() ? 0.0 : seen[static_cast<std::size_t>(q * (seen.size() - 1))]; };
    return fmt::format(R"({{"ticks":{},"p50_late_ms":{:.1f},"p99_late_ms":{:.1f},"worst_late_ms":{:.1f}}})",
                       seen.size(), at(0.5), at(0.99), at(1.0));
  };
  boost::asio::co_spawn(rt.executor(), ticker(), boost::asio::detached);

  const auto t0 = Steady::now();
  const bool changed = rt.block_on(engine->pull_and_apply());
  const double pass_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  const std::string pass_timer = phase_timer();
  const int pass_writes = services->status_writes.exchange(0);

  // Validations as saves ask for them, several at once (a checkout that
  // touches many YAML files): each verdict is published and both documents
  // are written again.
  constexpr int kStreams = 8;
  const auto t1 = Steady::now();
  std::atomic<int> running{kStreams};
  auto validate_some = [&](int stream) -> boost::asio::awaitable<void> {
    for (int i = stream; i < validations; i += kStreams) {
      const std::string slug = "kit-" + std::to_string(i % std::max(rows, 1));
      co_await engine->run_validation_now(slug, yaml_of(i));
    }
    running.fetch_sub(1);
  };
  auto validate_all = [&]() -> boost::asio::awaitable<void> {
    for (int stream = 0; stream < kStreams; ++stream)
      boost::asio::co_spawn(rt.executor(), validate_some(stream), boost::asio::detached);
    while (running.load() > 0)
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    co_await engine->rewrite_documents({}, {});
  };
  rt.block_on(validate_all());
  const double validations_ms = std::chrono::duration<double, std::milli>(Steady::now() - t1).count();
  const std::string validation_timer = phase_timer();
  done = true;

  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(engine->ds_dir))
    ++files;
  std::printf(
      "{\"rows\":%d,\"runtime_threads\":%zu,\"changed\":%s,\"first_pass_ms\":%.0f,\"files\":%zu,\"pass_timer\":%s,"
      "\"pass_document_writes\":%d,\"validations\":%d,\"validations_ms\":%.0f,\"validation_document_writes\":%d,"
      "\"validation_timer\":%s}\n",
      rows, threads, changed ? "true" : "false", pass_ms, files, pass_timer.c_str(), pass_writes, validations,
      validations_ms, services->status_writes.load(), validation_timer.c_str());
  engine->stop();
  engine.reset();
  return 0;
}
