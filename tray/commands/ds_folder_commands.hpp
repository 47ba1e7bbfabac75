#pragma once
// The page's design-system folder commands: which local folder a design
// system is bound to, binding one the user picked, and lending it to a
// remote agent run, read-only or, for a component edit, with writes that
// the user confirms plan by plan in a native dialog. The serving itself is
// the core's; these commands find and check the folder, obtain the grant
// where they must and start the serving as a background task whose handle
// the app state keeps, so that a sign-out ends the lending.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/base/json.hpp"
#include "core/serve/folder_apply.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray {
class AppState;
}

namespace vellumtide::tray::commands {

inline constexpr std::string_view kApplyTitle = "Apply changes to your repository?";
// The most planned files the confirmation names one by one.
inline constexpr std::size_t kApplyListedFiles = 15;

// The confirmation's text for one write plan into the folder `label`. Each
// planned name is shown as plain text with its invisible and control
// characters spelled out, so one name cannot pose as another.
std::string apply_confirmation_message(std::string_view label, const std::vector<folder_apply::PlannedFile>& plan);

// The apply confirmation a component-edit serving awaits once per vetted
// plan: one native dialog per call, true only when the user chose "Apply";
// a dialog that fails or loses its answer declines. No time limit.
std::shared_ptr<const folder_apply::Approve> make_apply_confirmation(shell::AppHandle app, std::string label);

// A folder text the page sent back, as a canonical folder the user
// authorised in this run: "NEEDS_REPICK" when there is none or it does not
// resolve, kNotPicked when it is not authorised. Does not test that it is a
// directory; records nothing.
boost::asio::awaitable<std::filesystem::path> resolve_picked_root(AppState& state, std::optional<std::string> path);

// Obtains the backend's grant for the run ("Could not start serving the
// folder: {}" on failure, nothing started), then serves `folder` read-only
// in the background and returns.
boost::asio::awaitable<void> spawn_folder_serve_authorized(const shell::AppHandle& app,
                                                           convex_client::ConvexHttpClient client, std::string run_id,
                                                           std::string run_kind, std::filesystem::path folder);

// "designSystemId" -> null, or {"root", "label", "manifestPath"}.
boost::asio::awaitable<json::OrderedJson> resolve_design_system_folder(const shell::AppHandle& app,
                                                                       const json::Json& args);
// "workspaceId", "designSystemId", "manifestPath"?, "runId"?, "path"? -> null.
boost::asio::awaitable<json::OrderedJson> bind_design_system_folder(const shell::AppHandle& app,
                                                                    const json::Json& args);
// "designSystemId", "runId", "runKind" -> null.
boost::asio::awaitable<json::OrderedJson> serve_folder_for_design_system(const shell::AppHandle& app,
                                                                         const json::Json& args);
// "designSystemId", "runId" -> null.
boost::asio::awaitable<json::OrderedJson> start_component_apply(const shell::AppHandle& app, const json::Json& args);

}  // namespace vellumtide::tray::commands
