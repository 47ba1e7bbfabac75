#pragma once
// Debounced watchers that see no file system: a test hands each batch to the
// newest live watcher, synchronously on the test's thread, and can make the
// next creation or watch call fail. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/file_watcher.hpp"

namespace vellumtide::testing {

class FakeWatchers {
 public:
  FakeWatchers();
  FakeWatchers(const FakeWatchers&) = delete;
  FakeWatchers& operator=(const FakeWatchers&) = delete;

  // Creates fake watchers that stay attached to this object's state.
  file_watcher::Factory factory();

  // Runs the newest live watcher's handler with the batch; false when no
  // watcher is live.
  bool deliver(file_watcher::Batch batch);
  // One event per path.
  bool deliver_paths(const std::vector<std::filesystem::path>& paths);

  std::size_t created() const;  // watchers made so far
  std::size_t live() const;     // watchers not yet dropped
  // The watch calls of the newest live watcher.
  std::vector<std::pair<std::filesystem::path, file_watcher::Recursion>> watches() const;
  std::optional<file_watcher::Options> last_options() const;

  // The next creation, or the next watch call, throws vellumtide::Error.
  void fail_next_create(std::string message);
  void fail_next_watch(std::string message);
  // What every fake watcher reports as `unwatched_folders`.
  void set_unwatched_folders(std::size_t count);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellumtide::testing
