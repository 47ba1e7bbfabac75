/*
 * Checks what happens to manifest keys the reader doesn't know. The reader reports tracked paths,
 * dotted_path strips them to the form a user would write, check_misplaced_keys throws when such a
 * key names a setting that belongs elsewhere and is unset there, and warn_unknown_keys makes
 * warnings with a suggestion from suggest_known_key. The order counts: the misplaced check comes
 * before the warnings, since it ends the load. The helper run repeats these steps for the table,
 * and the last test goes through load_manifest itself.
 */
#include "core/manifest/manifest_keys.hpp"

#include <gtest/gtest.h>

#include "core/manifest/manifest.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::manifest {
namespace {

// A ? segment marks an optional block and is dropped, while list indexes stay, as they tell which
// entry is meant.
TEST(ManifestKeys, DottedPath) {
  EXPECT_EQ(dotted_path("build.?.entryy"), "build.entryy");
  EXPECT_EQ(dotted_path("peers.0.urll"), "peers.0.urll");
  EXPECT_EQ(dotted_path("colour"), "colour");
  EXPECT_EQ(dotted_path("a..b.?"), "a..b");  // empty segments stay
  EXPECT_EQ(dotted_path("?.entryy"), "entryy");
  EXPECT_EQ(dotted_path("?"), "");
}

// The allowed distance grows with the length of the key. Swapping two letters costs 2, which
// build.entyr can afford with its limit of 3 and nmae can't with its limit of 1.
TEST(ManifestKeys, Suggestions) {
  ASSERT_EQ(known_manifest_keys().size(), 41u);
  struct {
    std::string_view key;
    std::optional<std::string_view> want;
  } cases[] = {
      {"Build.Entry_Source", "build.entrySource"},  // stage 1, all segments
      {"Entry", "build.entry"},                     // stage 1, last segment
      {"tailwind.mode", "tailwind.build.mode"},     // stage 1, first and last of three
      {"build.entyr", "build.entry"},               // stage 2, distance 2 within 3
      {"nmae", std::nullopt},                       // distance 2, limit 1
      {"nam", "name"},
      {"config", "tailwind.build.config"},  // a tie: the earlier entry
      {"buld", std::nullopt},
      {"-", std::nullopt},
      {"\u0438\u043c\u044f", std::nullopt},
      {std::string_view("entry\0", 6), "build.entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(suggest_known_key(c.key), c.want);
  }
}

// At most one part is filled, as run returns before the warning pass when the misplaced-key check
// throws.
struct Outcome {
  std::string error;
  std::vector<std::string> warnings;
};

// The raw read, the misplaced-key check and the warning pass, as the loader
// runs them.
Outcome run(const std::string& yaml) {
  std::vector<std::string> unknown;
  read_manifest(yaml, [&](const std::string& tracked) { unknown.push_back(dotted_path(tracked)); });
  Outcome out;
  try {
    check_misplaced_keys(unknown, "/r/vellumtide.yaml", [&] { return read_plain_value(yaml); });
  } catch (const ManifestError& e) {
    out.error = e.what();
    // No warnings are gathered beside an error.
    return out;
  }
  std::vector<importer::BuildWarning> warnings;
  // The reader reports a repeated key at each occurrence, so dropping repeats is left to this
  // pass: two colour lines end in one warning.
  warn_unknown_keys(unknown, warnings);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.code, "unknown_manifest_key");
    out.warnings.push_back(w.message);
  }
  return out;
}

std::string warning(std::string_view key, std::string_view suggestion = "") {
  return fmt::format(
      "`vellumtide.yaml` key `{}` is not read by the build and was ignored.{} Nothing else reports this, so a "
      "manifest that names a real setting with the wrong spelling builds green and produces a different bundle.",
      key, suggestion.empty() ? "" : fmt::format(" Did you mean `{}`?", suggestion));
}

std::string misplaced(std::string_view found, std::string_view expected) {
  return fmt::format("MisplacedKey {} -> {}", found, expected);
}

TEST(ManifestKeys, MisplacedKeysAndWarnings) {
  const std::string build = "build:\n  framework: react\n  entry: a\n";
  // A stray key that spells a setting exactly is an error only while the setting itself is unset.
  // So entry alone fails, entry beside a filled build.entry warns, and entry beside `build.entry:
  // ~` fails again, since null counts as unset. A near spelling such as Entry only warns. The tag
  // in `tailwind: !t` doesn't hide the block: mode v3 is found in it, so the stray mode warns.
  struct {
    std::string yaml;
    // The reader reports docs as an unknown key, yet the first row expects neither an error nor a
    // warning for it.
    Outcome want;
  } cases[] = {
      {"components:\n  - notes: x\ndocs: {a: 1}\n" + build, {}},
      {"colour: 1\ncolour: 2\n", {"", {warning("colour")}}},
      {"buld:\n  entry: a\n", {"", {warning("buld")}}},
      {"config: x\n", {"", {warning("config", "tailwind.build.config")}}},
      {"entry: a\n", {misplaced("entry", "build.entry"), {}}},
      {"entry: a\n" + build, {"", {warning("entry", "build.entry")}}},
      {"entry: a\nbuild:\n  framework: react\n  entry: ~\n", {misplaced("entry", "build.entry"), {}}},
      {"mode: v4\n", {misplaced("mode", "tailwind.build.mode"), {}}},
      {"build:\n  framework: react\n  mode: v4\n", {misplaced("build.mode", "tailwind.build.mode"), {}}},
      {"tailwind:\n  globalsCss: [a]\n", {misplaced("tailwind.globalsCss", "tailwind.build.globalsCss"), {}}},
      {"build:\n  framework: react\n  globalsCss: [a]\n",
       {"", {warning("build.globalsCss", "tailwind.build.globalsCss")}}},
      {"build:\n  framework: react\n  scssShared: a\n", {misplaced("build.scssShared", "scssShared"), {}}},
      {"Entry: a\n", {"", {warning("Entry", "build.entry")}}},
      {"peers:\n  - {specifier: a, url: b, urll: c}\n", {"", {warning("peers.0.urll")}}},
      // a key under several list entries is checked once, and named at its first
      {"peers:\n  - {specifier: a, url: b, entry: c}\n  - {specifier: d, url: e, entry: f}\n",
       {misplaced("peers.0.entry", "build.entry"), {}}},
      {"peers:\n  - {specifier: a, url: b, entry: c}\n  - {specifier: d, url: e, entry: f}\n" + build,
       {"", {warning("peers.0.entry"), warning("peers.1.entry")}}},
      {"mode: v4\ntailwind: !t\n  build: {mode: v3}\n", {"", {warning("mode", "tailwind.build.mode")}}},
      // a manifest the plain re-read cannot take counts as a null document
      {"mode: v4\ntailwind:\n  build: {mode: v3}\nother: {a: 1, a: 2}\n", {misplaced("mode", "tailwind.build.mode"), {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Outcome got = run(c.yaml);
    if (got.error.starts_with("manifest at")) {
      // Checked in full once below; here the two fields tell the rows apart.
      const std::size_t a = got.error.find('`') + 1;
      const std::string found = got.error.substr(a, got.error.find('`', a) - a);
      // The added 10 is the length of the searched text, so b stands on the first letter of the
      // expected path.
      const std::size_t b = got.error.rfind("whatever `") + 10;
      got.error = misplaced(found, got.error.substr(b, got.error.find('`', b) - b));
    }
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.warnings, c.want.warnings);
  }
  EXPECT_EQ(run("tailwind:\n  globalsCss: [a]\n").error,
            "manifest at /r/vellumtide.yaml: `tailwind.globalsCss` is not read by the build — `globalsCss` is a "
            "`tailwind.build:` key, not a `tailwind:` key. Move it there. A key in the wrong block is dropped without "
            "being read: the build succeeds and the bundle silently lacks whatever `tailwind.build.globalsCss` "
            "configures.");
}

// The plain re-read is a second parse of the whole text: it runs only when
// an unknown path names a known setting, and then once.
TEST(ManifestKeys, ReadsTheDocumentOnlyForAMisplacedCandidate) {
  const std::string build = "build:\n  framework: react\n  entry: a\n";
  // In the second row both mode and entry are candidates, so a single read shows that the document
  // is kept from one candidate to the next.
  struct {
    std::string yaml;
    int reads;
  } cases[] = {
      {"colour: 1\nbuld:\n  entry: a\nnmae: x\n" + build, 0},
      {"mode: v4\ntailwind: !t\n  build: {mode: v3}\nentry: a\n" + build, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::vector<std::string> unknown;
    read_manifest(c.yaml, [&](const std::string& tracked) { unknown.push_back(dotted_path(tracked)); });
    // A count of 0 would prove nothing if the reader had reported no unknown key.
    ASSERT_FALSE(unknown.empty());
    int reads = 0;
    check_misplaced_keys(unknown, "/r/vellumtide.yaml", [&] {
      ++reads;
      return read_plain_value(c.yaml);
    });
    EXPECT_EQ(reads, c.reads);
  }
}

// Warnings come from a successful load only, before the additionalModules one.
TEST(ManifestKeys, WarningsOfALoad) {
  testing::TempDir dir;
  testing::write_text(dir / "a.tsx", "");
  testing::write_text(dir / "vellumtide.yaml",
                      "nmae: x\nbuild:\n  framework: react\n  entry: a.tsx\n  entyr: b\nadditionalModules: [x]\n");
  const Manifest m = load_manifest(dir / "vellumtide.yaml");
  ASSERT_EQ(m.warnings.size(), 3u);
  EXPECT_EQ(m.warnings[0].message, warning("nmae"));
  EXPECT_EQ(m.warnings[1].message, warning("build.entyr", "build.entry"));
  EXPECT_EQ(m.warnings[2].code, "additional_modules_not_shared");
  // Both manifests have the stray nmae, but the second one fails to load, so the caller gets the
  // exception and no warnings.
  testing::write_text(dir / "vellumtide.yaml", "nmae: x\nbuild:\n  framework: vue\n  entry: missing.tsx\n");
  EXPECT_THROW(load_manifest(dir / "vellumtide.yaml"), ManifestError);
}

}  // namespace
}  // namespace vellumtide::live_source::manifest
