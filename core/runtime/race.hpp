#pragma once
// Two waits, whichever ends first, by success or by failure. The other is
// cancelled and awaited before `race` returns, so nothing it borrowed is
// used afterwards. Asio's `a || b` is not this: it waits for the first
// *success*, so a failure on one side is held until the other side ends,
// which for a timer means the whole timeout.
//
// A failure of the first to end is rethrown; the loser's outcome (usually
// operation_aborted from the cancel) is dropped. Cancelling the awaiting task
// cancels both.

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumtide::runtime {

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Every side gives a value, so both completions have one signature shape.
template <class T>
boost::asio::awaitable<RaceValue<T>> race_value(boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(work);
  }
}

}  // namespace detail

// index 0: `a` ended first (with its value, std::monostate for void);
// index 1: `b` did.
template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                                      boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_failure, a_value, b_failure, b_value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::race_value(std::move(a)), asio::deferred),
          asio::co_spawn(executor, detail::race_value(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (a_failure)
      std::rethrow_exception(a_failure);
    co_return Result(std::in_place_index<0>, std::move(a_value));
  }
  if (b_failure)
    std::rethrow_exception(b_failure);
  co_return Result(std::in_place_index<1>, std::move(b_value));
}

}  // namespace vellumtide::runtime
