// `sync status`: is the desktop app really syncing? Reads its heartbeat
// record and the settings only.
#include <signal.h>

#include <climits>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/local_commands.hpp"
#include "cli/output.hpp"
#include "core/base/shown.hpp"
#include "core/state/root_lock.hpp"
#include "core/state/settings.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using daemon_status::DaemonStatus;
using daemon_status::StartupPhase;

namespace {

using text::plural;

// These strings are the values of `state` in the JSON output, so changing one changes what scripts
// read. The switch has no default, which lets a compiler that checks enum switches point at a
// state added later.
std::string_view state_name(DaemonState state) {
  switch (state) {
    case DaemonState::NotRunning: return "not-running";
    case DaemonState::Wedged: return "wedged";
    case DaemonState::Degraded: return "degraded";
    case DaemonState::Running: return "running";
  }
  return "not-running";
}

// The record's writer: `vellumtide sync` writes the variant "cli".
bool from_command_line(const DaemonStatus& record) { return record.variant == "cli"; }

// The advice depends on who wrote the record: a command-line sync is restarted in its terminal,
// the desktop app through its own menu or a relaunch. Running has no advice and gives an empty
// string, so callers must not print a hint line for it.
std::string_view state_hint(DaemonState state, bool command_line) {
  if (command_line) {
    switch (state) {
      case DaemonState::NotRunning: return "Run `vellumtide sync` to start syncing.";
      case DaemonState::Wedged: return "Stop `vellumtide sync` and start it again — its sync loop has stopped responding.";
      case DaemonState::Degraded: return "Stop `vellumtide sync` and start it again to restart file watching.";
      case DaemonState::Running: return "";
    }
  }
  switch (state) {
    case DaemonState::NotRunning: return "Launch Vellumtide to start syncing.";
    case DaemonState::Wedged: return "Quit and relaunch Vellumtide — its sync loop has stopped responding.";
    case DaemonState::Degraded: return "Click \"Restart file watching\" in the Vellumtide menu bar icon.";
    case DaemonState::Running: return "";
  }
  return "";
}

// The checks run from the most to the least serious, and the first one that holds hides the rest.
// A missing sync root is reported even when the watcher flag still says it is running, and the
// degraded flag only matters once a watcher exists.
std::string watcher_health(const DaemonStatus& daemon) {
  if (daemon.sync_root_missing)
    return "MISSING — the sync folder is gone or unwritable";
  if (!daemon.watcher_running)
    return "STOPPED — no file watcher is running";
  // An absent age means no event has been recorded, which is different from an age of 0, so it
  // gets its own word.
  std::string last = daemon.last_event_age_ms ? human_ms(*daemon.last_event_age_ms) : std::string("never");
  return fmt::format("{} — last filesystem event {}", daemon.watcher_degraded ? "DEGRADED" : "ok", last);
}

// Folders are named by the backend's slugs: shown escaped, the first few.
std::string folder_list(const std::vector<std::string>& folders) {
  // With five folders the result is the first three joined by commas, then "and 2 more". With
  // exactly three there is no suffix, and an empty list gives an empty string.
  constexpr std::size_t kNamed = 3;
  std::string out;
  for (std::size_t i = 0; i < folders.size() && i < kNamed; ++i)
    out += fmt::format("{}{}", i == 0 ? "" : ", ", text::shown(folders[i], 80));
  if (folders.size() > kNamed)
    out += fmt::format(" and {} more", folders.size() - kNamed);
  return out;
}

// What holds edits back in a command-line sync; nothing when all is well.
std::string troubles_rows(const daemon_status::SyncTroubles& troubles) {
  // Each row is added on its own condition, so none, some or all can appear. The caller appends
  // the result unchecked and relies on it being empty when there is nothing to tell.
  std::string out;
  if (troubles.bad_rows > 0)
    out += fmt::format("  Log rows       {} set aside: not readable from the backend yet, fetched again later\n",
                       troubles.bad_rows);
  if (troubles.refused_appends > 0)
    out += fmt::format("  Refused        {} update{} the backend refused, kept in _trash/updates/ and sent again with "
                       "the next edit\n",
                       troubles.refused_appends, plural(troubles.refused_appends));
  if (!troubles.push_stopped.empty())
    out += fmt::format("  Pushing        STOPPED in {}: edits stay queued and go up once the backend takes them\n",
                       folder_list(troubles.push_stopped));
  return out;
}

}  // namespace

// The range check comes before the cast because kill gives special meaning to pids that are not
// positive: 0 addresses the caller's own process group, and a value above INT_MAX could turn
// negative and address other groups.
bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
    return false;
  // Signal 0 delivers nothing and only tests whether the process could be signalled. Any failure
  // of the call counts as not alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Turns a heartbeat record into one state. The clock and the liveness test are passed in, so the
// result depends on the arguments alone. Without a record it returns early, leaving age, mismatch
// and state at the report's defaults.
SyncStatusReport classify_sync_status(std::optional<std::filesystem::path> sync_folder,
                                      std::optional<DaemonStatus> daemon, const Clock& clock,
                                      const std::function<bool(std::uint32_t)>& alive) {
  SyncStatusReport report;
  report.sync_folder = std::move(sync_folder);
  report.daemon = std::move(daemon);
  if (!report.daemon)
    return report;
  // The parameter has been moved from by now, so the record is read through the report that owns
  // it.
  const DaemonStatus& record = *report.daemon;
  auto now = static_cast<std::uint64_t>(now_ms(clock));
  // Both values are unsigned, so a record stamped ahead of this clock would wrap to a huge age and
  // look wedged. With now at 1000 and a stamp of 1500 the age is 0; with a stamp of 400 it is 600.
  report.heartbeat_age_ms = now > record.updated_at_ms ? now - record.updated_at_ms : 0;
  report.root_mismatch = record.root_mismatch(report.sync_folder);
  // Order matters here. A dead process is NotRunning however fresh its record is, and a live one
  // with an old record is Wedged whatever its watcher flags say. An age equal to the limit still
  // counts as fresh. The flags decide between Running and Degraded only after both tests pass.
  if (!alive(record.pid))
    report.state = DaemonState::NotRunning;
  else if (report.heartbeat_age_ms > kHeartbeatFreshMs)
    report.state = DaemonState::Wedged;
  else if (record.watcher_running && !record.watcher_degraded && !record.sync_root_missing)
    report.state = DaemonState::Running;
  else
    report.state = DaemonState::Degraded;
  return report;
}

// A live desktop app wins. Otherwise the command-line record is taken without testing its process,
// because the classifier does that next. If both processes are gone, the command-line record is
// the one reported, and a stale desktop record is used only when there is no other.
std::optional<DaemonStatus> pick_heartbeat(std::optional<DaemonStatus> desktop,
                                           std::optional<DaemonStatus> command_line,
                                           const std::function<bool(std::uint32_t)>& alive) {
  if (desktop && alive(desktop->pid))
    return desktop;
  if (command_line)
    return command_line;
  return desktop;
}

std::string sync_status_text(const SyncStatusReport& report) {
  std::string out;
  if (!report.daemon) {
    out += "Vellumtide daemon: not running (no heartbeat)\n";
    if (report.sync_folder)
      out += fmt::format("  Sync folder    {}\n", report.sync_folder->string());
    // With no record there is no variant to look at, so the desktop advice is given.
    out += fmt::format("  → {}\n", state_hint(DaemonState::NotRunning, false));
    return out;
  }
  const DaemonStatus& d = *report.daemon;
  switch (report.state) {
    case DaemonState::NotRunning:
      out += "Vellumtide daemon: not running (stale heartbeat, process gone)\n";
      break;
    case DaemonState::Wedged:
      out += fmt::format("Vellumtide daemon: WEDGED (pid {}, {} {})\n", d.pid, d.variant, d.version);
      break;
    case DaemonState::Degraded:
      out += fmt::format("Vellumtide daemon: degraded (pid {}, {} {})\n", d.pid, d.variant, d.version);
      break;
    case DaemonState::Running:
      out += fmt::format("Vellumtide daemon: running (pid {}, {} {})\n", d.pid, d.variant, d.version);
      break;
  }
  // The rows below still come from the last record in these two states, so the reader is told they
  // may be out of date.
  if (report.state == DaemonState::NotRunning || report.state == DaemonState::Wedged)
    out += "  (last reported before it stopped responding)\n";
  out += fmt::format("  Sync folder    {}   (settings.json)\n",
                     report.sync_folder ? report.sync_folder->string() : std::string("(not set)"));
  // The folder above comes from the settings and this one from the record. Showing both makes a
  // daemon that is still on an earlier folder visible.
  if (!d.watcher_root)
    out += "  Watching       (no watcher)\n";
  else if (report.root_mismatch)
    out += fmt::format("  Watching       {}   ← MISMATCH\n", d.watcher_root->string());
  else
    out += fmt::format("  Watching       {}\n", d.watcher_root->string());
  out += fmt::format("  File watching  {} ({} restart{}, {} panic{})\n", watcher_health(d), d.watcher_restarts,
                     plural(d.watcher_restarts), d.watcher_panics, plural(d.watcher_panics));
  out += fmt::format("  Projects       {} synced in {} workspace{} · heartbeat {}\n", d.projects, d.workspaces,
                     plural(d.workspaces), human_ms(report.heartbeat_age_ms));
  if (d.troubles)
    out += troubles_rows(*d.troubles);
  if (d.startup && d.startup->kind != StartupPhase::Kind::Ready) {
    out += fmt::format("  Startup        {}\n", d.startup->describe());
    if (d.startup->kind == StartupPhase::Kind::Starting)
      out += "  → Not yet listening for builds. `live build --wait` will wait rather than fail; give it a few "
             "seconds.\n";
  }
  // An expired session takes precedence over a signed-out one when both flags apply.
  if (!d.signed_in || d.auth_expired)
    out += fmt::format("  Session        {}\n", d.auth_expired ? "expired — sign in again" : "signed out");
  if (report.root_mismatch)
    out += "  → The daemon is watching a different folder than the one configured. Edits in the configured folder "
           "are not syncing.\n";
  if (report.state != DaemonState::Running)
    out += fmt::format("  → {}\n", state_hint(report.state, from_command_line(d)));
  return out;
}

// The `daemon` key is left out when there is no record, while `settingsSyncFolder` is always
// present and null when unset. The record goes through its own serializer and is parsed back, so
// its fields keep the names used there.
json::Json sync_status_json(const SyncStatusReport& report) {
  json::Json out = json::Json::object();
  if (report.daemon)
    out["daemon"] = json::parse_strict(daemon_status::serialize(*report.daemon));
  out["rootMismatch"] = report.root_mismatch;
  out["settingsSyncFolder"] = report.sync_folder ? json::Json(report.sync_folder->string()) : json::Json(nullptr);
  out["state"] = state_name(report.state);
  return out;
}

asio::awaitable<void> cmd_sync_status(SyncStatus command) {
  std::optional<std::filesystem::path> folder = settings::load_sync_folder();
  std::optional<DaemonStatus> command_line;
  if (folder) {
    std::error_code ec;
    // The heartbeat is looked up by the resolved path, so a folder reached through a link finds
    // the same record. The weak form accepts a path whose tail does not exist; if resolving fails,
    // the configured path is used as it is.
    std::filesystem::path root = std::filesystem::weakly_canonical(*folder, ec);
    command_line = root_lock::read_heartbeat(ec ? *folder : root);
  }
  SyncStatusReport report = classify_sync_status(
      folder, pick_heartbeat(daemon_status::read(), std::move(command_line)), system_clock());
  print_out(command.json ? json_pretty(sync_status_json(report)) : sync_status_text(report));
  // The report is printed first, so a script gets both the output and a non-zero exit code for
  // every state other than Running.
  if (report.state != DaemonState::Running)
    throw ExitRequest(1);
  co_return;
}

void register_sync_status(Registry& registry) { registry.add<SyncStatus>(cmd_sync_status); }

}  // namespace vellumtide::cli
