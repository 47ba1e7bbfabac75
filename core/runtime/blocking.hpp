#pragma once
// The blocking pool: file work over many files, lock-file waits and child
// process waits run here so they never stall the runtime's threads.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vellumtide::runtime {

namespace asio = boost::asio;

// The process-wide blocking pool's executor.
asio::any_io_executor blocking_executor();

namespace detail {

// What fn returns; fn may take a std::stop_token (see run_blocking).
template <class Fn>
struct BlockingResult {
  using type = std::invoke_result_t<Fn&>;
};
template <class Fn>
  requires std::is_invocable_v<Fn&, std::stop_token>
struct BlockingResult<Fn> {
  using type = std::invoke_result_t<Fn&, std::stop_token>;
};
template <class Fn>
using blocking_result_t = typename BlockingResult<Fn>::type;

// A pool thread holds this shared while it hands a result back to a
// runtime's executor; a runtime takes it alone before its io_context goes,
// so no hand-back is still touching the context when it is destroyed.
std::shared_mutex& handback_mutex();

// The service a Runtime puts into its io_context: whether it still has it.
class RuntimeLife : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit RuntimeLife(asio::execution_context& context) : service(context) {}
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

 private:
  void shutdown() override {}
};

// Whether the runtime owning an execution context still has its context:
// set by a Runtime for its io_context, cleared under handback_mutex when it
// goes. None for a context that is not a Runtime's.
using RuntimeAlive = std::shared_ptr<const std::atomic<bool>>;
RuntimeAlive runtime_alive(asio::execution_context& context);

// Keeps a handler whose runtime is gone for the rest of the process:
// destroying it would release work counts and coroutine frames into the
// destroyed context.
void keep_forever(std::shared_ptr<void> orphan);

// Posts the handler with its arguments to the handler's own executor; the
// pool thread's copies of that executor are gone before the lock is. A job
// that outlived its runtime (a task abandoned at exit) has nowhere to go.
template <class Handler, class... Args>
void hand_back(Handler handler, const RuntimeAlive& alive, Args... args) {
  std::shared_lock hold(handback_mutex());
  if (alive && !alive->load()) {
    keep_forever(std::make_shared<Handler>(std::move(handler)));
    return;
  }
  auto executor = asio::get_associated_executor(handler);
  asio::post(std::move(executor), [handler = std::move(handler), args = std::make_tuple(std::move(args)...)]() mutable {
    // The operation is over: a later cancel is no longer its to hear.
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
      slot.clear();
    std::apply([&](auto&... a) { std::move(handler)(std::move(a)...); }, args);
  });
}

// Runs the work on a pool thread and hands its outcome back.
template <class Fn, class Handler>
struct PoolJob {
  Fn fn;
  Handler handler;
  RuntimeAlive alive;

  void operator()() {
    using Result = std::invoke_result_t<Fn&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      hand_back(std::move(handler), alive, error);
    } else {
      std::optional<Result> value;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      hand_back(std::move(handler), alive, error, std::move(value));
    }
  }
};

template <class Fn>
struct PoolStart {
  Fn fn;

  template <class Handler>
  void operator()(Handler&& handler) {
    using Job = std::decay_t<Handler>;
    // Started on the caller's executor, whose context is alive now.
    RuntimeAlive alive = runtime_alive(asio::query(asio::get_associated_executor(handler), asio::execution::context));
    if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
      std::stop_source source;
      if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
        slot.assign([source](asio::cancellation_type) mutable { source.request_stop(); });
      auto stoppable = [fn = std::move(fn), stop = source.get_token()]() mutable -> blocking_result_t<Fn> {
        try {
          return fn(stop);
        } catch (...) {
          if (stop.stop_requested())
            throw boost::system::system_error(asio::error::operation_aborted);
          throw;
        }
      };
      asio::post(blocking_executor(), PoolJob<decltype(stoppable), Job>{std::move(stoppable), std::forward<Handler>(handler),
                                                                        std::move(alive)});
    } else {
      asio::post(blocking_executor(), PoolJob<Fn, Job>{std::move(fn), std::forward<Handler>(handler), std::move(alive)});
    }
  }
};

}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result or exception. Cancelling the caller does not interrupt fn:
// the caller resumes when fn is done, and its next wait sees the
// cancellation. A fn that takes a std::stop_token is asked to stop when the
// caller is cancelled; if it then throws, the caller sees operation_aborted.
// Pass a named lambda (`co_await run_blocking(std::move(work))`) when it
// owns anything: g++ 12 destroys a temporary lambda written inside the
// co_await expression twice, so owned captures are released twice.
template <class Fn>
asio::awaitable<detail::blocking_result_t<Fn>> run_blocking(Fn fn) {
  using Result = detail::blocking_result_t<Fn>;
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
