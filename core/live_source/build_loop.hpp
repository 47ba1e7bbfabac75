#pragma once
// The process-wide permits of live builds: at most `build_permits` builds at
// once in the whole process, plus one manual build on `manual_permits`.
// Both semaphores are created on first use and never closed.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/runtime/semaphore.hpp"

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

}  // namespace vellumtide::live_source::build_loop
