#include "tray/context/access_table.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vellumtide::tray {
namespace {

// Keys a remote page can never call: signing in with a password or an e-mail
// code, the browser sign-in, the editor's address, and the update check and
// download.
const std::set<std::string_view> kLocalOnlyAppCommands = {
    "begin_browser_auth", "check_for_updates", "load_editor", "login", "open_update_download", "verify_email_code",
};
// Has two permissions but no handler: no page may call it.
constexpr std::string_view kUngrantedAppCommand = "show_settings_window";

// Window commands granted to local pages beyond the window's default group.
constexpr std::string_view kExtraWindowCommands[] = {"close", "hide", "set_focus", "show"};

// Facility rows open to remote pages, and how many local grants come first.
struct RemoteRow {
  std::string_view key;
  int local_grants;
};
constexpr RemoteRow kRemoteFacilityRows[] = {
    {"plugin:event|emit", 2},         {"plugin:event|emit_to", 2},
    {"plugin:event|listen", 2},       {"plugin:event|unlisten", 2},
    {"plugin:opener|open_url", 2},    {"plugin:opener|reveal_item_in_dir", 2},
    {"plugin:dialog|open", 3},
};

// Compiled once and shared by every grant.
struct Grants {
  LabelPattern main_window{std::string(kMainWindowLabel)};
  OriginPattern editor;
  std::optional<OriginPattern> development;

  explicit Grants(const AccessTableSettings& settings)
      : editor(origin_pattern_text(settings.editor_origin)) {
    if (settings.development_origin)
      development.emplace(std::string(kDevelopmentOriginPattern));
  }

  CommandGrant make(ExecutionOrigin origin) const { return CommandGrant{std::move(origin), {main_window}, {}, {}}; }

  // `locals` local grants, then the editor's and the development origin's.
  std::vector<CommandGrant> row(int locals, bool remote) const {
    std::vector<CommandGrant> grants;
    for (int i = 0; i < locals; ++i)
      grants.push_back(make(LocalOrigin{}));
    if (remote) {
      grants.push_back(make(RemoteOrigin{editor}));
      if (development)
        grants.push_back(make(RemoteOrigin{*development}));
    }
    return grants;
  }
};

void add_app_rows(GrantMap& rows, const Grants& grants) {
  for (std::string_view command : kAppCommands) {
    if (command == kUngrantedAppCommand)
      continue;
    bool local_only = kLocalOnlyAppCommands.contains(command);
    rows.insert_or_assign(std::string(command), local_only ? grants.row(1, false) : grants.row(2, true));
  }
}

// The namespace of a group member ("core:path:default" -> "core:path"), or
// of the manifest it stands in when the member is bare.
std::pair<std::string_view, std::string_view> split_member(std::string_view member, std::string_view owner) {
  auto colon = member.rfind(':');
  if (colon == std::string_view::npos)
    return {owner, member};
  return {member.substr(0, colon), member.substr(colon + 1)};
}

const AccessManifest& manifest_of(const ManifestMap& manifests, std::string_view key) {
  auto it = manifests.find(key);
  if (it == manifests.end())
    throw Error(fmt::format("no permission manifest {:?}", key));
  return it->second;
}

// Every command an allow- member of a granted default group allows gets a
// row with one local grant.
void add_group_rows(GrantMap& rows, const Grants& grants, const ManifestMap& manifests, std::string_view owner,
                    const PermissionGroup& group) {
  for (const std::string& member : group.permissions) {
    auto [ns, id] = split_member(member, owner);
    const AccessManifest& manifest = manifest_of(manifests, ns);
    if (ns != owner) {
      // A group of another namespace ("core:window:default").
      if (id != "default" || !manifest.default_group)
        throw Error(fmt::format("group member {:?} names no default group", member));
      add_group_rows(rows, grants, manifests, ns, *manifest.default_group);
      continue;
    }
    const CommandPermission* permission = manifest.permission(id);
    if (permission == nullptr)
      throw Error(fmt::format("group member {:?} of {:?} names no permission", member, owner));
    for (const std::string& command : permission->commands_allowed)
      rows.insert_or_assign(command_key(ns, command), grants.row(1, false));
  }
}

void add_facility_rows(GrantMap& rows, const Grants& grants, const ManifestMap& manifests) {
  for (std::string_view key : {"core", "deep-link", "dialog", "opener", "shell"}) {
    const AccessManifest& manifest = manifest_of(manifests, key);
    if (manifest.default_group)
      add_group_rows(rows, grants, manifests, key, *manifest.default_group);
  }
  for (std::string_view command : kExtraWindowCommands)
    rows.insert_or_assign(command_key("core:window", command), grants.row(1, false));
  for (const RemoteRow& row : kRemoteFacilityRows) {
    auto it = rows.find(row.key);
    if (it == rows.end())
      throw Error(fmt::format("no row {:?} to open to remote pages", row.key));
    it->second = grants.row(row.local_grants, true);
  }
}

// The opener's URL values, from its "allow-default-urls" permission, held
// twice as the shell's scope resolution lists them.
ScopeEntry opener_global_scope(const ManifestMap& manifests) {
  const CommandPermission* urls = manifest_of(manifests, "opener").permission("allow-default-urls");
  if (urls == nullptr || !urls->scope_allowed)
    throw Error("the opener's permission \"allow-default-urls\" holds no URL values");
  ScopeEntry entry;
  for (int copy = 0; copy < 2; ++copy)
    entry.allowed.insert(entry.allowed.end(), urls->scope_allowed->begin(), urls->scope_allowed->end());
  return entry;
}

}  // namespace

std::string command_key(std::string_view namespace_key, std::string_view command) {
  std::string_view facility = namespace_key;
  if (facility.starts_with("core:"))
    facility.remove_prefix(5);
  return fmt::format("plugin:{}|{}", facility, command);
}

AccessTable build_access_table(const ManifestMap& manifests, const AccessTableSettings& settings) {
  const Grants grants(settings);
  AccessTable table;
  table.covers_app_commands = true;
  add_app_rows(table.allowed_commands, grants);
  add_facility_rows(table.allowed_commands, grants, manifests);
  table.global_scopes.emplace("opener", opener_global_scope(manifests));
  return table;
}

}  // namespace vellumtide::tray
