#pragma once
// One suspended coroutine waiting to be woken by another thread. The wake-up
// travels through a one-slot concurrent channel, which is safe to send on
// from any thread and honours the waiting coroutine's cancellation.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace vellumtide::runtime::detail {

namespace asio = boost::asio;

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex, std::size_t amount = 1) : channel(ex, 1), amount(amount) {}

  // Called under the owner's mutex.
  void wake() {
    woken = true;
    channel.try_send(boost::system::error_code{});
  }

  // Throws on cancellation; the caller then checks `woken` under its mutex.
  asio::awaitable<void> wait();

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::size_t amount;
  bool woken = false;  // guarded by the owner's mutex
};

}  // namespace vellumtide::runtime::detail
