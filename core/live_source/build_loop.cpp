/*
 * Caps how many live builds run at once and reports how each one ended. A build takes a permit
 * from one of two process-wide semaphores, with one extra slot kept for manual builds. Its result
 * is then sent as a status, recorded as the last build's terminal state and followed by a rewrite
 * of the status file. A failure in one of these reporting steps is logged and the next still runs,
 * but a cancellation leaves at once.
 */
#include "core/live_source/build_loop.hpp"
#include "core/live_source/build_loop_detail.hpp"

#include <algorithm>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::live_source::build_loop {

// Surrounding blanks are ignored, so " 4 " gives 4. An absent value, one that doesn't parse and 0
// give the default, since a cap of 0 would let no build start; a value above kMaxBuildPermits is
// cut down to it.
std::size_t max_concurrent_builds(std::optional<std::string_view> value) {
  if (!value)
    return kDefaultMaxBuilds;
  unsigned long long parsed = 0;
  if (!text::parse_u64(text::trim(*value), parsed) || parsed == 0)
    return kDefaultMaxBuilds;
  return static_cast<std::size_t>(std::min<unsigned long long>(parsed, kMaxBuildPermits));
}

runtime::Semaphore& build_permits() {
  // Never destroyed: builds may still hold permits while the process exits.
  static runtime::Semaphore* const permits = [] {
    // Read once, on the first call; changing the variable later has no effect on the running
    // process.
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

// A manual build tries the extra slot without waiting and queues with the regular builds only when
// it is taken. With a regular cap of 2, a third build can therefore run if it was started by hand.
// Both semaphores must outlive the wait.
boost::asio::awaitable<runtime::Semaphore::Permit> take_build_permit(bool manual_trigger, runtime::Semaphore& regular,
                                                                     runtime::Semaphore& manual) {
  if (manual_trigger) {
    if (std::optional<runtime::Semaphore::Permit> extra = manual.try_acquire())
      co_return std::move(*extra);
  }
  co_return co_await regular.acquire();
}

namespace asio = boost::asio;
using detail::log;

namespace {

using convex_client::BuildStateUpdate;
using convex_client::DesignSystemStatus;

// Warnings are kept whether or not the build failed. A failure adds one error whose message is the
// title, a newline and the detail, then a blank line and the log path if there is one.
DesignSystemStatus build_status(const std::vector<importer::BuildWarning>& warnings,
                                const std::optional<BuildFailure>& failure, double checked_at) {
  DesignSystemStatus status{
      .ok = !failure, .phase = "resolver", .warnings = warnings, .checked_at = checked_at, .source = "daemon-watcher"};
  if (failure) {
    std::string message = failure->title + "\n" + failure->detail;
    if (failure->log_path)
      message += "\n\nFull log: " + *failure->log_path;
    status.errors.push_back({.path = "source",
                             .message = std::move(message),
                             .hint_title = failure->title,
                             .hint_suggestion = failure->suggestion});
  }
  return status;
}

BuildStateUpdate terminal_state(const std::optional<BuildFailure>& failure, double completed_at) {
  if (!failure)
    return {BuildStateUpdate::Ok{completed_at}};
  return {BuildStateUpdate::Failed{.completed_at_ms = completed_at,
                                   .title = failure->title,
                                   .detail = failure->detail,
                                   .suggestion = failure->suggestion,
                                   .log_path = failure->log_path}};
}

}  // namespace

asio::awaitable<void> publish_build_status(build_host::BuildHost& engine, const std::string& slug,
                                           const std::string& design_system_id,
                                           const std::vector<importer::BuildWarning>& warnings,
                                           const std::optional<BuildFailure>& failure, const Clock& clock) {
  // A clock set before 1970 counts as 0. The same time goes into the status and the terminal
  // state, so the two records agree.
  const double checked_at = static_cast<double>(std::max<std::int64_t>(clock.now_ms(), 0));
  DesignSystemStatus status = build_status(warnings, failure, checked_at);

  std::exception_ptr sent_failure;
  try {
    co_await engine.build_client().update_design_system_status(design_system_id, status);
  } catch (const std::exception& e) {
    // Cancellation must leave the coroutine; swallowed here, it would look like a failed request
    // and the steps below would go on.
    if (runtime::chain_is_cancellation(e))
      throw;
    sent_failure = std::current_exception();
  }
  if (sent_failure)
    log().warn("[ws:{}] publishing build status for {} failed: {}", engine.build_workspace_id(), slug,
               format_chain(sent_failure));
  else
    engine.record_status(slug, std::move(status));

  {
    // The lambda refers to this local and moves out of it, so it can be called only once and the
    // block must last until the await ends.
    BuildStateUpdate terminal = terminal_state(failure, checked_at);
    auto record = [&] { return engine.build_client().record_build_state(design_system_id, std::move(terminal)); };
    co_await detail::warn_on_failure(std::move(record), "recording lastBuild terminal state",
                                     engine.build_workspace_id(), slug);
  }
  // Comes last, after the host has been given the new status.
  co_await detail::rewrite_status_md(engine, "build status publish");
}

namespace detail {

logging::Logger& log() {
  static const std::shared_ptr<logging::Logger> logger = logging::get("vellumtide_sync_core::build_loop");
  return *logger;
}

asio::awaitable<void> rewrite_status_md(build_host::BuildHost& engine, std::string_view what) {
  std::exception_ptr failure;
  try {
    // The file is written through run_blocking to keep disk work off the runtime's own threads.
    // The engine is captured by reference and must outlive the await.
    auto write = [&engine] { engine.write_status_md(); };
    co_await runtime::run_blocking(std::move(write));
  } catch (const std::exception& e) {
    // As above, only cancellation is passed on; a failed write costs a warning, not the build's
    // result.
    if (runtime::chain_is_cancellation(e))
      throw;
    failure = std::current_exception();
  }
  if (failure)
    log().warn("[ws:{}] _status.md regen after {} failed: {}", engine.build_workspace_id(), what,
               format_chain(failure));
}

}  // namespace detail

}  // namespace vellumtide::live_source::build_loop
