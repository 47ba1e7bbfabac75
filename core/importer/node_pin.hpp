#pragma once
// Before anything is installed: the repository's Node pin checked against
// its `engines.node` (a warning), against what the bundler can run on, and
// installed through the machine's version manager (fnm, volta or nvm) when
// the running Node does not fit it. Later tool commands reach that Node
// through node_manager::build_command.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/node/node_manager.hpp"

namespace vellumtide::importer::bundler {

struct NodeProvisionTimings {
  std::chrono::milliseconds timeout{300000};
  // SIGTERM to SIGKILL after a time-out.
  std::chrono::milliseconds kill_grace{5000};
};

// Appends `node_pin_contradicts_engines` to `early_warnings` when the pin and
// `engines.node` disagree; throws ImportError for a pin that cannot be used
// or installed. Provisioning failures leave `node-provision.log` in
// `scratch_dir`.
boost::asio::awaitable<void> preflight_node_pin(std::filesystem::path install_dir, std::filesystem::path scratch_dir,
                                                std::vector<BuildWarning>& early_warnings,
                                                NodeProvisionTimings timings);
inline boost::asio::awaitable<void> preflight_node_pin(std::filesystem::path install_dir,
                                                       std::filesystem::path scratch_dir,
                                                       std::vector<BuildWarning>& early_warnings) {
  return preflight_node_pin(std::move(install_dir), std::move(scratch_dir), early_warnings, NodeProvisionTimings{});
}

// Installs Node `version` with the manager (own process group, no input,
// not listed in any registry). None on success, else the message and the
// last 2,048 bytes of the output.
boost::asio::awaitable<std::optional<node_manager::ProvisionFailure>> ensure_pinned_node(
    node_manager::VersionManager manager, std::string version, NodeProvisionTimings timings);

// "fnm install 20", "volta run --node 20 -- node --version", "nvm install 20".
std::string provision_command_name(node_manager::VersionManager manager, std::string_view version);

// "`{name}` timed out after 300s downloading Node {version}".
std::string provision_timed_out_message(std::string_view name, std::chrono::milliseconds timeout,
                                        std::string_view version);

// The last `max_bytes` of the text, the cut moved forward to the next UTF-8
// character boundary.
std::string utf8_tail(std::string_view text, std::size_t max_bytes);

}  // namespace vellumtide::importer::bundler
