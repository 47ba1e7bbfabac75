#include "core/runtime/runtime.hpp"

#include <algorithm>

namespace vellumtide::runtime {

Runtime::Runtime(std::size_t threads) : work_(io_.get_executor()) {
  if (threads == 0)
    threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_)
    thread.join();
}

}  // namespace vellumtide::runtime
