#pragma once
// Manual rebuild requests between processes. The asking side (the `live
// build` command, the desktop app's window) leaves an empty file
// `live-build-requests/<workspace id>__<slug>` in the state directory and then
// sets the manifest's modification time to now; the workspace watcher of
// whichever process runs the engine sees that change like a save, claims the
// request and schedules a manual build. The file system is the only
// coordination: two watchers testing one file at the same moment may both
// claim it, which costs one extra build.
//
// Free functions; safe from any thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/clock.hpp"

namespace vellumtide::live_source::manual_trigger {

// How old a request may be and still be claimed.
inline constexpr std::chrono::seconds kRequestLifetime{60};

// The request file of the pair: each identifier with every character other
// than ASCII letters, digits and "-" turned into "_", joined by "__". None
// without a home directory.
std::optional<std::filesystem::path> request_path(const std::string& workspace_id, const std::string& slug);

// Claims the pair's request when one at most kRequestLifetime old (and not
// from the future) exists. The file is removed, valid or not. Never fails.
bool take_manual_request(const std::string& workspace_id, const std::string& slug,
                         const Clock& clock = system_clock());

// Writes the pair's request file, best effort: failures are logged as
// warnings.
void mark_requested(const std::string& workspace_id, const std::string& slug);

// Checks that the pair is registered here (registry, repository record,
// manifest on disk), writes the request, then sets the manifest's
// modification time to now, and returns the manifest's path. Errors name
// what is missing and how to repair it; a failed time change is "bumping
// mtime on {manifest}: …" (the request stays written).
std::filesystem::path touch_entry_for_slug(const std::string& workspace_id, const std::string& slug);

}  // namespace vellumtide::live_source::manual_trigger
