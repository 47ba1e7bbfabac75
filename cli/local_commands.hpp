#pragma once
// The commands that need no network: `config`, `auth status` and
// `sync status`. Their reports are built by plain functions so tests can fix
// the clock and the process probe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/cmd.hpp"
#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/state/daemon_status.hpp"

namespace vellumtide::cli {

inline constexpr std::string_view kSyncFolderKey = "sync-folder";

boost::asio::awaitable<void> cmd_config_get(ConfigGet command);
boost::asio::awaitable<void> cmd_config_set(ConfigSet command);
boost::asio::awaitable<void> cmd_config_unset(ConfigUnset command);
boost::asio::awaitable<void> cmd_config_list(ConfigList command);

// ---- auth status ----

// Both token stores, the state directory and the build, as the `--json`
// document; tokens never appear in it.
json::OrderedJson auth_status_report(const Clock& clock);
// The human form of that report.
std::string auth_status_text(const json::OrderedJson& report);
boost::asio::awaitable<void> cmd_auth_status(AuthStatus command);

// ---- sync status ----

enum class DaemonState { NotRunning, Wedged, Degraded, Running };

// Whether a process with this id answers signal 0. Ids of 0 and above the
// largest process id never do: kill(0) would probe our own process group.
bool process_alive(std::uint32_t pid);

struct SyncStatusReport {
  DaemonState state = DaemonState::NotRunning;
  bool root_mismatch = false;
  std::optional<std::filesystem::path> sync_folder;
  std::optional<daemon_status::DaemonStatus> daemon;
  std::uint64_t heartbeat_age_ms = 0;
};

inline constexpr std::uint64_t kHeartbeatFreshMs = 30'000;

SyncStatusReport classify_sync_status(std::optional<std::filesystem::path> sync_folder,
                                      std::optional<daemon_status::DaemonStatus> daemon, const Clock& clock,
                                      const std::function<bool(std::uint32_t)>& alive = process_alive);
// The record to report on: the desktop app's while its process lives, else
// that of a `vellumtide sync` of the configured folder, else whatever there is.
std::optional<daemon_status::DaemonStatus> pick_heartbeat(std::optional<daemon_status::DaemonStatus> desktop,
                                                          std::optional<daemon_status::DaemonStatus> command_line,
                                                          const std::function<bool(std::uint32_t)>& alive =
                                                              process_alive);
std::string sync_status_text(const SyncStatusReport& report);
json::Json sync_status_json(const SyncStatusReport& report);
boost::asio::awaitable<void> cmd_sync_status(SyncStatus command);

}  // namespace vellumtide::cli
