/*
 * Table tests run text edits on small YAML manifests and compare the whole result, so a lost line
 * feed fails as surely as a wrong key. They move from removing one named block, through removing
 * the build-only blocks together, to inputs that this second step must refuse with an exact
 * message. The last test swaps the comment header at the top for another. The edits work on lines,
 * hence the many cases about comments, indentation and line ends.
 */
#include "core/manifest/manifest_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/manifest/manifest_render.hpp"

namespace vellumtide::live_source::manifest {
namespace {

// `why` labels a failure and `out` is the exact text expected back; the refusal test puts the
// expected error message in `out` instead.
struct TextCase {
  std::string why, in, out;
};

// A block takes the indented and empty lines under its key with it. In the second row `build:`,
// its two settings and the empty line between them vanish, and `scope` moves up under `name`.
TEST(ManifestText, StripTopLevelBlock) {
  // Comment lines and empty lines directly above `build` form a run that goes with it only when
  // the run holds this line. A line of blanks is not empty, so it cuts the marker off from the run
  // and both parts stay.
  const std::string marker = "# Added by `vellumtide eject` on 2024-01-01\n";
  const TextCase cases[] = {
      {"no such block: an exact copy", "name: a\r\nscope: []", "name: a\r\nscope: []"},
      {"the block and its indented and empty lines", "name: a\nbuild:\n  entry: x\n\n  framework: react\nscope: []\n",
       "name: a\nscope: []\n"},
      {"only the first block", "build: 1\nname: a\nbuild: 2\n", "name: a\nbuild: 2\n"},
      {"an indented key is no block", "x:\n  build: 1\n", "x:\n  build: 1\n"},
      {"a comment line is no block", "#build: 1\nname: a\n", "#build: 1\nname: a\n"},
      {"a longer key is another key", "buildx: 1\nbuild: 2\n", "buildx: 1\n"},
      {"no final line feed kept", "name: a\nbuild:\n  entry: x", "name: a"},
      {"carriage returns go when a block goes", "name: a\r\nbuild: 1\r\nscope: []\r\n", "name: a\nscope: []\n"},
      {"the ejection run goes with build", "name: a\n" + marker + "#\n\n# more\nbuild:\n  entry: x\nscope: []\n",
       "name: a\nscope: []\n"},
      {"a run without the marker stays", "name: a\n# mine\n\nbuild: 1\nscope: []\n", "name: a\n# mine\n\nscope: []\n"},
      {"a line of blanks ends the run", "name: a\n" + marker + "  \n# more\nbuild: 1\n",
       "name: a\n" + marker + "  \n# more\n"},
      {"a build block on the first line", "build: 1\nname: a\n", "name: a\n"},
      {"the whole text", "build:\n  a: 1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(strip_top_level_block(c.in, "build"), c.out);
  }
  EXPECT_EQ(strip_top_level_block(marker + "install:\n  a: 1\n", "install"), marker);  // only build takes the run
}

// `unocss` goes whole, but `tailwind` loses only its `build` child, and the key itself goes when
// no other setting stood under it. A child indented by two with its body at three is still
// removed, because the body need only be deeper than its key.
TEST(ManifestText, StripCiOnlyBlocks) {
  // Serves as the start of the input and as the entire expected output, so the strip must stop
  // exactly where `source` ends and leave the leading comment alone.
  const std::string kept = "# Catalog\nname: Acme\nscope: [Button]\nsource:\n  live: true\n";
  const TextCase cases[] = {
      {"nothing to strip: byte for byte", "name: a\r\nscope: []\r\n", "name: a\r\nscope: []\r\n"},
      {"every build-only key",
       kept +
           "build:\n  entry: x\ninstall:\n  skipInstall: true\n\ncssEngine: panda\npandaConfig: p\ncssEngineImports: "
           "[a]\ncssEngineImportsReplaceDefaults: true\nresolveConditions: [s]\naliases:\n  - name: a\nscssShared: "
           "a\nscssLoadPaths: [b]\ndefines:\n  - key: k\nunocss:\n  build:\n    presets: [wind]\n",
       kept},
      {"install lines and the empty line after them", "install:\n  a: 1\n\ntailwind:\n  render: {}\n",
       "tailwind:\n  render: {}\n"},
      {"tailwind with only build goes whole",
       "name: a\ntailwind:\n  # the build\n  build:\n    mode: v4\n\n    config: c\nscope: []\n", "name: a\nscope: []\n"},
      {"tailwind with render keeps render",
       "tailwind:\n  build:\n    mode: v4\n  render:\n    x: 1\nscope: []\n", "tailwind:\n  render:\n    x: 1\nscope: []\n"},
      {"tab-indented build settings", "tailwind:\n  build:\n\t\tmode: v4\n  render: 1\n", "tailwind:\n  render: 1\n"},
      {"a tailwind build body indented by three", "tailwind:\n  build:\n   mode: v4\n   config: c\nname: a\n",
       "name: a\n"},
      {"only build-only blocks", "build:\n  entry: x\n", ""},
      {"unocss last without a final line feed", "name: a\nunocss:\n  build:\n    presets: [x]", "name: a"},
      {"a byte-order mark before the first key", "\xEF\xBB\xBF" "build:\n  entry: x\nname: a\n",
       "\xEF\xBB\xBF" "name: a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(strip_ci_only_blocks(c.in), c.out);
  }
}

// What the line edits cannot strip, or strip into text that is no YAML, is
// refused rather than published.
TEST(ManifestText, StripRefusesWhatItCannotPublish) {
  const std::string not_yaml =
      "the manifest cannot be published: without its build-only blocks it is not valid YAML (a comment at the start "
      "of a line inside one of those blocks, or an anchor defined there and used elsewhere, splits it) — keep those "
      "blocks' lines indented and their anchors to themselves";
  const std::string changed =
      "the manifest cannot be published: removing its build-only blocks would change the rest of it (a line of such "
      "a block that is not indented under its key stays behind) — indent every line of those blocks under their key";
  const auto kept = [](std::string_view key) {
    return fmt::format(
        "the manifest cannot be published: the build-only block `{0}` could not be removed — write it as a plain "
        "`{0}:` block at the start of a line, in block style",
        key);
  };
  const TextCase cases[] = {
      {"a comment at the start of a line inside the block", "build:\n  entry: x\n# note\n  framework: react\nname: a\n",
       not_yaml},
      {"an anchor defined in the block, used elsewhere", "build:\n  entry: &e x\nname: *e\n", not_yaml},
      {"a quoted key", "\"build\":\n  entry: x\nname: a\n", kept("build")},
      {"a space before the colon", "build :\n  entry: x\nname: a\n", kept("build")},
      {"flow style", "{name: a, build: {entry: x}}\n", kept("build")},
      {"a tailwind build indented by four", "tailwind:\n    build:\n      mode: v4\n", kept("tailwind.build")},
      // A flow block continued at the start of a line: the line stays behind
      // as a key of its own.
      {"a line of a block not indented under it", "build: {framework: react,\nentry: x}\nname: a\n", changed},
      // Once the first build block goes, what is left holds one that a
      // second publish of the text would strip.
      {"a block uncovered by another's removal",
       "-0xe: Acme\nscope: [Button]\nbuild:\n  framen]\nbuild:skipInstall: true\ntailw0ind:\n  build:\n  er:\n    x: 1\n",
       "the manifest cannot be published: removing its build-only blocks uncovers another one — write each build-only "
       "key once, as a plain block at the start of a line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Stays empty when nothing is thrown, and since each row expects a message, a manifest that
    // gets through fails the comparison below.
    std::string error;
    try {
      strip_ci_only_blocks(c.in);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.out);
  }
}

// The preamble is the run of comment and empty lines before the first key, and it is replaced
// whole when it holds a seeded marker line. The row with one marker directly above `name` gains an
// empty line between the new header and the key, while a bare header without a line feed gets
// none.
TEST(ManifestText, RewriteImportSeedPreamble) {
  const std::string ci = std::string(kCiManifestHeader);
  const std::string seeded = std::string(kLiveManifestHeader);
  const TextCase cases[] = {
      {"a seeded header", seeded + "\n\nname: a\n", ci + "\n\nname: a\n"},
      {"one marker is enough", "# Continuously rebuilt from your repo\nname: a\n", ci + "\n\nname: a\n"},
      {"the user's own words stay", "# My design system\n\nname: a\n", "# My design system\n\nname: a\n"},
      {"only the header", seeded, ci},
      {"only the header and a line feed", seeded + "\n", ci + "\n"},
      {"a line of blanks ends the preamble and stays", seeded + "\n  \nname: a", ci + "\n\n  \nname: a"},
      {"no preamble", "name: a\n# Continuously rebuilt from your repo\n",
       "name: a\n# Continuously rebuilt from your repo\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rewrite_import_seed_preamble(c.in), c.out);
  }
  // Pins the header's length in bytes, because the rows above build their expected text from the
  // same constant and would not notice an edit to it.
  EXPECT_EQ(kCiManifestHeader.size(), 437u);
}

}  // namespace
}  // namespace vellumtide::live_source::manifest
