/*
 * Takes the folder lock by polling a non-blocking flock until it succeeds, fails for good or runs
 * past the deadline. The descriptor that carries the lock moves into the returned DirLock, so the
 * lock lasts as long as that object.
 */
#include "core/base/dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vellumtide::dir_lock {
namespace fs = std::filesystem;

std::optional<DirLock> DirLock::take(const fs::path& dir, Timings timings) {
  fs_util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      return std::nullopt;
    throw fs_util::os_error(fmt::format("locking {}", dir.string()));
  }
  const auto deadline = std::chrono::steady_clock::now() + timings.give_up_after;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno != EWOULDBLOCK)
      return DirLock(fs_util::UniqueFd());  // no flock here: go on unguarded
    // Checked after a failed try, so even a zero `give_up_after` gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error(fmt::format("locking {}: another process has held the lock for over {} ms", dir.string(),
                              timings.give_up_after.count()));
    std::this_thread::sleep_for(timings.poll_interval);
  }
  return DirLock(std::move(fd));
}

}  // namespace vellumtide::dir_lock
