/*
 * Exercises the live.json record kept under a repository's .vellumtide folder, from parsing and
 * serializing up to upserts and strips on disk. Entries are keyed by workspace and slug together.
 * The fixture gives each file test its own temporary repository, where a test plants text or
 * upserts entries and then compares the parsed record, the raw text or the inode. The last two
 * tests need no files: they cover number formatting and the tailwind mode.
 */
#include "core/live_source/sidecar.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the helper
// processes get the same environment.
extern char** environ;

namespace vellumtide::live_source::sidecar {
namespace {
namespace fs = std::filesystem;

// Compared as raw text, so key order, indentation and number format all count.
const fs::path kGolden = fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/live_source/live.json";

struct SidecarTest : ::testing::Test {
  testing::TempDir repo;
  // Built from `repo`, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path file = repo.path() / ".vellumtide" / "live.json";

  void put(const std::string& text) { testing::write_text(file, text); }
  // Replacing a file by another changes the inode even when the text is equal, which a text
  // comparison would miss. A failed stat gives 0.
  ino_t inode() const {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

using testing::error_of;

// Leaves workspace_id unset. In an expected record that stands for an entry without a workspace;
// in an upsert the workspace argument fills it in.
SidecarEntry entry(std::string slug, std::string manifest, double created_at) {
  return {.slug = std::move(slug), .manifest_path = std::move(manifest), .created_at = created_at};
}

// A record an older writer left: version 1, an integer createdAt, a null
// workspaceId, keys in another order and one unknown key. The next change
// writes the standard layout.
TEST_F(SidecarTest, AnOlderRecordIsRewrittenInTheGoldenLayout) {
  put(R"({"designSystems": [
      {"createdAt": 1.5, "manifestPath": "vellumtide.yaml", "slug": "old", "workspaceId": null},
      {"slug": "kit", "workspaceId": "ws_A", "manifestPath": "x.yaml", "createdAt": 1, "note": "dropped"}
    ], "version": 1})");
  EXPECT_EQ(sidecar_path(repo.path()), file);

  // The ws_A call matches the second planted entry and replaces it, while ws_B has no match and is
  // appended: 2 + 1 = 3 entries.
  upsert_entry(repo.path(), "ws_A", entry("kit", "packages/ui/vellumtide.yaml", 1700000000000));
  const Sidecar returned = upsert_entry(repo.path(), "ws_B", entry("kit", "vellumtide.yaml", 1700000000123));
  EXPECT_EQ(testing::read_text(file), testing::read_text(kGolden));
  // The first upsert already wrote version 2, so the second one read 2 and returns it.
  EXPECT_EQ(returned.version, 2u);
  ASSERT_EQ(returned.design_systems.size(), 3u);
  EXPECT_EQ(returned.design_systems[0].workspace_id, std::nullopt);
  EXPECT_EQ(read(repo.path()), returned);
}

TEST_F(SidecarTest, TheReturnedRecordKeepsTheVersionRead) {
  put(R"({"version": 1, "designSystems": []})");
  // The returned value carries the 1 that was read, while the file already holds 2. A caller that
  // needs the stored version must read again.
  EXPECT_EQ(upsert_entry(repo.path(), "ws", entry("kit", "m.yaml", 1)).version, 1u);
  EXPECT_EQ(read(repo.path())->version, 2u);
}

TEST_F(SidecarTest, RefusesAMalformedFileWholeAndLeavesItUntouched) {
  // Two of the numbers sit just past a type's range: 4294967296 is 2^32, one more than a u32
  // holds, and 1e400 is above the largest double, about 1.8e308.
  struct {
    std::string_view why, text;
  } cases[] = {
      {"empty", ""},
      {"blank", " \n"},
      {"an array at the top", "[]"},
      {"no version", R"({"designSystems": []})"},
      {"no designSystems", R"({"version": 2})"},
      {"an entry without createdAt", R"({"version": 2, "designSystems": [{"slug": "kit", "manifestPath": "m"}]})"},
      {"a repeated key", R"({"version": 2, "version": 2, "designSystems": []})"},
      {"a version that is not a u32", R"({"version": 4294967296, "designSystems": []})"},
      {"a fractional version", R"({"version": 2.5, "designSystems": []})"},
      {"a createdAt of the wrong type",
       R"({"version": 2, "designSystems": [{"slug": "kit", "manifestPath": "m", "createdAt": "1"}]})"},
      {"trailing text", R"({"version": 2, "designSystems": []} {})"},
      {"a createdAt beyond a double",
       R"({"version": 2, "designSystems": [{"slug": "kit", "manifestPath": "m", "createdAt": 1e400}]})"},
  };
  const std::string parsing = "parsing " + file.string() + ": ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put(std::string(c.text));
    // Taken after the planted text is written, so that a later difference can come only from the
    // calls below.
    const ino_t before = inode();
    EXPECT_TRUE(error_of([&] { (void)read(repo.path()); }).starts_with(parsing));
    EXPECT_TRUE(error_of([&] { upsert_entry(repo.path(), "ws", entry("kit", "m", 1)); }).starts_with(parsing));
    // Strip puts its own "reading sidecar at" in front of the parse error, whereas read and upsert
    // pass that error on with the parse prefix first.
    const std::string stripped = error_of([&] { strip_entry(repo.path(), "ws", "kit"); });
    EXPECT_TRUE(stripped.starts_with("reading sidecar at " + file.string() + ": " + parsing)) << stripped;
    EXPECT_EQ(testing::read_text(file), c.text);
    EXPECT_EQ(inode(), before);
  }
}

// Absence is a normal state here, unlike a malformed file: read gives nullopt, even when the
// repository folder itself is missing, and strip returns false without creating the folder.
TEST_F(SidecarTest, AMissingRecordIsNoneAndStripCreatesNothing) {
  EXPECT_EQ(read(repo.path()), std::nullopt);
  EXPECT_EQ(read(repo.path() / "gone"), std::nullopt);
  EXPECT_FALSE(strip_entry(repo.path(), "ws", "kit"));
  EXPECT_FALSE(fs::exists(repo.path() / ".vellumtide"));

  // The upsert has to create the folder as well as the file. The workspace argument wins over the
  // one inside the entry, so "ignored" is not stored.
  const Sidecar record = upsert_entry(repo.path(), "ws", {.workspace_id = "ignored", .slug = "kit", .manifest_path = "m"});
  EXPECT_EQ(record.design_systems.at(0).workspace_id, "ws");
  EXPECT_EQ(read(repo.path()), record);
}

TEST_F(SidecarTest, OnlyEntriesWithTheWorkspaceMatch) {
  // This entry has no workspace, so neither the upserts nor the strips for "ws" and "other" may
  // touch it, although the slug is the same.
  put(R"({"version": 2, "designSystems": [{"slug": "kit", "manifestPath": "legacy.yaml", "createdAt": 5}]})");
  upsert_entry(repo.path(), "ws", entry("kit", "a.yaml", 1));
  upsert_entry(repo.path(), "other", entry("kit", "b.yaml", 2));
  upsert_entry(repo.path(), "ws", entry("kit", "c.yaml", 3));  // replaces in place
  // Order matters in this comparison: c.yaml takes the slot of a.yaml at index 1 and does not move
  // behind b.yaml.
  const std::vector<SidecarEntry> expected = {
      entry("kit", "legacy.yaml", 5),
      {.workspace_id = "ws", .slug = "kit", .manifest_path = "c.yaml", .created_at = 3},
      {.workspace_id = "other", .slug = "kit", .manifest_path = "b.yaml", .created_at = 2},
  };
  EXPECT_EQ(read(repo.path())->design_systems, expected);

  // Slugs are compared with case, so "KIT" finds nothing.
  EXPECT_FALSE(strip_entry(repo.path(), "ws", "KIT"));
  EXPECT_TRUE(strip_entry(repo.path(), "ws", "kit"));
  EXPECT_TRUE(strip_entry(repo.path(), "other", "kit"));
  EXPECT_EQ(read(repo.path())->design_systems, std::vector<SidecarEntry>{entry("kit", "legacy.yaml", 5)});
}

TEST_F(SidecarTest, StrippingTheLastEntryKeepsAnEmptyRecord) {
  upsert_entry(repo.path(), "ws", entry("kit", "m", 1));
  EXPECT_TRUE(strip_entry(repo.path(), "ws", "kit"));
  // The file stays, with an empty array on one line and no line break at the end.
  EXPECT_EQ(testing::read_text(file), "{\n  \"version\": 2,\n  \"designSystems\": []\n}");
  const ino_t before = inode();
  EXPECT_FALSE(strip_entry(repo.path(), "ws", "kit"));
  EXPECT_EQ(inode(), before) << "nothing removed, nothing written";
}

TEST_F(SidecarTest, AFailedWriteThroughStripNamesTheRecordAndKeepsTheOldFile) {
  upsert_entry(repo.path(), "ws", entry("kit", "m", 1));
  // The second entry is still there after "kit" is stripped, so strip has a record to write that
  // is far longer than the 16 byte limit below.
  upsert_entry(repo.path(), "ws", entry("long-enough-slug", "packages/some/where/vellumtide.yaml", 2));
  const std::string text = testing::read_text(file);
  std::string error;
  {
    // The inner block ends the limit before the checks, so they run under normal conditions.
    testing::ScopedFileSizeLimit limit(16);
    error = error_of([&] { strip_entry(repo.path(), "ws", "kit"); });
  }
  // The path appears twice because strip names the record and the write below it names the file it
  // was writing.
  EXPECT_TRUE(error.starts_with("writing sidecar at " + file.string() + ": writing " + file.string() + ": "))
      << error;
  EXPECT_EQ(testing::read_text(file), text);
}

// Both helpers change the same record, each with its own workspace and a count of 50. An update
// that overwrote the other's work would leave fewer than 2 × 50 = 100 entries.
TEST_F(SidecarTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  const std::string program = testing::helper_program("live_registry_helper").string();
  const std::string root = repo.path().string();
  std::vector<pid_t> pids;
  for (const char* ws : {"wsA", "wsB"}) {
    // The list must end in a null pointer. `program` and `root` own the text behind these pointers
    // and outlive the spawn call.
    const char* argv[] = {program.c_str(), "sidecar", root.c_str(), ws, "50", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    pids.push_back(pid);
  }
  // Waiting starts only after both spawns; waiting inside the first loop would run the helpers one
  // after the other and test no overlap.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has meaning only after a normal exit, hence WIFEXITED first. A helper killed
    // by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read(repo.path())->design_systems.size(), 100u);
}

TEST(Sidecar, CreatedAtIsWrittenInItsShortestFormWithWholeNumbersAsDigits) {
  struct {
    double value;
    std::string_view text;
  } cases[] = {
      {1700000000000, "1700000000000.0"},
      {5e15, "5000000000000000.0"},  // still digits just below 10^16
      {1.25, "1.25"},
      {0, "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Sidecar record{.design_systems = {entry("kit", "m", c.value)}};
    const std::string text = serialize(record);
    // The line break in the search text ends the number, so 1.25 cannot match a longer value such
    // as 1.2500001. It also requires createdAt to be the last key of its entry.
    EXPECT_NE(text.find(fmt::format("\"createdAt\": {}\n", c.text)), std::string::npos) << text;
    EXPECT_EQ(parse(text), record);
  }
  // Only the round trip is checked for a value this large, not its spelling.
  const Sidecar huge{.design_systems = {entry("kit", "m", 1e300)}};
  EXPECT_EQ(parse(serialize(huge)), huge);
}

TEST(Sidecar, NormaliseTailwindMode) {
  struct {
    std::string_view in, out, error;
  } cases[] = {
      {"v3", "v3", ""},
      {"  V4 \t", "v4", ""},
      {"NONE", "none", ""},
      {"v2", "", "tailwind mode `v2` is not supported — pick one of v3 | v4 | none"},
      {" V5\n", "", "tailwind mode `v5` is not supported — pick one of v3 | v4 | none"},
      {"", "", "tailwind mode `` is not supported — pick one of v3 | v4 | none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // `out` is assigned only if the call returns, so it stays empty for a refused mode. The error
    // quotes the trimmed, lower-cased input: " V5\n" is reported as `v5`.
    EXPECT_EQ(error_of([&] { out = normalise_tailwind_mode(c.in); }), c.error);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace vellumtide::live_source::sidecar
