#pragma once
// The cross-process refresh lease of a token store: an exclusive `flock` on
// the store's lock file (`auth.lock`, `cli-auth.lock`), held while a process
// refreshes that store's tokens so two processes never spend one refresh
// token. Leases of the two stores are independent. The lock file is created
// on first use and never removed; the kernel drops the lock if the holder
// dies.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/base/fs_util.hpp"
#include "core/state/auth.hpp"

namespace vellumtide::auth_lock {

struct WaitTimings {
  // How often a waiting task tries the lock again.
  std::chrono::milliseconds poll_interval{20};
};

// A held lease; move-only. Dropping it unlocks and closes the lock file.
class RefreshLease {
 public:
  RefreshLease(RefreshLease&& other) noexcept = default;
  RefreshLease& operator=(RefreshLease&& other) noexcept;
  ~RefreshLease();

 private:
  friend std::optional<RefreshLease> acquire(auth::Store store);
  friend boost::asio::awaitable<std::optional<RefreshLease>> acquire_async(auth::Store store, WaitTimings timings);
  explicit RefreshLease(fs_util::UniqueFd fd) : fd_(std::move(fd)) {}
  void release() noexcept;

  fs_util::UniqueFd fd_;
};

// Blocks the calling thread until the lease is granted (no time limit; tasks
// on the runtime use `acquire_async`). None only when the lock could not be
// taken at all (no state directory, the file cannot be opened, flock failed),
// each logged at debug level; never because another process holds it.
std::optional<RefreshLease> acquire(auth::Store store);

// The same lease for a task on the runtime: the lock is tried without
// blocking, with a cancellable sleep between tries, so cancelling the task
// ends the wait at once (operation_aborted) and leaves nothing held, however
// long another process keeps the lease. A thread parked in `flock` could not
// be called back, and `stop()` would wait for it.
boost::asio::awaitable<std::optional<RefreshLease>> acquire_async(auth::Store store, WaitTimings timings = {});

}  // namespace vellumtide::auth_lock
