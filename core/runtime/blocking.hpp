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

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result or exception. Cancelling the caller does not interrupt fn.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  // The caller's cancellation is not passed on: Asio 1.81's co_spawn
  // rethrows out of its entry point (std::terminate) when a child that has
  // already finished is cancelled on its way back. The caller resumes when fn
  // is done, and its next wait sees the cancellation.
  co_return co_await asio::co_spawn(
      blocking_executor(), [fn = std::move(fn)]() mutable -> asio::awaitable<Result> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace vellumtide::runtime
