// The `sync` command's engine starts, folder claims and archiving, with
// injected starters where the real engines would need a backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "cli/sync/sync_session.hpp"
#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds the summary that the claim and start tests pass in; project("p1", "team", "site") gets
// the name "Project site".
ProjectSummary project(std::string id, std::string ws, std::string slug) {
  ProjectSummary p;
  p.id = std::move(id);
  p.workspace_slug = std::move(ws);
  p.slug = std::move(slug);
  // Reads p.slug because the parameter was moved from on the line above and its content is no
  // longer specified.
  p.name = "Project " + p.slug;
  return p;
}

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  // rfind with position 0 can match only at the start of the line, so this is a starts-with test.
  // Expectations can stop before the part of a message that varies, such as a path or the system's
  // error text.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Every path below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing folder gives an empty list, so tree(root).empty() does not tell an empty root from
  // an absent one.
  if (!fs::exists(dir))
    return out;
  // Directories are listed as well as files, so even an empty folder left behind shows up in a
  // comparison.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(entry.path(), dir).generic_string());
  // Directory iteration has no specified order; sorting lets the result be compared with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Member order matters here: root is built from dir, and session takes root and the runtime's
// executor. Destruction runs the other way, so session goes before the log capture, the folder and
// the runtime it uses.
struct SyncSessionTest : ::testing::Test {
  runtime::Runtime runtime{4};
  TempDir dir;
  fs::path root = dir / "root";
  logging::ScopedCapture capture;
  // Nothing listens there: anything that reaches the backend fails fast.
  SyncSession session{root, convex_client::ConvexHttpClient("http://127.0.0.1:9"), "session-1", runtime.executor()};

  SyncSessionTest() { fs::create_directories(root); }

  // Builds a real engine on the fixture's client and executor. Tests call it directly or from an
  // injected starter, and its id is what the session's engine order is checked by.
  std::shared_ptr<SyncEngine> engine_for(const std::string& id, const fs::path& folder) {
    return SyncEngine::create(sync_engine::EngineOptions{
        .project_id = id, .project_dir = folder, .client = session.client, .session_id = "s", .executor = runtime.executor()});
  }
  // Searches all messages captured since the fixture was built, so a line logged by an earlier
  // step of the same test also matches.
  bool logged(std::string_view prefix) { return has_line(capture.messages(), prefix); }
};

// ---- Claims ----

TEST_F(SyncSessionTest, ASecondClaimOnOneFolderIsRefusedNamingBothIds) {
  // One claims object is shared by the three calls below; the refusals depend on what the first
  // call recorded in it.
  folder_claims::FolderClaims claims;
  EXPECT_EQ(claim_project_folder(claims, root, project("p1", "team", "site")), root / "team" / "site");
  // Only the id differs from the first claim, so both projects map to root/team/site and the later
  // one loses.
  EXPECT_EQ(claim_project_folder(claims, root, project("p2", "team", "site")), std::nullopt);
  EXPECT_TRUE(logged(
      "project p2 (team/site) maps to the same sync folder as already-synced project p1 at " +
      (root / "team" / "site").string() +
      " — refusing to start a second engine; it will NOT sync until its slug is unique"));
  // The same project again is refused too, naming itself.
  EXPECT_EQ(claim_project_folder(claims, root, project("p1", "team", "site")), std::nullopt);
  EXPECT_TRUE(logged("project p1 (team/site) maps to the same sync folder as already-synced project p1 at "));
  EXPECT_TRUE(tree(root).empty()) << "a plain project's folder is the engine's to create";
}

TEST_F(SyncSessionTest, AComponentProjectGetsItsMarkerBeforeAnyEngine) {
  // The slug alone does not make this a component project in the test; the component_context set
  // on the next line does.
  ProjectSummary p = project("p1", "team", "component-button");
  p.component_context = convex_client::ComponentContext{"ds_1", "Button", "src/Button.tsx"};
  folder_claims::FolderClaims claims;
  // The assertion stops the test here on a refusal, since reading the marker below makes sense
  // only when the claim has written it.
  ASSERT_EQ(claim_project_folder(claims, root, p), root / "team" / "component-button");
  json::Json marker = json::parse_strict(read_text(root / "team" / "component-button" / "_component.json"));
  // at() throws for a missing key, so this requires designSystemSlug to be present and null, not
  // merely left out.
  EXPECT_EQ(marker.at("designSystemSlug"), nullptr);
  EXPECT_EQ(marker.at("pending"), true);
  EXPECT_EQ(marker.at("designSystemId"), "ds_1");
  EXPECT_EQ(marker.at("componentName"), "Button");
  EXPECT_EQ(marker.at("componentSourcePath"), "src/Button.tsx");
}

TEST_F(SyncSessionTest, UnsafeSlugsGetNoFolderEngineOrArchive) {
  // The length is passed for the name with the NUL because construction from a plain char pointer
  // would stop at it and give "a", an ordinary name that would test nothing.
  const std::string bad[] = {"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3), "_archived", "_workspace", "/"};
  // This folder is a sibling of root: a ".." that was followed out of root would land next to it,
  // and the listing at the end would change.
  fs::create_directories(dir / "outside");
  write_text(dir / "outside" / "keep.txt", "mine");
  for (const std::string& slug : bad) {
    // Dumping as JSON quotes and escapes the slug, so the empty one and the one with a NUL stay
    // readable in a failure message.
    SCOPED_TRACE(json::Json(slug).dump());
    // Fresh claims for each slug make sure a refusal comes from the name and not from a folder
    // claimed in an earlier round.
    folder_claims::FolderClaims claims;
    // The slug is tried first as the workspace part and then as the project part, because either
    // one becomes a folder name.
    EXPECT_EQ(claim_project_folder(claims, root, project("p1", slug, "site")), std::nullopt);
    EXPECT_EQ(claim_project_folder(claims, root, project("p2", "team", slug)), std::nullopt);
    // A component project has its marker written during the claim, so this case shows that the
    // name is checked before anything reaches the disk.
    ProjectSummary component = project("p3", "team", slug);
    component.component_context = convex_client::ComponentContext{"ds", "Button", "src/Button.tsx"};
    EXPECT_EQ(claim_project_folder(claims, root, component), std::nullopt);

    WorkspaceSummary workspace{.id = "ws_1", .name = "Team", .slug = slug, .role = "owner"};
    EXPECT_EQ(runtime.block_on(start_ws_engine(root, workspace, session.client, "s", runtime.executor())),
              std::nullopt);
    // The slug is tried both as the whole relative path and as its last part, the two shapes used
    // for workspaces and projects.
    archive_removed(root, slug, "workspace x");
    archive_removed(root, "team/" + slug, "project team/x");
  }
  EXPECT_TRUE(logged("project p1 has the folder name \"..\", which cannot be a folder name — not syncing it"));
  EXPECT_TRUE(logged("workspace ws_1 has the slug \"a/b\", which cannot be a folder name — not syncing it"));
  EXPECT_TRUE(logged("not archiving workspace x: \"..\" cannot be a folder name"));
  EXPECT_TRUE(tree(root).empty());
  // Listing the whole temporary folder, not just root, also catches anything created or moved
  // beside root.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"outside", "outside/keep.txt", "root"}));
}

// ---- Bounded start ----

TEST_F(SyncSessionTest, AtMostEightStartsRunAtOnceAndEnginesEndSortedById) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> calls{0};
  // folder and p are taken by value so that they live in the coroutine's frame across the sleep.
  // The counters are captured by reference and outlive the starts, because block_on below waits
  // for them.
  session.starters.project = [&](fs::path folder, ProjectSummary p) -> asio::awaitable<std::shared_ptr<SyncEngine>> {
    ++calls;
    int now = ++running;
    int seen = peak.load();
    // Raises peak to now without losing a higher value from another thread. With now 5 and seen 3,
    // if another start stores 6 first, the exchange fails and loads 6 into seen, and the loop
    // ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // The delay is 20 to 39 ms depending on the id, long enough for starts to overlap and uneven
    // enough that they need not finish in the order they began.
    co_await runtime::sleep_for(std::chrono::milliseconds(20 + (std::hash<std::string>{}(p.id) % 20)));
    // Comes before the throw and both returns, so a failed start stops counting as running just
    // like a successful one.
    --running;
    // The two failures take different routes: p07 throws and has to be logged by the caller, while
    // p11 returns null. Neither may end up among the engines or keep the others from starting.
    if (p.id == "p07")
      throw Error("the task broke");
    if (p.id == "p11")
      co_return nullptr;  // a start that failed and reported itself
    co_return engine_for(p.id, folder);
  };
  std::vector<ProjectSummary> projects;
  // Ids go in from p20 down to p01, so a sorted result cannot be the input order. The padding to
  // two digits makes text order equal number order: "p02" sorts before "p10", where "p2" would
  // not.
  for (int i = 20; i >= 1; --i)
    projects.push_back(project(fmt::format("p{:02}", i), "team", fmt::format("s{}", i)));
  // Being last in the list, it finds the folder already claimed by p03.
  projects.push_back(project("p99", "team", "s3"));  // the folder of p03: refused

  runtime.block_on(start_project_engines(session, projects));

  // Twenty-one projects go in but the starter runs twenty times: p99 is refused at the claim,
  // before a start is made for it.
  EXPECT_EQ(calls.load(), 20);
  EXPECT_LE(peak.load(), 8);
  EXPECT_EQ(peak.load(), 8) << "twenty slow starts fill every slot";
  EXPECT_TRUE(logged("engine start task failed: the task broke"));
  std::vector<std::string> ids;
  for (const auto& engine : session.project_engines)
    ids.push_back(engine->project_id);
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    if (i != 7 && i != 11)
      expected.push_back(fmt::format("p{:02}", i));
  }
  EXPECT_EQ(ids, expected);
  // Twenty starts less p07 and p11 leave 18, so a project whose start failed is not recorded as
  // known either.
  EXPECT_EQ(session.known_projects.size(), 18u);
  EXPECT_EQ(session.known_projects.at("p05").slug, "s5");
  EXPECT_EQ(session.engine_map->lock()->size(), 18u);
  // The map is keyed by the project's folder, and the entry for s3 belongs to p03.
  EXPECT_TRUE(session.engine_map->lock()->count(root / "team" / "s3"));
}

TEST_F(SyncSessionTest, WhatHoldsEditsBackIsSummedOverTheEnginesForTheHeartbeat) {
  // With no engines the sum is the default value, so a session without trouble compares equal to
  // an empty report.
  EXPECT_EQ(engine_troubles(session), daemon_status::SyncTroubles{});
  auto quiet = engine_for("p1", root / "team" / "quiet");
  auto lagging = engine_for("p2", root / "team" / "lagging");
  auto stopped = engine_for("p3", root / "other" / "stopped");
  // Placing the engines straight into the session skips claims and starters; only the summing is
  // under test.
  session.project_engines = {quiet, lagging, stopped};
  *locks::lock_recover(lagging->bad_rows) = {"row1", "row2"};
  lagging->refused_appends = 1;
  *locks::lock_recover(stopped->bad_rows) = {"row3"};
  stopped->refused_appends = 2;
  stopped->push_stopped = true;
  // Bad rows are 2 + 1 = 3 and refused appends 1 + 2 = 3, with the quiet engine adding nothing. A
  // stopped push is reported by its workspace and project folder names, not by project id.
  EXPECT_EQ(engine_troubles(session),
            (daemon_status::SyncTroubles{.bad_rows = 3, .refused_appends = 3, .push_stopped = {"other/stopped"}}));
}

TEST_F(SyncSessionTest, ZeroProjectsStartNothing) {
  runtime.block_on(start_project_engines(session, {}));
  EXPECT_TRUE(session.project_engines.empty());
}

// ---- Workspaces ----

TEST_F(SyncSessionTest, AFileInPlaceOfTheDesignSystemFolderFailsTheEngine) {
  // A regular file at this path makes creating the directory fail, which is the first failure the
  // engine start can meet here.
  write_text(root / "team" / "_design-systems", "a file");
  WorkspaceSummary workspace{.id = "ws_1", .name = "Team", .slug = "team", .role = "owner"};
  EXPECT_EQ(runtime.block_on(start_ws_engine(root, workspace, session.client, "s", runtime.executor())), std::nullopt);
  EXPECT_TRUE(logged("  ✗ workspace `team` engine failed: creating " + (root / "team" / "_design-systems").string()));
}

TEST_F(SyncSessionTest, AWatcherFailureStopsTheEngineAndPrintsNoSuccess) {
  workspace_watcher::WatcherOptions options;
  // Throwing from the factory makes the watcher step fail after the engine itself has started, so
  // there is something to clean up.
  options.factory = [](file_watcher::Options, file_watcher::Handler) -> std::unique_ptr<file_watcher::DebouncedWatcher> {
    throw Error("no watches left");
  };
  WorkspaceSummary workspace{.id = "ws_1", .name = "Team", .slug = "team", .role = "owner"};
  ::testing::internal::CaptureStdout();
  auto started = runtime.block_on(start_ws_engine(root, workspace, session.client, "s", runtime.executor(), options));
  // Ends the capture as well as returning the text, so it has to run before the checks that use
  // it.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(started, std::nullopt);
  EXPECT_EQ(out.find("design-system sync"), std::string::npos);
  EXPECT_TRUE(logged("[ws:ws_1] initial pull failed: ")) << "the backend is down, the engine still started";
  EXPECT_TRUE(logged("  ✗ workspace `team` watcher failed: creating ws debouncer: no watches left"))
      << ::testing::PrintToString(capture.messages());
  // Polls because the stop may be logged by a runtime thread after block_on has returned.
  EXPECT_TRUE(testing::eventually([&] { return logged("[ws:ws_1] stop"); })) << "the orphaned engine is stopped";
}

// ---- Archive ----

TEST_F(SyncSessionTest, ArchivingMovesUnderArchivedWithAStamp) {
  FixedClock clock;  // 2023-11-14 22:13:20 UTC
  write_text(root / "team" / "site" / "project.json", "{}");
  write_text(root / "lab" / "x" / "states" / "a.jsx", "<div/>");

  ::testing::internal::CaptureStdout();
  // A project keeps its workspace folder inside the archive and the stamp goes on the last part:
  // team/site becomes _archived/team/site-20231114-221320. A workspace such as lab moves as a
  // whole.
  archive_removed(root, "team/site", "project team/site", clock);
  archive_removed(root, "lab", "workspace lab", clock);
  archive_removed(root, "gone/none", "project gone/none", clock);
  std::string out = ::testing::internal::GetCapturedStdout();

  // Comparing the complete output also proves that the third call, whose folder does not exist,
  // printed nothing.
  EXPECT_EQ(out, "  ⊟ archived project team/site → " + (root / "_archived/team/site-20231114-221320").string() +
                     "\n  ⊟ archived workspace lab → " + (root / "_archived/lab-20231114-221320").string() + "\n");
  EXPECT_EQ(read_text(root / "_archived/team/site-20231114-221320/project.json"), "{}");
  EXPECT_EQ(read_text(root / "_archived/lab-20231114-221320/x/states/a.jsx"), "<div/>");
  EXPECT_FALSE(fs::exists(root / "team" / "site"));
  EXPECT_FALSE(fs::exists(root / "lab"));
  EXPECT_TRUE(capture.messages().empty()) << "nothing to archive logs nothing";
}

TEST_F(SyncSessionTest, ARefusedRenameFallsBackToCopyAndRemove) {
  FixedClock clock;
  write_text(root / "team" / "site" / "states" / "a.jsx", "<div/>");
  write_text(root / "team" / "site" / "project.json", "{}");
  int renames = 0;
  // Stands in for the rename and returns the error number directly. EXDEV is what a rename across
  // file systems reports, and a plain move cannot get past it.
  auto cross_device = [&](const fs::path&, const fs::path&) {
    ++renames;
    return EXDEV;
  };
  ::testing::internal::CaptureStdout();
  archive_removed(root, "team/site", "project team/site", clock, cross_device);
  std::string out = ::testing::internal::GetCapturedStdout();
  const fs::path archived = root / "_archived/team/site-20231114-221320";
  // One attempt is enough: after the refusal the code goes to copying and does not retry.
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(out, "  ⊟ archived project team/site → " + archived.string() + "\n");
  // The nested file shows that the copy is recursive, and the output above reads the same as after
  // a plain rename.
  EXPECT_EQ(tree(archived), (std::vector<std::string>{"project.json", "states", "states/a.jsx"}));
  EXPECT_FALSE(fs::exists(root / "team" / "site"));
}

TEST_F(SyncSessionTest, AFailedArchiveIsAWarningAndLeavesTheFolder) {
  write_text(root / "team" / "site" / "project.json", "{}");
  // With a file at _archived, the folder _archived/team cannot be created, so archiving fails
  // before the project is touched.
  write_text(root / "_archived", "a file where the archive goes");
  archive_removed(root, "team/site", "project team/site");
  EXPECT_TRUE(logged("archiving project team/site failed: creating ")) << ::testing::PrintToString(capture.messages());
  EXPECT_TRUE(fs::exists(root / "team" / "site" / "project.json"));
}

}  // namespace
}  // namespace vellumtide::cli
