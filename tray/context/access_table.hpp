#pragma once
// The access table: for each command key a page may call, the grants that
// admit it, by the calling page's origin and the label of its window. An app
// command's key is its bare name ("get_status"); a facility's or plugin's is
// "plugin:<facility>|<command>" with the short facility name
// ("plugin:window|is_visible"). Built once with the application context,
// immutable after; any thread may read it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tray/context/access_manifest.hpp"
#include "tray/context/origin_pattern.hpp"

namespace vellumtide::tray {

// Who a grant admits: the app's own pages (served from its embedded assets),
// or remote pages whose URL matches the pattern.
struct LocalOrigin {};
struct RemoteOrigin {
  OriginPattern pattern;
};
using ExecutionOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  ExecutionOrigin origin;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_reference;
};

struct ScopeEntry {
  std::vector<ScopeValue> allowed;
  std::vector<ScopeValue> denied;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTable {
  bool covers_app_commands = true;
  GrantMap allowed_commands;
  GrantMap denied_commands;
  std::map<std::uint64_t, ScopeEntry> command_scopes;
  std::map<std::string, ScopeEntry, std::less<>> global_scopes;
};

// What the table is built from, beyond the manifests: the hosted editor's
// origin ("https://host[:port]", a setting of the build) and whether the
// editor's development origin is granted too.
struct AccessTableSettings {
  std::string editor_origin;
  bool development_origin = true;
};

// The editor's development pattern: any host under ".localhost", port 4200.
inline constexpr std::string_view kDevelopmentOriginPattern = "http://*.localhost:4200/*";
// The label of the one window every grant names.
inline constexpr std::string_view kMainWindowLabel = "main";

// The 35 app rows, the facility rows that the granted default groups of
// `manifests` allow, and the global scope "opener". Throws Error when the
// editor origin is not an origin; a pattern that does not compile throws too.
AccessTable build_access_table(const ManifestMap& manifests, const AccessTableSettings& settings);

// "plugin:window|title" for the command "title" of "core:window".
std::string command_key(std::string_view namespace_key, std::string_view command);

}  // namespace vellumtide::tray
