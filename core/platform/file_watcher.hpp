#pragma once
// Debounced file-system watching, one interface over the platform's service
// (inotify here; FSEvents on macOS).
//
// A watcher collects the notifications of its watched paths for one window
// (150 ms by default) and hands them to its handler as one batch, on a thread
// of its own, one batch at a time. A batch is either a list of events or a
// list of errors. Within a batch every path appears once, in the order it was
// first seen; the two ends of a rename travel together in one event. The kind
// of change is not reported (consumers re-read what is on disk), except
// whether a file's writer still has it open.
//
// Dropping the watcher stops it; its thread has ended when the destructor
// returns (unless the handler itself drops it, then the thread ends as soon
// as the handler returns).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vellumtide::file_watcher {

// What the window last saw of a file's writer.
enum class Writer {
  Unknown,  // no write seen (a change of attributes), or the platform cannot tell (macOS)
  Writing,  // written to and not closed since: a save under way
  Done,     // closed after writing, or a file made, renamed or removed there
};

struct Event {
  // Absolute paths in order; a rename inside the watched tree is [from, to].
  std::vector<std::filesystem::path> paths;
  // The system dropped notifications: whatever is watched may have changed
  // unseen and needs a rescan. Such an event carries no paths.
  bool need_rescan = false;
  Writer writer = Writer::Unknown;

  bool operator==(const Event&) const = default;
};

struct WatchError {
  std::string message;  // display text, naming the path and the reason
};

using Batch = std::variant<std::vector<Event>, std::vector<WatchError>>;
using Handler = std::function<void(Batch)>;

enum class Recursion { Recursive, NonRecursive };

struct Options {
  std::chrono::milliseconds window{150};
  // Sub-folders of a recursive watch (given by their full path) that this
  // accepts are neither watched nor descended into (build output, dependency
  // folders: a large repository would otherwise use up the system's watch
  // budget). Called on the watcher's thread and inside `watch`.
  std::function<bool(const std::filesystem::path& dir)> skip_directory;
  // A batch reaching this many paths is delivered at once rather than at the
  // end of its window, which bounds the memory a burst can take.
  std::size_t max_batch_paths = 65536;
  // While folders are left unwatched (the system's watch limit), they are
  // tried again this often, besides whenever a watch is given back: a limit
  // raised by the user gives back none.
  std::chrono::milliseconds retry_unwatched{30'000};
  // A watched root that was deleted or moved away is watched again once its
  // path exists again; this is how often the path is looked at meanwhile.
  std::chrono::milliseconds root_retry_interval{1'000};
  std::string thread_name = "file-watcher";
};

// A running debounced watcher. `watch` may be called from any thread,
// including from inside the handler.
class DebouncedWatcher {
 public:
  virtual ~DebouncedWatcher() = default;
  // Adds a watch; throws vellumtide::Error when the path cannot be watched
  // (missing, no permission, or the system's watch limit, which the message
  // names). Problems below the path found later come as error batches.
  virtual void watch(const std::filesystem::path& path, Recursion recursion) = 0;
  // Folders below the watched paths that could not be watched (the system's
  // watch limit, permissions), and watched roots that are gone from their
  // path: changes in them go unseen until a later walk adds them. 0 when the
  // watch is complete. Any thread.
  virtual std::size_t unwatched_folders() const = 0;
};

using Factory = std::function<std::unique_ptr<DebouncedWatcher>(Options, Handler)>;

// The platform's watcher; throws vellumtide::Error when it cannot be created.
std::unique_ptr<DebouncedWatcher> make_debounced_watcher(Options options, Handler handler);
// A factory that calls `make_debounced_watcher`.
Factory platform_factory();

// Accumulates one window's notifications into the events of a batch: unique
// paths in first-seen order, rename halves joined by their cookie. Shared by
// the platform implementations; not thread-safe.
class BatchBuilder {
 public:
  // `writer`: what this notification says of the file's writer; the last
  // one that says anything is the event's.
  void add(const std::filesystem::path& path, Writer writer = Writer::Unknown);
  // Both ends of a rename are Writer::Done.
  void moved_from(std::uint32_t cookie, const std::filesystem::path& path);
  // Joins the event of the matching `moved_from` when it is in this batch.
  void moved_to(std::uint32_t cookie, const std::filesystem::path& path);
  // One flagged event per batch, at the position of the first drop.
  void need_rescan();

  bool empty() const { return events_.empty(); }
  std::size_t path_count() const { return seen_.size(); }
  // Hands out the events and starts a new batch.
  std::vector<Event> take();

 private:
  // Records the path's event index; false when it has one already.
  bool first_sighting(const std::filesystem::path& path, std::size_t index);
  void note_writer(const std::filesystem::path& path, Writer writer);

  std::vector<Event> events_;
  std::unordered_map<std::string, std::size_t> seen_;  // path -> index in events_
  std::unordered_map<std::uint32_t, std::size_t> renames_;  // cookie -> index in events_
  bool rescan_queued_ = false;
};

}  // namespace vellumtide::file_watcher
