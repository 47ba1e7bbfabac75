/*
 * Turns the status snapshot into the JSON text that is handed out, and compares watcher rows. The
 * text is built from the inside out: each row becomes an object, lists of rows become arrays, and
 * the snapshot's object takes them in before it is dumped once. The objects keep insertion order,
 * so the order of the assignments is the order of the keys in the text. Nothing here holds state
 * or takes a lock; each function works only on the record it is given.
 */
#include "tray/status.hpp"

namespace vellumtide::tray {
namespace {

using json::OrderedJson;

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  // Only an absent value becomes null: a present 0 or empty string is written as itself.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

template <class Row>
OrderedJson rows(const std::vector<Row>& list) {
  // Made an array up front, since a default-constructed value would write an empty list as null
  // instead of [].
  OrderedJson out = OrderedJson::array();
  for (const Row& row : list)
    out.push_back(to_json(row));
  return out;
}

}  // namespace

// Clears the age in copies of both rows, then uses the defaulted comparison, so a field added to
// the row counts here too. Ages 200 and 5200 with the rest equal give true; restarts 1 and 2 give
// false.
bool WatcherStatus::same_except_age(const WatcherStatus& other) const {
  WatcherStatus a = *this, b = other;
  a.last_event_age_ms = b.last_event_age_ms = std::nullopt;
  return a == b;
}

OrderedJson to_json(const ProjectStatus& row) {
  OrderedJson out = OrderedJson::object();
  out["id"] = row.id;
  out["slug"] = row.slug;
  out["name"] = row.name;
  out["workspace_id"] = row.workspace_id;
  out["workspace_slug"] = row.workspace_slug;
  out["workspace_name"] = row.workspace_name;
  out["workspace_writable"] = row.workspace_writable;
  out["caller_can_write"] = row.caller_can_write;
  out["workspace_owner_email_hint"] = or_null(row.workspace_owner_email_hint);
  out["framework"] = row.framework;
  return out;
}

OrderedJson to_json(const WorkspaceStatus& row) {
  OrderedJson out = OrderedJson::object();
  out["id"] = row.id;
  out["slug"] = row.slug;
  out["name"] = row.name;
  out["writable"] = row.writable;
  out["caller_can_write"] = row.caller_can_write;
  out["owner_email_hint"] = or_null(row.owner_email_hint);
  return out;
}

OrderedJson to_json(const WatcherStatus& row) {
  OrderedJson out = OrderedJson::object();
  out["running"] = row.running;
  out["root"] = or_null(row.root);
  out["last_event_age_ms"] = or_null(row.last_event_age_ms);
  out["degraded"] = row.degraded;
  out["sync_root_missing"] = row.sync_root_missing;
  out["restarts"] = row.restarts;
  out["panics"] = row.panics;
  return out;
}

OrderedJson to_json(const StatusSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["signed_in"] = snapshot.signed_in;
  out["email_hint"] = or_null(snapshot.email_hint);
  out["deployment_url"] = or_null(snapshot.deployment_url);
  out["folder"] = or_null(snapshot.folder);
  out["projects"] = rows(snapshot.projects);
  out["workspaces"] = rows(snapshot.workspaces);
  out["auth_expired"] = snapshot.auth_expired;
  out["update_available"] = snapshot.update_available ? updater::to_json(*snapshot.update_available) : nullptr;
  out["projects_loaded"] = snapshot.projects_loaded;
  out["startup"] = daemon_status::to_json(snapshot.startup);
  out["projects_error"] = or_null(snapshot.projects_error);
  // A double: nlohmann writes the zero fraction of a whole number.
  out["last_sync_at_ms"] = or_null(snapshot.last_sync_at_ms);
  out["watcher"] = to_json(snapshot.watcher);
  return out;
}

std::string to_json_text(const StatusSnapshot& snapshot) {
  // Text from the backend or the disk that is not UTF-8 is shown, not refused.
  return to_json(snapshot).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace vellumtide::tray
