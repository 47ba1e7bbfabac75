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

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::runtime {

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Awaits the work and keeps its value, so both sides of the race are
// `awaitable<void>` whatever they give.
template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> work, std::optional<RaceValue<T>>& kept) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    kept.emplace();
  } else {
    kept.emplace(co_await std::move(work));
  }
}

// The race itself, compiled once for every pair of types: which side ended
// first (0 or 1), after the other was cancelled and has ended.
boost::asio::awaitable<std::size_t> first_to_end(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

}  // namespace detail

// index 0: `a` ended first (with its value, std::monostate for void);
// index 1: `b` did.
template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                                      boost::asio::awaitable<B> b) {
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
  std::optional<detail::RaceValue<A>> a_value;
  std::optional<detail::RaceValue<B>> b_value;
  auto sides = detail::first_to_end(detail::keep_value(std::move(a), a_value), detail::keep_value(std::move(b), b_value));
  if (co_await std::move(sides) == 0)
    co_return Result(std::in_place_index<0>, std::move(*a_value));
  co_return Result(std::in_place_index<1>, std::move(*b_value));
}

// Two waits side by side, both ended before it returns. The first to fail
// cancels the other, and its failure is rethrown once the other has ended;
// cancelling the awaiting task cancels both.
boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

}  // namespace vellumtide::runtime
