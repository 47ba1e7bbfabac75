#pragma once
// Helpers shared by the build loop's own translation units; nothing outside
// the build loop includes this.

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/live_source/build_host.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::live_source::build_loop::detail {

logging::Logger& log();

// Awaits a backend call whose failure only costs the warning "[ws:{}] {what}
// for {slug} failed: {chain}"; a cancellation passes through.
template <class Call>
boost::asio::awaitable<void> warn_on_failure(Call call, std::string_view what, const std::string& workspace_id,
                                             const std::string& slug) {
  std::exception_ptr failure;
  try {
    co_await call();
  } catch (const std::exception& e) {
    if (runtime::chain_is_cancellation(e))
      throw;
    failure = std::current_exception();
  }
  if (failure)
    log().warn("[ws:{}] {} for {} failed: {}", workspace_id, what, slug, format_chain(failure));
}

// Rewrites `_status.md` off the runtime's threads (two fsyncs); a failure is
// logged as "[ws:{}] _status.md regen after {what} failed: {chain}".
boost::asio::awaitable<void> rewrite_status_md(build_host::BuildHost& engine, std::string_view what);

}  // namespace vellumtide::live_source::build_loop::detail
