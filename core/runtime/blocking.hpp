#pragma once
// The blocking pool: file work over many files, lock-file waits and child
// process waits run here so they never stall the runtime's threads.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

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

// Runs the work on a pool thread and resumes the caller with its exception,
// if any, as run_blocking describes; compiled once, so each caller's own
// code is only the call of its fn. The work may refer to the caller's
// frame: the caller stays suspended until the work has ended. A stoppable
// work's token is stopped when the caller is cancelled.
asio::awaitable<void> run_on_pool(std::function<void(std::stop_token)> work, bool stoppable);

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
  constexpr bool stoppable = std::is_invocable_v<Fn&, std::stop_token>;
  auto call = [&fn](std::stop_token stop) -> Result {
    if constexpr (stoppable)
      return fn(std::move(stop));
    else
      return fn();
  };
  if constexpr (std::is_void_v<Result>) {
    std::function<void(std::stop_token)> work = call;
    co_await detail::run_on_pool(std::move(work), stoppable);
  } else {
    std::optional<Result> value;
    std::function<void(std::stop_token)> work = [&call, &value](std::stop_token stop) {
      value.emplace(call(std::move(stop)));
    };
    co_await detail::run_on_pool(std::move(work), stoppable);
    co_return std::move(*value);
  }
}

}  // namespace vellumtide::runtime
