#pragma once
// A sleep that ends early, with operation_aborted, when the task is cancelled.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::runtime {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace vellumtide::runtime
