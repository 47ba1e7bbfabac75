#pragma once
// The repository's own install before a bundle build: whether to install at
// all, the manifest's custom install command (registry environment,
// lockfiles put back, one retry at a pinned pnpm or yarn after a crash
// inside the package manager) or the package manager's install routed
// through corepack when its binary does not run, and the manifest's
// workspace build command with the check that the files the bundle needs
// then exist. The repository-write probe around it is RepoWriteProbe
// (install_guards.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/importer/install_deps.hpp"
#include "core/importer/toolchain.hpp"
#include "core/manifest/bundler.hpp"
#include "core/node/process_registry.hpp"

namespace vellumtide::importer::bundler {

struct RepoInstallTimings {
  InstallTimings install;  // install_deps; its provenance probe also serves the custom command's
  std::chrono::milliseconds corepack_install{300000};  // `npm install -g corepack`
  std::chrono::milliseconds version_probe{60000};      // `<manager> --version`
};

// What the install decision reads of the build.
// Awaited before a build runs anything of the repository's own (its install,
// its workspace build, a CSS engine's code generation): a caller checking the
// manifest beside the build holds it until that check has passed. Unset: no
// wait.
using BuildGate = std::function<boost::asio::awaitable<void>()>;

boost::asio::awaitable<void> pass(const BuildGate& gate);

struct InstallStage {
  std::filesystem::path manifest_dir;
  std::filesystem::path install_dir;
  std::filesystem::path scratch_dir;
  InstallOverrides overrides;
  bool run_install_scripts = false;
  // A workspace build command installs even over a populated node_modules.
  bool force_for_workspace_build = false;
  process_registry::RegistryHandle registry;
  RepoInstallTimings timings;
  BuildGate before_commands;
};

// Skips, runs the custom install command, or the package manager's install.
// May switch `toolchain.via_corepack` on; appends `registry_scope_unsupported`
// warnings. Throws ImportError.
boost::asio::awaitable<void> run_install_stage(InstallStage stage, ToolchainInfo& toolchain,
                                               std::vector<BuildWarning>& early_warnings);

// The manifest's install command by `sh -c` in the install folder, as given
// (the user registered it), with the registry's default URL in the
// environment. Lockfiles of both folders are put back whatever the outcome.
// Throws ImportError with install.log.
boost::asio::awaitable<void> run_install_command(std::filesystem::path install_dir, std::filesystem::path manifest_dir,
                                                 std::filesystem::path scratch_dir, std::string command,
                                                 Registries registries, process_registry::RegistryHandle registry,
                                                 ProvenanceTimings provenance);

// Routes a pnpm, yarn or bun install through corepack when the manager's own
// binary does not run and corepack does (installing corepack once if
// needed). Never fails.
boost::asio::awaitable<void> preflight_package_manager(ToolchainInfo& toolchain, std::filesystem::path install_dir,
                                                       RepoInstallTimings timings);

// `<program> --version` (through the folder's pinned Node) exits 0 within
// the time-out.
boost::asio::awaitable<bool> binary_runs(std::string program, std::filesystem::path folder,
                                         std::chrono::milliseconds timeout);

// `npm install -g corepack`; logs what went wrong, never fails.
boost::asio::awaitable<void> ensure_corepack(std::filesystem::path folder, std::chrono::milliseconds timeout);

// The workspace build command, then the entry and every path alias must
// exist. Throws ImportError with workspace-build.log.
boost::asio::awaitable<void> run_workspace_build_stage(std::string command, std::filesystem::path install_dir,
                                                       std::filesystem::path scratch_dir,
                                                       std::filesystem::path manifest_dir, std::filesystem::path entry,
                                                       std::vector<BundleAlias> aliases,
                                                       process_registry::RegistryHandle registry);

// The first word of a command line names a package manager.
std::optional<PackageManager> command_package_manager(std::string_view command);

// The environment of a custom install command, added to the inherited one.
std::vector<std::pair<std::string, std::string>> install_command_env(std::string_view command,
                                                                     const Registries& registries);

// `PATH=<shim>:"$PATH"; <command>` with the shim folder quoted for the shell.
std::string pinned_retry_command(const std::filesystem::path& shim_dir, std::string_view command);

}  // namespace vellumtide::importer::bundler
