/*
 * Reads the open-file limits, raises the soft one when it is low, and reports the value in force.
 */
#include "core/base/fd_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"

namespace vellumtide::fd_limit {

namespace {

constexpr rlim_t kWanted = 8192;

std::string os_reason(int code) {
  // strerrorname_np returns null for a number it does not know.
  const char* name = strerrorname_np(code);
  return fmt::format("{}: {}", name != nullptr ? name : "unknown error", std::strerror(code));
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  auto log = logging::get("vellumtide_sync_core::fd_limit");
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0)
    throw Error("getrlimit: " + os_reason(errno));
  rlim_t old_soft = limits.rlim_cur;
  if (old_soft >= kWanted) {
    log->debug("[fd-limit] soft limit already {}; leaving it alone", old_soft);
    return old_soft;
  }
  rlimit raised = limits;
  // The soft limit may not exceed the hard one: a hard limit of 4096 gives 4096, an unlimited one
  // 8192.
  raised.rlim_cur = std::min(limits.rlim_max, kWanted);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Saved first, since building the log message may overwrite errno.
    int code = errno;
    log->warn(
        "[fd-limit] could not raise the open-file soft limit from {}: {}. Spawns and network polls may fail with "
        "EMFILE under load.",
        old_soft, os_reason(code));
    return old_soft;
  }
  log->info("[fd-limit] raised the open-file soft limit {} -> {}", old_soft, raised.rlim_cur);
  return raised.rlim_cur;
}

}  // namespace vellumtide::fd_limit
