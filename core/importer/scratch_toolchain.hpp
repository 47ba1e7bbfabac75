#pragma once
// The build's own scratch toolchain (the bundler and its plugins, installed
// with npm into the scratch folder) and the marker that lets a rebuild skip
// that install when the scratch package.json is unchanged.

#include <filesystem>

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

}  // namespace vellumtide::importer::bundler
