#pragma once
// Which package manager installs a repository's dependencies (the
// `packageManager` field, `pnpm-workspace.yaml`, lockfiles; refusing to
// guess between lockfiles of several managers), whether corepack starts it
// and at which version, and the small probes around that decision.
// Synchronous calls block the calling thread for short `--version` runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/manifest/bundler.hpp"

namespace vellumtide::importer::bundler {

struct ToolchainInfo {
  std::string node_version;               // as probe_node_version printed it
  std::optional<std::string> pm_version;  // run through corepack at this version
  bool via_corepack = false;
  PackageManager package_manager = PackageManager::Npm;
  bool operator==(const ToolchainInfo&) const = default;
};

// `node --version` as printed (with its "v"), or an ImportError.
std::string probe_node_version();

std::optional<PackageManager> read_package_manager_field(const std::filesystem::path& dir);

// (manager, lockfile name) in precedence order, one entry per manager.
std::vector<std::pair<PackageManager, std::string>> collect_lockfile_signals(const std::filesystem::path& dir);

// Throws ImportError: the Node probe's, or "Multiple lockfiles — …".
ToolchainInfo detect_toolchain(const std::filesystem::path& dir);

// "1.22.22" for a yarn-classic lockfile without a `.yarnrc.yml` nearby.
std::optional<std::string> lockfile_pinned_pm_version(const std::filesystem::path& dir, PackageManager manager);

struct ManifestManagerChoice {
  std::string manager;
  std::string reason;
  bool operator==(const ManifestManagerChoice&) const = default;
};
// Throws Error "multiple lockfiles: {}".
ManifestManagerChoice package_manager_for_manifest(const std::filesystem::path& dir);

bool corepack_available();
bool system_pnpm_available();
// corepack's lastKnownGood.json, whitespace runs collapsed.
std::optional<std::string> corepack_last_known_good();
std::optional<std::uint32_t> parse_yarn_major(std::string_view text);

// `<dir>/pm-pin/<manager>`: a shell script running that manager version
// through corepack. The folder's path, or none.
std::optional<std::filesystem::path> write_pm_pin_shim(const std::filesystem::path& dir, std::string_view manager,
                                                       std::string_view version);

struct ProvenanceTimings {
  std::chrono::milliseconds timeout{90000};
};

// Which executable of the manager runs and at which version, as lines for
// the install log. Never fails.
boost::asio::awaitable<std::string> probe_toolchain_provenance(std::string manager, std::filesystem::path dir,
                                                               ProvenanceTimings timings = {});

// That report on one log line: trimmed, line feeds shown as " | ".
std::string provenance_one_line(std::string_view report);

}  // namespace vellumtide::importer::bundler
