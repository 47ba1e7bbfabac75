#include "core/importer/scratch_toolchain.hpp"

#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/importer/importer.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kMarker = ".toolchain-pkg-json.cache";

}  // namespace

asio::awaitable<platform::Output> run_scratch_npm_install(fs::path scratch, bool prefer_online,
                                                          process_registry::RegistryHandle registry) {
  // Plain npm from PATH: the scratch project is ours, not the repository's,
  // so the repository's Node pin does not apply.
  platform::Command command("npm");
  command.arg("install")
      .arg(prefer_online ? "--prefer-online" : "--prefer-offline")
      .arg("--no-audit")
      .arg("--no-fund")
      .arg("--ignore-scripts")
      .current_dir(scratch);
  platform::Output output;
  try {
    output = co_await process_registry::output_grouped(command, std::move(registry));
  } catch (const platform::ProcessError& e) {
    throw ImportError("Couldn't spawn `npm install` for the build toolchain", e.what());
  }
  co_return output;
}

void write_toolchain_marker(const fs::path& scratch) {
  std::string package_json = fs_util::read_file(scratch / "package.json");
  fs_util::write_file(scratch / kMarker, package_json);
}

bool toolchain_matches_marker(const fs::path& scratch) {
  std::error_code ec;
  if (!fs::exists(scratch / "node_modules/.bin/vite", ec))
    return false;
  auto package_json = fs_util::read_file_or_none(scratch / "package.json", fs_util::kDefaultMaxFileBytes);
  auto marker = fs_util::read_file_or_none(scratch / kMarker, fs_util::kDefaultMaxFileBytes);
  return package_json && marker && *package_json == *marker;
}

}  // namespace vellumtide::importer::bundler
