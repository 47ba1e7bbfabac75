#include "core/platform/file_watcher.hpp"

#include <limits>
#include <utility>

namespace vellumtide::file_watcher {

namespace {
constexpr std::size_t kNoEvent = std::numeric_limits<std::size_t>::max();
}

bool BatchBuilder::first_sighting(const std::filesystem::path& path) { return seen_.insert(path.native()).second; }

void BatchBuilder::add(const std::filesystem::path& path) {
  if (first_sighting(path))
    events_.push_back(Event{{path}, false});
}

void BatchBuilder::moved_from(std::uint32_t cookie, const std::filesystem::path& path) {
  if (!first_sighting(path)) {
    // The path is already in the batch; the other half goes alone.
    renames_[cookie] = kNoEvent;
    return;
  }
  renames_[cookie] = events_.size();
  events_.push_back(Event{{path}, false});
}

void BatchBuilder::moved_to(std::uint32_t cookie, const std::filesystem::path& path) {
  auto it = renames_.find(cookie);
  if (it == renames_.end() || it->second == kNoEvent) {
    add(path);
    return;
  }
  std::size_t index = it->second;
  renames_.erase(it);
  if (first_sighting(path))
    events_[index].paths.push_back(path);
}

void BatchBuilder::need_rescan() {
  if (std::exchange(rescan_queued_, true))
    return;
  events_.push_back(Event{{}, true});
}

std::vector<Event> BatchBuilder::take() {
  std::vector<Event> events = std::move(events_);
  // Fresh containers: a burst's buckets are given back rather than kept.
  events_ = {};
  seen_ = {};
  renames_ = {};
  rescan_queued_ = false;
  return events;
}

Factory platform_factory() {
  return [](Options options, Handler handler) { return make_debounced_watcher(std::move(options), std::move(handler)); };
}

}  // namespace vellumtide::file_watcher
