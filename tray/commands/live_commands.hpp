#pragma once
// The page's live design-system commands: register a component repository
// (from settings, or with its existing manifest), remove a registration,
// list the synced workspaces' design systems joined with what this machine
// knows of their repositories, list the user's workspaces, request a
// rebuild and suggest Tailwind files. The registry, the repository records,
// the manifest and the builds are the core's; these add the argument
// mapping, the listing's join, the answers and the rule that a repository
// the page names is registered only when the user picked it here (or it is
// already registered for that workspace and slug).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/json.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "tray/shell/shell.hpp"
#include "tray/status.hpp"

namespace vellumtide::tray::commands {

// A workspace engine as the listing reads it: taken from the state under
// its lock, read after the lock is released.
struct LiveEngineView {
  std::string workspace_id;
  std::filesystem::path ds_dir;  // the engine's design-systems folder
  std::function<std::vector<workspace_sync_engine::DsRowSnapshot>()> snapshot;
};

// The listing's rows (`LiveDsRow` records, sorted by workspace slug, then
// slug, bytewise). Reads the registry, sidecars and manifests: blocking.
// Throws "reading registry: {}" when the registry cannot be read and some
// engine has a workspace row.
json::OrderedJson live_design_system_rows(const std::vector<LiveEngineView>& engines,
                                          const std::vector<WorkspaceStatus>& workspaces);

boost::asio::awaitable<json::OrderedJson> init_live(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> register_live_manifest(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> unregister_live_source(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> list_live_design_systems(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> list_workspaces(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> trigger_live_build(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> suggest_tailwind_paths(const shell::AppHandle& app, const json::Json& args);

}  // namespace vellumtide::tray::commands
