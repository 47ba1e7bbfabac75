#pragma once
// An exclusive advisory lock (flock) on a folder, held across one
// read-change-write cycle of a small shared file in that folder, so writers in
// several processes (and several threads: each lock opens the folder anew)
// do not lose each other's changes. Locking the folder rather than the file
// keeps working when the file is replaced by a rename, and leaves no lock
// file behind in a user's repository.
//
// The wait is bounded: holders only ever keep the lock for one small file
// write, so a lock still held after `give_up_after` means a stuck process.

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/base/fs_util.hpp"

namespace vellumtide::dir_lock {

struct Timings {
  std::chrono::milliseconds poll_interval{5};
  std::chrono::milliseconds give_up_after{10'000};
};

// A held lock; move-only. Dropping it unlocks.
class DirLock {
 public:
  // None when `dir` does not exist (there is then nothing to guard yet).
  // A file system without flock support gives an unlocked holder, so the
  // cycle still runs as it would without locking. Throws Error
  // "locking {dir}: …" when another holder keeps the lock too long or the
  // folder cannot be opened.
  static std::optional<DirLock> take(const std::filesystem::path& dir, Timings timings = {});

  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&&) noexcept = default;
  ~DirLock() = default;  // closing the descriptor drops the flock

 private:
  explicit DirLock(fs_util::UniqueFd fd) : fd_(std::move(fd)) {}
  fs_util::UniqueFd fd_;
};

}  // namespace vellumtide::dir_lock
