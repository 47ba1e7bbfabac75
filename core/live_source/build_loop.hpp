#pragma once
// The process-wide permits of live builds: at most `build_permits` builds at
// once in the whole process, plus one manual build on `manual_permits`.
// Both semaphores are created on first use and never closed. And the report
// of a finished build.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/importer/importer.hpp"
#include "core/runtime/semaphore.hpp"

namespace vellumtide::workspace_sync_engine {
class WorkspaceSyncEngine;
}

namespace vellumtide::live_source::build_loop {

inline constexpr const char* kMaxBuildsVariable = "VELLUMTIDE_MAX_CONCURRENT_BUILDS";
inline constexpr std::size_t kDefaultMaxBuilds = 2;

// The permit count for the variable's value (none when unset): decimal
// digits, blanks at both ends trimmed, one leading "+"; anything else, or 0,
// gives the default.
std::size_t max_concurrent_builds(std::optional<std::string_view> value);

// The variable is read once, at the first call.
runtime::Semaphore& build_permits();
runtime::Semaphore& manual_permits();

// Why a build failed, in the user's words.
struct BuildFailure {
  std::string title;
  std::string detail;
  std::optional<std::string> suggestion;
  std::optional<std::string> log_path;
};

// Reports a finished build: the status record to the backend (and, once
// accepted, into the engine), the terminal build state, then `_status.md`
// again. Each step's failure is logged as a warning and the next step runs;
// it never fails. Without `failure` the build is reported ok.
boost::asio::awaitable<void> publish_build_status(workspace_sync_engine::WorkspaceSyncEngine& engine,
                                                  const std::string& slug, const std::string& design_system_id,
                                                  const std::vector<importer::BuildWarning>& warnings,
                                                  const std::optional<BuildFailure>& failure,
                                                  const Clock& clock = system_clock());

}  // namespace vellumtide::live_source::build_loop
