#pragma once
// Checks of the arguments that commands starting an agent run share: the
// repository the run works on, the local folder served to it instead, and
// the brief the user gives the agent. Each fails with the text the user sees.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cmd.hpp"

namespace vellumtide::cli {

// `owner/name` without a host; with one, a path of two or more segments on
// it. Segments are ASCII letters, digits, "-", "." and "_", and begin and end
// with a letter or digit.
void validate_repo_spec(const std::string& repo, const std::optional<std::string>& host);

// `--message` trimmed of white space at both ends; none when nothing is
// left. Longer than 4000 characters fails.
std::optional<std::string> brief_from_message(const std::optional<std::string>& message);

// The canonical path (links resolved) of a folder named on the command
// line. Fails with `unreadable` filled with the path as given (the cause
// kept) when it does not resolve, and with `not_a_folder` filled with the
// canonical path when that is no directory.
std::filesystem::path canonical_folder(const std::filesystem::path& folder, std::string_view unreadable,
                                       std::string_view not_a_folder);
// The name a canonical folder is shown by to the backend: its last
// component (bytes that are not UTF-8 replaced), "folder" for the root.
std::string folder_label(const std::filesystem::path& canonical);

struct ImportFolder {
  std::filesystem::path path;  // canonical, a directory
  std::string label;           // its last name, or "folder" for the root
};
// A folder given to serve to a run: fails with "Not a folder: {}".
ImportFolder resolve_import_folder(const std::filesystem::path& folder);

// The checks `propose` and `export` make, in order, before the session is
// used: the first failing one throws. Each returns the brief to send.
std::optional<std::string> check_propose(const Propose& args);
std::optional<std::string> check_export(const Export& args);

}  // namespace vellumtide::cli
