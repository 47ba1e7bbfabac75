// The desktop app's reconcile pass against the local backend, with fake
// engines behind the starters seam and a clock the test moves.

#include "tray/reconcile.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/state/auth.hpp"
#include "core/state/auth_lock.hpp"
#include "core/state/root_lock.hpp"
#include "core/sync/host_services.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/tray_test_support.hpp"

namespace vellumtide::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using sync_engine::SyncEngine;
using workspace_sync_engine::WorkspaceSyncEngine;

// Runs the reconcile pass and checks what it starts, stops, moves, logs and publishes. A test
// seeds the backend's directory, calls pass(), then compares three records: the app's Inner state,
// the starts and stops noted by FakeEngines, and the captured log. Seeding again with other rows
// plays a removal or a reslug. Hooks inside the fake starters let a test change the folder or the
// session in the middle of a pass, and the clock moves only when the test advances it, so retry
// times and archive names are exact.
Json workspace_row(std::string id, std::string slug, std::string name) {
  return {{"_id", std::move(id)}, {"slug", std::move(slug)}, {"name", std::move(name)}, {"role", "owner"}};
}

// The slug is used for two fields, so it is copied where the other arguments are moved.
Json project_row(std::string id, std::string workspace_id, std::string workspace_slug, std::string slug) {
  return {{"_id", std::move(id)},
          {"slug", slug},
          {"name", "Project " + slug},
          {"workspaceId", std::move(workspace_id)},
          {"workspaceSlug", std::move(workspace_slug)}};
}

// rfind with position 0 can match only at the start of the line. Comparing a prefix lets a test
// leave out the part of a message that it does not fix.
bool has_prefix(const Strings& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// For the checks where a line must appear an exact number of times, not just at least once.
std::size_t count_prefix(const Strings& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Engines that start at once (or after `start_delay`), fail when the test
// says, and note their starts and stops.
struct FakeEngines {
  // Guards starts and stops, which runtime threads append to while the test reads them. The
  // settings below have no lock, so a test changes them only while no pass is running.
  std::mutex mutex;
  Strings starts;  // "p1 at <folder>" / "ws w1"
  // Filled when an engine's task ends, which may be after the pass returns, so tests poll it.
  // Workspace engines are not noted here; their stops are looked up in the log.
  Strings stops;   // project ids whose engine was stopped
  // Holds project and workspace ids alike. A project start listed here throws, while a workspace
  // start returns an empty result.
  std::set<std::string> failing;
  std::chrono::milliseconds start_delay{0};
  // Project starts now between their note and their end, hook included. Workspace starts are not
  // counted.
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  // Runs inside a project start (after its note), before it ends.
  std::function<asio::awaitable<void>(const ProjectSummary&, const fs::path&)> during_project_start;
  // Runs after the "ws" note and before the failure check. It has no effect with real_workspaces,
  // which replaces the whole workspace starter.
  std::function<asio::awaitable<void>(const WorkspaceSummary&)> during_workspace_start;
  // The app's own workspace starter in place of the fake.
  bool real_workspaces = false;
  // Workspace engines started for real (their loops run and log their
  // stop), with no folder watcher; else only created.
  bool running_workspaces = false;

  // The mutex covers only this object's two lists, so pass one of those and nothing else.
  void note(Strings& into, std::string line) {
    std::lock_guard lock(mutex);
    into.push_back(std::move(line));
  }
  // Hands out a copy so that a test can compare and search it without the lock while engines still
  // add lines.
  Strings copy(const Strings& from) {
    std::lock_guard lock(mutex);
    return from;
  }

  // A task in the engine that ends only when the engine's tasks are
  // cancelled: its end is the engine's stop.
  static asio::awaitable<void> note_stop(FakeEngines* fakes, std::string id) {
    // The cancelled wait ends with an exception. It is swallowed here so that control still
    // reaches the note below.
    try {
      runtime::Notify never;
      co_await never.notified();
    } catch (...) {
    }
    fakes->note(fakes->stops, id);
  }

  // The starters are coroutines that read `this` and the context from their lambda object, so that
  // object and this FakeEngines must outlive the starts. The context is captured by value because
  // make() has returned by then.
  sync_host::Starters make(const PassContext& context) {
    sync_host::Starters starters;
    starters.project = [this, context](fs::path folder,
                                       ProjectSummary project) -> asio::awaitable<std::shared_ptr<SyncEngine>> {
      // Noted before the delay, the hook and the failure, so a refused start counts as an attempt
      // as well. The retry test relies on this.
      note(starts, project.id + " at " + folder.string());
      const int now = ++in_flight;
      // Raises peak to `now` unless it is already as high. With now = 5 and seen = 3, a rival that
      // stores 4 makes the exchange fail and reload seen as 4, and the loop tries again; a rival
      // that stores 6 ends it, since 5 > 6 is false.
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      if (start_delay.count() > 0)
        co_await runtime::sleep_for(start_delay);
      if (during_project_start)
        co_await during_project_start(project, folder);
      // Comes before the failure check, so a refused start does not stay in the count and inflate
      // the peak of later ones.
      --in_flight;
      // This text comes back in the pass's log lines, where the retry test looks for it.
      if (failing.contains(project.id))
        throw Error("backend refused " + project.id);
      auto engine = SyncEngine::create(sync_engine::EngineOptions{.project_id = project.id,
                                                                  .project_dir = folder,
                                                                  .client = context.client,
                                                                  .session_id = context.session_id,
                                                                  .executor = context.executor});
      // Ties the stop record to the engine itself: when the app stops the engine, this task is
      // cancelled and writes the project's id.
      engine->spawn(note_stop(this, project.id));
      co_return engine;
    };
    // Only the workspace starter is swapped; projects keep the fake one set above.
    if (real_workspaces) {
      starters.workspace = real_starters(context).workspace;
      return starters;
    }
    starters.workspace = [this, context](WorkspaceSummary workspace)
        -> asio::awaitable<std::optional<sync_host::WorkspaceStarted>> {
      note(starts, "ws " + workspace.id);
      if (during_workspace_start)
        co_await during_workspace_start(workspace);
      // An empty result and not an exception, unlike the project starter.
      if (failing.contains(workspace.id))
        co_return std::nullopt;
      workspace_sync_engine::StartOptions options{
          .sync_root = context.root,
          .workspace = workspace,
          .client = context.client,
          .session_id = context.session_id,
          .services = host_services::workspace_services(),
          .executor = context.executor,
      };
      std::shared_ptr<WorkspaceSyncEngine> engine;
      // Tests that wait for a "[ws:...] stop" line must set running_workspaces, since an engine
      // that is only created has no loop to log it.
      if (running_workspaces)
        engine = co_await WorkspaceSyncEngine::start(std::move(options));
      else
        engine = WorkspaceSyncEngine::create(std::move(options));
      co_return sync_host::WorkspaceStarted{std::move(engine), nullptr};
    };
    return starters;
  }
};

struct AppReconcileTest : ::testing::Test {
  testing::TempHome home;
  testing::FakeBackend backend;
  // Several threads, so starts can truly overlap and the fakes' shared records need their lock and
  // atomics.
  runtime::Runtime rt{4};
  // Starts at 1,700,000,000,000 ms, which is 2023-11-14 22:13:20 UTC. The last sync time and the
  // archive folder names are checked against this.
  FixedClock clock;
  FakeEngines fakes;
  logging::ScopedCapture capture;
  // Declared after the clock, the fakes and the capture because it points to the clock and its
  // starters reach the fakes through `this`. Members are destroyed in reverse order, so the state
  // goes first.
  AppState state{{.clock = &clock,
                  .stop_deadline = 2s,
                  .starters = [this](const PassContext& context) { return fakes.make(context); }}};
  fs::path root = home.path() / "Vellumtide";

  // A test starts signed in and with the folder set; one that needs it otherwise clears the
  // session or the folder itself.
  AppReconcileTest() {
    test_support::sign_in(rt, state, backend, auth::current_store());
    run(state.set_folder(root));
  }
  // Stops the engines while the runtime can still run their last steps. Some tests have already
  // called stop_all() by then, so a second call has to work.
  ~AppReconcileTest() override { run(state.stop_all()); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // The two listings are written over any such keys in `extra`, which carries settings such as
  // probe replies and delays. An empty array is sent as an empty listing, not left out.
  void seed(const Json& workspaces, const Json& projects, const Json& extra = Json::object()) {
    Json body = extra;
    body["workspaces"] = workspaces;
    body["projects"] = projects;
    backend.control("POST", "/_control/directory", body);
  }
  // One pass through the recording wrapper; its error text, or "" on success.
  std::string pass() {
    // An aborted pass also gives "", because aborting is not an error. Tests of aborts therefore
    // look at the log and the state as well. A failure is returned with its causes joined,
    // outermost first.
    try {
      run(reconcile_projects(state));
      return "";
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  }
  // The function should return copies: passes and engines can change Inner again as soon as the
  // read is over.
  template <class Read>
  auto read(Read fn) {
    return test_support::read_inner(rt, state, std::move(fn));
  }
  // Projects start concurrently, so tests with several engines sort these ids or only count them.
  Strings running_ids() {
    return read([](Inner& inner) {
      Strings ids;
      for (const auto& engine : inner.engines)
        ids.push_back(engine->project_id);
      return ids;
    });
  }
  // Not the same set as running_ids(): a project that fails to start or is refused a folder keeps
  // its row.
  Strings row_ids() {
    return read([](Inner& inner) {
      Strings ids;
      for (const ProjectStatus& row : inner.projects)
        ids.push_back(row.id);
      return ids;
    });
  }
  Strings lines() { return capture.messages(); }
  // The engine's own loop writes the line, possibly after the pass has returned, hence the wait of
  // up to 5 seconds.
  bool ws_stopped(std::string_view id) {
    return testing::eventually([&] { return has_prefix(lines(), fmt::format("[ws:{}] stop", id)); }, 5s);
  }
  // Keeps one level of the reconcile logger only, so lines from engines or the session code cannot
  // satisfy or spoil a check. lines() has no such filter.
  Strings lines_at(spdlog::level::level_enum level) {
    Strings out;
    for (const auto& line : capture.sink().lines())
      if (line.level == level && line.logger == "vellumtide_tray::reconcile")
        out.push_back(line.message);
    return out;
  }
  // Counts from the start of the test, not per pass, so a later pass that adds no call leaves the
  // number as it was.
  std::size_t calls(std::string_view function) { return backend.calls_to(function).size(); }
};

// ---- First pass, rows, probes ----

TEST_F(AppReconcileTest, AFirstPassProbesNewWorkspacesStartsInListingOrderAndPublishesSortedRows) {
  // The rows tell the possible orders apart: by slug they would be w2, w3, w1, but by name they
  // are w2, w1, w3. The three probe replies cover an object, an error and an array.
  seed(Json::array({workspace_row("w1", "zeta", "beta"), workspace_row("w2", "alpha", "Beta"),
                    workspace_row("w3", "gamma", "beta")}),
       Json::array({project_row("p2", "w1", "zeta", "site"), project_row("p1", "w2", "alpha", "home")}),
       {{"writability",
         {{"w1", {{"writable", false}, {"expiredOwnerEmails", {"owner@example.com", "second@example.com"}}}},
          {"w2", {{"error", "billing is down"}}},
          {"w3", Json::array({false, false})}}}});

  EXPECT_EQ(pass(), "");

  EXPECT_EQ(calls("billing/queries:getWorkspaceWritabilityForCurrentUser"), 3u) << ::testing::PrintToString(lines());
  Strings starts = fakes.copy(fakes.starts);
  ASSERT_EQ(starts.size(), 5u);
  // Workspaces come first and in listing order. The two project starts after them may come in
  // either order, so only their number is checked.
  EXPECT_EQ(Strings(starts.begin(), starts.begin() + 3), (Strings{"ws w1", "ws w2", "ws w3"}));
  EXPECT_TRUE(has_prefix(lines(), "reconcile: started ws engine for zeta"));

  // One read for all six values, so they belong to the same moment.
  auto [projects, workspaces, startup, loaded, error, synced] = read([](Inner& inner) {
    return std::tuple{inner.projects, inner.workspaces, inner.startup, inner.projects_loaded, inner.projects_error,
                      inner.last_sync_at_ms};
  });
  // Bytewise: "Beta" before "beta"; the two "beta" keep listing order.
  Strings names;
  for (const WorkspaceStatus& row : workspaces)
    names.push_back(row.id + ":" + row.name);
  EXPECT_EQ(names, (Strings{"w2:Beta", "w1:beta", "w3:beta"}));
  // The reply for w1 does not say whether the caller can write, and that counts as true even
  // though the workspace is not writable. Of the two owner addresses the first becomes the hint.
  EXPECT_EQ(workspaces[1], (WorkspaceStatus{.id = "w1", .slug = "zeta", .name = "beta", .writable = false,
                                            .caller_can_write = true, .owner_email_hint = "owner@example.com"}));
  EXPECT_TRUE(workspaces[0].writable && workspaces[0].caller_can_write && !workspaces[0].owner_email_hint)
      << "a failed probe shows the workspace writable";
  EXPECT_FALSE(workspaces[2].writable || workspaces[2].caller_can_write) << "the array form of the reply";

  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].id, "p2") << "rows keep listing order";
  // A project row takes over its workspace's probe: p2 lies in w1, which is not writable, and p1
  // in w2, whose failed probe counts as writable.
  EXPECT_FALSE(projects[0].workspace_writable);
  EXPECT_EQ(projects[0].workspace_owner_email_hint, "owner@example.com");
  EXPECT_TRUE(projects[1].workspace_writable);
  EXPECT_EQ(startup, daemon_status::StartupPhase::ready());
  EXPECT_TRUE(loaded);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(synced, 1'700'000'000'000.0);

  // The next pass probes nothing: the rows carry the entries on, and a
  // workspace without projects goes back to writable.
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(calls("billing/queries:getWorkspaceWritabilityForCurrentUser"), 3u);
  auto again = read([](Inner& inner) { return std::pair{inner.projects, inner.workspaces}; });
  EXPECT_EQ(again.first, projects);
  EXPECT_FALSE(again.second[1].writable) << "w1 has a project row to seed from";
  EXPECT_TRUE(again.second[2].writable && again.second[2].caller_can_write)
      << "w3 has no project row, so nothing carries its probe on";
  EXPECT_EQ(fakes.copy(fakes.starts).size(), 5u) << "nothing new to start";
}

TEST_F(AppReconcileTest, AtMostEightProbesAndEightStartsRunAtOnceWhileStartupCountsUp) {
  Json workspaces = Json::array();
  Json projects = Json::array();
  for (int i = 1; i <= 20; ++i) {
    workspaces.push_back(workspace_row(fmt::format("w{:02}", i), fmt::format("ws{}", i), fmt::format("W{}", i)));
    projects.push_back(project_row(fmt::format("p{:02}", i), fmt::format("w{:02}", i), fmt::format("ws{}", i), "app"));
  }
  // Twenty of each is well above the limit of eight. The delays here and below keep the slots busy
  // long enough for the overlap to show in both peaks.
  seed(workspaces, projects, {{"writabilityDelayMs", 40}});
  fakes.start_delay = 30ms;
  std::mutex seen_mutex;
  std::vector<std::size_t> done_seen;
  fakes.during_project_start = [&](const ProjectSummary&, const fs::path&) -> asio::awaitable<void> {
    auto inner = co_await state.inner.lock();
    // Taken while the Inner lock is still held, so values are appended in the order they were
    // read. Without that, two starts could swap places and the sorted check below would fail at
    // random.
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(inner->startup.kind, daemon_status::StartupPhase::Kind::Watching);
    EXPECT_EQ(inner->startup.total, 20u);
    done_seen.push_back(inner->startup.done);
  };

  // Calls the inner function directly because it leaves the startup phase at 20 of 20. The wrapper
  // used by pass() then sets it to ready, as the last two lines show.
  run(reconcile_projects_inner(state));

  Json directory = backend.control("GET", "/_control/directory");
  EXPECT_EQ(directory.at("writabilityPeak"), 8) << "twenty slow probes fill every slot, no more";
  EXPECT_EQ(fakes.peak.load(), 8);
  EXPECT_EQ(running_ids().size(), 20u);
  // The first start to run its hook finds none finished, and the count never goes down after that.
  EXPECT_EQ(done_seen.front(), 0u);
  EXPECT_TRUE(std::is_sorted(done_seen.begin(), done_seen.end()));
  EXPECT_EQ(read([](Inner& inner) { return inner.startup; }), daemon_status::StartupPhase::watching(20, 20));
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(read([](Inner& inner) { return inner.startup; }), daemon_status::StartupPhase::ready());
}

// ---- Retries ----

TEST_F(AppReconcileTest, AFailingStartIsRetriedOnTheScheduleAndASuccessClearsItsRecord) {
  seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "site")}));
  fakes.failing = {"p1"};
  // Counts from the start of the test, so the numbers in the steps below are running totals.
  auto attempts = [&] { return count_prefix(fakes.copy(fakes.starts), "p1 at"); };
  auto record = [&] {
    return read([](Inner& inner) {
      auto it = inner.engine_failures.find("p1");
      // A missing record reads as 0, which is how the end of the test sees that a success removed
      // it.
      return it == inner.engine_failures.end() ? 0u : it->second.fail_count;
    });
  };

  EXPECT_EQ(pass(), "");
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(record(), 1u);
  EXPECT_TRUE(has_prefix(lines_at(spdlog::level::warn), "engine failed for site: backend refused p1"));
  EXPECT_FALSE(has_prefix(lines(), "reconcile: project p1 has failed")) << "a first failure is not escalated";

  struct Step {
    std::chrono::seconds wait;  // clock advance before the pass
    std::size_t attempts;
    const char* warning;  // the escalation line of this pass, or null
  };
  // Each step continues from the clock and the total left by the one before. The first failure
  // sets no wait, so a pass at +0 s tries again. The second sets 30 s: at 29 s nothing is tried,
  // and one second later the third attempt runs. The waits then grow to 120, 300 and 900 s and
  // stay at 900.
  const Step steps[] = {
      {0s, 2, "reconcile: project p1 has failed to start 2 times, next retry in 30s: backend refused p1"},
      {29s, 2, nullptr},
      {1s, 3, "reconcile: project p1 has failed to start 3 times, next retry in 120s: backend refused p1"},
      {119s, 3, nullptr},
      {1s, 4, "reconcile: project p1 has failed to start 4 times, next retry in 300s: backend refused p1"},
      {300s, 5, "reconcile: project p1 has failed to start 5 times, next retry in 900s: backend refused p1"},
      {899s, 5, nullptr},
      {1s, 6, "reconcile: project p1 has failed to start 6 times, next retry in 900s: backend refused p1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.attempts);
    // Only the log is emptied, so the warning is counted for this pass alone while the attempts
    // keep adding up.
    capture.sink().clear();
    clock.advance(step.wait);
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(attempts(), step.attempts);
    Strings warnings = lines_at(spdlog::level::warn);
    if (step.warning) {
      EXPECT_EQ(count_prefix(warnings, step.warning), 1u) << ::testing::PrintToString(warnings);
    } else {
      // A pass that skips the project because its wait is not over must not repeat the warning
      // either.
      EXPECT_FALSE(has_prefix(warnings, "reconcile: project p1 has failed"));
    }
  }
  EXPECT_EQ(row_ids(), Strings{"p1"}) << "a failing project still has its row";

  fakes.failing.clear();
  // The sixth failure set a wait of 900 s, so this is the earliest moment at which the project is
  // tried again.
  clock.advance(900s);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(running_ids(), Strings{"p1"});
  EXPECT_EQ(record(), 0u) << "a success removes the record";

  // A record of a project no longer listed goes with the next pass.
  seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "site")}));
  run([](AppState& state) -> asio::awaitable<void> {
    auto inner = co_await state.inner.lock();
    // "gone" is in no listing, so no start can clear it. p1's record is already removed, so an
    // empty map below shows that the pass dropped this one.
    inner->engine_failures.insert_or_assign("gone", EngineFailure{3, {}});
  }(state));
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(read([](Inner& inner) { return inner.engine_failures.empty(); }));
}

// ---- Claims ----

TEST_F(AppReconcileTest, TwoProjectsOfOneFolderStartOnceAndAComponentGetsItsMarkerFirst) {
  Json component = project_row("p3", "w1", "team", "button");
  component["componentContext"] = {{"designSystemId", "ds1"}, {"componentName", "Button"},
                                   {"componentSourcePath", "src/Button.tsx"}};
  // p1 and p2 have the same workspace and slug and so the same folder, team/site. The one listed
  // first gets it.
  seed(Json::array({workspace_row("w1", "team", "Team")}),
       Json::array({project_row("p1", "w1", "team", "site"), project_row("p2", "w1", "team", "site"), component}));
  std::optional<std::string> marker_at_start;
  // Reads the marker from inside the start, which proves that the file was written before the
  // engine exists and not merely by the end of the pass.
  fakes.during_project_start = [&](const ProjectSummary& project, const fs::path& folder) -> asio::awaitable<void> {
    if (project.id == "p3")
      marker_at_start = fs_util::read_file_if_exists(folder / "_component.json");
    co_return;
  };
  const std::string refusal = "reconcile: project p2 (team/site) maps to the same sync folder as already-synced "
                              "project p1 at " +
                              (root / "team" / "site").string() +
                              " — refusing to start a second engine; this project will NOT sync until its slug is "
                              "unique";
  // In the first pass p1 claims the folder moments before p2 asks for it; in the second p1 is
  // already running there. Both ways must refuse p2, with one line per pass.
  for (int pass_number = 1; pass_number <= 2; ++pass_number) {
    SCOPED_TRACE(pass_number);
    capture.sink().clear();
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(count_prefix(lines_at(spdlog::level::err), refusal), 1u) << ::testing::PrintToString(lines());
  }
  Strings ids = running_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Strings{"p1", "p3"}));
  EXPECT_EQ(row_ids(), (Strings{"p1", "p2", "p3"}));
  // Must stop the test here if unset, since the next line reads the value.
  ASSERT_TRUE(marker_at_start);
  Json marker = json::parse_strict(*marker_at_start);
  EXPECT_EQ(marker.at("pending"), true);
  EXPECT_EQ(marker.at("designSystemId"), "ds1");
}

TEST_F(AppReconcileTest, UnsafeSlugsGetALineAndARowButNoEngineOrFile) {
  // "a/b" would make a nested folder, ".." would leave the sync folder, and "_archived" is the
  // name of the archive's own folder. p2's slug is harmless but its workspace's is not. p3 is the
  // sound project that must still start.
  seed(Json::array({workspace_row("w1", "team", "Team"), workspace_row("w2", "..", "Dots"),
                    workspace_row("w3", "_archived", "Archive")}),
       Json::array({project_row("p1", "w1", "team", "a/b"), project_row("p2", "w2", "..", "site"),
                    project_row("p3", "w1", "team", "ok")}));
  // The real workspace starter refuses the slug before anything is made.
  fakes.real_workspaces = true;
  // Refused slugs are logged and skipped; they do not fail the pass for the others.
  EXPECT_EQ(pass(), "");
  Strings errors = lines_at(spdlog::level::err);
  EXPECT_TRUE(has_prefix(errors, "reconcile: workspace w2 has the slug \"..\", which")) << ::testing::PrintToString(errors);
  EXPECT_TRUE(has_prefix(errors, "reconcile: workspace w3 has the slug \"_archived\", which"));
  EXPECT_TRUE(has_prefix(errors, "reconcile: project p1 has the folder name \"a/b\", which"));
  EXPECT_TRUE(has_prefix(errors, "reconcile: project p2 has the folder name \"..\", which"));
  EXPECT_EQ(row_ids(), (Strings{"p1", "p2", "p3"}));
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(root))
    top.insert(entry.path().filename().string());
  EXPECT_FALSE(top.contains("_archived"));
  // Where p2 would land if ".." were followed: root/../site.
  EXPECT_FALSE(fs::exists(root.parent_path() / "site"));
  EXPECT_FALSE(fs::exists(root / "team" / "a"));
  EXPECT_EQ(running_ids(), Strings{"p3"});
}

// ---- Removals and reslugs ----

TEST_F(AppReconcileTest, RemovalsStopUnrouteAndArchiveAndEmptyListingsArchiveNothing) {
  // The workspace engines must really run here, because their stops are read from the log.
  fakes.running_workspaces = true;
  seed(Json::array({workspace_row("w1", "team", "Team"), workspace_row("w2", "lab", "Lab")}),
       Json::array({project_row("p1", "w1", "team", "site"), project_row("p2", "w1", "team", "docs"),
                    project_row("p3", "w2", "lab", "x")}));
  EXPECT_EQ(pass(), "");
  // A file in each folder lets the later checks show that contents were moved along, not just that
  // a folder with the right name exists.
  for (const char* folder : {"team/site", "team/docs", "lab/x"})
    testing::write_text(root / folder / "states" / "a.jsx", "<div/>");

  // p2 leaves; w2 leaves with its project.
  seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "site")}));
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(running_ids(), Strings{"p1"});
  // p2 and p3, whose workspace left. p1 must not be among them, or the count would be three.
  EXPECT_TRUE(testing::eventually([&] { return fakes.copy(fakes.stops).size() == 2; }));
  // The path map is kept apart from the list of engines, so it is checked by itself: an entry left
  // in it would still lead to a stopped engine.
  EXPECT_EQ(state.engines_by_path->lock()->count(root / "team" / "docs"), 0u);
  const Strings info = lines_at(spdlog::level::info);
  EXPECT_TRUE(has_prefix(info, "reconcile: unrouting project p2 (removed from project list)"));
  EXPECT_TRUE(has_prefix(info, "reconcile: stopping ws engine for w2"));
  EXPECT_TRUE(ws_stopped("w2"));
  EXPECT_FALSE(has_prefix(lines(), "[ws:w1] stop"));
  // 2023-11-14 22:13:20 UTC, the fixed clock's time.
  EXPECT_TRUE(fs::exists(root / "_archived" / "team" / "docs-20231114-221320" / "states" / "a.jsx"));
  // w2 is moved as a whole, so p3's folder keeps its plain name x inside the dated one.
  EXPECT_TRUE(fs::exists(root / "_archived" / "lab-20231114-221320" / "x" / "states" / "a.jsx"));
  EXPECT_FALSE(fs::exists(root / "_archived" / "lab")) << "the workspace's project goes with its folder only";
  EXPECT_FALSE(fs::exists(root / "team" / "docs"));

  // Both listings empty while engines run: stop everything, move nothing.
  seed(Json::array(), Json::array());
  capture.sink().clear();
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(has_prefix(lines_at(spdlog::level::warn),
                         "reconcile: fetch returned zero projects and zero workspaces while 1 projects / 1 ws engines "
                         "were live — suppressing archive this tick"));
  EXPECT_TRUE(running_ids().empty());
  EXPECT_TRUE(read([](Inner& inner) { return inner.ws_engines.empty() && inner.projects.empty() &&
                                             inner.workspaces.empty(); }));
  // p1's engine is stopped like the others, but its folder stays where it was.
  EXPECT_TRUE(fs::exists(root / "team" / "site" / "states" / "a.jsx"));
  EXPECT_TRUE(state.engines_by_path->lock()->empty());
}

TEST_F(AppReconcileTest, AReslugMovesTheFolderAndRestartsThereUnlessTheTargetExists) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case c : {Case{"free target", false}, Case{"taken target", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture. The engines are stopped before their folders are deleted, and
    // with none left running the next pass starts p1 afresh in "a".
    run(state.stop_all());
    fs::remove_all(root);
    seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "a")}));
    EXPECT_EQ(pass(), "");
    testing::write_text(root / "team" / "a" / "states" / "a.jsx", "<div/>");
    if (c.target_exists)
      testing::write_text(root / "team" / "b" / "keep.txt", "mine");
    capture.sink().clear();
    // A divider between the two passes. In the taken case the expected start is again "p1 at
    // .../a", the same line as in the first pass, so without the divider the check on the last
    // line would pass even if nothing was restarted.
    fakes.note(fakes.starts, "--");

    seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "b")}));
    EXPECT_EQ(pass(), "");
    // With the target taken, the engine runs on in the old folder, although the listing already
    // says "b".
    const fs::path where = root / "team" / (c.target_exists ? "a" : "b");
    Strings starts = fakes.copy(fakes.starts);
    EXPECT_EQ(starts.back(), "p1 at " + where.string());
    EXPECT_EQ(running_ids(), Strings{"p1"});
    EXPECT_EQ(state.engines_by_path->lock()->count(where), 1u);
    EXPECT_TRUE(fs::exists(where / "states" / "a.jsx"));
    Strings info = lines_at(spdlog::level::info);
    if (!c.target_exists) {
      EXPECT_TRUE(has_prefix(info, "reconcile: moved reslugged project p1 folder a → b"));
      EXPECT_TRUE(has_prefix(info, "reconcile: restarted engine for reslugged project b"));
    } else {
      Strings errors = lines_at(spdlog::level::err);
      // Asserted, because errors[0] is read next. Only the fixed start and end and two phrases in
      // between are compared.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("reconcile: moving reslugged project p1 folder a → b failed: "));
      EXPECT_NE(errors[0].find("destination"), std::string::npos);
      EXPECT_NE(errors[0].find("already exists"), std::string::npos);
      EXPECT_TRUE(errors[0].ends_with(" — keeping it on the old folder for now"));
      EXPECT_FALSE(has_prefix(info, "reconcile: restarted engine"));
      // The existing target is left as it was, neither merged into nor replaced.
      EXPECT_EQ(testing::read_text(root / "team" / "b" / "keep.txt"), "mine");
    }
  }
}

// ---- Session and abort paths ----

TEST_F(AppReconcileTest, ASessionGoneWhileListingMarksItExpiredAndFailsThePass) {
  seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array());
  // The record can be read without a check because the fixture's constructor signed in.
  auth::StoredAuth spent = *auth::load_from(auth::current_store());
  spent.refresh_token = "rt_spent";
  auth::save_to(auth::current_store(), spent);
  // The spent token goes into the store and into the running state, so neither can supply a
  // refresh that works.
  run(state.set_auth(spent));
  // The 401 makes the listing call try to refresh the session, and that refresh then fails on the
  // spent token.
  backend.script({{"match", "workspaces:list"}, {"status", 401}, {"body", "Unauthenticated"}});

  EXPECT_EQ(pass(), "listing workspaces: token refresh failed: the session is no longer valid");
  EXPECT_TRUE(has_prefix(lines_at(spdlog::level::warn), "session expired while listing workspaces: "));
  std::optional<auth::StoredAuth> stored = auth::load_from(auth::current_store());
  // The record is kept and marked, not deleted.
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->expired);
  // Even after this failure the projects count as loaded and the startup phase is ready, so the
  // app does not stay in its starting phase; the error text tells the two outcomes apart.
  auto [session, expired, error, loaded, startup, synced] = read([](Inner& inner) {
    return std::tuple{inner.session.has_value(), inner.auth_expired, inner.projects_error, inner.projects_loaded,
                      inner.startup, inner.last_sync_at_ms};
  });
  EXPECT_FALSE(session);
  EXPECT_TRUE(expired);
  EXPECT_EQ(error, "listing workspaces: token refresh failed: the session is no longer valid");
  EXPECT_TRUE(loaded);
  EXPECT_EQ(startup, daemon_status::StartupPhase::ready());
  EXPECT_EQ(synced, std::nullopt) << "a failed pass keeps the last sync time";
}

// Takes the token store's lease when the pass logs that the session is
// gone: after the failed refresh let go of it, before the stored record is
// marked, which then has to wait.
class LeaseAtSessionGone final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // mutex_ belongs to base_sink, which holds it while it calls sink_it_. Taking it here and in
  // held() guards the lease between the test's thread and the pass's thread.
  void release() {
    std::lock_guard lock(mutex_);
    lease_.reset();
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return lease_.has_value();
  }

 protected:
  // Runs inside the pass's own log call, so the lease is taken before the pass can go on to mark
  // the record. The payload has no terminating zero, hence the explicit size.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // The check of lease_ comes first: a second matching line must not ask for a lease that this
    // sink already holds.
    if (!lease_ && text.starts_with("session expired while listing workspaces"))
      lease_ = auth_lock::acquire(auth::current_store());
  }
  void flush_() override {}

 private:
  std::optional<auth_lock::RefreshLease> lease_;
};

// Marking the stored session waits for the token store's lease, which
// another process may hold for a while: the wait must not take a thread of
// the runtime. With one runtime thread, a blocked thread would stall every
// other task until the lease is let go.
TEST_F(AppReconcileTest, MarkingTheSessionExpiredWaitsOffTheRuntime) {
  // The fixture's runtime has four threads, and one blocked thread there could go unnoticed.
  runtime::Runtime one{1};
  // Needs no starters, because the pass fails at the listing, before it would start an engine.
  AppState single({.clock = &clock, .stop_deadline = 2s});
  auth::StoredAuth spent = *auth::load_from(auth::current_store());
  spent.refresh_token = "rt_spent";
  auth::save_to(auth::current_store(), spent);
  one.block_on(single.set_auth(spent));
  one.block_on(single.set_folder(root));
  backend.script({{"match", "workspaces:list"}, {"status", 401}, {"body", "Unauthenticated"}});
  auto holder = std::make_shared<LeaseAtSessionGone>();
  auto logger = logging::get("vellumtide_tray::reconcile");
  logger->sinks().push_back(holder);

  // Spawned with a future and not run to its end, so the test's thread stays free to watch and to
  // release the lease.
  auto pass_done = asio::co_spawn(one.executor(), reconcile_projects(single), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return holder->held(); }));
  // A small task that needs the runtime's only thread. It can finish only if the waiting pass has
  // given that thread up.
  auto other_task = asio::co_spawn(one.executor(), single.folder(), asio::use_future);
  EXPECT_EQ(other_task.wait_for(5s), std::future_status::ready) << "the runtime's only thread waits for the lease";
  // Without this the check above would mean little: a pass that had already ended would leave the
  // thread free too.
  EXPECT_EQ(pass_done.wait_for(0s), std::future_status::timeout) << "the pass waits for the lease";
  holder->release();
  // get() waits for the pass to end and rethrows its error.
  EXPECT_THROW(pass_done.get(), Error);
  EXPECT_TRUE(auth::load_from(auth::current_store())->expired);
  // The logger outlives this test, so the sink pushed above is taken off again. It is still the
  // last one.
  logger->sinks().pop_back();
  one.block_on(single.stop_all());
}

TEST_F(AppReconcileTest, NoFolderOrNoSessionFailsWithoutABackendCall) {
  // A baseline, whatever the set-up has already sent.
  const std::size_t before = backend.requests().size();
  run(state.set_folder(std::nullopt));
  EXPECT_EQ(pass(), "no folder set");
  run(state.set_folder(root));
  run(state.set_auth(std::nullopt));
  EXPECT_EQ(pass(), "not signed in");
  EXPECT_EQ(backend.requests().size(), before);
  EXPECT_EQ(read([](Inner& inner) { return inner.projects_error; }), "not signed in");
}

TEST_F(AppReconcileTest, AFolderChangeWhileWorkspaceEnginesStartStopsThemAndTheReslugRestart) {
  fakes.running_workspaces = true;
  seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "a")}));
  EXPECT_EQ(pass(), "");
  // Makes sure that the old folder exists with something in it, so the reslug has a folder to
  // move.
  testing::write_text(root / "team" / "a" / "project.json", "{}");
  // p1 is reslugged and a second workspace appears; the folder changes while
  // that workspace's engine starts.
  seed(Json::array({workspace_row("w1", "team", "Team"), workspace_row("w2", "lab", "Lab")}),
       Json::array({project_row("p1", "w1", "team", "b")}));
  const Strings rows_before = row_ids();
  // Set only after the first pass. w1 is already running by then, so w2's start alone triggers the
  // folder change.
  fakes.during_workspace_start = [&](const WorkspaceSummary&) -> asio::awaitable<void> {
    std::optional<fs::path> elsewhere = home.path() / "elsewhere";
    co_await state.set_folder(std::move(elsewhere));
  };
  capture.sink().clear();
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(has_prefix(lines_at(spdlog::level::info),
                         "reconcile: aborting before the project phase — stopping the 1 ws engine(s) just started"));
  EXPECT_TRUE(ws_stopped("w2"));
  // One stop for the engine that ran in "a" and one for its replacement in "b".
  EXPECT_TRUE(testing::eventually([&] { return count_prefix(fakes.copy(fakes.stops), "p1") == 2; }))
      << "the engine restarted for the reslug is stopped too, not left running unrouted";
  EXPECT_TRUE(running_ids().empty());
  EXPECT_EQ(row_ids(), rows_before) << "nothing is published";
  // The one left is w1's, from the earlier pass. The abort stops only the workspace engine that
  // this pass started.
  EXPECT_EQ(read([](Inner& inner) { return inner.ws_engines.size(); }), 1u);
}

TEST_F(AppReconcileTest, ASignOutDuringProjectStartsStopsEveryEngineOfThePass) {
  seed(Json::array({workspace_row("w1", "team", "Team")}),
       Json::array({project_row("p1", "w1", "team", "a"), project_row("p2", "w1", "team", "b")}));
  // p2's own start signs out, so the session is gone before the pass can merge its results. p1's
  // start may have ended by then or not; its engine has to be stopped either way.
  fakes.during_project_start = [&](const ProjectSummary& project, const fs::path&) -> asio::awaitable<void> {
    if (project.id == "p2") {
      std::optional<auth::StoredAuth> none;
      co_await state.set_auth(std::move(none));
    }
  };
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(has_prefix(lines_at(spdlog::level::info),
                         "reconcile: aborting merge (signed out mid-reconcile) — stopping the 2 project engine(s) "
                         "just started"));
  EXPECT_TRUE(testing::eventually([&] { return fakes.copy(fakes.stops).size() == 2; }));
  EXPECT_TRUE(running_ids().empty());
  // No earlier pass has published rows here, so an empty list shows that this one published none.
  EXPECT_TRUE(row_ids().empty());
}

TEST_F(AppReconcileTest, TwoPassesAtOnceRunOneAfterTheOther) {
  seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "a")}));
  auto release = std::make_shared<runtime::Notify>();
  std::atomic<bool> held{false};
  fakes.during_workspace_start = [&](const WorkspaceSummary&) -> asio::awaitable<void> {
    // Tells the test that the first pass is inside its workspace start, so the second is certain
    // to arrive while the first is running.
    held = true;
    co_await release->notified();
  };
  auto first = asio::co_spawn(rt.executor(), reconcile_projects(state), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return held.load(); }));
  auto second = asio::co_spawn(rt.executor(), reconcile_projects(state), asio::use_future);
  // That something does not happen cannot be polled for, so the second pass simply gets 100 ms in
  // which it could reach the backend.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls("workspaces:list"), 1u) << "the second pass waits for the first";
  release->notify_one();
  first.get();
  second.get();
  EXPECT_EQ(calls("workspaces:list"), 2u);
  // The hook must run only once, as nothing would release it a second time. The second pass finds
  // w1's engine and never calls the starter.
  EXPECT_EQ(count_prefix(fakes.copy(fakes.starts), "ws w1"), 1u) << "the second pass found it running";
}

// ---- The sync folder's lock ----

TEST_F(AppReconcileTest, ASyncHoldingTheFolderFailsThePassUntilItEnds) {
  seed(Json::array({workspace_row("w1", "team", "Team")}), Json::array({project_row("p1", "w1", "team", "a")}));
  fs::create_directories(root);
  {
    // Taken in the test's own process, which is why the message names getpid().
    root_lock::RootLock sync_holds = root_lock::RootLock::take(root);
    const std::string error = pass();
    EXPECT_EQ(error, fmt::format("{} is already being synced by another `vellumtide sync` (pid {}). Stop that one "
                                 "first: two syncs on one folder send every edit back and forth.",
                                 root.string(), ::getpid()));
    EXPECT_EQ(read([](Inner& inner) { return inner.projects_error; }), error);
    EXPECT_TRUE(fakes.copy(fakes.starts).empty());
    // The lock is tried before the backend is asked, so a refused pass costs no listing.
    EXPECT_EQ(calls("workspaces:list"), 0u);
  }
  // The lock ended with the block above, and the next pass takes the folder without any other
  // reset.
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(running_ids(), Strings{"p1"});
  // Now the app holds it: a `sync` is refused, naming the app.
  try {
    root_lock::RootLock::take(root);
    ADD_FAILURE() << "took the app's folder";
  } catch (const std::exception& e) {
    // Position 0 means that the message begins with this text; what follows is left open.
    EXPECT_EQ(std::string(e.what()).find(root.string() + " is already being synced by the desktop app (pid " +
                                         std::to_string(::getpid()) + ")"),
              0u)
        << e.what();
  }
  // Until this call the app's own hold would refuse the take below, as it did just before.
  run(state.stop_all());
  EXPECT_NO_THROW(root_lock::RootLock::take(root)) << "stop_all lets go of the folder";
}

}  // namespace
}  // namespace vellumtide::tray
