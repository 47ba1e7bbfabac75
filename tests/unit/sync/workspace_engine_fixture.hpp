#pragma once
// A workspace engine against the Node fake backend, with a temporary sync
// folder, a fixed clock and fake services (checker, documents, live
// sources): the fixture of the workspace engine's and its watcher's tests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::workspace_sync_engine {

inline const std::string kWorkspace = "ws_1";
inline const std::string kWorkspaceSlug = "acme";
inline const std::string kSession = "vellumtide-daemon:5b0f1e9e-6d1c-4d55-9a3c-1f0b7f0f2a11";
inline const std::string kLiveYaml = "name: Kit\nsource:\n  kind: live\n";

using testing::eventually;

// One design-system row as the fake backend stores it.
inline json::Json ds_row(const std::string& id, const std::string& slug, double updated_at, const std::string& yaml) {
  return {{"_id", id},   {"workspaceId", kWorkspace}, {"name", slug},
          {"slug", slug}, {"yaml", yaml},             {"updatedAt", updated_at}};
}

inline bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
inline std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class FakeServices final : public Services {
 public:
  struct Build {
    std::string slug;
    std::chrono::steady_clock::time_point started;
  };
  // What one run_live_build does: how long it takes and how it ends.
  struct BuildScript {
    std::chrono::milliseconds duration{0};
    std::optional<BuildOutcome> outcome;  // none: fails with "build failed: boom"
  };

  std::mutex mutex;
  // Checker: the outcome per YAML text (default: ok), and the texts checked.
  std::map<std::string, ValidationOutcome> verdicts;
  std::vector<std::string> validated;
  std::atomic<std::chrono::milliseconds> validate_duration{std::chrono::milliseconds(0)};
  // Registry.
  std::vector<RegistryEntry> registry;
  std::atomic<bool> registry_fails{false};
  int resumes = 0;
  // Builds: scripted in order (default: published at once).
  std::deque<BuildScript> scripts;
  std::vector<Build> builds;
  int running = 0;
  int max_running = 0;
  std::function<void(const std::string&)> on_build;
  // Manual requests and echoes.
  std::set<std::string> manual_requests;
  std::set<std::string> echo_paths;
  std::vector<std::string> noted;
  // Documents list every row and are written with fsyncs: counted when one
  // is rendered on a thread of this runtime rather than the blocking pool.
  boost::asio::io_context* runtime = nullptr;
  std::atomic<int> documents_on_runtime{0};
  // Renders of `_status.md`, and what each one runs first (set before the
  // engine writes).
  std::atomic<int> status_renders{0};
  std::function<void()> on_status_render;

  boost::asio::awaitable<ValidationOutcome> validate(std::string yaml) override {
    {
      std::lock_guard lock(mutex);
      validated.push_back(yaml);
    }
    if (const auto duration = validate_duration.load(); duration.count() > 0)
      co_await runtime::sleep_for(duration);
    std::lock_guard lock(mutex);
    if (auto it = verdicts.find(yaml); it != verdicts.end())
      co_return it->second;
    co_return ValidationResult{.ok = true, .phase = "schema", .errors = {}};
  }
  std::string ds_status_md(const std::vector<SnapshotRow>& rows) override { return render("status", rows); }
  std::string ds_reference_md(const std::vector<SnapshotRow>& rows) override { return render("reference", rows); }

  std::vector<RegistryEntry> registry_for_workspace(const std::string& workspace_id) override {
    std::lock_guard lock(mutex);
    if (registry_fails)
      throw Error("reading live-sources.json: bad JSON");
    std::vector<RegistryEntry> out;
    for (const auto& e : registry)
      if (e.workspace_id == workspace_id)
        out.push_back(e);
    return out;
  }
  void resume_live_builds_if_needed(std::shared_ptr<WorkspaceSyncEngine>) override {
    std::lock_guard lock(mutex);
    ++resumes;
  }
  boost::asio::awaitable<BuildOutcome> run_live_build(std::shared_ptr<WorkspaceSyncEngine>, std::string slug) override {
    BuildScript script;
    {
      std::lock_guard lock(mutex);
      builds.push_back({slug, std::chrono::steady_clock::now()});
      if (!scripts.empty()) {
        script = scripts.front();
        scripts.pop_front();
      } else {
        script.outcome = BuildPublished{"0123456789abcdef", 1200, std::nullopt};
      }
      max_running = std::max(max_running, ++running);
    }
    if (on_build)
      on_build(slug);
    co_await runtime::sleep_for(script.duration);
    {
      std::lock_guard lock(mutex);
      --running;
    }
    if (!script.outcome)
      throw BuildError("build failed: boom");
    co_return *script.outcome;
  }
  bool take_manual_request(const std::string&, const std::string& slug) override {
    std::lock_guard lock(mutex);
    return manual_requests.erase(slug) > 0;
  }
  void note_build_event(const std::string&, const std::string& slug, const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    noted.push_back(slug + ":" + path.string());
  }
  bool is_build_echo(const std::string&, const std::string&, const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    return echo_paths.contains(path.string());
  }

  std::size_t build_count() {
    std::lock_guard lock(mutex);
    return builds.size();
  }
  std::vector<std::string> validated_texts() {
    std::lock_guard lock(mutex);
    return validated;
  }

 private:
  std::string render(std::string_view kind, const std::vector<SnapshotRow>& rows) {
    if (runtime != nullptr && runtime->get_executor().running_in_this_thread())
      ++documents_on_runtime;
    if (kind == "status") {
      ++status_renders;
      if (on_status_render)
        on_status_render();
    }
    std::string out = std::string(kind) + "\n";
    for (const auto& row : rows)
      out += row.slug + " " + (row.status ? (row.status->ok ? "ok" : "failing") : "unchecked") + "\n";
    return out;
  }
};

struct WorkspaceEngineTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::FakeBackend backend;
  FixedClock clock;
  testing::TempDir sync_root;
  std::shared_ptr<FakeServices> services = [this] {
    auto made = std::make_shared<FakeServices>();
    made->runtime = &rt.io_context();
    return made;
  }();
  std::shared_ptr<WorkspaceSyncEngine> engine;
  // Signed in: the backend's design-system functions want a user.
  convex_client::ConvexHttpClient client = [this] {
    convex_client::ConvexHttpClient c(backend.url());
    c.with_token(backend.session().at("token").get<std::string>());
    return c;
  }();
  // The backend's design-system rows, in insertion order.
  std::vector<json::Json> rows;

  ~WorkspaceEngineTest() override {
    finish_engine();
    EXPECT_EQ(services->documents_on_runtime.load(), 0) << "a document was written on a runtime thread";
  }

  // Stops the loops and waits for every task of the engine to end: they read
  // the clock, the services and any sleeper a test gave.
  void finish_engine() {
    if (!engine)
      return;
    engine->stop();
    EXPECT_TRUE(eventually([&] { return engine.use_count() == 1; }, std::chrono::seconds(10)))
        << "a task of the engine is still running";
    engine.reset();
  }

  StartOptions options(Timings timings = {}, Sleeper sleeper = {}, std::string slug = kWorkspaceSlug) {
    return StartOptions{
        .sync_root = sync_root.path(),
        .workspace = {.id = kWorkspace, .name = "Acme", .slug = std::move(slug), .role = "owner"},
        .client = client,
        .session_id = kSession,
        .services = services,
        .executor = rt.executor(),
        .clock = &clock,
        .timings = timings,
        .sleeper = std::move(sleeper),
    };
  }
  // The engine record with no loop running.
  std::shared_ptr<WorkspaceSyncEngine>& make_engine(Timings timings = {}) {
    engine = WorkspaceSyncEngine::create(options(timings));
    std::filesystem::create_directories(engine->ds_dir);
    return engine;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  bool pull() { return run(engine->pull_and_apply()); }
  std::string pull_error() {
    try {
      pull();
    } catch (const std::exception& e) {
      return format_chain(e);
    }
    return "(no error)";
  }

  // Adds or replaces a row (by `_id`).
  void put_row(const json::Json& row) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const json::Json& r) { return r["_id"] == row["_id"]; });
    if (it != rows.end())
      *it = row;
    else
      rows.push_back(row);
    seed_rows();
  }
  void remove_row(const std::string& id) {
    std::erase_if(rows, [&](const json::Json& r) { return r["_id"] == id; });
    seed_rows();
  }
  void seed_rows() { backend.control("POST", "/_control/directory", {{"designSystems", rows}}); }
  // The argument objects of every call to `path`, oldest first.
  std::vector<json::Json> args_of(std::string_view path) {
    std::vector<json::Json> out;
    for (const auto& entry : backend.calls_to(path))
      out.push_back(json::parse_strict(entry.at("body").get<std::string>()).at("args").at(0));
    return out;
  }
  std::filesystem::path ds_file(const std::string& name) { return sync_root / kWorkspaceSlug / "_design-systems" / name; }
};

}  // namespace vellumtide::workspace_sync_engine
