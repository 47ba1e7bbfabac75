/*
 * Exercises a manual build request that travels as a file: touch_entry_for_slug finds the manifest
 * through the registry and the repository's sidecar, writes the request file, then bumps the
 * manifest's modification time. take_manual_request removes the file and tells whether it was
 * recent enough to count. Age is the file's modification time against a clock, so the tests set
 * times with utimensat instead of sleeping. The lookup checks come before the request is written
 * and leave no file when they fail, whereas a failing bump leaves the request behind.
 */
#include "core/live_source/manual_trigger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::manual_trigger {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ManualTriggerTest : ::testing::Test {
  testing::TempHome home;
  testing::TempDir repo;
  // Members are initialised in declaration order, so these two paths must stay below the folders
  // they are built from.
  fs::path requests = home.path() / ".vellumtide" / "live-build-requests";
  fs::path manifest = repo.path() / "packages/ui/vellumtide.yaml";

  // The argument goes into the record alone; the file written is the fixture's manifest in each
  // case. That lets a test record a path that differs from the file on disk.
  void register_kit(const std::string& manifest_path = "packages/ui/vellumtide.yaml") {
    registry::upsert({"ws", "kit", repo.path()});
    sidecar::upsert_entry(repo.path(), "ws", {.slug = "kit", .manifest_path = manifest_path, .created_at = 1});
    testing::write_text(manifest, "name: Kit\n");
    // Backdating to 1,000,000 seconds after the epoch makes a later bump visible as any larger
    // tv_sec.
    const struct timespec old_times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), old_times, 0), 0);
  }

  // A request file whose modification time is `age` before the clock.
  void put_request(const FixedClock& clock, std::chrono::nanoseconds age) {
    const fs::path path = *request_path("ws", "kit");
    testing::write_text(path, "");
    // A negative age lands after the clock: -1s gives a file one second in the future.
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()) - age;
    // The access time is left alone. The nanosecond count is split because tv_nsec must stay below
    // one billion: 1,500,000,000 becomes 1 second and 500,000,000 nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(at.count() / 1'000'000'000), at.count() % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

using testing::error_of;

struct timespec mtime_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

TEST_F(ManualTriggerTest, RequestFileNames) {
  // A dot becomes an underscore while a hyphen stays, and two underscores join workspace and slug.
  EXPECT_EQ(request_path("ws_A.1", "my-ds"), requests / "ws_A_1__my-ds");
  // The accented letter takes two bytes in UTF-8 but yields one underscore, so replacement goes by
  // character, not by byte.
  EXPECT_EQ(request_path("w s/x", "caf\u00e9"), requests / "w_s_x__caf_");
}

TEST_F(ManualTriggerTest, ClaimsOnlyARequestAtMostSixtySecondsOld) {
  struct {
    std::string_view why;
    std::chrono::nanoseconds age;
    bool claimed;
  } cases[] = {
      {"just written", 0s, true},
      {"exactly 60 s old", 60s, true},
      {"61 s old", 61s, false},
      {"from the future", -1s, false},
  };
  FixedClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put_request(clock, c.age);
    EXPECT_EQ(take_manual_request("ws", "kit", clock), c.claimed);
    EXPECT_FALSE(fs::exists(*request_path("ws", "kit"))) << "used up either way";
    // The second call finds no file. This matters for the refused rows too: a stale or future
    // request is gone and cannot be claimed later.
    EXPECT_FALSE(take_manual_request("ws", "kit", clock));
  }
}

TEST_F(ManualTriggerTest, NoRequestIsFalseAndCreatesNothing) {
  EXPECT_FALSE(take_manual_request("ws", "kit"));
  // Asking must not create the settings folder as a side effect.
  EXPECT_FALSE(fs::exists(home.path() / ".vellumtide"));
}

TEST_F(ManualTriggerTest, TouchWritesTheRequestThenBumpsTheManifest) {
  register_kit();
  EXPECT_EQ(touch_entry_for_slug("ws", "kit"), repo.path() / "packages/ui/vellumtide.yaml");
  const fs::path request = *request_path("ws", "kit");
  ASSERT_TRUE(fs::exists(request));
  const struct timespec requested = mtime_of(request), bumped = mtime_of(manifest);
  EXPECT_GT(bumped.tv_sec, 1'000'000);
  // Seconds alone can't show the order when both writes fall in the same second, so nanoseconds
  // break the tie. Equal times pass, since file timestamps can be coarser than the gap between the
  // writes.
  EXPECT_TRUE(requested.tv_sec < bumped.tv_sec ||
              (requested.tv_sec == bumped.tv_sec && requested.tv_nsec <= bumped.tv_nsec))
      << "the request is written first";
  // The bump opens the manifest for append but leaves its content as it was.
  EXPECT_EQ(testing::read_text(manifest), "name: Kit\n");
  EXPECT_TRUE(take_manual_request("ws", "kit"));
  // The record's own "./" form is not shown back.
  register_kit("./packages/ui/vellumtide.yaml");
  // Compared as strings because fs::path equality ignores some differences in spelling, such as
  // doubled slashes.
  EXPECT_EQ(touch_entry_for_slug("ws", "kit").string(), (repo.path() / "packages/ui/vellumtide.yaml").string());
}

TEST_F(ManualTriggerTest, TouchNamesWhatIsMissing) {
  const std::string record = (repo.path() / ".vellumtide/live.json").string();
  // The steps build on each other: each one supplies what the previous error found missing, so
  // their order matters.
  EXPECT_EQ(error_of([] { touch_entry_for_slug("ws", "kit"); }),
            "slug `kit` isn't registered on this machine for workspace `ws` (looked in `live-sources.json`). If you "
            "registered on another machine, run `vellumtide live register` here first.");

  registry::upsert({"ws", "kit", repo.path()});
  EXPECT_EQ(error_of([] { touch_entry_for_slug("ws", "kit"); }),
            "no sidecar at " + record +
                " — the registry points here but the file is missing. Re-run `vellumtide live register` to recreate it.");

  // The same slug under another workspace is no match; the lookup needs both parts.
  sidecar::upsert_entry(repo.path(), "other", {.slug = "kit", .manifest_path = "vellumtide.yaml"});
  EXPECT_EQ(error_of([] { touch_entry_for_slug("ws", "kit"); }),
            "sidecar at " + record + " has no entry for workspace `ws` / slug `kit`");

  sidecar::upsert_entry(repo.path(), "ws", {.slug = "kit", .manifest_path = "gone.yaml"});
  EXPECT_EQ(error_of([] { touch_entry_for_slug("ws", "kit"); }),
            "manifest " + (repo.path() / "gone.yaml").string() +
                " doesn't exist on disk (sidecar's `manifestPath: \"gone.yaml\"` is stale). Re-run `vellumtide live "
                "register --manifest <path>` to repoint it.");

  // A stored path that would lead out of the repository is not followed.
  for (const char* stored : {"../outside.yaml", "/etc/passwd"}) {
    SCOPED_TRACE(stored);
    sidecar::upsert_entry(repo.path(), "ws", {.slug = "kit", .manifest_path = stored});
    // Created inside the loop, so each stored path is checked against its own single message.
    logging::ScopedCapture capture;
    EXPECT_EQ(error_of([] { touch_entry_for_slug("ws", "kit"); }),
              "sidecar at " + record + " has no entry for workspace `ws` / slug `kit`");
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], "ignoring the entry of kit in " + record + ": its manifestPath `" +
                                         std::string(stored) + "` leads out of the repository");
  }

  testing::write_text(repo.path() / ".vellumtide/live.json", "{");
  EXPECT_TRUE(error_of([] { touch_entry_for_slug("ws", "kit"); }).starts_with("reading sidecar at " + record + ": parsing "));
  // Nothing in this test removes request files, so one check at the end covers the failures above
  // it.
  EXPECT_FALSE(fs::exists(requests)) << "no request for a failed check";
}

TEST_F(ManualTriggerTest, AFolderAsManifestFailsAfterTheRequestWasWritten) {
  // Writing the fixture's manifest also created `packages`, so the recorded path passes the
  // existence check and fails later, when it is opened for append.
  register_kit("packages");
  EXPECT_EQ(error_of([] { touch_entry_for_slug("ws", "kit"); }),
            "bumping mtime on " + (repo.path() / "packages").string() + ": opening for append: Is a directory");
  EXPECT_TRUE(fs::exists(*request_path("ws", "kit")));
}

TEST_F(ManualTriggerTest, AnUncreatableRequestFolderIsLoggedAndTheManifestStillBumped) {
  register_kit();
  // A regular file occupies the folder's name, so creating the folder fails. The request is lost,
  // which is logged, but the touch still succeeds.
  testing::write_text(requests, "a file where the folder belongs");
  logging::ScopedCapture capture;
  EXPECT_EQ(touch_entry_for_slug("ws", "kit"), manifest);
  EXPECT_GT(mtime_of(manifest).tv_sec, 1'000'000);
  const std::vector<std::string> messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("couldn't create " + requests.string() + ": ")) << messages[0];
}

}  // namespace
}  // namespace vellumtide::live_source::manual_trigger
