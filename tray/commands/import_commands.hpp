#pragma once
// The page's import folder commands: the user picks a folder in the app's
// own dialog, and the app lends it to an import run of the backend, again on
// request within the same run of the app. The page is remote content, so a
// folder it names reaches a write, a registration or a remote run only
// through `authorise_folder`: a folder the user picked in a native dialog
// of this run, or the recorded folder of a design system the app served.
//
// The commands are coroutines on the app's runtime; they take the state's
// lock only inside its own operations, never across the dialog, a file
// system call or the backend.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/json.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray {
class AppState;
}

namespace vellumtide::tray::commands {

// The page's texts for a folder it must have the user pick again.
inline constexpr std::string_view kNotPicked = "That folder wasn't chosen via the import picker; pick it again.";
inline constexpr std::string_view kNeedsRepick = "NEEDS_REPICK";

// The canonical form of `path` when it equals, component by component, an
// authorised import root of this run and is no dangerous root; otherwise
// the error kNotPicked (also when it cannot be canonicalised).
boost::asio::awaitable<std::filesystem::path> authorise_folder(AppState& state, std::filesystem::path path);

// Fewer than two named components ("/", "/home", any top-level folder), or
// the home folder itself. `path` is canonical, so a link counts by its
// target.
bool is_dangerous_import_root(const std::filesystem::path& path);

// None -> the chosen folder's text, or null on cancel.
boost::asio::awaitable<json::OrderedJson> pick_import_folder(const shell::AppHandle& app, const json::Json& args);
// "runId", "runKind" (default "journey"), "path" -> null.
boost::asio::awaitable<json::OrderedJson> start_folder_import_serve(const shell::AppHandle& app,
                                                                    const json::Json& args);
// "runId", "runKind" (default "designSystem") -> null.
boost::asio::awaitable<json::OrderedJson> resume_folder_import_serve(const shell::AppHandle& app,
                                                                     const json::Json& args);

}  // namespace vellumtide::tray::commands
