#pragma once
// The blocking pool: file work over many files, lock-file waits and child
// process waits run here so they never stall the runtime's threads.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
  co_return co_await asio::co_spawn(
      blocking_executor(), [fn = std::move(fn)]() mutable -> asio::awaitable<Result> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace vellumtide::runtime
