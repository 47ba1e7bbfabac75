// The pieces around a live build: the permits a build runs on, finding a
// registration's sources, the newest file time of a repository, the build
// marker and the start-up sweep that compares the two.

#include "core/live_source/build_loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "tests/support/temp.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::live_source::build_loop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using workspace_sync_engine::has_line;
using workspace_sync_engine::kWorkspace;

// Sets the path's own modification time (a link's, not its target's) to
// `ms` after the epoch; negative lies before it.
void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  struct timespec times[2];
  // The first entry is the access time, which stays as it is.
  times[0] = {0, UTIME_OMIT};
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  // Division truncates toward zero, so a negative input can leave a negative rest, while the
  // nanoseconds field must lie between 0 and 999'999'999. One second is borrowed: -1 gives 0 s and
  // -1 ms, which becomes -1 s and 999 ms. For -5'000 the rest is 0 and nothing is borrowed.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  times[1] = {static_cast<time_t>(seconds), static_cast<long>(rest * 1'000'000)};
  // A failed assertion returns from this helper only; the calling test goes on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(BuildPermits, AManualBuildTakesTheExtraPermitOnceAndThenWaitsInLine) {
  runtime::Runtime rt{2};
  runtime::Semaphore regular(1);
  runtime::Semaphore manual(1);
  // Blocks the test thread until a permit is granted, so it may be called only when one is free.
  // The case that has to wait uses a race against a timer instead.
  auto take = [&](bool manual_trigger) { return rt.block_on(take_build_permit(manual_trigger, regular, manual)); };

  runtime::Semaphore::Permit watch = take(false);  // the one regular permit
  runtime::Semaphore::Permit first_manual = take(true);
  EXPECT_EQ(manual.available(), 0u) << "the first manual build runs at once on the extra permit";
  // The second manual build waits for a regular permit.
  auto waited = rt.block_on(runtime::race(take_build_permit(true, regular, manual), runtime::sleep_for(100ms)));
  // Index 1 is the timer, so the request was still waiting after 100 ms. Losing the race must also
  // take that request out of the line; otherwise it could receive the permit released next, and
  // the following take would not return.
  EXPECT_EQ(waited.index(), 1u) << "a second manual build did not wait";
  watch.release();
  runtime::Semaphore::Permit second_manual = take(true);
  // The first manual build still holds the extra permit, so the second one must have taken the
  // regular permit that was just released.
  EXPECT_EQ(regular.available(), 0u);
  first_manual.release();
  // The extra permit goes back to its own semaphore and does not enlarge the regular one.
  EXPECT_EQ(manual.available(), 1u);
}

TEST(BuildPermits, CountsPastTheSemaphoresRangeAreClamped) {
  // The inputs are 2^64 - 1, 2^61 and 2^61 - 1, and all three come back as the limit. The
  // semaphore below is then built with that limit to show that it accepts the value.
  EXPECT_EQ(max_concurrent_builds("18446744073709551615"), kMaxBuildPermits);
  EXPECT_EQ(max_concurrent_builds("2305843009213693952"), kMaxBuildPermits);
  EXPECT_EQ(max_concurrent_builds("2305843009213693951"), kMaxBuildPermits);
  runtime::Semaphore clamped(kMaxBuildPermits);
  EXPECT_EQ(clamped.available(), kMaxBuildPermits);
}

// A registered repository with a loadable manifest.
struct SourcesTest : ::testing::Test {
  // The live-sources registry lies below the home folder, so a temporary home keeps the tests away
  // from the user's own registry.
  testing::TempHome home;
  testing::TempDir repo_dir;
  // Must stay declared after repo_dir, whose path it copies.
  fs::path repo = repo_dir.path();

  void SetUp() override {
    testing::write_text(repo / "src/index.tsx", "export const A = 1;\n");
    testing::write_text(repo / "vellumtide.yaml", "name: Kit\nbuild:\n  framework: react\n  entry: src/index.tsx\n");
  }
  // Writes the two records that have to agree: the registry entry, always for kWorkspace, and the
  // sidecar inside the repository, whose workspace and manifest path the caller can vary to create
  // a mismatch.
  void register_kit(std::optional<std::string> workspace = kWorkspace, const std::string& manifest = "vellumtide.yaml") {
    registry::upsert({kWorkspace, "kit", repo});
    sidecar::Sidecar record;
    record.design_systems.push_back(
        {.workspace_id = std::move(workspace), .slug = "kit", .manifest_path = manifest, .created_at = 1});
    sidecar::write(repo, record);
  }
  // Turns the outcome into text so that one comparison covers both ways. A load that unexpectedly
  // succeeds gives "(loaded)", which matches none of the expected messages.
  std::string sources_error(const std::string& slug = "kit") {
    try {
      load_sources(kWorkspace, slug);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(loaded)";
  }
};

TEST_F(SourcesTest, EachFailingCheckHasItsMessage) {
  const std::string record = (repo / ".vellumtide/live.json").string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // a prefix when it ends in "…"
  };
  // Each case breaks one link of the chain from registry to repository root to sidecar to entry. A
  // root that is a file is reported like a missing one. An entry without a workspace, one of
  // another workspace and one whose manifest path leaves the repository are all reported as if
  // there were no entry.
  const Case cases[] = {
      {"registry unreadable", [&] { testing::write_text(home.path() / ".vellumtide/live-sources.json", "{"); },
       "reading live-sources registry: parsing …"},
      {"not registered", [] {}, "slug `kit` isn't in the live-sources registry — was init-live run on this machine?"},
      {"root gone",
       [&] {
         register_kit();
         fs::rename(repo, repo.string() + "-moved");
       },
       "registered repo root `" + repo.string() +
           "` no longer exists — re-run init-live from the new location to re-register"},
      {"root is a file",
       [&] {
         register_kit();
         fs::remove_all(repo);
         testing::write_text(repo, "x");
       },
       "registered repo root `" + repo.string() +
           "` no longer exists — re-run init-live from the new location to re-register"},
      {"record unreadable",
       [&] {
         register_kit();
         testing::write_text(repo / ".vellumtide/live.json", "[");
       },
       "reading sidecar: parsing …"},
      {"record gone",
       [&] {
         register_kit();
         fs::remove(repo / ".vellumtide/live.json");
       },
       "sidecar at " + record + " no longer exists — re-run init-live to recreate it"},
      {"entry without workspace", [&] { register_kit(std::nullopt); },
       "sidecar lists no entry for slug `kit` in workspace `ws_1` — registry and sidecar are out of sync"},
      {"entry of another workspace", [&] { register_kit("ws_2"); },
       "sidecar lists no entry for slug `kit` in workspace `ws_1` — registry and sidecar are out of sync"},
      {"manifest path leading out", [&] { register_kit(kWorkspace, "../elsewhere/vellumtide.yaml"); },
       "sidecar lists no entry for slug `kit` in workspace `ws_1` — registry and sidecar are out of sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an unregistered repository with fresh sources. The moved copy lies
    // beside the temporary folder, not inside it, so it has to be removed by name. That happens
    // only when a later case starts, so the case that moves the root must not be the last.
    fs::remove_all(home.path() / ".vellumtide");
    fs::remove_all(repo);
    fs::remove_all(repo.string() + "-moved");
    SetUp();
    c.arrange();
    const std::string error = sources_error();
    // The ellipsis takes three bytes in UTF-8, so cutting three bytes leaves the prefix. Searching
    // backwards from position 0 can match only at the start of the error.
    if (c.message.ends_with("…"))
      EXPECT_EQ(error.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << error;
    else
      EXPECT_EQ(error, c.message);
  }
}

TEST_F(SourcesTest, TheFirstMatchingEntryIsReturned) {
  register_kit();
  const LiveSources sources = load_sources(kWorkspace, "kit");
  EXPECT_EQ(sources.repo_root, repo);
  EXPECT_EQ(sources.entry.slug, "kit");
  EXPECT_EQ(sources.entry.manifest_path, "vellumtide.yaml");
  EXPECT_EQ(sources.entry.workspace_id, kWorkspace);
}

TEST(MaxMtimeUnder, CountsEverythingBelowTheRootButIgnoredFoldersAndLinkTargets) {
  testing::TempDir dir;
  // The repository lies below a folder with an ignored name: only the names
  // below the root are held against the list.
  const fs::path root = dir / "build" / "repo";
  testing::write_text(root / "src/a.ts", "a");
  testing::write_text(root / "node_modules/pkg/index.js", "x");
  testing::write_text(root / "src/dist/out.js", "x");
  testing::write_text(root / "big/inner.txt", "x");
  testing::write_text(root / "old.txt", "x");
  fs::create_directory_symlink(root / "big", root / "link");
  // The ignored folders and their contents get a later time than anything that should count, so a
  // wrongly visited entry would show up as 9'000'000.
  set_mtime_ms(root / "node_modules/pkg/index.js", 9'000'000);
  set_mtime_ms(root / "node_modules/pkg", 9'000'000);
  set_mtime_ms(root / "node_modules", 9'000'000);
  set_mtime_ms(root / "src/dist/out.js", 9'000'000);
  set_mtime_ms(root / "src/dist", 9'000'000);
  set_mtime_ms(root / "big/inner.txt", 8'000'000);  // reached only through the link: not counted
  set_mtime_ms(root / "old.txt", -5'000);
  set_mtime_ms(root / "src/a.ts", 3'000'123);
  // Folders count with their own time too, and adding a file sets that time to the present. They
  // are therefore dated after their contents were created, or the present time would win.
  set_mtime_ms(root / "src", 1'000);
  set_mtime_ms(root / "big", 1'000);
  set_mtime_ms(root / "link", 2'500'000);
  set_mtime_ms(root, 9'999'999);  // the root's own time does not count

  // big/inner.txt counts as a file of the repository itself.
  EXPECT_EQ(max_mtime_under(root), 8'000'000u);
  // From here the newest entry is taken away step by step so that the next one becomes the
  // maximum: a.ts with 3'000'123, the link with 2'500'000, then the folder src with 1'000.
  // Removing big also leaves the link dangling, and it still counts.
  fs::remove_all(root / "big");
  EXPECT_EQ(max_mtime_under(root), 3'000'123u);
  fs::remove(root / "src/a.ts");
  // Removing a.ts has set the folder's time to the present, so it is put back before the next
  // comparison.
  set_mtime_ms(root / "src", 1'000);
  EXPECT_EQ(max_mtime_under(root), 2'500'000u) << "the link counts with its own time";
  fs::remove(root / "link");
  EXPECT_EQ(max_mtime_under(root), 1'000u);
  // Now src and old.txt both lie before 1970. Such times give 0 and do not wrap around to a huge
  // unsigned number.
  set_mtime_ms(root / "src", -1);
  EXPECT_EQ(max_mtime_under(root), 0u) << "nothing from 1970 on";
  // A missing root gives 0 as well, not an error.
  EXPECT_EQ(max_mtime_under(dir / "missing"), 0u);
}

TEST(BuildMarker, TextIsReadBackAndOddValuesCountAsAbsent) {
  EXPECT_EQ(marker_text(1712345678901), R"({"maxMtimeMs":"1712345678901"})");
  EXPECT_EQ(marker_text(0), R"({"maxMtimeMs":"0"})");
  // The value may be a JSON integer or a text of digits with at most one leading plus; signs,
  // spaces or letters beyond that make the marker count as absent. Texts are accepted up to 2^128
  // - 1 and anything above the 64-bit range is lowered to UINT64_MAX, while 2^128 is rejected. The
  // whole document must parse, so trailing text also makes it absent.
  struct {
    const char* text;
    std::optional<std::uint64_t> recorded;
  } cases[] = {
      {R"({"maxMtimeMs":"1712345678901"})", 1712345678901},
      {R"({ "maxMtimeMs" : "+42", "other": 1 })", 42},
      {R"({"maxMtimeMs":42})", 42},
      {R"({"maxMtimeMs":18446744073709551615})", UINT64_MAX},
      {R"({"maxMtimeMs":"340282366920938463463374607431768211455"})", UINT64_MAX},  // 2^128 - 1
      {R"({"maxMtimeMs":"340282366920938463463374607431768211456"})", std::nullopt},
      {R"({"maxMtimeMs":-1})", std::nullopt},
      {R"({"maxMtimeMs":1.5})", std::nullopt},
      {R"({"maxMtimeMs":"-1"})", std::nullopt},
      {R"({"maxMtimeMs":" 12"})", std::nullopt},
      {R"({"maxMtimeMs":"12x"})", std::nullopt},
      {R"({"maxMtimeMs":"++1"})", std::nullopt},
      {R"({"maxMtimeMs":""})", std::nullopt},
      {R"({"maxMtimeMs":null})", std::nullopt},
      {R"({"other":"12"})", std::nullopt},
      {R"(["12"])", std::nullopt},
      {R"({"maxMtimeMs":"12"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_marker_text(c.text), c.recorded);
  }
}

TEST(BuildMarker, IsWrittenCompactIntoItsFolderAndNeverThroughALink) {
  testing::TempDir dir;
  const fs::path folder = dir / "repo/.vellumtide-live-build/kit";
  EXPECT_EQ(read_build_marker(folder), std::nullopt);
  // None of the folders on this path exist yet; the write creates them.
  write_build_marker(folder, 1234);
  EXPECT_EQ(testing::read_text(folder / "last-built.json"), R"({"maxMtimeMs":"1234"})");
  EXPECT_EQ(read_build_marker(folder), 1234u);
  // A smaller value replaces a larger one, so the marker is no running maximum, and nothing of the
  // longer old text may remain.
  write_build_marker(folder, 99);
  EXPECT_EQ(read_build_marker(folder), 99u);

  // A link in the marker's place (say, committed to the repository) is
  // neither written through nor read.
  testing::write_text(dir / "outside.txt", R"({"maxMtimeMs":"5"})");
  fs::remove(folder / "last-built.json");
  fs::create_symlink(dir / "outside.txt", folder / "last-built.json");
  EXPECT_THROW(write_build_marker(folder, 7), Error);
  EXPECT_EQ(testing::read_text(dir / "outside.txt"), R"({"maxMtimeMs":"5"})");
  // The link's target holds a valid marker, so an absent result shows that the link itself was
  // refused and not that parsing failed.
  EXPECT_EQ(read_build_marker(folder), std::nullopt);

  // A folder that cannot be created is the error.
  testing::write_text(dir / "file", "x");
  EXPECT_THROW(write_build_marker(dir / "file/kit", 7), Error);
}

// The sweep against a real engine record and the machine's registry.
struct ResumeTest : workspace_sync_engine::WorkspaceEngineTest {
  testing::TempHome home;
  testing::TempDir repo_dir;
  fs::path repo = repo_dir.path();
  fs::path marker_folder = repo / ".vellumtide-live-build/kit";

  void SetUp() override {
    testing::write_text(repo / "src/index.tsx", "export const A = 1;\n");
    testing::write_text(repo / "vellumtide.yaml", "name: Kit\nbuild:\n  framework: react\n  entry: src/index.tsx\n");
    registry::upsert({kWorkspace, "kit", repo});
    sidecar::upsert_entry(repo, kWorkspace, {.slug = "kit", .manifest_path = "vellumtide.yaml", .created_at = 1});
    // Runs after the writes above, which set these times to the present. The sidecar's folder
    // keeps its present time; a marker of 5'000'000 can still lead to a skip only because that
    // folder is not counted.
    for (const fs::path& p : {repo / "src/index.tsx", repo / "vellumtide.yaml", repo / "src"})
      set_mtime_ms(p, 5'000'000);
    put_row(workspace_sync_engine::ds_row("d1", "kit", 100, "name: Kit\n"));
    make_engine(workspace_sync_engine::Timings{.build_settle = 200ms});
  }
  // The capture lives for one sweep, so the returned lines do not include those of an earlier one.
  std::vector<std::string> sweep() {
    logging::ScopedCapture capture;
    resume_live_builds_if_needed(engine);
    return capture.messages();
  }
};

TEST_F(ResumeTest, RebuildsExactlyTheRepositoriesNewerThanTheirMarker) {
  const std::string skipped = "[ws:ws_1] resume: kit unchanged since last build, skipping";
  const std::string scheduled = "[ws:ws_1] resume: scheduling rebuild for kit (files changed since last build)";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const std::string& line;
    bool builds;
  };
  // The newest time is 5'000'000 unless a case changes it. A rebuild needs a time strictly later
  // than the marker: 5'000'000 and 6'000'000 skip, 4'999'999 rebuilds. An absent or unreadable
  // marker rebuilds too, but when every time lies before 1970 the sweep skips even without a
  // marker.
  const Case cases[] = {
      {"marker equal", [&] { write_build_marker(marker_folder, 5'000'000); }, skipped, false},
      {"marker newer", [&] { write_build_marker(marker_folder, 6'000'000); }, skipped, false},
      {"a file 1 ms newer", [&] { write_build_marker(marker_folder, 4'999'999); }, scheduled, true},
      {"no marker", [] {}, scheduled, true},
      {"marker unreadable", [&] { testing::write_text(marker_folder / "last-built.json", R"({"maxMtimeMs":-1})"); },
       scheduled, true},
      {"nothing countable",
       [&] {
         for (const fs::path& p : {repo / "src/index.tsx", repo / "vellumtide.yaml", repo / "src"})
           set_mtime_ms(p, -1'000);
       },
       skipped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo / ".vellumtide-live-build");
    for (const fs::path& p : {repo / "src/index.tsx", repo / "vellumtide.yaml", repo / "src"})
      set_mtime_ms(p, 5'000'000);
    c.arrange();
    // A new engine for each case keeps a build scheduled by an earlier one from still showing as
    // pending.
    finish_engine();
    make_engine(workspace_sync_engine::Timings{.build_settle = 200ms});
    const auto lines = sweep();
    EXPECT_TRUE(has_line(lines, c.line)) << ::testing::PrintToString(lines);
    EXPECT_EQ(engine->build_pending("kit"), c.builds);
  }
}

TEST_F(ResumeTest, ProblemsOfOneEntryAreLoggedAndTheNextIsStillLookedAt) {
  // Registered first: one whose root is gone, one without a record, one
  // whose manifest does not load.
  testing::TempDir other;
  // Puts these four entries in the registry, with kit last, so that its rebuild shows the sweep
  // went past each problem before it.
  registry::write({{kWorkspace, "gone", repo / "missing"},
                   {kWorkspace, "bare", other.path()},
                   {kWorkspace, "broken", repo},
                   {kWorkspace, "kit", repo}});
  // The entry exists but names a manifest file that does not, so lookup succeeds and loading
  // fails.
  sidecar::upsert_entry(repo, kWorkspace, {.slug = "broken", .manifest_path = "nope.yaml", .created_at = 1});
  const auto lines = sweep();
  // A repository whose root is gone is passed over without a line of its own.
  EXPECT_EQ(workspace_sync_engine::count_prefix(lines, "[ws:ws_1] resume: gone"), 0u);
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] resume: bare has no readable manifest, skipping"));
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] resume: broken has no readable manifest, skipping"));
  // No marker was written for kit, so it counts as changed.
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] resume: scheduling rebuild for kit (files changed since last build)"));
  EXPECT_TRUE(engine->build_pending("kit"));

  // With the whole registry unreadable there are no entries to visit: the sweep logs one line and
  // returns without throwing.
  testing::write_text(home.path() / ".vellumtide/live-sources.json", "not json");
  const auto failed = sweep();
  EXPECT_EQ(workspace_sync_engine::count_prefix(failed, "[ws:ws_1] resume: reading live-sources registry failed: "),
            1u)
      << ::testing::PrintToString(failed);
}

}  // namespace
}  // namespace vellumtide::live_source::build_loop
