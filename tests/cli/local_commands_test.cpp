/*
 * Drives the status reports and command-line helpers as plain functions, mostly from tables of
 * cases. The sync tests start from one healthy daemon record, change the fields a case is about,
 * and pass it through classify_sync_status with a fixed clock and a stubbed liveness probe; the
 * resulting report then goes to the text or JSON renderer. The auth test instead writes real
 * session files under a temporary home and reads them back through the report. The entry tests
 * cover error chains, session provisioning, record output and log settings, and need no set-up.
 * Expected strings are mostly whole outputs, so wording, spacing and line order are all part of
 * what is checked.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "cli/entry.hpp"
#include "cli/local_commands.hpp"
#include "core/base/error.hpp"
#include "core/base/encoding.hpp"
#include "core/state/auth.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli {
namespace {

using daemon_status::DaemonStatus;
using daemon_status::StartupPhase;
namespace fs = std::filesystem;

// Milliseconds since the epoch, unsigned. The auth test uses the same instant in seconds, so
// offsets from the two can't be mixed.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Baseline that classifies as Running: the process is signed in, its watcher runs and its
// heartbeat is 1000 ms old, well inside the 30000 ms limit. Startup, sync root and last sync time
// stay at their defaults, so a case that needs one must set it. Changing a value here changes the
// expected text of nearly every report below.
DaemonStatus healthy() {
  DaemonStatus d;
  d.pid = 4242;
  d.version = "3.7.4";
  d.variant = "production";
  d.signed_in = true;
  d.watcher_running = true;
  d.watcher_root = "/sync";
  // Ages are cut down to whole units, not rounded: 1500 ms prints as "1s ago".
  d.last_event_age_ms = 1500;
  d.projects = 3;
  d.workspaces = 2;
  d.updated_at_ms = kNow - 1000;
  return d;
}

// Gives the same liveness answer for whatever pid is asked about, so a case controls it with one
// flag. The clock lives only for this call, and the renderers take none, so the ages they print
// must already be fixed in the returned report.
SyncStatusReport classify(std::optional<DaemonStatus> d, bool alive = true,
                          std::optional<fs::path> folder = std::nullopt) {
  FixedClock clock(FixedClock::WallTime{std::chrono::milliseconds{kNow}});
  return classify_sync_status(std::move(folder), std::move(d), clock, [alive](std::uint32_t) { return alive; });
}

// Pins the order of the checks. A missing record or a dead process wins even over a fresh
// heartbeat, then comes the heartbeat's age, and only then the watcher and folder flags. The age
// limit is inclusive: 30000 ms is still Running, 30001 ms is Wedged. A heartbeat 60000 ms in the
// future must count as fresh; a plain unsigned subtraction would wrap to a huge age and call it
// wedged.
TEST(SyncStatus, Classification) {
  struct Case {
    std::string why;
    std::optional<DaemonStatus> daemon;
    bool alive;
    DaemonState expected;
  };
  // Works on its own copy of the baseline, so no row can affect another.
  auto with = [](auto change) {
    DaemonStatus d = healthy();
    change(d);
    return d;
  };
  const Case cases[] = {
      {"no record", std::nullopt, true, DaemonState::NotRunning},
      {"process gone", healthy(), false, DaemonState::NotRunning},
      {"healthy", healthy(), true, DaemonState::Running},
      {"30000 ms is fresh", with([](DaemonStatus& d) { d.updated_at_ms = kNow - 30'000; }), true,
       DaemonState::Running},
      {"30001 ms is wedged", with([](DaemonStatus& d) { d.updated_at_ms = kNow - 30'001; }), true,
       DaemonState::Wedged},
      {"future heartbeat is fresh", with([](DaemonStatus& d) { d.updated_at_ms = kNow + 60'000; }), true,
       DaemonState::Running},
      {"watcher degraded", with([](DaemonStatus& d) { d.watcher_degraded = true; }), true, DaemonState::Degraded},
      {"watcher stopped", with([](DaemonStatus& d) { d.watcher_running = false; }), true, DaemonState::Degraded},
      {"sync root missing", with([](DaemonStatus& d) { d.sync_root_missing = true; }), true,
       DaemonState::Degraded},
      {"wedged beats degraded",
       with([](DaemonStatus& d) {
         // Both conditions hold at once. Degraded would point to the watcher, but a daemon silent
         // for 60 s can't be trusted to report its watcher's state, so the age decides.
         d.updated_at_ms = kNow - 60'000;
         d.watcher_degraded = true;
       }),
       true, DaemonState::Wedged},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(classify(c.daemon, c.alive).state, c.expected);
  }
}

// pick_heartbeat chooses between two records by asking whether each pid is alive. The desktop
// record wins while its process lives, even if the command-line one lives too; once it is dead, a
// living command-line sync takes over. A lone record is returned even when its process is dead.
TEST(SyncStatus, TheDesktopAppsRecordFirstWhileItLivesThenACommandLineSyncs) {
  DaemonStatus desktop = healthy();
  desktop.pid = 100;
  DaemonStatus command_line = healthy();
  command_line.pid = 200;
  command_line.variant = "cli";
  auto alive_pids = [](std::initializer_list<std::uint32_t> pids) {
    // An initializer_list doesn't own its elements, so the pids are copied into a vector that the
    // returned lambda carries with it.
    std::vector<std::uint32_t> list(pids);
    return [list](std::uint32_t pid) { return std::find(list.begin(), list.end(), pid) != list.end(); };
  };
  EXPECT_EQ(pick_heartbeat(desktop, command_line, alive_pids({100, 200}))->pid, 100u);
  EXPECT_EQ(pick_heartbeat(desktop, command_line, alive_pids({200}))->pid, 200u);
  // Returning the dead record instead of nothing keeps the two cases apart later: the report says
  // "stale heartbeat, process gone" rather than "no heartbeat".
  EXPECT_EQ(pick_heartbeat(desktop, std::nullopt, alive_pids({}))->pid, 100u);  // reported as gone
  EXPECT_EQ(pick_heartbeat(std::nullopt, command_line, alive_pids({}))->pid, 200u);
  EXPECT_FALSE(pick_heartbeat(std::nullopt, std::nullopt, alive_pids({})));

  // A wedged command-line sync gets its own hint.
  command_line.updated_at_ms = kNow - 60'000;
  // The variant selects the hint. With "cli" the user is told to restart the `vellumtide sync`
  // command, whereas a wedged "production" record asks for a relaunch of the app.
  std::string text = sync_status_text(classify(command_line));
  EXPECT_NE(text.find("Vellumtide daemon: WEDGED (pid 200, cli 3.7.4)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  → Stop `vellumtide sync` and start it again — its sync loop has stopped responding.\n"),
            std::string::npos)
      << text;
}

// Recorded pids are unsigned 32-bit values, while kill takes a signed pid in which zero and
// negative numbers address groups. Only 1 to INT_MAX can name a single process, so values outside
// that range must be answered false without reaching kill.
TEST(SyncStatus, ProcessProbeNeverSignalsAGroup) {
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_alive(0));  // kill(0, 0) would "succeed" for our own group
  // The cast comes before the addition, so the sum is 2147483648 and not a signed overflow. Read
  // as a signed 32-bit pid it would be negative and mean a process group.
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(process_alive(UINT32_MAX));  // -1: every process we may signal
}

// Compares complete reports, which also pins the lines that are left out. Without a record, only
// the configured folder is shown, and not even that if none is set. With a record, the folder line
// is always present, as "(not set)" if need be. Startup and Session lines appear only when there
// is something to say. The wedged row also shows truncation: 30001 ms is past the limit but prints
// as "30s ago".
TEST(SyncStatus, HumanReports) {
  struct Case {
    std::string why;
    SyncStatusReport report;
    std::string expected;
  };
  auto with = [](auto change) {
    DaemonStatus d = healthy();
    change(d);
    return d;
  };
  const Case cases[] = {
      {"no record, no folder", classify(std::nullopt),
       "Vellumtide daemon: not running (no heartbeat)\n"
       "  → Launch Vellumtide to start syncing.\n"},
      {"no record, a folder", classify(std::nullopt, true, fs::path("/sync")),
       "Vellumtide daemon: not running (no heartbeat)\n"
       "  Sync folder    /sync\n"
       "  → Launch Vellumtide to start syncing.\n"},
      {"running", classify(healthy(), true, fs::path("/sync")),
       "Vellumtide daemon: running (pid 4242, production 3.7.4)\n"
       "  Sync folder    /sync   (settings.json)\n"
       "  Watching       /sync\n"
       "  File watching  ok — last filesystem event 1s ago (0 restarts, 0 panics)\n"
       "  Projects       3 synced in 2 workspaces · heartbeat 1s ago\n"},
      {"process gone, singular counts, no watcher",
       classify(with([](DaemonStatus& d) {
                  // Every optional value is dropped and each of these counts is one, so the row
                  // covers "(no watcher)", "never" and the singular forms "1 restart", "1 panic"
                  // and "1 workspace". The last known figures are still printed for a dead
                  // process, under a line saying that they are old.
                  d.watcher_root.reset();
                  d.watcher_restarts = 1;
                  d.watcher_panics = 1;
                  d.workspaces = 1;
                  d.last_event_age_ms.reset();
                }),
                false),
       "Vellumtide daemon: not running (stale heartbeat, process gone)\n"
       "  (last reported before it stopped responding)\n"
       "  Sync folder    (not set)   (settings.json)\n"
       "  Watching       (no watcher)\n"
       "  File watching  ok — last filesystem event never (1 restart, 1 panic)\n"
       "  Projects       3 synced in 1 workspace · heartbeat 1s ago\n"
       "  → Launch Vellumtide to start syncing.\n"},
      {"wedged", classify(with([](DaemonStatus& d) { d.updated_at_ms = kNow - 30'001; })),
       "Vellumtide daemon: WEDGED (pid 4242, production 3.7.4)\n"
       "  (last reported before it stopped responding)\n"
       "  Sync folder    (not set)   (settings.json)\n"
       "  Watching       /sync\n"
       "  File watching  ok — last filesystem event 1s ago (0 restarts, 0 panics)\n"
       "  Projects       3 synced in 2 workspaces · heartbeat 30s ago\n"
       "  → Quit and relaunch Vellumtide — its sync loop has stopped responding.\n"},
      {"degraded and missing, starting, signed out",
       classify(with([](DaemonStatus& d) {
         // A missing folder and a degraded watcher are both set; the File watching line shows
         // MISSING, the more basic cause, and drops the event age.
         d.watcher_degraded = true;
         d.sync_root_missing = true;
         // The starting phase adds a hint below the Startup line, while the watching phase in the
         // next row prints only its progress.
         d.startup = StartupPhase::starting();
         d.signed_in = false;
       })),
       "Vellumtide daemon: degraded (pid 4242, production 3.7.4)\n"
       "  Sync folder    (not set)   (settings.json)\n"
       "  Watching       /sync\n"
       "  File watching  MISSING — the sync folder is gone or unwritable (0 restarts, 0 panics)\n"
       "  Projects       3 synced in 2 workspaces · heartbeat 1s ago\n"
       "  Startup        starting up\n"
       "  → Not yet listening for builds. `live build --wait` will wait rather than fail; give it a few seconds.\n"
       "  Session        signed out\n"
       "  → Click \"Restart file watching\" in the Vellumtide menu bar icon.\n"},
      {"degraded watcher, watching phase, expired session",
       classify(with([](DaemonStatus& d) {
         d.watcher_degraded = true;
         d.startup = StartupPhase::watching(3, 10);
         // signed_in is still true from the baseline, so the expired flag has to take precedence
         // for the session line to appear.
         d.auth_expired = true;
         // 7,500,000 ms is 7500 s, which is 7200 s plus 300 s, hence "2h5m ago".
         d.last_event_age_ms = 7'500'000;
       })),
       "Vellumtide daemon: degraded (pid 4242, production 3.7.4)\n"
       "  Sync folder    (not set)   (settings.json)\n"
       "  Watching       /sync\n"
       "  File watching  DEGRADED — last filesystem event 2h5m ago (0 restarts, 0 panics)\n"
       "  Projects       3 synced in 2 workspaces · heartbeat 1s ago\n"
       "  Startup        design systems ready, 3 of 10 projects loaded\n"
       "  Session        expired — sign in again\n"
       "  → Click \"Restart file watching\" in the Vellumtide menu bar icon.\n"},
      {"a command-line sync held back", classify(with([](DaemonStatus& d) {
         d.variant = "cli";
         d.troubles = daemon_status::SyncTroubles{
             .bad_rows = 3,
             .refused_appends = 1,
             .push_stopped = {"team/a", "team/\x1b]0;x\x07" "b", "team/c", "team/d", "team/e"}};
       })),
       "Vellumtide daemon: running (pid 4242, cli 3.7.4)\n"
       "  Sync folder    (not set)   (settings.json)\n"
       "  Watching       /sync\n"
       "  File watching  ok — last filesystem event 1s ago (0 restarts, 0 panics)\n"
       "  Projects       3 synced in 2 workspaces · heartbeat 1s ago\n"
       "  Log rows       3 set aside: not readable from the backend yet, fetched again later\n"
       "  Refused        1 update the backend refused, kept in _trash/updates/ and sent again with the next edit\n"
       "  Pushing        STOPPED in team/a, team/\\u{1b}]0;x\\u{7}b, team/c and 2 more: edits stay queued and go up "
       "once the backend takes them\n"},
      {"a command-line sync with refused updates only", classify(with([](DaemonStatus& d) {
         d.variant = "cli";
         // The members not named here keep their defaults, and a trouble with nothing to report
         // gets no line. Two refused updates also cover the plural, where the row above has the
         // singular.
         d.troubles = daemon_status::SyncTroubles{.refused_appends = 2};
       })),
       "Vellumtide daemon: running (pid 4242, cli 3.7.4)\n"
       "  Sync folder    (not set)   (settings.json)\n"
       "  Watching       /sync\n"
       "  File watching  ok — last filesystem event 1s ago (0 restarts, 0 panics)\n"
       "  Projects       3 synced in 2 workspaces · heartbeat 1s ago\n"
       "  Refused        2 updates the backend refused, kept in _trash/updates/ and sent again with the next edit\n"},
      {"stopped watcher, ready phase", classify(with([](DaemonStatus& d) {
         // A stopped watcher has its own wording, without an event age, though the record still
         // holds one. The ready phase prints no Startup line.
         d.watcher_running = false;
         d.startup = StartupPhase::ready();
       })),
       "Vellumtide daemon: degraded (pid 4242, production 3.7.4)\n"
       "  Sync folder    (not set)   (settings.json)\n"
       "  Watching       /sync\n"
       "  File watching  STOPPED — no file watcher is running (0 restarts, 0 panics)\n"
       "  Projects       3 synced in 2 workspaces · heartbeat 1s ago\n"
       "  → Click \"Restart file watching\" in the Vellumtide menu bar icon.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sync_status_text(c.report), c.expected);
  }
}

// The configured folder and the daemon's folder may be spelled differently and still be the same
// directory, so they must be resolved before they are compared. Real directories and a symlink are
// needed for this, as made-up paths like /sync can't be resolved.
TEST(SyncStatus, MismatchComparesCanonicalFolders) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "real", dir / "link");
  DaemonStatus d = healthy();
  d.sync_root = dir / "real";
  d.watcher_root = dir / "real";

  // The settings name the link and the daemon names its target. Comparing the plain strings would
  // report a mismatch here.
  SyncStatusReport same = classify(d, true, dir / "link");
  EXPECT_FALSE(same.root_mismatch);
  EXPECT_EQ(same.state, DaemonState::Running);

  SyncStatusReport other = classify(d, true, dir / "other");
  EXPECT_TRUE(other.root_mismatch);
  std::string text = sync_status_text(other);
  // The marker sits on the Watching line, next to the folder the daemon really watches; the hint
  // then explains what this means for edits in the configured one.
  EXPECT_NE(text.find("  Watching       " + (dir / "real").string() + "   ← MISMATCH\n"), std::string::npos);
  EXPECT_NE(text.find("  → The daemon is watching a different folder than the one configured. Edits in the "
                      "configured folder are not syncing.\n"),
            std::string::npos);
}

TEST(SyncStatus, JsonDocument) {
  // Whole-document equality shows that without a record there is no "daemon" member, while an
  // unset folder is still given, as null.
  EXPECT_EQ(sync_status_json(classify(std::nullopt)),
            json::Json::parse(R"({"rootMismatch":false,"settingsSyncFolder":null,"state":"not-running"})"));
  DaemonStatus d = healthy();
  d.startup = StartupPhase::watching(1, 2);
  json::Json out = sync_status_json(classify(d, true, fs::path("/sync")));
  EXPECT_EQ(out["state"], "running");
  EXPECT_EQ(out["settingsSyncFolder"], "/sync");
  EXPECT_EQ(out["daemon"]["pid"], 4242);
  EXPECT_EQ(out["daemon"]["startup"], json::Json::parse(R"({"done":1,"phase":"watching","total":2})"));
  EXPECT_TRUE(out["daemon"]["lastSyncAtMs"].is_null());
  // Sorted at every level, as printed.
  std::string printed = out.dump(2);
  // The first check looks inside the daemon object and the second inside its startup object, so
  // sorting only the outer level would not be enough.
  EXPECT_LT(printed.find("\"authExpired\""), printed.find("\"workspaces\""));
  EXPECT_LT(printed.find("\"done\""), printed.find("\"phase\""));
}

// An unsigned token whose payload carries the expiry.
std::string token_expiring(std::optional<std::int64_t> exp) {
  // Without an expiry the claim is left out altogether instead of being set to zero, which would
  // read as a token that expired long ago.
  std::string payload = exp ? "{\"sub\":\"u\",\"exp\":" + std::to_string(*exp) + "}" : "{\"sub\":\"u\"}";
  // The base64url alphabet has no dot, so the two dots split the token into exactly three parts.
  // The last one is filler, so the report has to get the expiry without checking a signature.
  return "eyJhbGciOiJIUzI1NiJ9." + encoding::base64url_encode(payload) + ".sig";
}

// Reads an empty home first, then one desktop record per row, then both stores together. The
// temporary home must exist before any auth call, because the session files and the reported state
// directory are located under it.
TEST(AuthStatus, ReportAndSections) {
  testing::TempHome home;
  FixedClock clock(FixedClock::WallTime{std::chrono::seconds{1'700'000'000}});
  // Signed seconds, since the expiry offsets below go both ways.
  const std::int64_t now = 1'700'000'000;

  json::OrderedJson empty = auth_status_report(clock);
  EXPECT_TRUE(empty["cli"].is_null());
  EXPECT_TRUE(empty["desktopApp"].is_null());
  std::vector<std::string> keys;
  for (const auto& item : empty.items())
    keys.push_back(item.key());
  // Vectors compare by position, so this pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"buildVariant", "cli", "defaultDeploymentUrl", "desktopApp", "stateDir",
                                            "version"}));
  EXPECT_EQ(empty["stateDir"], (home.path() / ".vellumtide").string());
  std::string text = auth_status_text(empty);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // text after the two sections open.
  EXPECT_EQ(text.rfind("vellumtide 3.7.4 (production build)\nState directory  " + (home.path() / ".vellumtide").string() +
                           "\n\nThis CLI  (cli-auth.json)\n  Not signed in\n\nDesktop app  (auth.json)\n  Not signed in\n\n",
                       0),
            0u)
      << text;
  // The hint promises a session made from the desktop app's, so it must not appear when neither
  // has one.
  EXPECT_EQ(text.find("The CLI has no session"), std::string::npos);

  struct Case {
    std::string why;
    auth::StoredAuth record;
    std::string section;
  };
  // An expiry equal to the current time already counts as expired, shown as 0 seconds ago. Times
  // use a single unit: 7200 s is "2 hours" and 90000 s is "25 hours", not a day and an hour. The
  // refresh token decides the advice: with one, an expired token is recoverable and an expired
  // mark merely stale; without one, the user has to log in. An empty user id drops the User line.
  const Case cases[] = {
      {"expired two hours ago, refreshable",
       {.deployment_url = "https://d.example", .token = token_expiring(now - 7200), .refresh_token = "r",
        .user_id = "user_1"},
       "  Deployment     https://d.example\n  User           user_1\n"
       "  Token expires  EXPIRED 2 hours ago (recoverable — the next command will refresh it)\n"
       "  Refresh token  present\n\n"},
      {"expires exactly now, marked, no refresh token",
       {.deployment_url = "https://d.example", .token = token_expiring(now), .user_id = "", .expired = true},
       "  Deployment     https://d.example\n"
       "  Token expires  EXPIRED 0 seconds ago\n"
       "  Refresh token  MISSING — `vellumtide login` required once this token expires\n"
       "  Marked expired yes — run `vellumtide login`\n\n"},
      {"valid, marked with a refresh token",
       {.deployment_url = "https://d.example", .token = token_expiring(now + 90'000), .refresh_token = "r",
        .expired = true},
       "  Deployment     https://d.example\n"
       "  Token expires  in 25 hours\n"
       "  Refresh token  present\n"
       "  Marked expired yes — stale marker, cleared by the next refresh\n\n"},
      {"no expiry claim",
       {.deployment_url = "https://d.example", .token = token_expiring(std::nullopt), .refresh_token = "r"},
       "  Deployment     https://d.example\n  Token expires  (unreadable token)\n  Refresh token  present\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears what the previous row stored, so each section comes from its own record alone.
    auth::clear();
    // The Tray store is the one reported as the desktop app. The CLI store stays empty, which is
    // why the hint is expected in every row.
    auth::save_to(auth::Store::Tray, c.record);
    json::OrderedJson report = auth_status_report(clock);
    std::string out = auth_status_text(report);
    EXPECT_NE(out.find("Desktop app  (auth.json)\n" + c.section), std::string::npos) << out;
    EXPECT_NE(out.find("The CLI has no session of its own yet; it will mint one from the desktop app's on the next "
                       "command.\n"),
              std::string::npos);
    // Neither credential may show up in the JSON. The refresh token is searched for with its
    // quotes, because a bare r also occurs in ordinary keys.
    for (const std::string& secret : {c.record.token, std::string("\"r\"")})
      EXPECT_EQ(report.dump().find(secret), std::string::npos);
    EXPECT_EQ(out.find(c.record.token), std::string::npos);
  }
  auth::save_to(auth::Store::Tray, {.deployment_url = "https://d.example", .token = token_expiring(now - 10)});
  json::OrderedJson report = auth_status_report(clock);
  // The remaining time is signed and not clamped at zero, so a token 10 s past its expiry gives
  // -10.
  EXPECT_EQ(report["desktopApp"]["tokenExpiresInSeconds"], -10);
  EXPECT_EQ(report["desktopApp"]["tokenExpiresAtSeconds"], now - 10);
  EXPECT_TRUE(report["desktopApp"]["userId"].is_null());

  // An unreadable store reads as not signed in; both signed in: no hint.
  testing::write_text(home.path() / ".vellumtide" / "cli-auth.json", "{");
  EXPECT_TRUE(auth_status_report(clock)["cli"].is_null());
  // This has to replace the broken file. If the CLI store were still unreadable, the hint would
  // come back, because the desktop session saved above is still there.
  auth::save_to(auth::Store::Cli, {.deployment_url = "https://d.example", .token = token_expiring(now + 60)});
  EXPECT_EQ(auth_status_text(auth_status_report(clock)).find("The CLI has no session"), std::string::npos);
}

// Checks how a chain of nested errors is laid out. A single cause is indented without a number,
// while two or more are numbered from 0, starting below the outer message. Further lines of a
// message line up with its text: the c after "    1: b" is indented seven columns, four for the
// margin and three for "1: ".
TEST(Entry, ErrorReport) {
  auto chain = [](std::vector<std::string> layers) {
    // Built from the innermost layer outwards, since each Error takes its cause when it is
    // constructed. The list must not be empty, or there would be nothing to rethrow.
    std::exception_ptr cause;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
      cause = std::make_exception_ptr(Error(*it, cause));
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& error) {
      // The report is made inside the handler, while the caught exception and its causes are
      // certain to be alive.
      return error_report(error);
    }
  };
  struct Case {
    std::vector<std::string> layers;
    std::string report;
  };
  const Case cases[] = {
      {{"outer"}, "outer"},
      {{"outer", "inner"}, "outer\n\nCaused by:\n    inner"},
      {{"outer", "middle", "inner"}, "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      {{"outer", "two\nlines"}, "outer\n\nCaused by:\n    two\n    lines"},
      {{"outer", "a", "b\nc"}, "outer\n\nCaused by:\n    0: a\n    1: b\n       c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(chain(c.layers), c.report);
  }
}

// Every command is default-constructed, so its type alone decides and no flag plays a part.
// Publish sits with login, logout and auth on the false side, while config is on the true side
// even for a plain listing.
TEST(Entry, OnlyCommandsOutsideTheSessionOnesProvision) {
  EXPECT_FALSE(provisions_session(Login{}));
  EXPECT_FALSE(provisions_session(Logout{}));
  EXPECT_FALSE(provisions_session(Auth{AuthStatus{}}));
  EXPECT_FALSE(provisions_session(Publish{}));
  EXPECT_TRUE(provisions_session(Import{}));
  EXPECT_TRUE(provisions_session(Sync{}));
  EXPECT_TRUE(provisions_session(Config{ConfigList{}}));
}

// Log lines go to standard error exactly when standard output is a record.
TEST(Entry, CommandsPrintingARecordAreKnownAtEveryDepth) {
  // The answer comes from the innermost command chosen, so the check has to follow each nested
  // level, as in design-system, import, cancel. Some commands hold the flag directly and others
  // inside args, and both forms have rows. Sync without a subcommand is false because it has no
  // record to print.
  struct {
    const char* name;
    Cmd command;
    bool record;
  } cases[] = {
      {"publish has no --json and always prints one", Publish{}, true},
      {"auth status", Auth{AuthStatus{}}, false},
      {"auth status --json", Auth{AuthStatus{.json = true}}, true},
      {"sync", Sync{}, false},
      {"sync status --json", Sync{.command = SyncStatus{.json = true}}, true},
      {"sync status", Sync{.command = SyncStatus{}}, false},
      {"project status --json", Project{ProjectStatus{.json = true}}, true},
      {"design-system import cancel --json", DesignSystem{DsImport{DsImportCancel{.json = true}}}, true},
      {"design-system preview status --json", DesignSystem{DsPreview{DsPreviewStatus{.json = true}}}, true},
      {"design-system list", DesignSystem{DsList{}}, false},
      {"live register --json", Live{LiveRegister{.args = {.json = true}}}, true},
      {"import --json", Import{.args = {.json = true}}, true},
      {"live list", Live{LiveList{}}, false},
      {"propose --json", Propose{.json = true}, true},
      {"config list", Config{ConfigList{}}, false},
      {"login", Login{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prints_record(c.command), c.record);
  }
}

TEST(Entry, LogLevelsAndColours) {
  // Null selects the default levels, and a valid filter is returned unchanged, without the default
  // being merged in.
  EXPECT_EQ(log_levels(nullptr), "info,vellumtide_sync_core=info");
  EXPECT_EQ(log_levels("debug"), "debug");
  EXPECT_EQ(log_levels("info,sync=debug"), "info,sync=debug");
  // A filter is accepted or refused as a whole: "info,sync=loud" falls back to the default
  // although its first part is valid. An empty target, an empty part between commas and a
  // non-ASCII byte are refused in the same way.
  for (const char* bad : {"", "loud", "info,=debug", "info,sync=loud", "info,,debug", "\xff"})
    EXPECT_EQ(log_levels(bad), "info,vellumtide_sync_core=info") << bad;
  // Colours stay on for null and for an empty value; a non-empty value turns them off, as in the
  // NO_COLOR convention.
  EXPECT_TRUE(log_colours(nullptr));
  EXPECT_TRUE(log_colours(""));
  EXPECT_FALSE(log_colours("1"));
}

}  // namespace
}  // namespace vellumtide::cli
