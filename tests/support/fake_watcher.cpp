/*
 * Keeps the watcher bookkeeping in one mutex-guarded State, shared by the FakeWatchers object, the
 * factories it hands out and the watchers they make. The factory adds an entry per watcher; the
 * watcher records its watch calls there under its id and removes the entry when destroyed.
 * Deliveries go to the last entry, so dropping the newest watcher makes the one before it the
 * target again.
 */
#include "tests/support/fake_watcher.hpp"

#include <mutex>

#include "core/base/error.hpp"

namespace vellumtide::testing {

namespace fs = std::filesystem;
using file_watcher::Recursion;

struct FakeWatchers::State {
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<file_watcher::Handler> handler;  // shared: a delivery outlives a drop
    std::vector<std::pair<fs::path, Recursion>> watches;
  };
  mutable std::mutex mutex;
  std::vector<Entry> live;  // oldest first
  std::size_t created = 0;
  std::optional<std::string> create_failure;
  std::optional<std::string> watch_failure;
  std::optional<file_watcher::Options> last_options;
  std::size_t unwatched = 0;
};

namespace {

class FakeWatcher final : public file_watcher::DebouncedWatcher {
 public:
  FakeWatcher(std::shared_ptr<FakeWatchers::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~FakeWatcher() override {
    // Found by id and not by position, since an older watcher may be dropped while newer ones are
    // still live.
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->live, [&](const auto& entry) { return entry.id == id_; });
  }
  void watch(const fs::path& path, Recursion recursion) override {
    std::lock_guard lock(state_->mutex);
    // The exchange empties the slot as it reads it, so one fail_next_watch fails one call. The
    // failed call records no watch.
    if (auto failure = std::exchange(state_->watch_failure, std::nullopt))
      throw Error(*failure);
    for (auto& entry : state_->live)
      if (entry.id == id_)
        entry.watches.emplace_back(path, recursion);
  }
  std::size_t unwatched_folders() const override {
    std::lock_guard lock(state_->mutex);
    return state_->unwatched;
  }

 private:
  std::shared_ptr<FakeWatchers::State> state_;
  std::uint64_t id_;
};

}  // namespace

FakeWatchers::FakeWatchers() : state_(std::make_shared<State>()) {}

file_watcher::Factory FakeWatchers::factory() {
  return [state = state_](file_watcher::Options options,
                          file_watcher::Handler handler) -> std::unique_ptr<file_watcher::DebouncedWatcher> {
    std::lock_guard lock(state->mutex);
    if (auto failure = std::exchange(state->create_failure, std::nullopt))
      throw Error(*failure);
    // The first id is 1, and ids are not reused because the counter only grows. A creation that
    // failed above is not counted.
    std::uint64_t id = ++state->created;
    state->last_options = std::move(options);
    state->live.push_back({id, std::make_shared<file_watcher::Handler>(std::move(handler)), {}});
    return std::make_unique<FakeWatcher>(state, id);
  };
}

bool FakeWatchers::deliver(file_watcher::Batch batch) {
  // The handler is picked under the lock but run after it is released: a handler that creates,
  // watches or drops a watcher takes the same mutex and would deadlock otherwise.
  std::shared_ptr<file_watcher::Handler> handler;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->live.empty())
      return false;
    handler = state_->live.back().handler;
  }
  (*handler)(std::move(batch));
  return true;
}

bool FakeWatchers::deliver_paths(const std::vector<fs::path>& paths) {
  std::vector<file_watcher::Event> events;
  // Two paths make one batch of two events, not one event with two paths.
  for (const auto& path : paths)
    events.push_back({{path}, false});
  return deliver(std::move(events));
}

std::size_t FakeWatchers::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

std::size_t FakeWatchers::live() const {
  std::lock_guard lock(state_->mutex);
  return state_->live.size();
}

std::vector<std::pair<fs::path, Recursion>> FakeWatchers::watches() const {
  std::lock_guard lock(state_->mutex);
  return state_->live.empty() ? std::vector<std::pair<fs::path, Recursion>>{} : state_->live.back().watches;
}

std::optional<file_watcher::Options> FakeWatchers::last_options() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_options;
}

void FakeWatchers::fail_next_create(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->create_failure = std::move(message);
}

void FakeWatchers::set_unwatched_folders(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  // One value for all watchers, including those that already exist.
  state_->unwatched = count;
}

void FakeWatchers::fail_next_watch(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->watch_failure = std::move(message);
}

}  // namespace vellumtide::testing
