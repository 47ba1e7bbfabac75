#include "core/state/auth_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/runtime/sleep.hpp"

namespace vellumtide::auth_lock {

// Awaitable functions default it in the header: only a type without a
// destructor survives g++ 12's handling of such a default.
static_assert(std::is_trivially_destructible_v<WaitTimings>);
namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTarget = "vellumtide_sync_core::auth_lock";
}

RefreshLease& RefreshLease::operator=(RefreshLease&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

RefreshLease::~RefreshLease() { release(); }

void RefreshLease::release() noexcept {
  if (!fd_)
    return;
  // Closing the descriptor releases the flock anyway, so a failed unlock is
  // worth a warning, not the process.
  if (::flock(fd_.get(), LOCK_UN) != 0) {
    int code = errno;
    try {
      logging::get(kLogTarget)->warn("auth lease: unlock failed: {}; closing the lock file", std::strerror(code));
    } catch (...) {
    }
  }
  fs_util::UniqueFd closing = std::move(fd_);
}

namespace {

// The store's lock file, open and not yet locked; none (logged) when it
// cannot be opened.
std::optional<fs_util::UniqueFd> open_lock_file(auth::Store store) {
  fs::path dir;
  try {
    dir = auth::state_dir();
  } catch (...) {
    return std::nullopt;
  }
  try {
    auth::create_state_dir(dir);
  } catch (...) {
    // The open below fails and says why.
  }
  fs::path path = dir / auth::lock_file_name(store);
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    int code = errno;
    logging::get(kLogTarget)->debug("auth lease: opening {} failed: {}", path.string(), std::strerror(code));
    return std::nullopt;
  }
  return fd;
}

void log_flock_failure(int code) {
  logging::get(kLogTarget)->debug("auth lease: flock failed: {}", std::strerror(code));
}

}  // namespace

std::optional<RefreshLease> acquire(auth::Store store) {
  auto fd = open_lock_file(store);
  if (!fd)
    return std::nullopt;
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    log_flock_failure(errno);
    return std::nullopt;
  }
  return RefreshLease(std::move(*fd));
}

boost::asio::awaitable<std::optional<RefreshLease>> acquire_async(auth::Store store, WaitTimings timings) {
  auto fd = open_lock_file(store);
  if (!fd)
    co_return std::nullopt;
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0)
      co_return RefreshLease(std::move(*fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      log_flock_failure(errno);
      co_return std::nullopt;
    }
    co_await runtime::sleep_for(timings.poll_interval);  // throws when the task is cancelled
  }
}

}  // namespace vellumtide::auth_lock
