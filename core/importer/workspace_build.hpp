#pragma once
// The post-install workspace build step (`install.workspaceBuildCommand`,
// typically a monorepo's `pnpm -r build`): run by the shell in the install
// directory with its node_modules/.bin first on PATH, logged to
// workspace-build.log when it fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/node/process_registry.hpp"

namespace vellumtide::importer::bundler {

// The successful run's output (for a caller that checks what it produced);
// throws ImportError.
boost::asio::awaitable<platform::Output> run_workspace_build_command(std::filesystem::path install_dir,
                                                         std::filesystem::path log_folder, std::string command,
                                                         process_registry::RegistryHandle registry);

// "<dir>/node_modules/.bin" then the current PATH's entries; the current
// PATH unchanged when the directory holds a ":".
std::string workspace_build_path_with_node_modules_bin(const std::filesystem::path& dir);
std::string workspace_build_path_with_node_modules_bin(const std::filesystem::path& dir,
                                                       const std::optional<std::string>& current_path);

std::optional<std::filesystem::path> write_workspace_build_log(const std::filesystem::path& log_folder,
                                                               const std::filesystem::path& install_dir,
                                                               std::string_view command, std::string_view stdout_text,
                                                               std::string_view stderr_text);

// A pnpm workspace whose subpackages were never installed, or none.
std::optional<ImportError> classify_workspace_build_error(std::string_view command,
                                                          const std::filesystem::path& install_dir,
                                                          std::optional<int> exit_code, std::string_view output);

// "\"a \\\"b\\\"\"": the text as an escaped string literal.
std::string escape_debug(std::string_view text);

// stdout when stderr is blank, stderr when stdout is blank, else both.
std::string combined_output(std::string_view stdout_text, std::string_view stderr_text);

// A finished tool's outputs decoded (invalid UTF-8 replaced) and combined.
struct OutputTexts {
  std::string stdout_text;
  std::string stderr_text;
  std::string combined;
};
OutputTexts output_texts(const platform::Output& out);

}  // namespace vellumtide::importer::bundler
