// The status snapshot's JSON as the page reads it, and the folder watcher's
// row.

#include "tray/status.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_status::StartupPhase;

// The watcher object that a default snapshot serialises to. It stands last in the record, so the
// test below adds only the closing brace after it, and a changed default or key order in the row
// shows as a mismatch of the whole text.
constexpr std::string_view kIdleWatcher =
    R"({"running":false,"root":null,"last_event_age_ms":null,"degraded":false,"sync_root_missing":false,)"
    R"("restarts":0,"panics":0})";

// The whole text is compared, so the order of the keys counts, and so does writing an unset value
// as null instead of leaving its key out. The starting phase carries no done or total.
TEST(StatusSnapshotJson, EveryKeyInOrderWithNulls) {
  EXPECT_EQ(to_json_text(StatusSnapshot{}),
            std::string(R"({"signed_in":false,"email_hint":null,"deployment_url":null,"folder":null,"projects":[],)"
                        R"("workspaces":[],"auth_expired":false,"update_available":null,"projects_loaded":false,)"
                        R"("startup":{"phase":"starting"},"projects_error":null,"last_sync_at_ms":null,"watcher":)") +
                std::string(kIdleWatcher) + "}");
}

// The nested records are filled by position, so a field added in the middle of one of those
// structs shifts the values after it. The project's owner hint and the update's notes stay empty,
// to show null inside nested objects too.
TEST(StatusSnapshotJson, FilledRecord) {
  StatusSnapshot s;
  s.signed_in = true;
  s.email_hint = "user_1";
  s.deployment_url = "https://d.example";
  s.folder = "/home/u/Vellumtide";
  s.projects = {ProjectStatus{"p1", "home", "Home", "w1", "acme", "Acme", true, false, std::nullopt, "vue"}};
  s.workspaces = {WorkspaceStatus{"w1", "acme", "Acme", true, true, "o@example.test"}};
  s.update_available = updater::UpdateInfo{"3.7.4", "3.7.5", "https://vellumtide.com/download/tray", std::nullopt};
  s.projects_loaded = true;
  s.startup = StartupPhase::watching(3, 20);
  s.projects_error = "listing failed";
  // The time is a double, and the expected text keeps its ".0" and uses no exponent.
  s.last_sync_at_ms = 1766900000000.0;
  s.watcher = WatcherStatus{true, "/home/u/Vellumtide", 1234, false, false, 2, 1};
  EXPECT_EQ(to_json_text(s),
            R"({"signed_in":true,"email_hint":"user_1","deployment_url":"https://d.example",)"
            R"("folder":"/home/u/Vellumtide","projects":[{"id":"p1","slug":"home","name":"Home","workspace_id":"w1",)"
            R"("workspace_slug":"acme","workspace_name":"Acme","workspace_writable":true,"caller_can_write":false,)"
            R"("workspace_owner_email_hint":null,"framework":"vue"}],"workspaces":[{"id":"w1","slug":"acme",)"
            R"("name":"Acme","writable":true,"caller_can_write":true,"owner_email_hint":"o@example.test"}],)"
            R"("auth_expired":false,"update_available":{"current":"3.7.4","latest":"3.7.5",)"
            R"("download_url":"https://vellumtide.com/download/tray","notes":null},"projects_loaded":true,)"
            R"("startup":{"phase":"watching","done":3,"total":20},"projects_error":"listing failed",)"
            R"("last_sync_at_ms":1766900000000.0,"watcher":{"running":true,"root":"/home/u/Vellumtide",)"
            R"("last_event_age_ms":1234,"degraded":false,"sync_root_missing":false,"restarts":2,"panics":1}})");
  // The closing brace straight after the phase shows that a ready startup drops the done and total
  // that watching had.
  s.startup = StartupPhase::ready();
  EXPECT_NE(to_json_text(s).find(R"("startup":{"phase":"ready"},)"), std::string::npos);
}

TEST(WatcherRow, Table) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder");
  testing::write_text(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  const fs::path root = dir / "folder";
  // A live watcher over root in which only the event age varies. The 3 panics differ from the 0
  // expected without a watcher, so the row must have copied them.
  auto healthy = [&](std::chrono::milliseconds age) {
    watcher::WatcherHealth health;
    health.root = root;
    health.liveness_alive = true;
    health.since_last_event = age;
    health.panics = 3;
    return health;
  };
  struct Case {
    std::string why;
    std::optional<watcher::WatcherHealth> health;
    std::optional<fs::path> folder;
    bool running, degraded, missing;
  };
  // Without a watcher, a set folder is enough to make the row degraded, and it counts as missing
  // unless it is a directory, reached directly or through a link. With a watcher, 90,000 ms is
  // still healthy and 90,001 ms is not.
  std::vector<Case> cases = {
      {"no folder, no watcher", std::nullopt, std::nullopt, false, false, false},
      {"folder missing, no watcher", std::nullopt, dir / "gone", false, true, true},
      {"a file for a folder", std::nullopt, dir / "file", false, true, true},
      {"a directory, no watcher yet", std::nullopt, dir / "folder", false, true, false},
      {"a link to a directory", std::nullopt, dir / "link", false, true, false},
      {"running, 90 s exactly", healthy(90'000ms), root, true, false, false},
      {"running, 90.001 s", healthy(90'001ms), root, true, true, false},
      {"the same root spelt otherwise", healthy(1s), fs::path(root.string() + "//"), true, false, false},
      {"no folder set, healthy", healthy(1s), std::nullopt, true, false, false},
      {"no folder set, stalled", healthy(91s), std::nullopt, true, true, false},
      {"watching another root", healthy(1s), dir / "other", true, true, false},
  };
  // A failing canary reports the root as missing and not degraded at each of these ages, even at
  // 24 h, far past the 90 s limit. The 24 h is converted because the braced list needs one element
  // type.
  for (auto age : {0ms, 90'001ms, std::chrono::milliseconds(24h)}) {
    auto canary = healthy(age);
    canary.canary_failing = true;
    cases.push_back({fmt::format("canary failing at {} ms", age.count()), canary, root, true, false, true});
  }
  auto dead = healthy(1s);
  // The event is only 1 s old, so the dead task alone turns running off and degraded on. The row
  // still shows the root, age and panics of that watcher.
  dead.liveness_alive = false;
  cases.push_back({"a dead liveness task", dead, root, false, true, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const WatcherStatus row = watcher_row(c.health, c.folder, 5);
    EXPECT_EQ(row.running, c.running);
    EXPECT_EQ(row.degraded, c.degraded);
    EXPECT_EQ(row.sync_root_missing, c.missing);
    EXPECT_EQ(row.restarts, 5u);
    // The root comes from the watcher's health and not from the folder setting, which the
    // "watching another root" case tells apart. The restart count is the caller's 5 with or
    // without a watcher.
    if (c.health) {
      EXPECT_EQ(row.root, root.string());
      EXPECT_EQ(row.last_event_age_ms, static_cast<std::uint64_t>(c.health->since_last_event.count()));
      EXPECT_EQ(row.panics, 3u);
    } else {
      EXPECT_EQ(row.root, std::nullopt);
      EXPECT_EQ(row.last_event_age_ms, std::nullopt);
      EXPECT_EQ(row.panics, 0u);
    }
  }
}

}  // namespace
}  // namespace vellumtide::tray
