#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/base/panic_log.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::runtime {

Runtime::Runtime(std::size_t threads) : work_(io_.get_executor()) {
  asio::use_service<detail::RuntimeLife>(static_cast<asio::execution_context&>(io_));
  if (threads == 0)
    threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      panic_log::guard_thread_stack();
      io_.run();
    });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_)
    thread.join();
  // A pool thread may still be in the middle of posting a result back here;
  // jobs ending later keep their results (the io_context goes next).
  std::unique_lock wait_for_handbacks(detail::handback_mutex());
  asio::use_service<detail::RuntimeLife>(static_cast<asio::execution_context&>(io_)).alive->store(false);
}

}  // namespace vellumtide::runtime
