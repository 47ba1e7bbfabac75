// The reconcile pass against a scripted host: which engines it stops,
// archives, moves and starts, in which order, and the exact log texts.

#include "cli/sync/sync_reconcile.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/listings.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using Strings = std::vector<std::string>;

using testing::project_summary;
using testing::workspace_summary;

// Runs reconcile_pass over a host held in memory and compares the ordered record of what it did,
// the state it left and the lines it logged. The host supplies the listings and carries running
// engines, known projects and workspaces, and the folder map from one pass to the next. The
// fixture fills that state with a first pass and then clears the records, so what follows shows
// later passes alone. Tests change the listings or the planned failures between passes, and a
// repeated pass shows whether a change was absorbed or is tried again.
ProjectSummary with_slug(ProjectSummary p, std::string slug) {
  p.slug = std::move(slug);
  return p;
}

// A host whose listings, start failures and blocked move targets the test
// sets; every outside action lands in `calls`.
struct ScriptedHost {
  // Keeps its own folder because the listing cannot always give it: after a blocked move the
  // engine runs in the old folder while the listing already has the new slug.
  struct ProjectEngine {
    std::string id;
    fs::path folder;
  };
  using WorkspaceEngine = std::string;
  using WorkspaceWatcher = std::string;

  // Nothing on disk is touched; paths under this root are only joined, recorded and compared.
  fs::path root = "/sync";
  std::vector<ProjectSummary> listed_projects;
  std::vector<WorkspaceSummary> listed_workspaces;
  bool fail_projects = false;
  bool fail_workspaces = false;
  std::set<std::string> failing_starts;  // project or workspace ids
  std::set<fs::path> existing;           // a move onto one of these fails

  std::vector<ProjectEngine> running;
  std::vector<std::string> ws_running;
  std::vector<std::string> watchers;
  std::map<std::string, ProjectSummary> known_p;
  std::map<std::string, WorkspaceSummary> known_w;
  // Maps a folder to the id of the project served from it. It is kept apart from `running`, so the
  // pass has to update both when an engine starts, stops or moves, and the tests look at each.
  std::map<fs::path, std::string> engine_map;
  Strings calls;

  // These accessors return references, so the pass edits the host's state in place and the next
  // pass sees the result.
  std::vector<ProjectEngine>& project_engines() { return running; }
  std::vector<std::string>& ws_engines() { return ws_running; }
  std::vector<std::string>& ws_watchers() { return watchers; }
  std::map<std::string, ProjectSummary>& known_projects() { return known_p; }
  std::map<std::string, WorkspaceSummary>& known_workspaces() { return known_w; }
  const fs::path& sync_root() const { return root; }
  std::string project_id(const ProjectEngine& engine) const { return engine.id; }
  fs::path folder(const ProjectEngine& engine) const { return engine.folder; }
  std::string workspace_id(const std::string& engine) const { return engine; }

  // Assignment replaces an earlier entry for the same folder.
  void map_engine(const fs::path& folder, const ProjectEngine& engine) { engine_map[folder] = engine.id; }
  void unmap_engine(const fs::path& folder) { engine_map.erase(folder); }

  asio::awaitable<std::vector<ProjectSummary>> list_projects() {
    // Recorded before the failure check, so a listing that fails still shows up in the calls.
    calls.push_back("list projects");
    if (fail_projects)
      throw Error("HTTP 503 from projects:listAllAccessible");
    co_return listed_projects;
  }
  asio::awaitable<std::vector<WorkspaceSummary>> list_workspaces() {
    calls.push_back("list workspaces");
    if (fail_workspaces)
      throw Error("HTTP 503 from workspaces:list");
    co_return listed_workspaces;
  }
  // Takes the engine by value, so the coroutine has its own copy even if the pass removes the
  // entry from `running`. It only records the stop; taking the engine off the list is the pass's
  // work.
  asio::awaitable<void> stop_project(ProjectEngine engine) {
    calls.push_back("stop " + engine.id);
    co_return;
  }
  asio::awaitable<void> stop_workspace(std::string engine) {
    calls.push_back("stop ws " + engine);
    co_return;
  }
  // The summary is held by reference, so it must stay alive until the awaitable has finished.
  asio::awaitable<std::optional<ProjectEngine>> start_project(fs::path folder, const ProjectSummary& p) {
    calls.push_back("start " + p.id + " at " + folder.string());
    // An empty result, not an exception, means that the start failed; the pass then leaves the
    // project out of the known ones.
    if (failing_starts.contains(p.id))
      co_return std::nullopt;
    co_return ProjectEngine{p.id, folder};
  }
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> start_workspace(const WorkspaceSummary& w) {
    calls.push_back("start ws " + w.id);
    if (failing_starts.contains(w.id))
      co_return std::nullopt;
    // The engine and its watcher come back together but are stored in separate lists, so the
    // watcher gets a distinct name to show that the right one was dropped.
    co_return std::pair{w.id, "watcher " + w.id};
  }
  // Uses the real claim logic and not a script. A conflict is recorded with the id of the holder
  // and yields no folder, so that project is not started.
  std::optional<fs::path> claim_folder(folder_claims::FolderClaims& claims, const ProjectSummary& p) {
    auto claimed = claims.claim(root, p.workspace_slug, p.slug, p.id);
    if (auto* conflict = std::get_if<folder_claims::ClaimConflict>(&claimed)) {
      calls.push_back("refuse " + p.id + " held by " + conflict->holder);
      return std::nullopt;
    }
    return std::get<fs::path>(claimed);
  }
  void archive(const fs::path& relative, const std::string& label) {
    calls.push_back("archive " + relative.string() + " as " + label);
  }
  void move_folder(const fs::path& from, const fs::path& to) {
    // Recorded before the check, so a blocked move shows as attempted.
    calls.push_back("move " + from.string() + " → " + to.string());
    if (existing.contains(to))
      throw Error("destination " + to.string() + " already exists");
  }
};

struct ReconcileTest : ::testing::Test {
  // Starts what the listings hold, as start-up would, and forgets the calls.
  void start_with(std::vector<ProjectSummary> projects, std::vector<WorkspaceSummary> workspaces) {
    host.listed_projects = std::move(projects);
    host.listed_workspaces = std::move(workspaces);
    // Nothing is known to a fresh host, so this pass starts everything listed. Failures that
    // should hit these first starts have to be set before the call.
    pass();
    host.calls.clear();
    capture.sink().clear();
  }
  // Returns only when the pass has ended, so the calls and the state can be read straight
  // afterwards.
  void pass() { rt.block_on(reconcile_pass(host)); }

  Strings logged(spdlog::level::level_enum level) {
    Strings out;
    for (const auto& line : capture.sink().lines())
      if (line.level == level)
        out.push_back(line.message);
    return out;
  }
  // Ids come out sorted, since they are map keys, whereas running_ids gives them in list order.
  Strings known_ids() {
    Strings ids;
    for (const auto& entry : host.known_p)
      ids.push_back(entry.first);
    return ids;
  }
  Strings running_ids() {
    Strings ids;
    for (const auto& engine : host.running)
      ids.push_back(engine.id);
    return ids;
  }

  runtime::Runtime rt{1};
  logging::ScopedCapture capture;
  ScriptedHost host;
  WorkspaceSummary w1 = workspace_summary("w1", "alpha");
  WorkspaceSummary w2 = workspace_summary("w2", "beta");
  ProjectSummary p1 = project_summary("p1", "w1", "alpha", "home");
  ProjectSummary p2 = project_summary("p2", "w1", "alpha", "checkout");
  ProjectSummary p3 = project_summary("p3", "w2", "beta", "landing");
};

TEST_F(ReconcileTest, NoChangeListsTwiceAndDoesNothingElse) {
  start_with({p1, p2, p3}, {w1, w2});
  pass();
  // The two listings are the fixed opening of a full pass, projects first, so the other tests
  // expect them too.
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces"}));
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST_F(ReconcileTest, DeletedProjectIsStoppedArchivedAndNotRestarted) {
  start_with({p1, p2, p3}, {w1, w2});
  host.listed_projects = {p1, p3};
  pass();
  // Workspace w1 is still listed, so just the project's folder goes. The archive path is relative
  // to the sync root, and the engine stops before its folder is archived.
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "stop p2",
                                 "archive alpha/checkout as project alpha/checkout"}));
  EXPECT_FALSE(host.engine_map.contains("/sync/alpha/checkout"));
  EXPECT_EQ(known_ids(), (Strings{"p1", "p3"}));

  host.calls.clear();
  // A second pass with the same listings shows that p2 was forgotten; a leftover entry would have
  // it archived again.
  pass();
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces"}));
}

TEST_F(ReconcileTest, DeletedWorkspaceStopsAllItsEnginesBeforeArchivingItOnce) {
  start_with({p1, p2, p3}, {w1, w2});
  // p1 and p2 vanish together with their workspace, so they are missing from both listings' point
  // of view.
  host.listed_projects = {p3};
  host.listed_workspaces = {w2};
  pass();
  // Every affected engine is stopped before the folder moves, and the
  // projects go with their workspace's folder.
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "stop ws w1", "stop p1", "stop p2",
                                 "archive alpha as workspace alpha"}));
  EXPECT_EQ(host.ws_running, (Strings{"w2"}));
  EXPECT_EQ(host.watchers, (Strings{"watcher w2"}));
  EXPECT_EQ(known_ids(), (Strings{"p3"}));
  EXPECT_EQ(host.known_w.count("w1"), 0u);
}

TEST_F(ReconcileTest, EmptyListingsStopEverythingArchiveNothingAndRestartOnTheNextListing) {
  start_with({p1, p2, p3}, {w1, w2});
  // Both listings succeed but hold nothing while engines are live. The pass treats that as
  // doubtful: it stops the engines but leaves the folders where they are.
  host.listed_projects = {};
  host.listed_workspaces = {};
  pass();
  // The counts are those from before the pass, 3 projects and 2 workspaces, not what is left after
  // the stops.
  EXPECT_EQ(logged(spdlog::level::warn),
            (Strings{"reconcile: fetch returned zero projects and zero workspaces while 3 projects / 2 workspaces "
                     "were live — suppressing archive this tick"}));
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "stop ws w1", "stop ws w2", "stop p1",
                                 "stop p2", "stop p3"}));
  EXPECT_TRUE(host.running.empty());
  EXPECT_TRUE(host.engine_map.empty());

  host.calls.clear();
  host.listed_projects = {p1, p2, p3};
  host.listed_workspaces = {w1, w2};
  pass();
  // The emptied pass also forgot what it had stopped, so the returning entries start like new
  // ones, projects before workspaces, in the folders that were never archived.
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "start p1 at /sync/alpha/home",
                                 "start p2 at /sync/alpha/checkout", "start p3 at /sync/beta/landing", "start ws w1",
                                 "start ws w2"}));
  EXPECT_EQ(known_ids(), (Strings{"p1", "p2", "p3"}));
}

TEST_F(ReconcileTest, EmptyListingsWithNothingKnownWarnNothing) {
  start_with({}, {});
  // Empty listings are suspicious only when something was live; for an account with nothing in it
  // they are the normal case.
  pass();
  EXPECT_TRUE(capture.sink().lines().empty());
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces"}));
}

TEST_F(ReconcileTest, ReslugMovesTheFolderAndRestartsThere) {
  start_with({p1, p2}, {w1});
  host.listed_projects = {with_slug(p1, "welcome"), p2};
  pass();
  // The engine is stopped before the move and started after it, so it never runs on a folder that
  // is changing place.
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "stop p1",
                                 "move /sync/alpha/home → /sync/alpha/welcome", "start p1 at /sync/alpha/welcome"}));
  EXPECT_EQ(logged(spdlog::level::info), (Strings{"sync: moved reslugged project p1 folder home → welcome"}));
  EXPECT_EQ(host.engine_map.count("/sync/alpha/home"), 0u);
  EXPECT_EQ(host.engine_map.at("/sync/alpha/welcome"), "p1");
  // The known slug has to follow the move: the next pass compares the listing with it, and an old
  // value would trigger the move again.
  EXPECT_EQ(host.known_p.at("p1").slug, "welcome");

  host.calls.clear();
  pass();
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces"}));
}

TEST_F(ReconcileTest, ReslugOntoAnExistingFolderStaysOnTheOldOneAndRetries) {
  start_with({p1}, {w1});
  host.listed_projects = {with_slug(p1, "welcome")};
  host.existing = {"/sync/alpha/welcome"};
  // Shared by both passes, because a blocked move leaves everything as it was and the whole
  // sequence repeats, stop and restart included.
  const Strings attempt{"list projects", "list workspaces", "stop p1", "move /sync/alpha/home → /sync/alpha/welcome",
                        "start p1 at /sync/alpha/home"};
  pass();
  EXPECT_EQ(host.calls, attempt);
  EXPECT_EQ(logged(spdlog::level::err),
            (Strings{"sync: moving reslugged project p1 folder home → welcome failed: destination "
                     "/sync/alpha/welcome already exists — keeping it on the old folder for now"}));
  EXPECT_EQ(host.engine_map.at("/sync/alpha/home"), "p1");
  // The known slug stays "home", so the next pass still sees a difference from "welcome" and tries
  // again.
  EXPECT_EQ(host.known_p.at("p1").slug, "home");

  host.calls.clear();
  pass();
  EXPECT_EQ(host.calls, attempt);
}

TEST_F(ReconcileTest, ReslugToAnUnsafeFolderNameNeverMoves) {
  start_with({p1}, {w1});
  // Joined to the workspace folder, this slug would name /sync/alpha/.., which is the sync root
  // itself.
  host.listed_projects = {with_slug(p1, "..")};
  pass();
  // There is no "move" entry, so the name is refused before the host is asked to move anything,
  // and the engine goes back to its old folder.
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "stop p1", "start p1 at /sync/alpha/home"}));
  EXPECT_EQ(logged(spdlog::level::err),
            (Strings{"sync: moving reslugged project p1 folder home → .. failed: \"..\" cannot be a folder name — "
                     "keeping it on the old folder for now"}));
}

TEST_F(ReconcileTest, ReslugWhoseRestartFailsIsStartedAsNewOnTheNextPass) {
  start_with({p1}, {w1});
  host.listed_projects = {with_slug(p1, "welcome")};
  // The move itself succeeds here and only the start after it fails, so the folder already has its
  // new name when the engine is lost.
  host.failing_starts = {"p1"};
  pass();
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "stop p1",
                                 "move /sync/alpha/home → /sync/alpha/welcome", "start p1 at /sync/alpha/welcome"}));
  // Dropping p1 from the known projects is what brings it back: the next pass takes it for a new
  // project and starts it under the listed slug, with no second move. Were it kept as known,
  // nothing would start it again.
  EXPECT_TRUE(known_ids().empty());
  EXPECT_TRUE(host.running.empty());

  host.calls.clear();
  host.failing_starts.clear();
  pass();
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "start p1 at /sync/alpha/welcome"}));
  EXPECT_EQ(known_ids(), (Strings{"p1"}));
}

TEST_F(ReconcileTest, WorkspaceSlugChangeMovesNothing) {
  start_with({p1, p3}, {w1, w2});
  auto moved_p1 = p1;
  // Changed in the project as well as in the workspace, so both listings agree on the new slug.
  moved_p1.workspace_slug = "alpha-renamed";
  auto renamed_w1 = w1;
  renamed_w1.slug = "alpha-renamed";
  host.listed_projects = {moved_p1, p3};
  host.listed_workspaces = {renamed_w1, w2};
  pass();
  // Only a project's own slug leads to a move. The engines run on under /sync/alpha although the
  // listing now says "alpha-renamed".
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces"}));
  EXPECT_EQ(running_ids(), (Strings{"p1", "p3"}));
}

TEST_F(ReconcileTest, NewProjectsStartAfterAClaimAgainstRunningEngines) {
  start_with({p1}, {w1});
  auto clash = project_summary("p9", "w1", "alpha", "home");  // p1's folder
  host.listed_projects = {p1, clash, p2};
  host.listed_workspaces = {w1, w2};
  pass();
  // p9 has the same workspace and slug as p1, so it claims /sync/alpha/home and is refused. The
  // refusal does not end the pass: p2, listed after it, still starts, and so does w2.
  EXPECT_EQ(host.calls, (Strings{"list projects", "list workspaces", "refuse p9 held by p1",
                                 "start p2 at /sync/alpha/checkout", "start ws w2"}));
  EXPECT_EQ(running_ids(), (Strings{"p1", "p2"}));
  EXPECT_EQ(host.engine_map.at("/sync/alpha/checkout"), "p2");
  EXPECT_EQ(host.watchers, (Strings{"watcher w1", "watcher w2"}));
}

TEST_F(ReconcileTest, FailedStartsAreTriedAgainByTheNextPass) {
  // Set before start_with, because the pass inside it is the one whose starts should fail.
  host.failing_starts = {"p2", "w2"};
  start_with({p1, p2}, {w1, w2});
  // A failed start leaves no trace among the known ids, which is how the next pass finds p2 new
  // again while p1 is left alone.
  EXPECT_EQ(known_ids(), (Strings{"p1"}));
  EXPECT_EQ(host.known_w.count("w2"), 0u);

  host.failing_starts.clear();
  pass();
  EXPECT_EQ(host.calls,
            (Strings{"list projects", "list workspaces", "start p2 at /sync/alpha/checkout", "start ws w2"}));
}

TEST_F(ReconcileTest, ListingFailuresSkipTheTick) {
  // When the projects listing fails, the second listing is not even asked for; when the workspaces
  // listing fails, the projects already fetched are not acted on.
  struct {
    bool fail_projects, fail_workspaces;
    Strings calls;
    std::string warning;
  } cases[] = {
      {true, false, {"list projects"},
       "reconcile: listing projects failed (skipping tick): HTTP 503 from projects:listAllAccessible"},
      {false, true, {"list projects", "list workspaces"},
       "reconcile: listing workspaces failed (skipping tick): HTTP 503 from workspaces:list"},
  };
  start_with({p1, p2}, {w1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    host.calls.clear();
    capture.sink().clear();
    // What the failing pass would otherwise stop, archive and start.
    host.listed_projects = {p3};
    host.listed_workspaces = {w2};
    // Both flags are set for each row, so the failure of the first row does not carry over into
    // the second.
    host.fail_projects = c.fail_projects;
    host.fail_workspaces = c.fail_workspaces;
    pass();
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(logged(spdlog::level::warn), Strings{c.warning});
    // The running engines are the ones from start_with in both rows, so half a picture of the
    // backend stops nothing.
    EXPECT_EQ(running_ids(), (Strings{"p1", "p2"}));
    EXPECT_EQ(host.ws_running, (Strings{"w1"}));
  }
}

}  // namespace
}  // namespace vellumtide::cli
