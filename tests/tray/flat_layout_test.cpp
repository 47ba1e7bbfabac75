// The move of the old flat layout into workspace folders, on temporary trees.

#include "tray/flat_layout.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::tray {
namespace {

namespace fs = std::filesystem;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using testing::read_text;
using testing::write_text;

// The tests build a tree under a temporary root, list the projects the backend would report, and
// run migrate(), which calls migrate_flat_layout and returns its log messages. Both sides are then
// checked, the messages and the folders on disk, so an empty list together with an untouched tree
// means the pass left things alone. The project list is read at the moment of the call and must be
// filled before it. A second migrate() in the same test works on the tree the first one left.
ProjectSummary project(std::string id, std::string slug, std::string workspace) {
  return ProjectSummary{.id = std::move(id), .slug = std::move(slug), .workspace_slug = std::move(workspace)};
}

// A flat project folder as the serializer seeded it.
void seed(const fs::path& folder, std::string_view id) {
  // Doubled braces are fmt's escape for single ones: id p1 gives {"id":"p1","name":"N"}. The id
  // goes in without JSON escaping, so it must hold no quotes or backslashes.
  write_text(folder / "project.json", fmt::format(R"({{"id":"{}","name":"N"}})", id));
  write_text(folder / "states" / "home.jsx", "<div/>");
}

struct FlatLayoutTest : ::testing::Test {
  testing::TempDir root;
  std::vector<ProjectSummary> projects;
  std::vector<WorkspaceSummary> workspaces;

  // An empty rename leaves the renaming to migrate_flat_layout; a test passes its own to force a
  // failure.
  std::vector<std::string> migrate(const serializer::RenameFn& rename = {}) {
    // Opened before the migration, or its lines would be missed.
    logging::ScopedCapture capture;
    migrate_flat_layout(root.path(), projects, workspaces, rename);
    std::vector<std::string> out;
    for (const auto& line : capture.sink().lines()) {
      // Debug and trace lines are dropped, so a pass counts as silent even if it logs at those
      // levels.
      if (line.level >= spdlog::level::info)
        out.push_back(line.message);
    }
    return out;
  }
  // symlink_status does not follow links, so a link to a directory gives false here.
  bool dir(const fs::path& relative) { return fs::is_directory(fs::symlink_status(root / relative)); }
};

TEST_F(FlatLayoutTest, AFlatProjectFolderMovesIntoItsWorkspaceOnce) {
  projects = {project("p1", "alpha", "team")};
  seed(root / "alpha", "p1");
  EXPECT_EQ(migrate(), (std::vector<std::string>{
                           fmt::format("migrate: moved {} → {}", (root / "alpha").string(), (root / "team" / "alpha").string())}));
  EXPECT_EQ(read_text(root / "team" / "alpha" / "states" / "home.jsx"), "<div/>");
  EXPECT_FALSE(fs::exists(root / "alpha"));
  // The first pass left no root/alpha, so the second has nothing to move or report.
  EXPECT_TRUE(migrate().empty());
}

TEST_F(FlatLayoutTest, WhatStaysWhereItIsSilently) {
  // Every entry has a different reason to stay: a taken destination, a leading underscore, a plain
  // file, a symlink.
  projects = {project("p1", "alpha", "team"), project("p2", "_archived", "team"), project("p3", "notes.txt", "team"),
              project("p4", "linked", "team")};
  seed(root / "alpha", "p1");
  seed(root / "team" / "alpha", "p1");  // the destination exists already
  seed(root / "_archived", "p2");
  write_text(root / "notes.txt", "x");
  // The link's target names p4 in its project.json, so the id matches and the link itself is the
  // reason to stay.
  seed(root / "elsewhere", "p4");
  fs::create_directory_symlink(root / "elsewhere", root / "linked");
  seed(root / "unknown", "p9");
  EXPECT_TRUE(migrate().empty());
  for (const char* stays : {"alpha", "_archived", "unknown", "elsewhere"})
    EXPECT_TRUE(dir(stays)) << stays;
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
  EXPECT_TRUE(fs::is_regular_file(root / "notes.txt"));
  EXPECT_FALSE(fs::exists(root / "team" / "_archived"));
  EXPECT_FALSE(fs::exists(root / "team" / "linked"));
}

TEST_F(FlatLayoutTest, TheLastListedProjectOfASlugDecides) {
  // Both projects claim root/alpha, whose project.json says p2. The later entry wins, so the
  // folder goes to two/alpha; under the first entry the id would not match.
  projects = {project("p1", "alpha", "one"), project("p2", "alpha", "two")};
  seed(root / "alpha", "p2");
  EXPECT_EQ(migrate().size(), 1u);
  EXPECT_TRUE(dir("two/alpha"));
  EXPECT_FALSE(fs::exists(root / "one"));
}

// A sync folder chosen as a home or work folder holds directories named like
// projects that are not theirs: only a folder whose project.json names the
// project moves. A current workspace folder named like a project of another
// workspace stays too.
TEST_F(FlatLayoutTest, OnlyAProjectsOwnFolderMoves) {
  // Five of these slugs, with p6 added below, match a folder or a workspace in the tree, so a move
  // decided by name alone would take folders that must stay.
  projects = {project("p1", "docs", "team"), project("p2", "web", "team"), project("p3", "broken", "team"),
              project("p4", "design", "team"), project("p5", "home", "design")};
  write_text(root / "docs" / "thesis.md", "mine");           // no project.json
  seed(root / "web", "someone-else");                        // another id
  write_text(root / "broken" / "project.json", "{not json");  // unreadable
  // The project.json lies one level down, in design/home, so design itself carries no id that
  // could match p4.
  seed(root / "design" / "home", "p5");                      // the workspace "design"
  write_text(root / "legacy" / "_design-systems" / "kit.yaml", "name: Kit\n");
  projects.push_back(project("p6", "legacy", "team"));
  EXPECT_TRUE(migrate().empty());
  for (const char* stays : {"docs", "web", "broken", "design", "legacy"})
    EXPECT_TRUE(dir(stays)) << stays;
  // The workspace folder is not created ahead of a move that does not happen.
  EXPECT_FALSE(fs::exists(root / "team"));
  EXPECT_EQ(read_text(root / "docs" / "thesis.md"), "mine");
}

TEST_F(FlatLayoutTest, UnsafeNamesFromTheBackendAreSkippedWithAWarning) {
  // Joined to the root, ".." would put alpha beside the root instead of inside it, and "a/b" would
  // add two levels, root/a/b/beta.
  projects = {project("p1", "alpha", ".."), project("p2", "beta", "a/b")};
  seed(root / "alpha", "p1");
  seed(root / "beta", "p2");
  const std::vector<std::string> lines = migrate();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("is not a safe folder name; left in place")) << lines[0];
  EXPECT_TRUE(dir("alpha"));
  EXPECT_TRUE(dir("beta"));
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(FlatLayoutTest, OldDesignSystemFoldersMoveAndEmptiedFoldersGo) {
  // Both lists are empty in this test, so the workspace name "team" can come only from the folder
  // on disk.
  write_text(root / "_workspace" / "team" / "design-systems" / "kit.yaml", "name: Kit\n");
  EXPECT_EQ(migrate().size(), 1u);
  EXPECT_EQ(read_text(root / "team" / "_design-systems" / "kit.yaml"), "name: Kit\n");
  EXPECT_FALSE(fs::exists(root / "_workspace"));

  // A taken destination: nothing moves, and the old folders stay.
  write_text(root / "_workspace" / "team" / "design-systems" / "old.yaml", "x");
  EXPECT_TRUE(migrate().empty());
  EXPECT_TRUE(fs::exists(root / "_workspace" / "team" / "design-systems" / "old.yaml"));

  // A workspace folder without design systems stays, and so does its parent.
  testing::TempDir other;
  fs::create_directories(other / "_workspace" / "solo" / "notes");
  // Called directly because the fixture's migrate() is tied to its own root.
  migrate_flat_layout(other.path(), {}, {});
  EXPECT_TRUE(fs::is_directory(other / "_workspace" / "solo" / "notes"));
}

TEST_F(FlatLayoutTest, AFailedRenameIsLoggedAndTriedAgain) {
  projects = {project("p1", "alpha", "team")};
  seed(root / "alpha", "p1");
  // A RenameFn reports failure by returning an errno value; this one touches nothing on disk.
  const auto refuse = [](const fs::path&, const fs::path&) { return EACCES; };
  const std::vector<std::string> lines = migrate(refuse);
  ASSERT_EQ(lines.size(), 1u);
  // Just the start is compared, since the error text after it comes from the system.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("migrate: rename {} → {} failed: ", (root / "alpha").string(),
                                               (root / "team" / "alpha").string())))
      << lines[0];
  EXPECT_TRUE(dir("alpha"));
  EXPECT_EQ(migrate().size(), 1u);  // the next pass
  EXPECT_TRUE(dir("team/alpha"));
}

}  // namespace
}  // namespace vellumtide::tray
