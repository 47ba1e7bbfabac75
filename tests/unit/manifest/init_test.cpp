/*
 * Covers the helpers behind setting up a manifest: validators for slugs, alias names and define
 * keys, label and display-name builders, the epoch clock reading, and the bump of a manifest's
 * modification time. Validators report through an exception, which `refusal` turns into text so
 * that tables can compare it. The time tests use a fixed clock, and the file tests set known old
 * times before the bump.
 */
#include "core/manifest/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::init {
namespace {

// Returns the error message, or "" when the value is accepted, so an empty error column means
// valid. Exceptions of other types pass through and fail the test.
template <class Check>
std::string refusal(Check check, std::string_view value) {
  try {
    check(value);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// Rules run in the order length, characters, then hyphens at the ends, and the first one broken is
// reported. Length is counted in bytes: "é" breaks the first two rules and is reported as too
// short with 2.
TEST(Init, ValidateSlug) {
  struct {
    std::string_view slug, error;
  } cases[] = {
      {"kit", ""},
      {"123", ""},                               // digits only
      {"my--kit", ""},                           // hyphens in a row
      {"abcdefghijklmnopqrstuvwxyz012345", ""},  // 32
      {"ab", "slug must be 3–32 characters (got 2)"},
      {"abcdefghijklmnopqrstuvwxyz0123456", "slug must be 3–32 characters (got 33)"},
      {"\u00e9", "slug must be 3–32 characters (got 2)"},  // one letter, two bytes
      {"My-kit", "slug must be lower-case kebab — letters, digits, and `-` only (got `My-kit`)"},
      {"my_kit", "slug must be lower-case kebab — letters, digits, and `-` only (got `my_kit`)"},
      {"my kit", "slug must be lower-case kebab — letters, digits, and `-` only (got `my kit`)"},
      {"-kit", "slug cannot start or end with `-` (got `-kit`)"},
      {"kit-", "slug cannot start or end with `-` (got `kit-`)"},
      {"-Kit", "slug must be lower-case kebab — letters, digits, and `-` only (got `-Kit`)"},  // rules in order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(refusal(validate_slug, c.slug), c.error);
  }
}

// An alias name may hold nearly anything, but not `=`, a space, a tab or a line feed. Other blanks
// such as U+00A0 are accepted.
TEST(Init, ValidateAliasName) {
  struct {
    std::string_view name, error;
  } cases[] = {
      {"@/components", ""},
      {"a\rb", ""},            // only space, tab and line feed are refused
      {"a\u00a0b", ""},
      {"", "--alias name cannot be empty"},
      {"a b", "--alias name `a b` cannot contain whitespace or `=`"},
      {"a\tb", "--alias name `a\tb` cannot contain whitespace or `=`"},
      {"a=b", "--alias name `a=b` cannot contain whitespace or `=`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(validate_alias_name, c.name), c.error);
  }
}

// Only the character set and the first character are checked. Empty parts between dots pass, so
// "a..b." is accepted.
TEST(Init, ValidateDefineKey) {
  struct {
    std::string_view key, error;
  } cases[] = {
      {"$", ""},
      {"process.env.NODE_ENV", ""},
      {"a..b.", ""},
      {"", "--define key cannot be empty"},
      {"1abc", "--define key `1abc` must start with a letter, `_`, or `$` (a JS identifier can't start with a digit)"},
      // the owner's rule: a leading "." is refused like a leading digit
      {".a", "--define key `.a` must start with a letter, `_`, or `$` (a JS identifier can't start with a digit)"},
      // the character rule comes first
      {"1-a", "--define key `1-a` must be a JS identifier or dotted path (allowed: a-z, A-Z, 0-9, `_`, `$`, `.`)"},
      {"a b", "--define key `a b` must be a JS identifier or dotted path (allowed: a-z, A-Z, 0-9, `_`, `$`, `.`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(refusal(validate_define_key, c.key), c.error);
  }
}

// Trailing slashes and a final "." are dropped before the last name is taken. Paths that leave no
// usable name, including one ending in "..", get the fallback label.
TEST(Init, FolderLabel) {
  struct {
    std::string_view path, label;
  } cases[] = {
      {"/home/u/my-kit", "my-kit"},
      {"/home/u/my-kit/", "my-kit"},
      {"/home/u/my-kit//.", "my-kit"},
      {"relative/kit", "kit"},
      {"/", "local folder"},
      {".", "local folder"},
      {"/home/u/..", "local folder"},
      {"", "local folder"},
      {"/home/caf\xe9", "caf\ufffd"},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is built from raw bytes, so the invalid byte 0xE9 reaches the function and comes
    // out as the replacement character U+FFFD.
    EXPECT_EQ(folder_label(std::filesystem::path(std::string(c.path))), c.label);
  }
}

// Splits at hyphens, drops empty parts, raises the first letter of each part and joins with single
// spaces. A slug of hyphens alone therefore gives an empty name.
TEST(Init, SlugToDisplayName) {
  struct {
    std::string_view slug, name;
  } cases[] = {
      {"my-design-kit", "My Design Kit"},
      {"-my--kit-", "My Kit"},
      {"v2-kit", "V2 Kit"},
      {"2kit-x", "2kit X"},    // a digit stays
      {"myKit", "MyKit"},      // later letters keep their case
      {"---", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(slug_to_display_name(c.slug), c.name);
  }
}

TEST(Init, NowEpochMsIsWholeMillisecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // The extra 999 microseconds would round up to ...124; the expected ...123 shows that they are
  // cut off.
  FixedClock clock(Clock::WallTime(duration_cast<Clock::WallTime::duration>(milliseconds{1'700'000'000'123} +
                                                                           microseconds{999})));
  EXPECT_EQ(now_epoch_ms(clock), 1'700'000'000'123.0);
  // Five seconds before the epoch would be -5000, but the result is held at 0.
  clock.set(Clock::WallTime(duration_cast<Clock::WallTime::duration>(seconds{-5})));
  EXPECT_EQ(now_epoch_ms(clock), 0.0);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// stat the time is zero.
struct timespec mtime_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

struct timespec atime_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_atim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST(Init, BumpMtimeChangesOnlyTheModificationTime) {
  testing::TempDir dir;
  const auto manifest = dir / "vellumtide.yaml";
  testing::write_text(manifest, "name: Kit\n");
  // Index 0 is the access time and index 1 the modification time. 1,000,000 seconds falls in
  // January 1970, so a bump to the present is easy to tell apart.
  const struct timespec old_times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), old_times, 0), 0);

  bump_mtime_best_effort(manifest);
  EXPECT_GT(mtime_of(manifest).tv_sec, 1'000'000);
  // Must come before the text is read below, since reading a file can move its access time.
  EXPECT_TRUE(same_time(atime_of(manifest), old_times[0]));
  EXPECT_EQ(testing::read_text(manifest), "name: Kit\n");
}

TEST(Init, BumpMtimeIsSilentWhereItCannotWork) {
  testing::TempDir dir;
  // Reaching the next line is part of the test: a missing file must not raise an error, and must
  // not be created either.
  bump_mtime_best_effort(dir / "missing.yaml");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.yaml"));

  // A folder cannot be opened for writing, even by root.
  const struct timespec old_times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  std::filesystem::create_directory(dir / "folder");
  // Set after the folder is created, because creation stamps the current time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "folder").c_str(), old_times, 0), 0);
  bump_mtime_best_effort(dir / "folder");
  EXPECT_TRUE(same_time(mtime_of(dir / "folder"), old_times[1]));

  const auto read_only = dir / "read-only.yaml";
  testing::write_text(read_only, "x");
  // Permissions are removed only after the text is written. The owner can still set explicit times
  // on the next line, as that needs ownership and not write permission.
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, read_only.c_str(), old_times, 0), 0);
  bump_mtime_best_effort(read_only);
  if (::geteuid() != 0) {  // root may write it all the same
    EXPECT_TRUE(same_time(mtime_of(read_only), old_times[1]));
  }
  // Holds for root too: whether or not the time moved, the content stays.
  EXPECT_EQ(testing::read_text(read_only), "x");
}

}  // namespace
}  // namespace vellumtide::live_source::init
