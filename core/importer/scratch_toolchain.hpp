#pragma once
// The build's own scratch toolchain (the bundler and its plugins, installed
// with npm into the scratch folder) and the marker that lets a rebuild skip
// that install when the scratch package.json is unchanged. One install runs
// at a time in the process; three known npm failures get one retry each.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/node/process_registry.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::importer::bundler {

// `npm install --prefer-offline|--prefer-online --no-audit --no-fund
// --ignore-scripts` in the scratch folder, as a registered group. The output
// whatever the exit status; ImportError when npm cannot be started.
boost::asio::awaitable<platform::Output> run_scratch_npm_install(std::filesystem::path scratch, bool prefer_online,
                                                                 process_registry::RegistryHandle registry);

// Copies the scratch package.json to `.toolchain-pkg-json.cache`; throws.
void write_toolchain_marker(const std::filesystem::path& scratch);

// `node_modules/.bin/vite` exists and the marker equals package.json byte
// for byte.
bool toolchain_matches_marker(const std::filesystem::path& scratch);
// The same against a package.json text not written yet.
bool toolchain_installed_for(const std::filesystem::path& scratch, std::string_view package_json);

// Installs the scratch package.json's toolchain unless the marker matches,
// behind the process-wide install lock (the marker checked again once it is
// held), and writes the marker after a successful install. Retries once
// after ENOTEMPTY (wiped), npm's Invalid Version bug (with pnpm) or ETARGET
// (--prefer-online). Throws ImportError; `extra_packages` only shapes its
// text.
boost::asio::awaitable<void> ensure_scratch_toolchain(std::filesystem::path scratch,
                                                      std::map<std::string, std::string> extra_packages,
                                                      process_registry::RegistryHandle registry);

}  // namespace vellumtide::importer::bundler
