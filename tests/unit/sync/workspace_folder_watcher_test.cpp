#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "core/sync/workspace_watcher.hpp"
#include "tests/support/fake_watcher.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::workspace_watcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::eventually;
using testing::write_text;
using workspace_sync_engine::count_prefix;
using workspace_sync_engine::ds_row;
using workspace_sync_engine::has_line;
using workspace_sync_engine::kWorkspace;
using workspace_sync_engine::Timings;

TEST(WorkspaceWatcher, ClassifiesByDeepestRootThenByYamlInTheDesignSystemFolder) {
  const LocalRoots roots = {{"/r", "r"}, {"/r/packages/ui", "ui"}, {"/sync/inside", "in"}, {"/home/build/acme", "acme"}};
  const fs::path sync_root = "/sync";
  const fs::path ds_dir = "/sync/acme/_design-systems";
  using Kind = EventClass::Kind;
  struct {
    const char* path;
    bool is_dir;
    EventClass expected;
  } cases[] = {
      {"/r/packages/ui/src/Button.tsx", false, {Kind::LocalSource, "ui"}},
      {"/r/src/x.ts", false, {Kind::LocalSource, "r"}},
      {"/r/src/theme.yaml", false, {Kind::LocalSource, "r"}},
      {"/r/src", true, {}},                                // a directory is never routed
      {"/r/node_modules/react/index.js", false, {}},       // ignored folder
      {"/r/dist/kit.yaml", false, {}},                     // not the design-system folder either
      {"/home/build/acme/src/Button.tsx", false, {}},      // an ignored name above the root
      {"/sync/inside/src/a.ts", false, {}},                // repositories inside the sync folder are not routed
      {"/sync/acme/_design-systems/kit.yaml", false, {Kind::DesignSystemYaml, ""}},
      {"/sync//acme/_design-systems/kit.yaml", false, {Kind::DesignSystemYaml, ""}},
      {"/sync/acme/_design-systems/a.yaml.yaml", false, {Kind::DesignSystemYaml, ""}},
      {"/sync/acme/_design-systems/a.YAML", false, {}},
      {"/sync/acme/_design-systems/sub/kit.yaml", false, {}},
      {"/elsewhere/config.yaml", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_event(roots, sync_root, ds_dir, c.path, c.is_dir), c.expected);
  }
  EXPECT_EQ(classify_event({}, sync_root, ds_dir, "/r/src/x.ts", false), EventClass{});
}

struct FolderWatcherTest : workspace_sync_engine::WorkspaceEngineTest {
  testing::FakeWatchers fakes;
  std::unique_ptr<WorkspaceFolderWatcher> watcher;

  ~FolderWatcherTest() override { watcher.reset(); }

  void start_watcher(file_watcher::Factory factory, milliseconds reconcile = milliseconds(5'000)) {
    watcher = WorkspaceFolderWatcher::start(rt.executor(), engine, sync_root.path(),
                                            WatcherOptions{.factory = std::move(factory),
                                                           .window = milliseconds(20),
                                                           .reconcile_interval = reconcile});
  }
  // Hands the paths to the watcher and waits until their task has run.
  void deliver(const std::vector<fs::path>& paths, logging::ScopedCapture& capture, std::string_view until) {
    ASSERT_TRUE(fakes.deliver_paths(paths));
    ASSERT_TRUE(eventually([&] { return count_prefix(capture.messages(), until) > 0; })) << until;
  }
  void settle() { std::this_thread::sleep_for(milliseconds(100)); }
};

TEST_F(FolderWatcherTest, HiddenAndTemporaryFilesProduceNothing) {
  make_engine();
  start_watcher(fakes.factory());
  logging::ScopedCapture capture;
  std::vector<fs::path> paths;
  for (const char* name : {".DS_Store", ".env", "x.tmp", "_tmp_x", "_tmp_", ".hidden.yaml"})
    paths.push_back(engine->ds_dir / name);
  ASSERT_TRUE(fakes.deliver_paths(paths));
  fakes.deliver_paths({engine->ds_dir / "a.YAML"});
  ASSERT_TRUE(eventually([&] { return !capture.messages().empty(); }));
  settle();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[ws-watcher] dropped event at " + (engine->ds_dir / "a.YAML").string()});
}

TEST_F(FolderWatcherTest, YamlEditsArePushedRecordedAndValidated) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  json::Json builtin = ds_row("d2", "starter", 1, "starter\n");
  builtin["builtinKey"] = "starter";
  put_row(builtin);
  put_row(ds_row("d3", "folder", 1, "folder\n"));
  make_engine(Timings{.validate_delay = milliseconds(1)});
  ASSERT_TRUE(pull());
  start_watcher(fakes.factory());
  logging::ScopedCapture capture;
  const fs::path kit = engine->ds_dir / "kit.yaml";
  const fs::path marker = engine->ds_dir / "marker.YAML";
  clock.advance(std::chrono::seconds(5));  // past the pull's own stamps

  // The same text twice pushes once.
  write_text(kit, "kit: v2\n");
  deliver({kit}, capture, "[ws-watcher] pushing local edit for kit (8 bytes)");
  // The push records the text, then stamps the file: the clock moves on only
  // once both are done, or the stamp would fall after the move and hide the
  // later saves.
  ASSERT_TRUE(eventually([&] { return engine->known_for_slug("kit")->yaml == "kit: v2\n" && engine->is_suppressed(kit); }));
  clock.advance(std::chrono::seconds(5));  // past the push's own stamp
  deliver({kit, marker}, capture, "[ws-watcher] dropped event at " + marker.string());
  EXPECT_EQ(args_of("designSystems:update").size(), 1u);
  EXPECT_EQ(args_of("designSystems:update")[0], json::Json({{"designSystemId", "d1"}, {"yaml", "kit: v2\n"}}));
  EXPECT_EQ(engine->known_for_slug("kit")->yaml, "kit: v2\n");
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:updateStatus").size() == 1; }));
  EXPECT_EQ(services->validated_texts(), std::vector<std::string>{"kit: v2\n"});

  // Unknown and built-in slugs are never pushed; a.yaml.yaml is the slug a.
  write_text(engine->ds_dir / "a.yaml.yaml", "a\n");
  write_text(engine->ds_dir / "starter.yaml", "mine now\n");
  deliver({engine->ds_dir / "a.yaml.yaml"}, capture,
          "[ws-watcher] unknown slug a — ignoring (UI is the only path to create rows)");
  deliver({engine->ds_dir / "starter.yaml"}, capture, "[ws-watcher] built-in slug starter — read-only, ignoring");
  EXPECT_EQ(args_of("designSystems:update").size(), 1u);

  // A file deleted before it is read is silent; a folder in its place is an error.
  const fs::path folder = engine->ds_dir / "folder.yaml";
  fs::remove(folder);
  const std::size_t markers = count_prefix(capture.messages(), "[ws-watcher] dropped event at " + marker.string());
  ASSERT_TRUE(fakes.deliver_paths({folder, marker}));
  ASSERT_TRUE(eventually(
      [&] { return count_prefix(capture.messages(), "[ws-watcher] dropped event at " + marker.string()) > markers; }));
  EXPECT_EQ(count_prefix(capture.messages(), "ws watcher handle error"), 0u);
  fs::create_directories(folder);
  deliver({folder}, capture, "ws watcher handle error on");
  EXPECT_TRUE(has_line(capture.messages(), "ws watcher handle error on " + folder.string() + ": reading " +
                                               folder.string() + ": not a regular file"));

  // A failed push keeps the old YAML, so the next event tries again.
  backend.script({{"match", "designSystems:update"}, {"status", 500}, {"body", "nope"}});
  write_text(kit, "kit: v3\n");
  deliver({kit}, capture, "ws watcher handle error on " + kit.string() + ": updating kit: HTTP 500");
  EXPECT_EQ(engine->known_for_slug("kit")->yaml, "kit: v2\n");
  deliver({kit}, capture, "[ws-watcher] pushing local edit for kit (8 bytes)");
  ASSERT_TRUE(eventually([&] { return engine->known_for_slug("kit")->yaml == "kit: v3\n"; }));
  EXPECT_EQ(args_of("designSystems:update").size(), 3u);  // v2, the failed v3, v3
}

TEST_F(FolderWatcherTest, ARealSaveReachesTheBackendAndThePullsOwnWriteDoesNot) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine(Timings{.validate_delay = milliseconds(1)});
  start_watcher(file_watcher::platform_factory());
  logging::ScopedCapture capture;

  // The engine's own pull writes kit.yaml: stamped, so not sent back.
  ASSERT_TRUE(pull());
  ASSERT_TRUE(eventually([&] {
    return count_prefix(capture.messages(), "[ws-watcher] suppressed (self-echo): " + (engine->ds_dir / "kit.yaml").string()) > 0;
  }));
  // A user's save, after the stamp's window, is pushed.
  clock.advance(std::chrono::seconds(5));
  write_text(engine->ds_dir / "kit.yaml", "kit: saved\n");
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:update").size() == 1; }));
  EXPECT_EQ(args_of("designSystems:update")[0]["yaml"], "kit: saved\n");
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:updateStatus").size() == 1; }));
}

TEST_F(FolderWatcherTest, RepositoryChangesRequestBuildsUnlessTheyEchoABuild) {
  testing::TempDir repo;
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  services->registry = {{kWorkspace, "kit", repo.path()}};
  make_engine(Timings{.build_settle = milliseconds(1)});
  ASSERT_TRUE(pull());
  start_watcher(fakes.factory());
  logging::ScopedCapture capture;

  const fs::path echo = repo / "src" / "Button.tsx";
  services->echo_paths.insert(echo.string());
  deliver({echo}, capture, "[ws-watcher] suppressed (our own build wrote it): " + echo.string());
  {
    std::lock_guard lock(services->mutex);
    EXPECT_EQ(services->noted, std::vector<std::string>{"kit:" + echo.string()});
  }

  // A claimed manual request overrides the echo and builds as Manual.
  services->manual_requests.insert("kit");
  deliver({echo}, capture, "[ws-watcher] local-source change for slug=kit at " + echo.string() + " (manual=true)");
  ASSERT_TRUE(eventually([&] { return has_line(capture.messages(), "[ws:ws_1] kit waiting for a build slot (Manual)"); }));
  // Done, so the save below is not folded into it as a follow-up.
  ASSERT_TRUE(eventually([&] { return !engine->build_pending("kit"); }));

  const fs::path save = repo / "src" / "Card.tsx";
  deliver({save, repo / "node_modules" / "x.js"}, capture,
          "[ws-watcher] local-source change for slug=kit at " + save.string() + " (manual=false)");
  ASSERT_TRUE(eventually([&] { return has_line(capture.messages(), "[ws:ws_1] kit waiting for a build slot (Watch)"); }));
  ASSERT_TRUE(eventually(
      [&] { return has_line(capture.messages(), "[ws-watcher] dropped event at " + (repo / "node_modules" / "x.js").string()); }));
}

TEST_F(FolderWatcherTest, ReconciliationFollowsTheRegistry) {
  testing::TempDir repos;
  for (const char* name : {"one", "two", "three", "late"})
    fs::create_directories(repos / name);
  services->registry = {{kWorkspace, "one", repos / "one"},
                        {kWorkspace, "two", repos / "two"},
                        {kWorkspace, "three", repos / "three"},
                        {kWorkspace, "gone", repos / "missing"},
                        {"ws_other", "theirs", repos / "late"}};
  make_engine(Timings{.build_settle = milliseconds(1)});
  logging::ScopedCapture capture;
  start_watcher(fakes.factory(), milliseconds(50));

  // At start: watched and routed, none built.
  EXPECT_TRUE(has_line(capture.messages(),
                       "[ws-watcher] seeded 3 local repo watch(es) for workspace ws_1; boot builds are the resume "
                       "sweep's call, not ours"));
  EXPECT_TRUE(has_line(capture.messages(), "[ws-watcher] reconcile: +3 watch(es), 0 slug update(s), 0 drop(s)"));
  EXPECT_EQ(fakes.watches().size(), 4u);  // the design-system folder and the three repositories
  EXPECT_EQ(fakes.watches()[0], std::make_pair(engine->ds_dir, file_watcher::Recursion::NonRecursive));
  EXPECT_EQ(fakes.watches()[1].second, file_watcher::Recursion::Recursive);
  EXPECT_EQ(watcher->local_roots().size(), 3u);

  // A root registered later is watched and built; a reslug builds the new
  // slug; an unregistered root leaves the routing map.
  {
    std::lock_guard lock(services->mutex);
    services->registry.push_back({kWorkspace, "late", repos / "late"});
    services->registry[1].slug = "two-renamed";
    services->registry.erase(services->registry.begin() + 2);  // three
  }
  ASSERT_TRUE(eventually([&] { return watcher->local_roots().size() == 3 && watcher->local_roots().contains(repos / "late"); }));
  ASSERT_TRUE(eventually([&] { return services->build_count() == 2; }));
  const auto lines = capture.messages();
  EXPECT_TRUE(has_line(lines, "[ws-watcher] scheduling initial build for newly-watched slug `late`"));
  EXPECT_TRUE(has_line(lines, "[ws-watcher] slug for watched repo " + (repos / "two").string() +
                                  " changed → `two-renamed`; rerouting + scheduling build"));
  EXPECT_EQ(watcher->local_roots().at(repos / "two"), "two-renamed");
  EXPECT_FALSE(watcher->local_roots().contains(repos / "three"));
  {
    std::lock_guard lock(services->mutex);
    std::vector<std::string> built;
    for (const auto& b : services->builds)
      built.push_back(b.slug);
    std::sort(built.begin(), built.end());
    EXPECT_EQ(built, (std::vector<std::string>{"late", "two-renamed"}));
  }

  // The missing root warned once over all these passes.
  EXPECT_EQ(count_prefix(capture.messages(), "[ws-watcher] registered repo " + (repos / "missing").string() +
                                                 " no longer exists — skipping until next init-live"),
            1u);

  // An unreadable registry changes nothing.
  services->registry_fails = true;
  ASSERT_TRUE(eventually([&] {
    return has_line(capture.messages(),
                    "[ws-watcher] reading live-sources registry failed: reading live-sources.json: bad JSON");
  }));
  EXPECT_EQ(watcher->local_roots().size(), 3u);

  // Releasing the watcher ends the passes and the debounced watcher.
  services->registry_fails = false;
  watcher.reset();
  EXPECT_EQ(fakes.live(), 0u);
  fs::create_directories(repos / "missing");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws-watcher] scheduling initial build for newly-watched slug `gone`"), 0u);
}

}  // namespace
}  // namespace vellumtide::workspace_watcher
