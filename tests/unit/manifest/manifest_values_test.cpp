/*
 * Tests the small functions that interpret single manifest values, such as paths, entry names,
 * define values and version numbers. Each is called directly with literal input; the symlink test
 * also makes real directories in a temporary place. The tables put near misses beside valid
 * values, so they mark where each rule ends.
 */
#include "core/manifest/manifest_values.hpp"

#include <limits.h>

#include <gtest/gtest.h>

#include "core/manifest/manifest_raw.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::manifest {
namespace {

namespace fs = std::filesystem;

// The join keeps the text as written: `./` and `..` are not folded, an absolute value replaces the
// base, and an empty one leaves a trailing slash, which `fs::path` compares as different from
// `/repo`.
TEST(ManifestValues, ResolveRelative) {
  EXPECT_EQ(resolve_relative("/repo", ""), fs::path("/repo/"));
  EXPECT_EQ(resolve_relative("/repo", "/abs/x"), fs::path("/abs/x"));
  EXPECT_EQ(resolve_relative("/repo", "../x"), fs::path("/repo/../x"));
  EXPECT_EQ(resolve_relative("/repo/", "./src"), fs::path("/repo/./src"));
  EXPECT_EQ(resolve_relative("/repo", " src"), fs::path("/repo/ src"));  // nothing trimmed
  // A value past PATH_MAX names nothing: it is cut before the join (split
  // into its million names, a 2 MB value cost seconds) and still names
  // nothing.
  std::string names;
  while (names.size() < (2u << 20))
    names += "a/";
  const fs::path joined = resolve_relative("/repo", names);
  // On Linux PATH_MAX is 4096, so the joined path has 6 + 4096 = 4102 bytes, still too long for
  // the next check to accept.
  EXPECT_EQ(joined.native(), "/repo/" + names.substr(0, PATH_MAX));
  EXPECT_FALSE(canonicalize_existing_prefix(joined));
}

TEST(ManifestValues, CanonicalizeExistingPrefix) {
  testing::TempDir dir;
  fs::create_directories(dir / "real/dir");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The temporary directory may itself lie behind a symlink, so the expected paths start from its
  // canonical form.
  const fs::path real = fs::canonical(dir / "real/dir");
  EXPECT_EQ(canonicalize_existing_prefix(dir / "link/dir/missing/a.tsx"), real / "missing/a.tsx");
  EXPECT_EQ(canonicalize_existing_prefix(dir / "link/./dir/a.tsx"), real / "a.tsx");
  EXPECT_EQ(canonicalize_existing_prefix(dir / "link/dir"), real);
  EXPECT_EQ(canonicalize_existing_prefix(dir / "missing/.."), dir / "missing/..");
  EXPECT_EQ(canonicalize_existing_prefix("no-such-dir-anywhere/a/b"), fs::path("no-such-dir-anywhere/a/b"));
  // Paths no file can have: a NUL would name another file to the system,
  // and one of PATH_MAX bytes or more cannot be opened.
  EXPECT_EQ(canonicalize_existing_prefix(dir / std::string("a\0b", 3)), std::nullopt);
  std::string deep;
  // 3000 times 2 gives 6000 bytes, over the limit on Linux; the 2000 taken from it below stay
  // under, so there the link is resolved and the missing names are appended.
  for (int i = 0; i < 3000; ++i)
    deep += "a/";
  EXPECT_EQ(canonicalize_existing_prefix(dir / deep / "x.tsx"), std::nullopt);
  EXPECT_EQ(canonicalize_existing_prefix(dir / "link" / deep.substr(0, 2000) / "x.tsx"),
            real.parent_path() / deep.substr(0, 2000) / "x.tsx");
}

// Outer blanks are trimmed and the part after the last slash or backslash decides: its dot needs
// something on both sides. `src/.env` fails on `.env`, and `file.` fails because nothing follows
// the dot.
TEST(ManifestValues, EntryHasFileShape) {
  struct {
    std::string_view value;
    bool want;
  } cases[] = {
      {"src/index.tsx", true}, {"a.b.c", true},  {"  dist/main.js ", true}, {"dist\\main.js", true},
      {"src", false},          {"src/", false},  {".env", false},           {"src/.env", false},
      {"file.", false},        {"   ", false},   {"src\\", false},          {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(entry_has_file_shape(c.value), c.want);
  }
}

// A value passes as a complete JSON document or as a dotted chain of identifiers. So `production`
// and `undefined` pass without quotes, while an accented letter passes inside a JSON string but
// not bare.
TEST(ManifestValues, DefineValueIsValid) {
  struct {
    std::string_view value;
    bool want;
  } cases[] = {
      {"42", true},           {"true", true},          {"null", true},         {"{\"a\":1}", true},
      {"\"x y\"", true},      {" [1, 2] ", true},      {"-1", true},           {"1e5", true},
      {"process.env.NODE_ENV", true}, {"globalThis.foo", true}, {"production", true}, {"$", true},
      {"undefined", true},    {"NaN", true},           {"a.b.c", true},        {"\"\u00e9\"", true},
      {"", false},            {"hello world", false},  {"'x'", false},         {"a..b", false},
      {"a.", false},          {"1abc", false},         {"a.1b", false},        {"a-b", false},
      {"\u00e9t\u00e9", false}, {"{\"a\":1} x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(define_value_is_valid(c.value), c.want);
  }
}

// Digits are read from the very start up to the first other character; no digits, or a value over
// 32 bits, gives nothing. 4294967295 is the largest that fits, and the long run of zeros shows
// that the value is limited, not the digit count.
TEST(ManifestValues, LeadingMajor) {
  struct {
    std::string_view text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"3.5.13", 3u},      {"10abc", 10u},  {"007", 7u},           {"4294967295.0", 4294967295u},
      {"4294967296", {}},  {"^3.4", {}},    {"=3", {}},            {" 3", {}},
      {"", {}},            {"00000000000000000000002", 2u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leading_major(c.text), c.want);
  }
}

TEST(ManifestValues, StringOrVecIntoVec) {
  using List = std::vector<std::string>;
  EXPECT_EQ(StringOrVec{}.into_vec(), List{});
  EXPECT_EQ(StringOrVec{std::string()}.into_vec(), List{""});
  EXPECT_EQ(StringOrVec{std::string(" a ")}.into_vec(), List{" a "});
  EXPECT_EQ((StringOrVec{List{"b", "a"}}.into_vec()), (List{"b", "a"}));
}

}  // namespace
}  // namespace vellumtide::live_source::manifest
