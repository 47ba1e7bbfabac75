#pragma once
// One `vellumtide sync` per sync folder. Two on one folder each see the
// other's writes as edits and send them up again, so every save multiplies.
// The holder keeps `.vellumtide-sync.lock` in the folder flock'd for its whole
// run; the kernel lets go when the process ends however it ends, so a crash
// leaves no stale hold. The file names the holder's pid and program for the
// refusal. The desktop app takes the same lock, so it and `sync` never sync
// one folder at once either.
//
// While it runs, the holder also writes a heartbeat record (the desktop
// app's `DaemonStatus` shape, variant "cli") into the state directory, keyed
// by the folder, which `sync status` reads.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "core/base/fs_util.hpp"
#include "core/state/daemon_status.hpp"

namespace vellumtide::root_lock {

inline constexpr std::string_view kLockName = ".vellumtide-sync.lock";

// The program that holds a folder's lock.
enum class Holder { sync, desktop_app };

// The held lock; released when destroyed. Owned by one task.
class RootLock {
 public:
  // Takes the folder's lock for `holder`, or throws Error naming the program
  // and pid that hold it ("… is already being synced by another `vellumtide
  // sync` (pid N) …", "… by the desktop app (pid N) …"). `root` is canonical.
  static RootLock take(const std::filesystem::path& root, Holder holder = Holder::sync);

  RootLock(RootLock&&) noexcept = default;
  RootLock& operator=(RootLock&&) noexcept = default;
  ~RootLock() = default;

 private:
  explicit RootLock(fs_util::UniqueFd fd) : fd_(std::move(fd)) {}
  fs_util::UniqueFd fd_;
};

// The heartbeat of a `sync` of `root` (canonical), in the state directory.
std::filesystem::path heartbeat_path(const std::filesystem::path& root);
// Replaces the record; errors throw (callers log them).
void write_heartbeat(const std::filesystem::path& root, const daemon_status::DaemonStatus& status);
// None when missing or unreadable; never throws.
std::optional<daemon_status::DaemonStatus> read_heartbeat(const std::filesystem::path& root);
// Removes the record, ignoring every error.
void clear_heartbeat(const std::filesystem::path& root);

}  // namespace vellumtide::root_lock
