#pragma once
// Installing a repository's dependencies with its own package manager: the
// exact flags and environment per manager, a 15-minute limit, one retry in
// two known cases (npm 11's resolver bug -> pnpm; a crash inside pnpm or
// yarn -> corepack at a pinned version), install.log on failure, classified
// errors, and every lockfile put back afterwards.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/importer/toolchain.hpp"
#include "core/manifest/bundler.hpp"
#include "core/node/process_registry.hpp"

namespace vellumtide::importer::bundler {

using Registries = std::map<std::string, std::string>;

struct InstallTimings {
  std::chrono::milliseconds timeout{900000};
  ProvenanceTimings provenance;
};

// Throws ImportError.
boost::asio::awaitable<void> install_deps(std::filesystem::path install_dir, std::filesystem::path repo_root,
                                          std::filesystem::path log_folder, process_registry::RegistryHandle registry,
                                          ToolchainInfo toolchain, Registries registries, bool run_install_scripts,
                                          InstallTimings timings = {});

// The repository root, or `install_cwd` joined to it and canonicalised;
// throws ImportError "Install cwd no longer exists".
std::filesystem::path resolve_install_cwd(const std::filesystem::path& repo_root,
                                          const std::optional<std::string>& install_cwd);

// node_modules is a directory with install metadata or a visible entry.
bool has_node_modules(const std::filesystem::path& dir);

// "@acme" for "acme" and "@acme"; none for "default" and "*".
std::optional<std::string> registry_scope(std::string_view key);
std::vector<std::string> registry_flags(const Registries& registries, PackageManager manager);
std::vector<std::pair<std::string, std::string>> registry_env(const Registries& registries, PackageManager manager);
std::vector<BuildWarning> registry_support_warnings(const Registries& registries, PackageManager manager);

// The pinned versions of the retry after a crash inside the manager.
inline constexpr std::string_view kPnpmRetryVersion = "11.23.0";
inline constexpr std::string_view kYarnRetryVersion = "4.18.0";

}  // namespace vellumtide::importer::bundler
