/*
 * Permits are counted under one mutex, with suspended callers in a queue served strictly from the
 * front. Whoever returns permits also hands them out: release() deducts a waiter's amount before
 * waking it, so acquire() only wraps the count in a Permit once it resumes. A Permit gives its
 * count back through the same release().
 */
#include "core/runtime/semaphore.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/runtime/detail/waiter.hpp"

namespace vellumtide::runtime {

Semaphore::Permit::Permit(Permit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Permits already held go back first; overwriting the fields would lose them.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (owner_ != nullptr && count_ > 0)
    owner_->release(count_);
  owner_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}
Semaphore::~Semaphore() = default;

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::add_permits(std::size_t count) { release(count); }

void Semaphore::release(std::size_t count) {
  std::lock_guard lock(mutex_);
  available_ += count;
  // Stops at the first waiter that does not fit: with 2 available and amounts 3 then 1 queued,
  // nobody is woken, but if the 3 is cancelled, release(0) lets the 1 through.
  while (!waiters_.empty() && waiters_.front()->amount <= available_) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    available_ -= waiter->amount;
    waiter->wake();
  }
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < count)
    return std::nullopt;
  available_ -= count;
  return Permit(this, count);
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t count) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && available_ >= count) {
      available_ -= count;
      co_return Permit(this, count);
    }
    waiter = std::make_shared<detail::Waiter>(ex, count);
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->wait();
  } catch (...) {
    // release() may grant while the cancellation is on its way, so only `woken`, read under the
    // mutex, tells. The lock must end before release() below, which takes it again.
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->woken;
      if (!granted)
        waiters_.remove(waiter);
    }
    if (granted)
      release(count);  // granted as we were cancelled: give it back
    else
      release(0);      // our leaving may let the next waiter through
    throw;
  }
  co_return Permit(this, count);
}

}  // namespace vellumtide::runtime
