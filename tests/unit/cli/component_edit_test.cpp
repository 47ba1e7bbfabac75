// Finding a component's source for `component edit`: the names a design
// system declares, and the search of the manifest's source tree.

#include "cli/component_edit.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli {
namespace {

namespace fs = std::filesystem;

TEST(DeclaredComponentNames, LabelsSortedOrNothing) {
  // Labels come back sorted with duplicates kept. An entry counts only if it is a mapping whose
  // label is a string, so the number 3, the bare "plain" and the entry with just a name drop out,
  // while YAML tags make no difference. Text that does not parse gives an empty list instead of
  // throwing.
  struct {
    std::string yaml;
    std::vector<std::string> names;
  } cases[] = {
      {"components:\n  - label: Card\n  - label: Button\n  - {name: x}\n  - label: 3\n  - plain\n", {"Button", "Card"}},
      {"!ds\ncomponents: !list\n  - !item {label: !str Tag}\n", {"Tag"}},
      {"components:\n  - label: B\n  - label: B\n  - label: A\n", {"A", "B", "B"}},
      {"components: {label: X}\n", {}},
      {"other: 1\n", {}},
      {"- label: X\n", {}},
      {"components: [\n", {}},  // does not read
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(declared_component_names(c.yaml), c.names);
  }
}

// A throwaway design system on disk. The manifest's entry, src/index.ts, is what makes src the
// tree to search.
struct Checkout {
  testing::TempDir dir;
  fs::path root() const { return dir.path(); }
  // The parent folders come first because an ofstream does not create them. The temporary stream
  // closes at the end of the statement, so the text is on disk before a lookup runs.
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << text;
  }
  Checkout() { file("vellumtide.yaml", "build:\n  framework: react\n  entry: src/index.ts\n"); }
};

// Folds both results into one string for comparison; the "found " prefix keeps a path from passing
// for an error message.
std::string failure(const fs::path& root, const std::string& component, std::optional<std::string> source = {}) {
  try {
    return "found " + locate_component_source(root, component, source);
  } catch (const std::exception& e) {
    return format_chain(e);
  }
}

TEST(LocateComponentSource, SearchesTheSourceTreeOnly) {
  Checkout c;
  c.file("src/index.ts");
  c.file("src/ui/Button.tsx");
  // Five Card files follow, each ruled out for its own reason. If one were accepted, the Card
  // lookup below would find it instead of failing.
  c.file("src/dist/Card.tsx");             // skipped at any depth
  c.file("src/ui/node_modules/Card.jsx");  // likewise
  c.file("src/ui/Card/index.tsx");         // the stem is "index"
  c.file("src/ui/Card.stories.tsx");       // the stem is "Card.stories"
  c.file("src/ui/Card.TSX");               // extension case matters
  c.file("src/.next/Tag.vue");             // other dot folders are searched
  c.file("other/Chip.tsx");                // outside the source tree
  EXPECT_EQ(failure(c.root(), "Button"), "found src/ui/Button.tsx");
  EXPECT_EQ(failure(c.root(), "Tag"), "found src/.next/Tag.vue");
  EXPECT_EQ(failure(c.root(), "button"),
            "Couldn't find a source file named 'button' under " + c.root().string() +
                "/src. Pass --source <repo-relative-path>.");
  EXPECT_EQ(failure(c.root(), "Card"), "Couldn't find a source file named 'Card' under " + c.root().string() +
                                           "/src. Pass --source <repo-relative-path>.");
  EXPECT_EQ(failure(c.root(), "Chip"), "Couldn't find a source file named 'Chip' under " + c.root().string() +
                                           "/src. Pass --source <repo-relative-path>.");

  // Added only now, since a second match would have spoiled the first Button lookup. The message
  // lists the paths in sorted order, src/b before src/ui.
  c.file("src/b/Button.vue");
  EXPECT_EQ(failure(c.root(), "Button"),
            "Several files could be 'Button':\n  src/b/Button.vue\n  src/ui/Button.tsx\nPass --source to say which.");
}

TEST(LocateComponentSource, ExplicitSourceAndMissingManifest) {
  Checkout c;
  c.file("src/ui/Button.tsx");
  c.file("lib/odd.name.txt");
  // A leading slash still means relative to the root. An explicit source also skips the name,
  // extension and source tree rules, as odd.name.txt shows.
  EXPECT_EQ(failure(c.root(), "Button", "/src/ui/Button.tsx"), "found src/ui/Button.tsx");
  EXPECT_EQ(failure(c.root(), "Button", "lib/odd.name.txt"), "found lib/odd.name.txt");
  // A folder is refused just like a missing path.
  EXPECT_EQ(failure(c.root(), "Button", "src/ui"), "--source src/ui does not exist under " + c.root().string() + ".");

  testing::TempDir bare;
  EXPECT_EQ(failure(bare.path(), "Button"),
            "Couldn't work out which directory holds this design system's components: no readable vellumtide.yaml "
            "at " + bare.path().string() + ". Pass --source <repo-relative-path>.");
}

TEST(LocateComponentSource, LinkCyclesEndTheBranch) {
  Checkout c;
  c.file("src/index.ts");
  c.file("src/ui/Button.tsx");
  // Following the link would reach the same file again as src/ui/loop/ui/Button.tsx, so a single
  // match shows that the walk both ends and does not count it twice.
  fs::create_directory_symlink(c.root() / "src", c.root() / "src/ui/loop");
  EXPECT_EQ(failure(c.root(), "Button"), "found src/ui/Button.tsx");
}

}  // namespace
}  // namespace vellumtide::cli
