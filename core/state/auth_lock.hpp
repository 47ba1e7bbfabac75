#pragma once
// The cross-process refresh lease of a token store: an exclusive `flock` on
// the store's lock file (`auth.lock`, `cli-auth.lock`), held while a process
// refreshes that store's tokens so two processes never spend one refresh
// token. Leases of the two stores are independent. The lock file is created
// on first use and never removed; the kernel drops the lock if the holder
// dies.

#include <optional>

#include "core/state/auth.hpp"
#include "core/base/fs_util.hpp"

namespace vellumtide::auth_lock {

// A held lease; move-only. Dropping it unlocks and closes the lock file.
class RefreshLease {
 public:
  RefreshLease(RefreshLease&& other) noexcept = default;
  RefreshLease& operator=(RefreshLease&& other) noexcept;
  ~RefreshLease();

 private:
  friend std::optional<RefreshLease> acquire(auth::Store store);
  explicit RefreshLease(fs_util::UniqueFd fd) : fd_(std::move(fd)) {}
  void release() noexcept;

  fs_util::UniqueFd fd_;
};

// Blocks the calling thread until the lease is granted (no time limit; async
// callers run it on the blocking pool). None only when the lock could not be
// taken at all (no state directory, the file cannot be opened, flock failed),
// each logged at debug level; never because another process holds it.
std::optional<RefreshLease> acquire(auth::Store store);

}  // namespace vellumtide::auth_lock
