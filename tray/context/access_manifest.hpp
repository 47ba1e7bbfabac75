#pragma once
// The permission manifests of every command namespace a page can reach: the
// app's own commands ("__app-acl__") and the shell's facilities and plugins.
// Each names an allow- and a deny- permission per command and the groups that
// bundle them. Built once with the application context and only read after;
// no access decision reads them (the access table already lists, command by
// command, who may call it), but they are the record the table is derived from.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumtide::tray {

// A scope value: null, a boolean, a number, a text, a list or a map ordered
// by key (nlohmann::json keeps object keys in byte order).
using ScopeValue = nlohmann::json;

struct CommandPermission {
  std::string identifier;  // without the namespace: "allow-load-editor"
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allowed;
  std::optional<std::vector<ScopeValue>> scope_denied;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Members in their stored order: a bare identifier names a permission of
  // the same manifest, "<namespace>:<identifier>" one of another.
  std::vector<std::string> permissions;
};

struct AccessManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> groups;
  std::optional<nlohmann::json> global_scope_schema;

  const CommandPermission* permission(std::string_view identifier) const;
  const PermissionGroup* group(std::string_view identifier) const;
};

// Namespace key -> manifest, in byte order ("__app-acl__" first).
using ManifestMap = std::map<std::string, AccessManifest, std::less<>>;

inline constexpr std::string_view kAppNamespace = "__app-acl__";

// The app's own web-view commands, in byte order: each has its two
// permissions, although "show_settings_window" has no handler and no grant.
extern const std::vector<std::string_view> kAppCommands;

// "allow-" or "deny-" and the command with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The fifteen manifests.
ManifestMap build_manifests();

}  // namespace vellumtide::tray
