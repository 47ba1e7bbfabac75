/*
 * Tests how tab-separated marker lines in a build log become messages for the user.
 * missing_exports groups the names by module and returns an error whose hint also draws on the
 * conflict markers, the configured aliases and the scratch folder. namespace_conflict_warning
 * reads the conflict markers alone and returns a warning. Every log here is a string literal, so
 * no build runs; the tests compare titles, details and pieces of the hints.
 */
#include "core/importer/diagnostics/export_markers.hpp"
#include "tests/support/temp.hpp"

#include <gtest/gtest.h>

namespace vellumtide::importer::build_errors {
namespace {

using bundler::BundleAlias;

using testing::has;

const std::string kScratch = "/x/scratch";

TEST(ExportMarkers, StripAnsiDropsUpToTheNextLetter) {
  // A sequence runs from the escape character through the next letter, so `[1;31m` goes and the
  // `VT` behind it stays.
  EXPECT_EQ(strip_ansi("\x1b[1;31mVT\x1b[0m x"), "VT x");
  // No letter follows this escape, so the rest of the text is dropped with it.
  EXPECT_EQ(strip_ansi("a\x1b]8;;"), "a");
}

TEST(ExportMarkers, ParsesAndGroupsMarkers) {
  // Colour codes and outer spaces must be removed before a line can be recognised as a marker or
  // compared with earlier ones. Three names survive: Button once despite its two lines, Card, and
  // `x\textra`.
  const std::string log =
      "=== stdout ===\nvite v7\n=== stderr ===\n"
      "VT_MISSING_EXPORT\t/r/src/index.ts\tButton\n"
      "  VT_MISSING_EXPORT\t /r/src/index.ts \t Button \n"          // same module and name once trimmed
      "\x1b[33mVT_MISSING_EXPORT\t/r/src/index.ts\tCard\x1b[39m\n"  // colour-wrapped
      "VT_MISSING_EXPORT\t/r/src/only-one-tab\n"                    // ignored
      "VT_MISSING_EXPORT\t/r/lib/a.ts\tx\textra\n"                  // further tabs belong to the name
      "VT_MISSING_EXPORTED\t/r/q.ts\tz\n";                          // another marker
  const auto e = missing_exports(log, {}, kScratch);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title(), "3 names imported but not exported");
  // Modules keep the order in which the log first mentions them; sorting would have put /r/lib
  // before /r/src.
  EXPECT_EQ(e->detail(), "/r/src/index.ts\n    Button, Card\n/r/lib/a.ts\n    x\textra\n");
  // The function receives the log's text and not its location, so it leaves the path unset.
  EXPECT_EQ(e->log_path(), std::nullopt);
  EXPECT_TRUE(e->hint()->starts_with("Each name above is imported by the build but missing from the module listed"));
  EXPECT_TRUE(e->hint()->ends_with("export it there, or import it from wherever it does live."));

  const auto one = missing_exports("VT_MISSING_EXPORT\ta.ts\tX\nVT_MISSING_EXPORT_TRUNCATED\n", {}, kScratch);
  EXPECT_EQ(one->title(), "1 name imported but not exported");
  EXPECT_EQ(one->detail(), "a.ts\n    X\n\n(more were reported than we list here)\n");
  // The truncation marker adds a note to an existing error but names nothing itself, so alone it
  // gives no error.
  EXPECT_EQ(missing_exports("VT_MISSING_EXPORT_TRUNCATED\n", {}, kScratch), std::nullopt);
  EXPECT_EQ(missing_exports("", {}, kScratch), std::nullopt);
}

TEST(ExportMarkers, Labels) {
  // The last value of the source alias, 1, is the number in its shim's file name,
  // `vellumtide.alias.imports.1.ts`, where the name also loses its `#`.
  const std::vector<BundleAlias> aliases = {{BundleAlias::Kind::Path, "./src", "@", 0},
                                            {BundleAlias::Kind::Source, "export {}", "#imports", 1}};
  // The synthesised build files get a label when they sit in the scratch folder, so the same file
  // name under /y keeps its plain path. Alias shims are recognised by file name in any folder.
  struct {
    std::string module, label;
  } cases[] = {
      {"/x/scratch/import-frame.vue", "`build.frameSource` (synthesised as import-frame.vue)"},
      {"/x/scratch/import-entry.ts", "`build.entrySource` (synthesised as import-entry.ts)"},
      {"/x/scratch/vellumtide.plugins.mjs", "`build.pluginsSource` (synthesised as vellumtide.plugins.mjs)"},
      {"/x/scratch/import-frame-install.ts", "`build.frameInstallSource` (synthesised as import-frame-install.ts)"},
      {"/y/import-frame.vue", "/y/import-frame.vue"},
      {"/x/scratch/other.ts", "/x/scratch/other.ts"},
      {"/anywhere/vellumtide.alias.imports.1.ts", "`#imports` (your aliases[].source shim)"},
      {"/x/scratch/vellumtide.alias.imports.1.ts", "`#imports` (your aliases[].source shim)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    // The scratch folder is passed with a trailing slash here and without one in the other tests;
    // both forms must label import-entry.ts alike.
    const auto e = missing_exports("VT_MISSING_EXPORT\t" + c.module + "\tX\n", aliases, kScratch + "/");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->detail(), c.label + "\n    X\n");
  }
}

TEST(ExportMarkers, HintParagraphs) {
  const std::vector<BundleAlias> aliases = {{BundleAlias::Kind::Source, "export {}", "#imports", 0}};
  // A conflict whose module differs only in its folder is related to the group.
  auto e = missing_exports(
      "VT_MISSING_EXPORT\t/r/src/index.ts\tButton\n"
      "VT_NAMESPACE_CONFLICT\t/elsewhere/index.ts\tButton\t/r/a.ts | /r/b.ts\n"
      "VT_NAMESPACE_CONFLICT\t/r/src/index.ts\tOther\t/r/c.ts\n",
      aliases, kScratch);
  EXPECT_TRUE(has(*e->hint(), "AMBIGUOUS STAR RE-EXPORT"));
  EXPECT_TRUE(has(*e->hint(), "\n  - `Button` is exported by BOTH /r/a.ts AND /r/b.ts\n\nRe-export each"));
  // This conflict is in the listed module, but no marker reports `Other` as missing, so it has no
  // bearing on the error.
  EXPECT_FALSE(has(*e->hint(), "`Other`"));
  EXPECT_FALSE(has(*e->hint(), "`default` is missing"));

  e = missing_exports("VT_MISSING_EXPORT\t/x/scratch/import-entry.ts\tdefault\n"
                      "VT_MISSING_EXPORT\t/r/lib.ts\tdefault\n",
                      aliases, kScratch);
  // import-entry.ts is the file made from `build.entrySource`, which lets the hint name that one
  // setting.
  EXPECT_TRUE(has(*e->hint(), "Fix the module `build.entrySource` points at:"));
  EXPECT_FALSE(has(*e->hint(), "genuinely not exported"));  // an other-module group has `default`

  e = missing_exports("VT_MISSING_EXPORT\t/r/lib.ts\tdefault\n", aliases, kScratch);
  // No synthesised file appears in this log to tell which setting is at fault, so the hint lists
  // the possible ones.
  EXPECT_TRUE(has(*e->hint(), "Fix the module `frame / frameInstall / plugins` points at:"));

  e = missing_exports("VT_MISSING_EXPORT\t/r/vellumtide.alias.imports.0.ts\tuseHead\n", aliases, kScratch);
  EXPECT_TRUE(has(*e->hint(), "For the `aliases[].source` shim above, add the missing names to it."));
  // The shim is the sole group here, so the paragraph about ordinary modules would have nothing to
  // refer to.
  EXPECT_FALSE(has(*e->hint(), "genuinely not exported"));
}

TEST(ExportMarkers, ConflictWarning) {
  EXPECT_EQ(namespace_conflict_warning("VT_MISSING_EXPORT\ta\tb\n"), std::nullopt);
  // The first two lines share module and name, so they make one conflict, and the sources of the
  // first are the ones shown. The third line has too few fields and is passed over.
  auto w = namespace_conflict_warning("VT_NAMESPACE_CONFLICT\t/r/i.ts\tButton\t/r/a.ts | /r/b.ts\n"
                                      "VT_NAMESPACE_CONFLICT\t/r/i.ts\tButton\t/r/c.ts\n"
                                      "VT_NAMESPACE_CONFLICT\tonly-one-tab\n");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, "ambiguous_star_reexport");
  EXPECT_TRUE(w->message.starts_with("1 name is exported by two `export *` sources at once"));
  EXPECT_TRUE(has(w->message, "it GUESSES one. `Button` (from /r/a.ts or /r/b.ts). Re-export each"));

  std::string eleven;
  for (int i = 0; i < 11; ++i)
    eleven += "VT_NAMESPACE_CONFLICT\tm\tN" + std::to_string(i) + (i == 10 ? "\n" : "\t | s |  t \n");
  w = namespace_conflict_warning(eleven);
  EXPECT_TRUE(w->message.starts_with("11 names are exported"));
  EXPECT_TRUE(has(w->message, "`N0` (from s or t), "));
  // Ten names are listed and the eleventh becomes `1 more`.
  EXPECT_TRUE(has(w->message, "`N9` (from s or t), and 1 more. Re-export"));
  EXPECT_FALSE(has(w->message, "`N10`"));
  EXPECT_TRUE(has(namespace_conflict_warning("VT_NAMESPACE_CONFLICT\tm\tX\n")->message, "`X` (from )."));
  // Two paths match when their last parts are equal, whatever the folders. A path ending in a
  // slash has no last part to compare, so `/a/` and `/b/` differ, while identical text such as
  // `<unknown>` matches.
  EXPECT_TRUE(same_module("/a/b/x.ts", "/c/x.ts"));
  EXPECT_FALSE(same_module("/a/", "/b/"));
  EXPECT_TRUE(same_module("<unknown>", "<unknown>"));
}

}  // namespace
}  // namespace vellumtide::importer::build_errors
