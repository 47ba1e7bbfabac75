/*
 * Checks the cleaning and validation of a bundle's build options against a real temporary
 * repository, and the conversion of file paths to the `./` form relative to the repo root. One
 * table feeds validate_bundle_config broken options and compares the full error chain, while a
 * second test passes untidy but valid input and compares the whole returned struct. The last test
 * covers the two path helpers, one of which needs an existing file while the other also accepts a
 * path that does not exist yet. The files and links made by the fixture are shared by all three.
 */
#include "core/live_source/bundle_config.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::init {
namespace {
namespace fs = std::filesystem;

// A repository with a few files and folders, a link that leads out of it and
// one that stays inside; the root is canonical, as callers pass it.
struct BundleConfigTest : ::testing::Test {
  testing::TempDir scratch;
  fs::path root;
  fs::path outside;

  BundleConfigTest() {
    // Only the scratch folder is made canonical, since `repo` does not exist yet and fs::canonical
    // throws on a missing path. Without this step, a temp folder that itself sits behind a link
    // would make files inside the repo look as if they were outside.
    root = fs::canonical(scratch.path()) / "repo";
    // A sibling of the repo, so the link targets exist and a refusal can only come from their
    // place, not from a missing file.
    outside = fs::canonical(scratch.path()) / "outside";
    // The tests rely on these paths being files; what is in them plays no part.
    for (const char* file : {"src/index.ts", "src/shared.scss", "src/globals.css", "tailwind.config.js",
                             "panda.config.ts", "vellumtide.yaml"})
      testing::write_text(root / file, "x\n");
    testing::write_text(outside / "evil.scss", "x\n");
    // One link leads out to a file and the next to a folder, because some options want a file and
    // others a directory, and the boundary check has to be reached for both.
    fs::create_symlink(outside / "evil.scss", root / "src/evil.scss");
    fs::create_symlink(outside, root / "escape");
    fs::create_symlink(root / "src", root / "inner");
  }

  // Returns the whole chain of causes as one text, or an empty string when the config is accepted,
  // so a rule that stops firing shows up as a mismatch with the expected message.
  std::string error_of(BundleConfig config) {
    try {
      validate_bundle_config(root, std::move(config));
      return "";
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  }
};

TEST_F(BundleConfigTest, EachOptionsMessages) {
  // The system's own text ends the chain when a path is missing. Refusals for another reason, such
  // as a folder given where a file is needed, have no such tail.
  const std::string enoent = ": No such file or directory";
  // The messages quote the cleaned value: ` src/nope.scss ` is reported as `src/nope.scss`. Rules
  // also work on cleaned values, so `@ui` and ` @ui ` collide, and ` Panda ` with the imports ` `
  // and an empty string counts as panda with no import at all.
  struct {
    std::string_view why;
    BundleConfig config;
    std::string error;
  } cases[] = {
      {"scss-shared missing", {.scss_shared = {" src/nope.scss "}},
       "--scss-shared file `src/nope.scss` not found" + enoent},
      {"scss-shared is a folder", {.scss_shared = {"src"}}, "--scss-shared `src` is not a file"},
      {"scss-shared through a link out", {.scss_shared = {"src/evil.scss"}},
       "--scss-shared `src/evil.scss` resolves outside the repo root"},
      {"scss-load-path missing", {.scss_load_paths = {"nope"}}, "--scss-load-path `nope` not found" + enoent},
      {"scss-load-path is a file", {.scss_load_paths = {"src/index.ts"}},
       "--scss-load-path `src/index.ts` is not a directory"},
      {"scss-load-path through a link out", {.scss_load_paths = {"escape"}},
       "--scss-load-path `escape` resolves outside the repo root"},
      {"alias name refused", {.aliases = {{"a=b", "src"}}}, "--alias name `a=b` cannot contain whitespace or `=`"},
      {"alias twice, by trimmed name", {.aliases = {{"@ui", "src"}, {" @ui ", "src"}}},
       "--alias `@ui` declared more than once"},
      {"alias with a blank path", {.aliases = {{"@ui", "  "}}}, "--alias `@ui=` has an empty path"},
      {"alias path missing", {.aliases = {{"@ui", "nope"}}}, "--alias `@ui` path `nope` not found" + enoent},
      {"alias path through a link out", {.aliases = {{"@ui", "escape"}}},
       "--alias `@ui` path `escape` resolves outside the repo root"},
      {"blank resolve condition", {.resolve_conditions = {" "}}, "--resolve-condition cannot be empty"},
      {"resolve condition with a comma", {.resolve_conditions = {"a,b"}},
       "--resolve-condition `a,b` cannot contain whitespace, `/`, `\\`, `=`, or `,` — Vite condition names are bare "
       "identifiers like `code`, `source`, `development`"},
      {"tailwind mode", {.tailwind = "v2"}, "tailwind mode `v2` is not supported — pick one of v3 | v4 | none"},
      {"blank tailwind css", {.tailwind_css = {" "}}, "--tailwind-css path cannot be empty"},
      {"tailwind css missing", {.tailwind_css = {"nope.css"}}, "--tailwind-css `nope.css` not found" + enoent},
      {"tailwind css is a folder", {.tailwind_css = {"src"}}, "--tailwind-css `src` is not a file"},
      {"tailwind config through a link out", {.tailwind_config = "escape/evil.scss"},
       "--tailwind-config `escape/evil.scss` resolves outside the repo root"},
      {"panda config missing", {.panda_config = "nope.ts"}, "--panda-config `nope.ts` not found" + enoent},
      {"panda without an import", {.css_engine = " Panda ", .css_engine_imports = {" ", ""}},
       "--css-engine panda requires at least one --css-engine-import pointing at a CSS file with Panda's `@layer` "
       "directives (typically `src/styles/index.css` or `src/index.css`). Panda's PostCSS plugin substitutes those "
       "layers with generated CSS at build time. Without an import the bundle ships 0 KB CSS."},
      {"define key", {.defines = {{"1x", "1"}}},
       "--define key `1x` must start with a letter, `_`, or `$` (a JS identifier can't start with a digit)"},
      // The first rule broken decides: scss-shared is checked before aliases.
      {"rules in order", {.scss_shared = {"src"}, .aliases = {{"", "src"}}}, "--scss-shared `src` is not a file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(error_of(c.config), c.error);
  }
  // Only the two ends of this message are checked, so an engine added to the middle of the list
  // does not break the test.
  const std::string unknown = error_of({.css_engine = "tailwind-in-js"});
  EXPECT_TRUE(unknown.starts_with("css engine `tailwind-in-js` is not supported — pick one of vanilla-extract | "))
      << unknown;
  EXPECT_TRUE(unknown.ends_with(" | aphrodite | none")) << unknown;
}

TEST_F(BundleConfigTest, ReturnsTheSettingsCleanedAndKeptAsTyped) {
  // Duplicates are found by comparing trimmed text, not resolved paths. The three spellings of
  // `src/shared.scss` therefore all survive, while the two `src/globals.css` entries become one.
  // `src/index.css` and `a.css` do not exist in the fixture, so these import and globals lists are
  // cleaned but not looked up on disk.
  BundleConfig in{
      .scss_shared = {" src/shared.scss ", "  ", (root / "src/shared.scss").string(), "src/../src/shared.scss"},
      .scss_load_paths = {"inner"},  // a link that stays inside
      .aliases = {{" @ui ", " src "}},
      .resolve_conditions = {" source ", "development", "source"},
      .tailwind = " NONE ",
      .tailwind_css = {"src/globals.css", " src/globals.css "},
      .tailwind_config = "  ",
      .css_engine = "Panda",
      .panda_config = " panda.config.ts ",
      .css_engine_imports = {" src/index.css ", ""},
      .css_engine_imports_replace_defaults = true,
      .unocss_config = " ",
      .unocss_globals_css = {" a.css ", ""},
      .unocss_presets = {"", " wind "},
      .defines = {{" A ", " 1 "}, {"B", "2"}, {"A", " \"x\" "}},
      .vue_version = " ",
  };
  // Blank optional values and tailwind `none` both come back as nullopt, so a caller cannot tell
  // them apart. `source` keeps its first position when the repeat is dropped, whereas a repeated
  // define keeps its last. The load path stays `inner`, not the folder that the link points to.
  const BundleConfig expected{
      .scss_shared = {"src/shared.scss", (root / "src/shared.scss").string(), "src/../src/shared.scss"},
      .scss_load_paths = {"inner"},
      .aliases = {{"@ui", "src"}},
      .resolve_conditions = {"source", "development"},
      .tailwind = std::nullopt,
      .tailwind_css = {"src/globals.css"},
      .tailwind_config = std::nullopt,
      .css_engine = "panda",
      .panda_config = "panda.config.ts",
      .css_engine_imports = {"src/index.css"},
      .css_engine_imports_replace_defaults = true,
      .unocss_config = std::nullopt,
      .unocss_globals_css = {"a.css"},
      .unocss_presets = {"wind"},
      .defines = {{"B", "2"}, {"A", " \"x\" "}},  // the last definition, at its place, value untouched
      .vue_version = std::nullopt,
  };
  EXPECT_EQ(validate_bundle_config(root, in), expected);
  // A real mode comes back as a value, which shows that the nullopt above comes from `none` and
  // not from the field being dropped.
  EXPECT_EQ(validate_bundle_config(root, {.tailwind = "v4"}).tailwind, "v4");
}

TEST_F(BundleConfigTest, RepoRelativeForms) {
  EXPECT_EQ(resolve_repo_relative(root, root / "src/index.ts", "entry"), "./src/index.ts");
  EXPECT_EQ(resolve_repo_relative(root, root / "vellumtide.yaml", "entry"), "./vellumtide.yaml");
  // Here the link is followed and the answer names the real file, unlike validate_bundle_config,
  // which returns `inner` as it was typed.
  EXPECT_EQ(resolve_repo_relative(root, root / "inner/index.ts", "entry"), "./src/index.ts") << "the canonical form";

  auto error = [&](const std::function<void()>& fn) {
    try {
      fn();
      return std::string();
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  };
  // The third argument is a label for messages only. It appears twice here, at the start and again
  // in `--frame component value`.
  EXPECT_EQ(error([&] { resolve_repo_relative(root, root / "src/nope.ts", "frame component"); }),
            "frame component not found: `" + (root / "src/nope.ts").string() + "` does not exist (resolved against repo "
            "root `" + root.string() + "`). Check your --frame component value points at an existing file inside the repo.");
  // The root is inside itself but is a directory, so it gets the directory message and not the one
  // about leaving the repo.
  EXPECT_EQ(error([&] { resolve_repo_relative(root, root, "entry"); }),
            "entry `" + root.string() + "` is a directory, not a file. The bundle entry must be a single file (e.g. "
            "`packages/ui/src/index.ts`, not `packages/ui/src/`).");
  // The message names the link's target, not the path passed in, because the boundary is tested
  // after links are resolved.
  EXPECT_EQ(error([&] { resolve_repo_relative(root, root / "src/evil.scss", "entry"); }),
            "entry `" + (outside / "evil.scss").string() + "` is outside the repo root `" + root.string() +
                "`: prefix not found");

  EXPECT_EQ(repo_relative_string(root, root / "vellumtide.yaml"), "./vellumtide.yaml");
  // The `..` is dropped, not applied: `not/yet/../there.yaml` gives `./not/yet/there.yaml`, where
  // stepping up a level would give `./not/there.yaml`.
  EXPECT_EQ(repo_relative_string(root, root / "not/yet/../there.yaml"), "./not/yet/there.yaml")
      << "a missing path keeps only its plain components";
  // Nothing is left once the root is removed from itself, so there is no relative path to return.
  EXPECT_EQ(error([&] { repo_relative_string(root, root); }), "manifest resolves to the repo root itself");
  EXPECT_EQ(error([&] { repo_relative_string(root, outside / "evil.scss"); }),
            "manifest `" + (outside / "evil.scss").string() + "` is outside the repo root `" + root.string() +
                "` — it must be committed inside the repo: prefix not found");
}

}  // namespace
}  // namespace vellumtide::live_source::init
