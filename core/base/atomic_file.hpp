#pragma once
// Files that must never be seen half-written: the content goes to a unique
// sibling temporary file `{name}.tmp.{pid}.{n}` (created exclusively with the
// caller's mode, less the umask), is fsynced, and is renamed over the target.
// A failure leaves the old file as it was and removes the temporary file.
//
// Writers of one target inside this process are serialised, so a
// read-compare-write (`write_file_if_changed`) never interleaves with another.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string_view>

namespace vellumtide::atomic_file {

struct WriteOptions {
  mode_t mode = 0644;
  // Also fsync the directory so the rename itself survives a crash.
  bool sync_directory = true;
};

void write_file_atomic(const std::filesystem::path& target, std::string_view content, WriteOptions options = {});

// Rewrites only when the bytes differ; returns whether it wrote.
bool write_file_if_changed(const std::filesystem::path& target, std::string_view content, WriteOptions options = {});

// The process-wide lock of one target path, for callers that read, decide
// and write under one lock. Held locks keep their entry alive.
class TargetLock {
 public:
  explicit TargetLock(const std::filesystem::path& target);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

 private:
  std::filesystem::path key_;
  std::unique_lock<std::mutex> lock_;
};

// Writes under a lock the caller already holds for `target`.
void write_file_atomic_locked(const std::filesystem::path& target, std::string_view content, WriteOptions options);

}  // namespace vellumtide::atomic_file
