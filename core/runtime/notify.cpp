#include "core/runtime/notify.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/detail/waiter.hpp"

namespace vellumtide::runtime {

namespace detail {

asio::awaitable<void> Waiter::wait() {
  auto [error] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // The channel reports cancellation as channel_cancelled; callers see the
  // same operation_aborted as from any other cancelled wait.
  if (error)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->wake();
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  for (auto& waiter : waiters_)
    waiter->wake();
  waiters_.clear();
}

boost::asio::awaitable<void> Notify::notified() {
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    waiter = std::make_shared<detail::Waiter>(ex);
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->wait();
  } catch (...) {
    bool woken = false;
    {
      std::lock_guard lock(mutex_);
      woken = waiter->woken;
      if (!woken)
        waiters_.remove(waiter);
    }
    // Woken and cancelled at once: hand the wake-up on rather than drop it.
    if (woken)
      notify_one();
    throw;
  }
}

}  // namespace vellumtide::runtime
