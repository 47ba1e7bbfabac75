#pragma once
// The blocking pool: file work over many files, lock-file waits and child
// process waits run here so they never stall the runtime's threads.

#include <exception>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumtide::runtime {

namespace asio = boost::asio;

// The process-wide blocking pool's executor.
asio::any_io_executor blocking_executor();

namespace detail {

// A pool thread holds this shared while it hands a result back to a
// runtime's executor; a runtime takes it alone before its io_context goes,
// so no hand-back is still touching the context when it is destroyed.
std::shared_mutex& handback_mutex();

// Posts the handler with its arguments to the handler's own executor; the
// pool thread's copies of that executor are gone before the lock is.
template <class Handler, class... Args>
void hand_back(Handler handler, Args... args) {
  std::shared_lock hold(handback_mutex());
  auto executor = asio::get_associated_executor(handler);
  asio::post(std::move(executor), [handler = std::move(handler), args = std::make_tuple(std::move(args)...)]() mutable {
    std::apply([&](auto&... a) { std::move(handler)(std::move(a)...); }, args);
  });
}

// Runs the work on a pool thread and hands its outcome back.
template <class Fn, class Handler>
struct PoolJob {
  Fn fn;
  Handler handler;

  void operator()() {
    using Result = std::invoke_result_t<Fn&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      hand_back(std::move(handler), error);
    } else {
      std::optional<Result> value;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      hand_back(std::move(handler), error, std::move(value));
    }
  }
};

template <class Fn>
struct PoolStart {
  Fn fn;

  template <class Handler>
  void operator()(Handler&& handler) {
    asio::post(blocking_executor(), PoolJob<Fn, std::decay_t<Handler>>{std::move(fn), std::forward<Handler>(handler)});
  }
};

}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result or exception. Cancelling the caller does not interrupt fn:
// the caller resumes when fn is done, and its next wait sees the
// cancellation.
// Pass a named lambda (`co_await run_blocking(std::move(work))`) when it
// owns anything: g++ 12 destroys a temporary lambda written inside the
// co_await expression twice, so owned captures are released twice.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  detail::PoolStart<Fn> start{std::move(fn)};
  if constexpr (std::is_void_v<Result>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(start),
                                                                                           asio::use_awaitable);
  } else {
    std::optional<Result> value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
            std::move(start), asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace vellumtide::runtime
