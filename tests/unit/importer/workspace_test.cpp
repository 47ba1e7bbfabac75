/*
 * Checks how the root of a JavaScript monorepo is found and which packages belong to it. The
 * search starts at a folder and walks up to the nearest one with a usable declaration, in
 * pnpm-workspace.yaml or under the workspaces key of package.json. Lockfiles in that folder then
 * decide the package manager, and the declared patterns are expanded into members keyed by package
 * name. The tests build small folder trees on disk and compare the result.
 */
#include "core/importer/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/temp.hpp"

namespace vellumtide::importer::workspace {
namespace {

namespace fs = std::filesystem;
using bundler::PackageManager;
using testing::TempDir;
using testing::write_text;
using Names = std::vector<std::string>;

// Reads the optional without a check, so a root must have been found. Names come out in the order
// of the members container; the expected lists are sorted by name.
Names names_of(const std::optional<WorkspaceRoot>& root) {
  Names out;
  for (const auto& [name, member] : root->members)
    out.push_back(name);
  return out;
}

// The root lies one level below the temporary folder, so patterns that start with ../ still end
// inside it. dir must stay declared before root, whose initializer uses it.
struct Tree {
  TempDir dir;
  fs::path root = dir / "mono";
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  void package(const std::string& folder, const std::string& name) {
    write_text(root / folder / "package.json", "{\"name\":\"" + name + "\"}");
  }
  void file(const std::string& path, const std::string& text) { write_text(root / path, text); }
};

TEST(Workspace, OwnPackageJsonWorkspaces) {
  Tree t;
  t.file("package.json", R"({"name":"ds","workspaces":["packages/*"]})");
  t.package("packages/a", "@acme/a");
  t.package("packages/b", "@acme/b");
  // Folders c, d and e match the pattern but are no members: a name that is not a text, no
  // package.json, and one that does not parse. None of them makes the search fail.
  t.file("packages/c/package.json", R"({"name":3})");
  fs::create_directories(t.root / "packages" / "d");
  t.file("packages/e/package.json", "not json");
  const auto found = find_workspace_root(t.root);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, t.root);
  // With no lockfile present the answer is Npm.
  EXPECT_EQ(found->package_manager, PackageManager::Npm);
  EXPECT_EQ(names_of(found), (Names{"@acme/a", "@acme/b"}));
  EXPECT_EQ(found->members.at("@acme/a").dir, t.root / "packages" / "a");
  EXPECT_EQ(found->members.at("@acme/a").name, "@acme/a");
}

TEST(Workspace, PnpmMonorepoTwoLevelsUp) {
  Tree t;
  t.file("pnpm-workspace.yaml", "packages:\n  - 'apps/*'\n  - libs/ui\n");
  t.file("pnpm-lock.yaml", "");
  t.file("yarn.lock", "");
  t.file("apps/site/package.json", R"({"name":"site"})");
  t.package("libs/ui", "ui");
  // The star covers one level, so apps/site is a member but apps/site/web is not, although the
  // search starts there.
  t.file("apps/site/web/package.json", R"({"name":"web"})");
  const auto found = find_workspace_root(t.root / "apps" / "site" / "web");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, t.root);
  // Both lockfiles exist and the pnpm one takes precedence over yarn.lock.
  EXPECT_EQ(found->package_manager, PackageManager::Pnpm);
  EXPECT_EQ(names_of(found), (Names{"site", "ui"}));
}

TEST(Workspace, DeclarationsAndLockfiles) {
  // The files of each case go into a folder whose parent always declares a workspace. With
  // declares false the search must therefore end at the parent, not fail. The manager is compared
  // only when the inner folder declares; bun.lockb selects Bun, while bun.lock alone leaves Npm.
  struct {
    std::string yaml, package_json, why;
    bool declares;
    std::vector<std::string> lockfiles;
    PackageManager manager = PackageManager::Npm;
  } cases[] = {
      {"packages: ['p/*']\n", R"({"workspaces":[]})", "YAML wins", true, {"yarn.lock"}, PackageManager::Yarn},
      {"", R"({"workspaces":["p/*"]})", "empty YAML passes the folder over", false, {}},
      {"packages: [\n", R"({"workspaces":["p/*"]})", "malformed YAML passes the folder over", false, {}},
      {"packages: ['a']\npackages: ['b']\n", "", "packages given twice", false, {}},
      {"packages: 3\n", "", "packages not a list", false, {}},
      {"- a\n", "", "not a mapping", false, {}},
      {"a: 1\n---\nb: 2\n", "", "two documents", false, {}},
      {"other: 1\n", "", "no packages key", true, {"bun.lock"}},
      {"packages:\n", "", "an empty value", true, {"bun.lockb"}, PackageManager::Bun},
      {"", R"({"workspaces":{"nohoist":[]}})", "object without packages", false, {}},
      {"", R"({"workspaces":{"packages":[]}})", "object with packages", true, {"pnpm-lock.yaml", "yarn.lock"},
       PackageManager::Pnpm},
      {"", R"({"workspaces":"p/*"})", "a text", false, {}},
      {"", R"({"workspaces":[]} x)", "trailing garbage", false, {}},
      {"", "[]", "not an object", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Tree t;
    const fs::path inner = t.root / "inner";
    fs::create_directories(inner);
    // An empty yaml field normally means that no file is written. The case whose why contains
    // "empty YAML" gets an empty file instead, so that text is more than a label: without the
    // file, its package.json would declare the workspace and the expected root would be wrong.
    if (!c.yaml.empty() || c.why.find("empty YAML") != std::string::npos)
      write_text(inner / "pnpm-workspace.yaml", c.yaml);
    if (!c.package_json.empty())
      write_text(inner / "package.json", c.package_json);
    for (const std::string& lock : c.lockfiles)
      write_text(inner / lock, "");
    t.file("package.json", R"({"workspaces":["inner"]})");  // the parent declares too
    const auto found = find_workspace_root(inner);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->root, c.declares ? inner : t.root);
    if (c.declares) {
      EXPECT_EQ(found->package_manager, c.manager);
    }
  }
}

TEST(Workspace, PatternExpansionAndExclusions) {
  Tree t;
  // Each package is named after its folder, so the returned names show directly which folders
  // matched. One folder is literally called pkg-*.
  for (const std::string folder : {"packages/a", "packages/legacy", "packages/a/b", "packages/a/b/c/d",
                                   "packages/a/b/c/d/e", "packages/.git/x", "packages/node_modules/y", "apps/pkg-*",
                                   "apps/pkg-1"})
    t.package(folder, folder);
  t.package("packages", "packages");
  const auto with = [&](const std::string& patterns) {
    t.file("package.json", "{\"workspaces\":[" + patterns + "]}");
    return names_of(find_workspace_root(t.root));
  };
  EXPECT_EQ(with(R"("packages/*","!packages/legacy")"), (Names{"packages/a"}));
  // A trailing slash on the pattern makes no difference.
  EXPECT_EQ(with(R"("packages/*/")"), (Names{"packages/a", "packages/legacy"}));
  // The double star takes in packages itself and folders up to four levels below it: a/b/c/d is
  // the fourth and is listed, e is the fifth and is not. The packages inside .git and node_modules
  // stay out as well.
  EXPECT_EQ(with(R"("packages/**","!packages/*")"), (Names{"packages", "packages/a/b", "packages/a/b/c/d"}));
  // An exclusion that ends in a double star takes nothing out.
  EXPECT_EQ(with(R"("packages/**","!packages/**")"),
            (Names{"packages", "packages/a", "packages/a/b", "packages/a/b/c/d", "packages/legacy"}));
  // A star within a longer segment is an ordinary character, so only the folder with that exact
  // name matches and pkg-1 does not.
  EXPECT_EQ(with(R"("apps/pkg-*")"), (Names{"apps/pkg-*"}));
  EXPECT_EQ(with(R"("packages/a")"), (Names{"packages/a"}));
  // The entry that is not a text is skipped and the absent folder adds nothing; a root is still
  // found, with no members.
  EXPECT_EQ(with(R"("missing/*",3)"), Names{});
}

TEST(Workspace, PatternsOutsideTheRootAndDuplicateNames) {
  Tree t;
  write_text(t.dir / "shared" / "x" / "package.json", R"({"name":"x"})");
  write_text(t.dir / "shared" / "y" / "package.json", R"({"name":"y"})");
  t.file("package.json", R"({"workspaces":["../shared/*","!../shared/y"]})");
  const auto found = find_workspace_root(t.root);
  EXPECT_EQ(names_of(found), Names{"x"});
  // Paths compare by their spelling, so the member's folder must keep the ".." and not be
  // normalised.
  EXPECT_EQ(found->members.at("x").dir, t.root / ".." / "shared" / "x");

  const std::string absolute = (t.dir / "shared").string();
  t.file("package.json", "{\"workspaces\":[\"" + absolute + "/*\",\"!" + absolute + "/x\"]}");
  EXPECT_EQ(names_of(find_workspace_root(t.root)), Names{"y"});

  t.package("a", "same");
  t.package("b", "same");
  // Two packages share a name and the earlier pattern wins: b is listed first, so its folder is
  // kept.
  t.file("package.json", R"({"workspaces":["b","a"]})");
  EXPECT_EQ(find_workspace_root(t.root)->members.at("same").dir, t.root / "b");
}

TEST(Workspace, NoDeclarationAnywhere) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  // The walk goes up to the file-system root; a declaration above the temp
  // folder would make this inconclusive, so only absence of one below counts.
  const auto found = find_workspace_root(dir / "a" / "b");
  EXPECT_TRUE(!found || !found->root.string().starts_with(dir.path().string()));
}

}  // namespace
}  // namespace vellumtide::importer::workspace
