#include "core/live_source/build_loop.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"

namespace vellumtide::live_source::build_loop {

std::size_t max_concurrent_builds(std::optional<std::string_view> value) {
  if (!value)
    return kDefaultMaxBuilds;
  unsigned long long parsed = 0;
  if (!text::parse_u64(text::trim(*value), parsed) || parsed == 0 || parsed > SIZE_MAX)
    return kDefaultMaxBuilds;
  return static_cast<std::size_t>(parsed);
}

runtime::Semaphore& build_permits() {
  // Never destroyed: builds may still hold permits while the process exits.
  static runtime::Semaphore* const permits = [] {
    const char* raw = std::getenv(kMaxBuildsVariable);
    const std::size_t count = max_concurrent_builds(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    logging::get("vellumtide_sync_core::build_loop")->debug("live builds capped at {} concurrent", count);
    return new runtime::Semaphore(count);
  }();
  return *permits;
}

runtime::Semaphore& manual_permits() {
  static runtime::Semaphore* const permits = new runtime::Semaphore(1);
  return *permits;
}

}  // namespace vellumtide::live_source::build_loop
