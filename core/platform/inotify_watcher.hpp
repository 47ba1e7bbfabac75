#pragma once
// The Linux debounced watcher, on inotify.
//
// inotify watches single directories, so a recursive watch is one watch per
// directory: new sub-folders are watched as they appear, and what was created
// in them before their watch landed is reported by listing them. Rename halves
// are joined by their cookie; watches follow their folder's inode, so a folder
// moved within the tree keeps them under its new path, and one moved out loses
// them even when a new folder takes its old name. When the kernel's queue
// overflows the batch gets a rescan-needed event and the trees are walked
// again: folders that appeared unseen are watched, those moved unseen follow.
//
// Each watched directory uses one of the user's inotify watches
// (fs.inotify.max_user_watches); running out is an error that names the limit
// for a `watch` call. Below it, a folder that cannot be watched is an error
// batch and a rescan request; it counts in `unwatched_folders` and is tried
// again when a watch is given back or a new folder is walked.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/platform/file_watcher.hpp"

namespace vellumtide::file_watcher {

// inotify_add_watch's signature; tests substitute one that fails.
using AddWatchFn = int (*)(int fd, const char* path, std::uint32_t mask);

class InotifyWatcher final : public DebouncedWatcher {
 public:
  // Throws vellumtide::Error when no inotify instance can be created.
  InotifyWatcher(Options options, Handler handler, AddWatchFn add_watch = nullptr);
  ~InotifyWatcher() override;
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  void watch(const std::filesystem::path& path, Recursion recursion) override;

  std::size_t unwatched_folders() const override;

  // Directories and files watched now (each costs one inotify watch).
  std::size_t watch_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the thread
};

// "… (fs.inotify.max_user_watches = N) …": the text of a failed watch for the
// errno of inotify_add_watch, naming the system limit where one applies.
std::string describe_add_watch_failure(int error);

}  // namespace vellumtide::file_watcher
