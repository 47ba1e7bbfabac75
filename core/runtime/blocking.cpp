#include "core/runtime/blocking.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/panic_log.hpp"

namespace vellumtide::runtime {
namespace {

using Work = std::function<void(std::stop_token)>;

// Whether the runtime owning an execution context still has its context:
// set by a Runtime for its io_context, cleared under handback_mutex when it
// goes. None for a context that is not a Runtime's.
using RuntimeAlive = std::shared_ptr<const std::atomic<bool>>;

RuntimeAlive runtime_alive(asio::execution_context& context) {
  if (!asio::has_service<detail::RuntimeLife>(context))
    return nullptr;
  return asio::use_service<detail::RuntimeLife>(context).alive;
}

// Keeps a handler whose runtime is gone for the rest of the process:
// destroying it would release work counts and coroutine frames into the
// destroyed context.
void keep_forever(std::shared_ptr<void> orphan) {
  // Never destroyed, and reachable, so a leak check does not count it.
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(orphan));
}

// Posts the handler with the work's outcome to the handler's own executor;
// the pool thread's copies of that executor are gone before the lock is. A
// job that outlived its runtime (a task abandoned at exit) has nowhere to go.
template <class Handler>
void hand_back(Handler handler, const RuntimeAlive& alive, std::exception_ptr error) {
  std::shared_lock hold(detail::handback_mutex());
  if (alive && !alive->load()) {
    keep_forever(std::make_shared<Handler>(std::move(handler)));
    return;
  }
  auto executor = asio::get_associated_executor(handler);
  asio::post(std::move(executor), [handler = std::move(handler), error]() mutable {
    // The operation is over: a later cancel is no longer its to hear.
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
      slot.clear();
    std::move(handler)(error);
  });
}

// Runs the work on a pool thread and hands its outcome back. A work that
// fails after its stop was asked for was cancelled.
template <class Handler>
struct PoolJob {
  Work work;
  std::stop_token stop;
  Handler handler;
  RuntimeAlive alive;

  void operator()() {
    std::exception_ptr error;
    try {
      work(stop);
    } catch (...) {
      error = stop.stop_requested()
                  ? std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))
                  : std::current_exception();
    }
    hand_back(std::move(handler), alive, error);
  }
};

struct PoolStart {
  Work work;
  bool stoppable;

  template <class Handler>
  void operator()(Handler&& handler) {
    using Job = PoolJob<std::decay_t<Handler>>;
    // Started on the caller's executor, whose context is alive now.
    RuntimeAlive alive = runtime_alive(asio::query(asio::get_associated_executor(handler), asio::execution::context));
    // A work that takes no token gets one that never stops.
    std::stop_token stop;
    if (stoppable) {
      std::stop_source source;
      stop = source.get_token();
      if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
        slot.assign([source](asio::cancellation_type) mutable { source.request_stop(); });
    }
    asio::post(blocking_executor(), Job{std::move(work), std::move(stop), std::forward<Handler>(handler), std::move(alive)});
  }
};

}  // namespace

std::shared_mutex& detail::handback_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

asio::execution_context::id detail::RuntimeLife::id;

asio::any_io_executor blocking_executor() {
  // Sized for waits, not for CPU work: lock-file and child-process waits
  // park a thread each. Never destroyed, so work finishing during exit is safe.
  // Its threads are ours, attached to the pool, so each can get its signal
  // stack first.
  static auto* pool = [] {
    constexpr int kThreads = 32;
    auto* threads = new asio::thread_pool(0);
    for (int i = 0; i < kThreads; ++i) {
      std::thread([threads] {
        panic_log::guard_thread_stack();
        threads->attach();
      }).detach();
    }
    return threads;
  }();
  return pool->get_executor();
}

asio::awaitable<void> detail::run_on_pool(Work work, bool stoppable) {
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  PoolStart start{std::move(work), stoppable};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(start),
                                                                                         asio::use_awaitable);
}

}  // namespace vellumtide::runtime
