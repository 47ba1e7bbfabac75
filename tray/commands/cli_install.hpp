#pragma once
// The page's commands that put the command-line program on the user's path:
// a symbolic link at /usr/local/bin/vellumtide to the `vellumtide` the app
// carries among its resources, made and removed through the elevated runner
// (the system's authentication prompt), and its state read from the disk.
// They keep no state: the link is the only record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/json.hpp"
#include "tray/commands/args.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray::commands {

inline constexpr std::string_view kCliLinkPath = "/usr/local/bin/vellumtide";

// The link path: fixed; a test build's environment may point it elsewhere.
std::filesystem::path cli_link_path();

// `resource_dir()/vellumtide` while it is a regular file (links followed).
std::optional<std::filesystem::path> resolve_cli_source(const shell::AppHandle& app);

// The link's state now: one link read and one file status, so the
// dispatcher answers it at once on the main thread.
CliInstallStatus cli_install_status(const shell::AppHandle& app);

// Commands.
boost::asio::awaitable<json::OrderedJson> cli_install_status(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> install_cli(const shell::AppHandle& app, const json::Json& args);
boost::asio::awaitable<json::OrderedJson> uninstall_cli(const shell::AppHandle& app, const json::Json& args);

}  // namespace vellumtide::tray::commands
