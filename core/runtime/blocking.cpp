#include "core/runtime/blocking.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/base/panic_log.hpp"

namespace vellumtide::runtime {

std::shared_mutex& detail::handback_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

asio::execution_context::id detail::RuntimeLife::id;

detail::RuntimeAlive detail::runtime_alive(asio::execution_context& context) {
  if (!asio::has_service<RuntimeLife>(context))
    return nullptr;
  return asio::use_service<RuntimeLife>(context).alive;
}

void detail::keep_forever(std::shared_ptr<void> orphan) {
  // Never destroyed, and reachable, so a leak check does not count it.
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(orphan));
}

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

}  // namespace vellumtide::runtime
