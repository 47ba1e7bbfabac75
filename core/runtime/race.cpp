/*
 * Both functions start their two waits on the caller's executor as one parallel group and suspend
 * until the two have ended, so neither still runs when the caller resumes. They differ in what
 * cancels the other side: any ending in first_to_end, only a failure in both. The group hands back
 * the completion order and one exception slot per side, and the failure to rethrow is picked from
 * these.
 */
#include "core/runtime/race.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumtide::runtime::detail {

boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_failure, b_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(a), asio::deferred),
                                                       asio::co_spawn(executor, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Only the winner's slot is read: with order {1, 0}, whatever a threw is dropped, and 1 is
  // returned unless b threw.
  std::size_t first = order[0];
  if (std::exception_ptr failure = first == 0 ? a_failure : b_failure)
    std::rethrow_exception(failure);
  co_return first;
}

}  // namespace vellumtide::runtime::detail

namespace vellumtide::runtime {

boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_failure, b_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(a), asio::deferred),
                                                       asio::co_spawn(executor, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The one that failed first ended first; the other's failure is the
  // cancellation it caused.
  for (std::size_t side : order)
    if (std::exception_ptr failure = side == 0 ? a_failure : b_failure)
      std::rethrow_exception(failure);
}

}  // namespace vellumtide::runtime
