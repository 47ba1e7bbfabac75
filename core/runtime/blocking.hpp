#pragma once
// The blocking pool: file work over many files, lock-file waits and child
// process waits run here so they never stall the runtime's threads.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumtide::runtime {

namespace asio = boost::asio;

// The process-wide blocking pool's executor.
asio::any_io_executor blocking_executor();

namespace detail {

// A coroutine taking the work as a parameter (copied into its frame): GCC 12
// destroys the captures of a coroutine lambda twice when they own memory.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> invoke_on_pool(Fn fn) {
  co_return fn();
}

}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result or exception. Cancelling the caller does not interrupt fn.
// Pass a named lambda (`co_await run_blocking(std::move(work))`) when it
// owns anything: g++ 12 destroys a temporary lambda written inside the
// co_await expression twice, so owned captures are released twice.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  // The caller's cancellation is not passed on: Asio 1.81's co_spawn
  // rethrows out of its entry point (std::terminate) when a child that has
  // already finished is cancelled on its way back. The caller resumes when fn
  // is done, and its next wait sees the cancellation.
  auto on_pool = asio::co_spawn(blocking_executor(), detail::invoke_on_pool(std::move(fn)),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<Result>) {
    co_await std::move(on_pool);
  } else {
    Result result = co_await std::move(on_pool);
    co_return result;
  }
}

}  // namespace vellumtide::runtime
