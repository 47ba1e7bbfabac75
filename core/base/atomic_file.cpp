/*
 * Replaces a file by writing a sibling temporary file, syncing it and renaming it over the target.
 * Writers first take a TargetLock, which finds one mutex per normalised path in a process-wide
 * registry. write_file_atomic_locked does the work and takes no lock itself; the other two writers
 * hold one around it.
 */
#include "core/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"

namespace vellumtide::atomic_file {
namespace fs = std::filesystem;

namespace {

// The count includes threads still waiting for the mutex, so an entry is never freed under a
// waiter.
struct LockEntry {
  std::mutex mutex;
  int holders = 0;  // guarded by the registry mutex
};

std::mutex registry_mutex;
std::map<fs::path, std::unique_ptr<LockEntry>>& registry() {
  static auto* entries = new std::map<fs::path, std::unique_ptr<LockEntry>>();
  return *entries;
}

// Purely textual apart from the current folder, so a target need not exist yet: `a/../b` and `b`
// share a key.
fs::path lock_key(const fs::path& target) { return fs::absolute(target).lexically_normal(); }

std::string temp_name(const fs::path& target) {
  // The pid keeps processes apart and the counter threads, giving e.g. `notes.txt.tmp.812.0`, then
  // `.1`.
  static std::atomic<unsigned long> counter{0};
  return fmt::format("{}.tmp.{}.{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
}

void write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw fs_util::os_error(fmt::format("writing {}", path.string()));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

void sync_directory(const fs::path& dir) {
  fs_util::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0)
    ::fsync(fd.get());  // best effort: some file systems refuse fsync on directories
}

}  // namespace

TargetLock::TargetLock(const fs::path& target) : key_(lock_key(target)) {
  LockEntry* entry = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry()[key_];
    if (!slot)
      slot = std::make_unique<LockEntry>();
    ++slot->holders;
    entry = slot.get();
  }
  // Waits only after the registry mutex is free, so a busy target does not hold up writers of
  // other targets.
  lock_ = std::unique_lock(entry->mutex);
}

TargetLock::~TargetLock() {
  // Unlocked before the erase, which destroys the mutex.
  lock_.unlock();
  std::lock_guard guard(registry_mutex);
  auto it = registry().find(key_);
  if (it != registry().end() && --it->second->holders == 0)
    registry().erase(it);
}

void write_file_atomic_locked(const fs::path& target, std::string_view content, WriteOptions options) {
  fs::path dir = target.parent_path();
  fs::path temp = dir / temp_name(target);
  // O_EXCL fails on a name already present, and that happens outside the try, so the cleanup only
  // unlinks a file made here.
  fs_util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  if (fd.get() < 0)
    throw fs_util::os_error(fmt::format("writing {}", temp.string()));
  try {
    // The mode goes through the umask, as for any file the user's programs
    // create: a user who chose 077 gets private files, and a token store's
    // 0600 is never widened.
    write_all(fd.get(), content, temp);
    // Synced before the rename, so a crash cannot leave the target's name on unwritten data.
    if (::fsync(fd.get()) != 0)
      throw fs_util::os_error(fmt::format("syncing {}", temp.string()));
    // release() gives the descriptor up, so that UniqueFd does not close it twice.
    if (::close(fd.release()) != 0)
      throw fs_util::os_error(fmt::format("closing {}", temp.string()));
    if (::rename(temp.c_str(), target.c_str()) != 0)
      throw fs_util::os_error(fmt::format("renaming {} → {}", temp.string(), target.string()));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (options.sync_directory)
    sync_directory(dir);
}

void write_file_atomic(const fs::path& target, std::string_view content, WriteOptions options) {
  TargetLock lock(target);
  write_file_atomic_locked(target, content, options);
}

bool write_file_if_changed(const fs::path& target, std::string_view content, WriteOptions options) {
  TargetLock lock(target);
  if (fs_util::has_content(target, content))
    return false;
  write_file_atomic_locked(target, content, options);
  return true;
}

}  // namespace vellumtide::atomic_file
