#pragma once
// `daemon-status.json`: the desktop app's heartbeat record. The desktop app
// is its only writer (at start-up, from its heartbeat every 8 s, and a
// removal on exit); the command line reads it to learn whether the app runs,
// which folder it syncs and how far its start-up has got. Readers decide
// liveness from `pid` and `updated_at_ms`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"

namespace vellumtide::daemon_status {

// The app's start-up phase; JSON {"phase": "starting"|"watching"|"ready"},
// with "done" and "total" for watching.
struct StartupPhase {
  enum class Kind { Starting, Watching, Ready };
  Kind kind = Kind::Starting;
  std::size_t done = 0;   // Watching only
  std::size_t total = 0;  // Watching only

  static StartupPhase starting() { return {Kind::Starting}; }
  static StartupPhase watching(std::size_t done, std::size_t total) { return {Kind::Watching, done, total}; }
  static StartupPhase ready() { return {Kind::Ready}; }

  // "starting up", "design systems ready, 3 of 10 projects loaded",
  // "design systems ready, projects loading" (total 0), "ready".
  std::string describe() const;

  bool operator==(const StartupPhase&) const = default;
};

// {"phase": "starting"}, {"phase": "watching", "done": D, "total": T} or
// {"phase": "ready"}: the record's "startup" and the desktop app's status.
json::OrderedJson to_json(const StartupPhase& phase);

// What holds edits back in a command-line `sync`, summed over its project
// engines; JSON {"badRows", "refusedAppends", "pushStopped"}. The desktop
// app writes none.
struct SyncTroubles {
  std::uint64_t bad_rows = 0;         // log rows set aside, fetched again later
  std::uint64_t refused_appends = 0;  // updates refused for good, kept in _trash/updates/
  // Project folders, relative to the sync root, whose pushing stopped.
  std::vector<std::string> push_stopped;

  bool any() const { return bad_rows > 0 || refused_appends > 0 || !push_stopped.empty(); }
  bool operator==(const SyncTroubles&) const = default;
};

// Fields in the order the writer emits their keys.
struct DaemonStatus {
  std::uint32_t pid = 0;
  std::string version;
  std::string variant;
  std::optional<std::filesystem::path> sync_root;
  bool signed_in = false;
  bool auth_expired = false;
  bool watcher_running = false;
  bool watcher_degraded = false;
  bool sync_root_missing = false;
  std::optional<std::filesystem::path> watcher_root;
  std::optional<std::uint64_t> last_event_age_ms;
  std::uint64_t watcher_restarts = 0;
  std::uint64_t watcher_panics = 0;
  std::size_t projects = 0;
  std::size_t workspaces = 0;
  std::optional<double> last_sync_at_ms;
  std::uint64_t updated_at_ms = 0;
  std::optional<StartupPhase> startup;
  std::optional<SyncTroubles> troubles;  // "syncTroubles", only when present

  // Whether the recorded sync root differs from `configured`: false when
  // either is absent; both sides are canonicalised when they exist and
  // compared component by component.
  bool root_mismatch(const std::optional<std::filesystem::path>& configured) const;

  bool operator==(const DaemonStatus&) const = default;
};

// The file's bytes: pretty JSON, the four optional keys always present (null
// when absent), "startup" only with a phase, "syncTroubles" only with
// troubles, no final line break.
std::string serialize(const DaemonStatus& status);
// The strict reading under `read`: throws Error for text that is not a
// whole record.
DaemonStatus parse(std::string_view text);
// Tolerant: none for a missing, unreadable or malformed file; never logs.
std::optional<DaemonStatus> read();
// Replaces the record through "daemon-status.json.tmp" and a rename.
// Errors: "no state dir for daemon status", the bare error creating the
// directory, "writing {tmp}", "renaming into {target}".
void write(const DaemonStatus& status);
// The start-up record of this process; a failure is only logged (debug).
void write_starting(const std::optional<std::string>& sync_folder, const Clock& clock = system_clock());
// Removes the record, ignoring every error.
void clear();

}  // namespace vellumtide::daemon_status
