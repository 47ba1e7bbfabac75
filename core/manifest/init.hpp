#pragma once
// Rules of registering a component repository as a live design system,
// shared with the manifest loader, which applies the alias and define checks
// to manifest files. Stateless; safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"

namespace vellumtide::live_source::init {

// Throw Error with a plain message (no context) when the value is refused;
// the messages name the command line's options, whoever calls them.

// 3 to 32 bytes of a-z, 0-9 and "-", not starting or ending with "-".
void validate_slug(std::string_view slug);

// Refuses the empty name and names with a space, a tab, a line feed or "=".
void validate_alias_name(std::string_view name);

// A JS identifier or dotted path: a-z, A-Z, 0-9, "_", "$", "."; not
// starting with a digit or ".".
void validate_define_key(std::string_view key);

// The folder's last name (trailing separators and "." ignored, bytes that
// are not UTF-8 replaced), or `unnamed` for the root, "." and "..": the
// label under which a registration (or the desktop app's folder binding,
// with "folder") records the repository.
std::string folder_label(const std::filesystem::path& path, std::string_view unnamed = "local folder");

// "my-design--kit" -> "My Design Kit": pieces between hyphens, each with an
// ASCII first letter raised, joined by single spaces.
std::string slug_to_display_name(std::string_view slug);

// The wall clock in whole milliseconds since the Unix epoch; 0 before it.
double now_epoch_ms(const Clock& clock = system_clock());

// Sets the file's modification time to now (access time and content kept),
// so the workspace watcher and the build loop's start-up sweep see the
// manifest as changed. Never creates the file; every failure is ignored.
void bump_mtime_best_effort(const std::filesystem::path& path);

}  // namespace vellumtide::live_source::init
