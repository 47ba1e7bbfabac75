#pragma once
// The stages of one bundle build in their fixed order, with the bounds the
// tests and the benchmark shrink or watch. `build_live_bundle` of
// live_bundle_spec.hpp is this with the production values.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/checks/bundle_load_check.hpp"
#include "core/importer/live_bundle_spec.hpp"
#include "core/importer/node_pin.hpp"
#include "core/importer/repo_install.hpp"
#include "core/manifest/bundler.hpp"
#include "core/node/process_registry.hpp"

namespace vellumtide::importer::bundler {

struct BuildOptions {
  std::chrono::milliseconds vite_timeout{600'000};
  // How long the bundler may stay up once it has printed its result: a
  // config that starts a long-lived child keeps it alive for good.
  std::chrono::milliseconds vite_finish_grace{3000};
  NodeProvisionTimings node_provision;
  RepoInstallTimings install;
  bundle_load_check::Options load_check;
  // How often a build waiting for another one's scratch folder lock looks again.
  std::chrono::milliseconds lock_poll{100};
  // Awaited before the repository's own commands run (BuildGate).
  BuildGate before_repository_commands;
  // Called after each stage with its name and how long it took.
  std::function<void(std::string_view stage, std::chrono::steady_clock::duration took)> on_stage;
};

boost::asio::awaitable<BuiltBundle> build_live_bundle(LiveBundleSpec spec, process_registry::RegistryHandle registry,
                                                      bool run_install_scripts, BuildOptions options);

// "build.log": the bundler's two outputs under their headers.
std::string build_log_text(std::string_view stdout_text, std::string_view stderr_text);

// The file in the scratch folder that a build holds flock'd from start to end.
inline constexpr std::string_view kScratchLockFile = ".build.lock";

}  // namespace vellumtide::importer::bundler
