/*
 * Tracks one process-wide outage in an atomic start time, where zero means reachable. The first
 * failure sets it and logs, the next reply clears it and logs how long it lasted, and
 * failure_level reads it to quiet other lines in between.
 */
#include "core/backend/backend_health.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"

namespace vellumtide::backend_health {
namespace {

std::atomic<bool> enabled{false};
// Milliseconds since the epoch when the outage began; 0 while reachable.
std::atomic<std::int64_t> down_since_ms{0};

std::string utc_time(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// 125000 ms gives "2m05s" and 3725000 ms gives "1h02m"; parts of a second are dropped.
std::string duration_text(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (s < 60)
    return fmt::format("{}s", s);
  if (s < 3600)
    return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

}  // namespace

void enable() { enabled.store(true); }

void note_unreachable(const Clock& clock) {
  if (!enabled.load(std::memory_order_relaxed))
    return;
  // At least 1, because a stored 0 would read as reachable.
  std::int64_t now = std::max<std::int64_t>(clock.now_ms(), 1);
  std::int64_t expected = 0;
  // Of several threads failing together, one swaps out the 0 and logs.
  if (down_since_ms.compare_exchange_strong(expected, now))
    logging::get("vellumtide_sync_core::backend")->warn("backend unreachable since {}, retrying", utc_time(now));
}

void note_reachable(const Clock& clock) {
  if (down_since_ms.load(std::memory_order_relaxed) == 0)
    return;
  // The exchange hands the start time to one thread, so concurrent replies log one recovery.
  std::int64_t since = down_since_ms.exchange(0);
  if (since == 0)
    return;
  logging::get("vellumtide_sync_core::backend")
      ->info("backend reachable again after {}", duration_text(std::max<std::int64_t>(clock.now_ms() - since, 0)));
}

bool unreachable() { return down_since_ms.load(std::memory_order_relaxed) != 0; }

spdlog::level::level_enum failure_level() { return unreachable() ? spdlog::level::debug : spdlog::level::warn; }

}  // namespace vellumtide::backend_health
