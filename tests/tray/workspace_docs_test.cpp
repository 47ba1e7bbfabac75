// Which workspace documents a pass rebuilds, and their writing.

#include "tray/workspace_docs.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::tray {
namespace {

namespace fs = std::filesystem;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;

// Follows workspace documents from the choice of what to rebuild to the files on disk.
// changed_workspaces compares the projects known before a pass with those listed now,
// project_doc_groups sorts the projects of each workspace, and write_workspace_documents takes
// both results along with the engines and writes an AGENTS.md into each workspace folder. The
// first two are tested on plain values, and only the writing test needs a runtime and a temporary
// folder.
ProjectStatus row(std::string id, std::string workspace, std::string slug = "s", std::string framework = "react") {
  return ProjectStatus{.id = std::move(id), .slug = std::move(slug), .name = "N", .workspace_id = std::move(workspace),
                       .framework = std::move(framework)};
}
// Only the two ids are filled in, as the comparison is about which projects belong to which
// workspace.
ProjectSummary listed(std::string id, std::string workspace) {
  return ProjectSummary{.id = std::move(id), .workspace_id = std::move(workspace)};
}

TEST(WorkspaceDocs, ChangedWorkspaces) {
  const std::vector<WorkspaceSummary> workspaces = {{"w1", "W1", "w1", "owner"}, {"w2", "W2", "w2", "owner"},
                                                    {"w3", "W3", "w3", "owner"}, {"w4", "W4", "w4", "owner"},
                                                    {"w5", "W5", "w5", "owner"}};
  const std::vector<ProjectStatus> previous = {row("p1", "w1"), row("p2", "w2"), row("p3", "w3"), row("p4", "w3")};
  // For w3 the projects go from p3 and p4 to p9 and p4. The number stays at 2, so comparing counts
  // would miss the change.
  const std::vector<ProjectSummary> projects = {listed("p1", "w1"),   // w1: the same set
                                                listed("p9", "w3"),   // w3: another set
                                                listed("p4", "w3"),
                                                listed("p5", "w4")};  // w4: none before, one now
  // w2 had one and has none now; w5 had none and has none; w6 is not listed.
  const std::set<std::string> running = {"w1", "w2", "w3", "w4", "w5", "w6"};
  // w1 keeps p1 and w5 stays empty, so neither is rebuilt. w6 is left out although it is running,
  // because it is not among the listed workspaces.
  EXPECT_EQ(changed_workspaces(previous, running, workspaces, projects), (std::set<std::string>{"w2", "w3", "w4"}));
  // Not running at the start of the pass: new, whatever its projects.
  EXPECT_EQ(changed_workspaces(previous, {"w2", "w3", "w4", "w5"}, workspaces, projects),
            (std::set<std::string>{"w1", "w2", "w3", "w4"}));
}

TEST(WorkspaceDocs, GroupsAreSortedBySlugBytewise) {
  // The slugs come in as b, abc, ab and must leave as ab, abc, b: a prefix sorts before the longer
  // slug.
  const auto groups = project_doc_groups({row("p1", "w1", "b"), row("p2", "w1", "abc"), row("p3", "w2", "x", "vue"),
                                          row("p4", "w1", "ab")});
  std::vector<std::string> slugs;
  for (const auto& summary : groups.at("w1"))
    slugs.push_back(summary.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"ab", "abc", "b"}));
  // The framework is carried as its raw id; the capitalised "Vue" appears only in the written
  // document.
  EXPECT_EQ(groups.at("w2")[0].framework, "vue");
}

TEST(WorkspaceDocs, WritesChangedWorkspacesThatHaveAnEngine) {
  runtime::Runtime rt{1};
  testing::TempDir root;
  // As a started engine leaves it: the workspace folder exists.
  auto engine_for = [&](std::string id, std::string slug) {
    auto engine = workspace_sync_engine::WorkspaceSyncEngine::create(
        {.sync_root = root.path(),
         .workspace = {.id = std::move(id), .slug = std::move(slug)},
         .client = convex_client::ConvexHttpClient("http://127.0.0.1:9"),
         .executor = rt.executor()});
    fs::create_directories(engine->ds_dir);
    return engine;
  };
  const std::vector<WorkspaceSummary> workspaces = {{"w1", "Team One", "one", "owner"}, {"w2", "Two", "two", "owner"},
                                                    {"w3", "Three", "three", "owner"}};
  const std::vector<std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine>> engines = {engine_for("w1", "one"),
                                                                                         engine_for("w2", "two")};
  // Only w1 has projects here. w2 is still in the set to write, so its failure comes from the disk
  // and not from being skipped.
  const auto groups = project_doc_groups({row("p1", "w1", "app", "vue")});
  // A directory at the file's path makes the write for w2 fail, which must end in a warning and
  // not stop the document of w1.
  fs::create_directories(root / "two" / "AGENTS.md");  // a folder where the file goes

  logging::ScopedCapture capture;
  write_workspace_documents(root.path(), {"w1", "w2", "w3"}, workspaces, engines, groups);
  const std::string one = testing::read_text(root / "one" / "AGENTS.md");
  // The heading uses the workspace's name, while the folder is named by its slug.
  EXPECT_NE(one.find("# Workspace: Team One\n"), std::string::npos);
  EXPECT_NE(one.find("- `app/` — N *(Vue)*\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "three"));  // no engine this pass
  bool warned = false;
  for (const auto& line : capture.sink().lines())
    warned |= line.level == spdlog::level::warn && line.message.starts_with("writing workspace AGENTS.md for two failed: ");
  EXPECT_TRUE(warned);

  // An unchanged workspace is not rewritten; the same text is not either.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Set back by an hour so that any rewrite would show as a newer time.
  fs::last_write_time(root / "one" / "AGENTS.md", old_time);
  // The groups are empty as well, so a write here would also lose the project line.
  write_workspace_documents(root.path(), {}, workspaces, engines, {});
  // Here w1 counts as changed, but the text comes out the same as on disk and the file must be
  // left alone. The one check below covers both calls.
  write_workspace_documents(root.path(), {"w1"}, workspaces, engines, groups);
  EXPECT_EQ(fs::last_write_time(root / "one" / "AGENTS.md"), old_time);
}

}  // namespace
}  // namespace vellumtide::tray
