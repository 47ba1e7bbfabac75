/*
 * Merges one window's notifications into events with unique paths. `seen_` and `renames_` hold
 * indexes into `events_`, so events are only appended, never reordered or removed, until `take`
 * resets everything together.
 */
#include "core/platform/file_watcher.hpp"

#include <limits>
#include <utility>

namespace vellumtide::file_watcher {

namespace {
constexpr std::size_t kNoEvent = std::numeric_limits<std::size_t>::max();
}

bool BatchBuilder::first_sighting(const std::filesystem::path& path, std::size_t index) {
  return seen_.try_emplace(path.native(), index).second;
}

void BatchBuilder::note_writer(const std::filesystem::path& path, Writer writer) {
  // Unknown carries no news, so an attribute change after a write leaves Writing in place.
  if (writer == Writer::Unknown)
    return;
  if (auto it = seen_.find(path.native()); it != seen_.end() && it->second != kNoEvent)
    events_[it->second].writer = writer;
}

void BatchBuilder::add(const std::filesystem::path& path, Writer writer) {
  // The index is taken before the push, so it is the slot the new event will fill.
  if (first_sighting(path, events_.size()))
    events_.push_back(Event{{path}, false, Writer::Unknown});
  note_writer(path, writer);
}

void BatchBuilder::moved_from(std::uint32_t cookie, const std::filesystem::path& path) {
  if (!first_sighting(path, events_.size())) {
    // The path is already in the batch; the other half goes alone.
    renames_[cookie] = kNoEvent;
    note_writer(path, Writer::Done);
    return;
  }
  renames_[cookie] = events_.size();
  events_.push_back(Event{{path}, false, Writer::Done});
}

void BatchBuilder::moved_to(std::uint32_t cookie, const std::filesystem::path& path) {
  auto it = renames_.find(cookie);
  if (it == renames_.end() || it->second == kNoEvent) {
    add(path, Writer::Done);
    return;
  }
  std::size_t index = it->second;
  renames_.erase(it);
  // For a renamed to b in an empty batch, event 0 grows from {a} to {a, b} and both paths map to
  // 0, so a later write to b updates that same event. If b was already seen, its own event becomes
  // Done and a stays alone.
  if (first_sighting(path, index))
    events_[index].paths.push_back(path);
  else
    note_writer(path, Writer::Done);
}

void BatchBuilder::need_rescan() {
  if (std::exchange(rescan_queued_, true))
    return;
  // This event has no entry in `seen_`: `empty` turns false, but `path_count` does not grow.
  events_.push_back(Event{{}, true, Writer::Unknown});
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
