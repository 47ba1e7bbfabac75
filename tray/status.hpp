#pragma once
// The desktop app's one status record, as the window and the menu read it:
// the session, the folder, the rows the reconcile pass published, the update
// offer, the start-up phase and the folder watcher's health. Its JSON writes
// every key always (null where absent), snake_case, compact. Plain values;
// the state module fills them under its lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/state/daemon_status.hpp"
#include "tray/updater.hpp"

namespace vellumtide::tray {

struct ProjectStatus {
  std::string id;
  std::string slug;
  std::string name;
  std::string workspace_id;
  std::string workspace_slug;
  std::string workspace_name;
  bool workspace_writable = false;
  bool caller_can_write = false;
  std::optional<std::string> workspace_owner_email_hint;
  std::string framework;

  bool operator==(const ProjectStatus&) const = default;
};

struct WorkspaceStatus {
  std::string id;
  std::string slug;
  std::string name;
  bool writable = false;
  bool caller_can_write = false;
  std::optional<std::string> owner_email_hint;

  bool operator==(const WorkspaceStatus&) const = default;
};

// The root folder watcher's row. The health loop compares rows without
// `last_event_age_ms` (`same_except_age`) to decide whether the menu changes.
struct WatcherStatus {
  bool running = false;
  std::optional<std::string> root;  // display text
  std::optional<std::uint64_t> last_event_age_ms;
  bool degraded = false;
  bool sync_root_missing = false;
  std::uint64_t restarts = 0;
  std::uint64_t panics = 0;

  bool operator==(const WatcherStatus&) const = default;
  bool same_except_age(const WatcherStatus& other) const;
};

struct StatusSnapshot {
  bool signed_in = false;
  std::optional<std::string> email_hint;
  std::optional<std::string> deployment_url;
  std::optional<std::string> folder;  // display text
  std::vector<ProjectStatus> projects;
  std::vector<WorkspaceStatus> workspaces;
  bool auth_expired = false;
  std::optional<updater::UpdateInfo> update_available;
  bool projects_loaded = false;
  daemon_status::StartupPhase startup;
  std::optional<std::string> projects_error;
  std::optional<double> last_sync_at_ms;
  WatcherStatus watcher;

  bool operator==(const StatusSnapshot&) const = default;
};

json::OrderedJson to_json(const ProjectStatus& row);
json::OrderedJson to_json(const WorkspaceStatus& row);
json::OrderedJson to_json(const WatcherStatus& row);
json::OrderedJson to_json(const StatusSnapshot& snapshot);
// The compact text the page receives.
std::string to_json_text(const StatusSnapshot& snapshot);

}  // namespace vellumtide::tray
