#pragma once
// Failed installs in words for the user: the decisive lines of the output,
// a title and a hint from 22 ordered rules, and the predicates by which the
// install steps decide on their one automatic retry. Pure text work, apart
// from the install log and corepack's last-known-good file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend/build_records.hpp"

namespace vellumtide::importer::bundler {

// The retry the scratch toolchain install already made before the failure.
enum class ScratchRetry : std::uint8_t { NoRetry, AfterEnotemptyWipe, AfterPnpmRetry, AfterEtargetRetry };

// The first anchor line ("npm error code ETARGET", "npm ERR! code ETARGET",
// "gyp ERR!", an ERR_PNPM_ code, a yarn error) and the 4 lines after it;
// else the first 8. Each line is cut at 500 bytes.
std::string install_failure_excerpt(std::string_view output);

// The first `count` lines of tool output for an error text, each cut at 500
// bytes: one line of output may be megabytes long.
std::string output_head(std::string_view output, std::size_t count);

// `package_manager` as the caller names it ("npm", or a custom command's
// first word); `exit_code` none for a process ended by a signal.
ImportError classify_install_error(std::string_view package_manager, std::optional<int> exit_code,
                                   std::string_view output, std::string_view fallback_title);
// The same, pointing at the log that holds the whole output.
ImportError classify_install_error(std::string_view package_manager, std::optional<int> exit_code,
                                   std::string_view output, std::string_view fallback_title,
                                   std::optional<std::filesystem::path> log_path);

// A failed install of the build's own scratch toolchain; writes install.log
// into the scratch folder (its path, when written, is the error's log path).
ImportError toolchain_install_error(const std::filesystem::path& scratch, std::optional<int> exit_code,
                                    std::string_view stdout_text, std::string_view stderr_text, ScratchRetry retry,
                                    const std::map<std::string, std::string>& extra_packages);

bool is_etarget(std::string_view output);
bool is_enotempty_rmdir(std::string_view output);
bool is_npm11_ruleset_bug(std::string_view output);
bool is_npm_arborist_invalid_version(std::string_view output);
// A stack trace inside the package manager's own distribution, not a
// project script or a reported project error.
bool is_package_manager_internal_crash(std::string_view output);
bool is_package_manager_store_corruption(std::string_view output);

// Writes (or, appending, adds two line feeds and) one section of
// `install.log` in `log_folder`: the toolchain report when given, the
// command, the install directory, both outputs. The path, or none.
std::optional<std::filesystem::path> write_install_log_inner(const std::filesystem::path& log_folder,
                                                             const std::filesystem::path& install_dir,
                                                             std::string_view command, std::string_view stdout_text,
                                                             std::string_view stderr_text,
                                                             std::string_view toolchain_report, bool append);

}  // namespace vellumtide::importer::bundler
