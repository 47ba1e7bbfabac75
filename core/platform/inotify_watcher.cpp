#include "core/platform/inotify_watcher.hpp"

#ifdef __linux__

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"

namespace vellumtide::file_watcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLogTarget = "vellumtide_sync_core::file_watcher";

constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// A file written to is being saved until its writer closes it; one made or
// removed has no save under way at its name yet.
Writer inotify_writer(std::uint32_t mask) {
  if ((mask & IN_MODIFY) != 0)
    return Writer::Writing;
  if ((mask & (IN_CLOSE_WRITE | IN_CREATE | IN_DELETE)) != 0)
    return Writer::Done;
  return Writer::Unknown;
}

std::string read_limit(const char* name) {
  auto text = fs_util::read_file_if_exists(fs::path("/proc/sys/fs/inotify") / name);
  if (!text)
    return "unknown";
  while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
    text->pop_back();
  return text->empty() ? "unknown" : *text;
}

constexpr int kNoParent = -1;

// A watched folder (or, for a root watch, possibly a file). Folders found by
// a walk are linked to their parent by name, so a move re-links one entry and
// its subtree follows: a watch belongs to an inode, and only its path changes.
struct Node {
  int parent = kNoParent;
  std::string name;  // its name in the parent folder
  fs::path path;     // where it is now; kept up to date by moves
  std::map<std::string, int> children;  // watched sub-folders by name
  bool recursive = false;
  bool root = false;      // watched by a `watch` call, not found by a walk
  bool detached = false;  // moved away in this window; its destination not seen yet
};

// Thrown by a walk when a watch cannot be added; carries the errno.
struct AddFailure {
  fs::path path;
  int error;
};

bool is_budget_error(int error) { return error == ENOSPC || error == ENOMEM; }
bool is_gone_error(int error) { return error == ENOENT || error == ENOTDIR; }

std::string add_failure_text(const fs::path& path, int error) {
  return fmt::format("adding an inotify watch on {}: {}", path.string(), describe_add_watch_failure(error));
}

}  // namespace

std::string describe_add_watch_failure(int error) {
  switch (error) {
    case ENOSPC:
      return fmt::format(
          "the inotify watch limit is reached (fs.inotify.max_user_watches = {}); raise it, for example with "
          "`sysctl fs.inotify.max_user_watches=524288`, or watch fewer folders",
          read_limit("max_user_watches"));
    case ENOMEM:
      return "out of kernel memory for inotify watches";
    default:
      return std::system_error(error, std::generic_category()).code().message();
  }
}

struct InotifyWatcher::Impl {
  Impl(Options options_in, Handler handler_in, AddWatchFn add_watch_in)
      : options(std::move(options_in)), handler(std::move(handler_in)), add_watch(add_watch_in) {}

  Options options;
  Handler handler;
  AddWatchFn add_watch;
  fs_util::UniqueFd inotify;
  fs_util::UniqueFd wake;  // eventfd: stop requests and new work from `watch`
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> unwatched_count{0};  // mirrors unwatched.size(), read without the mutex
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  std::unordered_map<int, Node> nodes;  // by watch descriptor
  std::vector<std::pair<fs::path, bool>> roots;
  BatchBuilder batch;
  std::vector<WatchError> errors;
  // Folders moved away in this window, by cookie, until their destination
  // shows up or the window ends (then they left the tree).
  std::unordered_map<std::uint32_t, int> dir_moves;
  // Sub-folders whose watch could not be added (parent's watch, name): what
  // changes in them goes unseen until a later walk adds them.
  std::set<std::pair<int, std::string>> unwatched;
  // A watch was given back, or a new folder walked, since the last try.
  bool retry_unwatched_due = false;
  std::optional<Clock::time_point> deadline;
  // When the unwatched folders are tried again regardless; set while any are.
  std::optional<Clock::time_point> next_retry;
  // Roots deleted or moved away from their path (a repository removed and
  // cloned again, a folder made anew): watched again once the path exists.
  std::set<fs::path> lost_roots;
  std::optional<Clock::time_point> root_retry_at;

  bool skipped(const fs::path& dir) const { return options.skip_directory && options.skip_directory(dir); }

  void note_unwatched_count() {
    unwatched_count.store(unwatched.size() + lost_roots.size());
    if (unwatched.empty())
      next_retry.reset();
    else if (!next_retry)
      next_retry = Clock::now() + options.retry_unwatched;
  }

  template <class Visit>
  void for_subtree(int top, Visit&& visit) {
    std::vector<int> pending{top};
    while (!pending.empty()) {
      int wd = pending.back();
      pending.pop_back();
      auto it = nodes.find(wd);
      if (it == nodes.end())
        continue;
      visit(wd, it->second);
      for (const auto& [name, child] : it->second.children)
        pending.push_back(child);
    }
  }

  void unlink(int wd, const Node& node) {
    auto parent = nodes.find(node.parent);
    if (parent == nodes.end())
      return;
    auto slot = parent->second.children.find(node.name);
    if (slot != parent->second.children.end() && slot->second == wd)
      parent->second.children.erase(slot);
  }

  // Puts `wd` (with its subtree) at `name` in `parent`, or makes it a root
  // entry at `path` when `parent` is kNoParent.
  void relink(int wd, int parent, const std::string& name, const fs::path& path) {
    Node& node = nodes.at(wd);
    unlink(wd, node);
    node.parent = parent;
    node.name = name;
    if (auto p = nodes.find(parent); p != nodes.end()) {
      // Whatever held the name before was replaced (a folder renamed over
      // it); it stays known by descriptor until its own IN_IGNORED.
      p->second.children[name] = wd;
    }
    node.path = path;
    for_subtree(wd, [&](int, Node& below) {
      below.detached = false;
      for (const auto& [child_name, child] : below.children)
        if (auto c = nodes.find(child); c != nodes.end())
          c->second.path = below.path / child_name;
    });
  }

  // Drops the entries of `top` and everything below it; with `release`, the
  // kernel's watches too (an IN_IGNORED for each follows).
  void forget_subtree(int top, bool release) {
    auto it = nodes.find(top);
    if (it == nodes.end())
      return;
    unlink(top, it->second);
    std::vector<int> doomed;
    for_subtree(top, [&](int wd, Node&) { doomed.push_back(wd); });
    for (int wd : doomed) {
      if (release)
        ::inotify_rm_watch(inotify.get(), wd);
      std::erase_if(unwatched, [&](const auto& entry) { return entry.first == wd; });
      nodes.erase(wd);
    }
    note_unwatched_count();
  }

  // Adds one watch; returns its descriptor and whether it is new. A known
  // descriptor found at another place is a folder that moved unseen (during
  // an overflow): its entry and subtree move there.
  std::pair<int, bool> add_one(const fs::path& path, std::uint32_t mask, int parent, const std::string& name,
                               bool recursive, bool root) {
    int wd = add_watch(inotify.get(), path.c_str(), mask);
    if (wd < 0)
      throw AddFailure{path, errno};
    auto [it, inserted] = nodes.try_emplace(wd);
    Node& node = it->second;
    node.recursive = node.recursive || recursive;
    node.root = node.root || root;
    if (!inserted && node.path == path && !node.detached && (parent == kNoParent || node.parent == parent))
      return {wd, false};
    if (parent == kNoParent && !inserted && !node.detached) {
      // A folder already watched below another root, now watched by itself:
      // it keeps its place in the tree that found it.
      return {wd, false};
    }
    if (inserted)
      node.path = path;
    relink(wd, parent, name, path);
    return {wd, inserted};
  }

  struct Walk {
    bool report = false;     // everything found goes into the batch
    bool strict = false;     // a `watch` call: the watch limit anywhere fails it all
    std::vector<int>* added = nullptr;          // new watches
    std::unordered_set<int>* visited = nullptr;  // every watch met
  };

  // Watches `top` (at `name` in `parent`, or as a root when `parent` is
  // kNoParent) and, if recursive, every folder below it that is not skipped.
  // A failure on `top` itself throws AddFailure. Below it, a folder that is
  // gone is passed over; one that cannot be watched is kept in `unwatched`
  // for the next walk, goes in the batch as an error, and asks for a rescan,
  // since what changes in it goes unseen meanwhile.
  void add_tree(const fs::path& top, int parent, const std::string& name, bool recursive, const Walk& walk) {
    struct Pending {
      fs::path dir;
      int parent;
      std::string name;
      // The listed parent, so the folder is opened beneath it, not by a path
      // whose components may have been swapped since.
      std::shared_ptr<fs_util::UniqueFd> parent_fd;
    };
    std::vector<Pending> pending{{top, parent, name, nullptr}};
    while (!pending.empty()) {
      Pending item = std::move(pending.back());
      pending.pop_back();
      bool at_top = item.dir == top && item.parent == parent;
      bool is_root = at_top && parent == kNoParent;
      // Only a root handed to `watch` may be a link. A folder found by a walk
      // or an event is watched as itself: one swapped for a link to `..` or
      // `/` would otherwise be walked through and spend the whole budget.
      std::uint32_t mask = kDirMask | IN_ONLYDIR | (is_root ? 0 : IN_DONT_FOLLOW);
      if (is_root) {
        std::error_code ec;
        if (!fs::is_directory(top, ec))
          mask = kFileMask;  // a single file, or missing: the add says which
      }
      int wd = -1;
      try {
        bool fresh = false;
        std::tie(wd, fresh) = add_one(item.dir, mask, item.parent, item.name, recursive, is_root);
        if (fresh && walk.added != nullptr)
          walk.added->push_back(wd);
        if (walk.visited != nullptr)
          walk.visited->insert(wd);
      } catch (const AddFailure& failure) {
        if (at_top || (walk.strict && is_budget_error(failure.error)))
          throw;
        if (!is_gone_error(failure.error))
          record_unwatched(item.parent, item.name, failure, true);
        continue;
      }
      if (!unwatched.empty() && unwatched.erase({item.parent, item.name}) != 0)
        note_unwatched_count();
      if (!recursive || mask == kFileMask)
        continue;
      auto fd = std::make_shared<fs_util::UniqueFd>(open_folder(item.dir, item.name, item.parent_fd.get(), is_root));
      if (!*fd) {
        const int error = errno;
        // ELOOP: swapped for a link since its watch landed; its move is
        // reported by its parent.
        if (!is_gone_error(error) && error != ELOOP)
          errors.push_back(WatchError{fmt::format("listing {}: {}", item.dir.string(), std::strerror(error))});
        if (walk.visited != nullptr)  // what is below is unknown, not gone
          for_subtree(wd, [&](int below, Node&) { walk.visited->insert(below); });
        continue;
      }
      for_each_entry(fd->get(), [&](const std::string& child_name, bool is_dir) {
        fs::path child = item.dir / child_name;
        if (walk.report)
          batch.add(child);
        if (is_dir && !skipped(child))
          pending.push_back({std::move(child), wd, child_name, fd});
      });
    }
  }

  // The folder, opened to be listed: beneath its listed parent when there is
  // one, never through a final link unless it is a root.
  static fs_util::UniqueFd open_folder(const fs::path& dir, const std::string& name, const fs_util::UniqueFd* parent_fd,
                                       bool is_root) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (is_root)
      return fs_util::UniqueFd(::open(dir.c_str(), kFlags));
    if (parent_fd != nullptr)
      return fs_util::UniqueFd(::openat(parent_fd->get(), name.c_str(), kFlags | O_NOFOLLOW));
    return fs_util::UniqueFd(::open(dir.c_str(), kFlags | O_NOFOLLOW));
  }

  // Calls visit(name, is_dir) for each entry of the open folder; a link is
  // never a folder here.
  template <class Visit>
  static void for_each_entry(int dir_fd, Visit&& visit) {
    int copy = ::dup(dir_fd);
    if (copy < 0)
      return;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      visit(name, is_dir);
    }
    ::closedir(dir);
  }

  // Keeps a folder that could not be watched for a later walk. The first
  // time, with `announce`, the failure goes in the batch as an error and asks
  // for a rescan: what changes in the folder meanwhile goes unseen.
  void record_unwatched(int parent, const std::string& name, const AddFailure& failure, bool announce) {
    bool fresh = unwatched.emplace(parent, name).second;
    note_unwatched_count();
    if (!fresh || !announce)
      return;
    errors.push_back(WatchError{add_failure_text(failure.path, failure.error)});
    batch.need_rescan();
  }

  // A folder that appeared (created or moved in): watched with all it holds,
  // which is reported, since it may have been filled before its watch landed.
  // Returns the errno of a failure on the folder itself, or 0.
  int watch_new_dir(int parent, const std::string& name, const fs::path& path, bool announce = true) {
    try {
      add_tree(path, parent, name, true, Walk{.report = true});
      return 0;
    } catch (const AddFailure& failure) {
      if (!is_gone_error(failure.error))
        record_unwatched(parent, name, failure, announce);
      return failure.error;
    }
  }

  // Tries the folders that could not be watched again, up to the first that
  // still finds the budget spent. Those that can be watched now report all
  // they hold, since changes in them went unseen.
  void retry_unwatched() {
    std::vector<std::pair<int, std::string>> pending(unwatched.begin(), unwatched.end());
    for (const auto& [parent, name] : pending) {
      auto it = nodes.find(parent);
      if (it == nodes.end() || it->second.detached || it->second.children.count(name) != 0) {
        unwatched.erase({parent, name});
        continue;
      }
      fs::path path = it->second.path / name;
      int error = watch_new_dir(parent, name, path, false);
      if (error == 0)
        batch.add(path);
      else if (is_gone_error(error))
        unwatched.erase({parent, name});
      else if (is_budget_error(error))
        break;
    }
    note_unwatched_count();
  }

  // After an overflow: folders may have appeared, moved or gone unseen. The
  // walk finds new ones, moves known ones to where they are now, and retries
  // the unwatched; entries it did not meet lost their IN_IGNORED in the
  // overflow and are dropped.
  void rewalk_roots() {
    std::unordered_set<int> visited;
    unwatched.clear();
    for (const auto& [root, recursive] : roots) {
      try {
        add_tree(root, kNoParent, {}, recursive, Walk{.visited = &visited});
        lost_roots.erase(root);
      } catch (const AddFailure& failure) {
        if (failure.error != ENOENT)
          errors.push_back(WatchError{add_failure_text(failure.path, failure.error)});
      }
    }
    std::vector<int> stale;
    for (const auto& [wd, node] : nodes)
      if (!node.detached && visited.count(wd) == 0)
        stale.push_back(wd);
    for (int wd : stale)
      forget_subtree(wd, true);
    note_unwatched_count();
  }

  void process(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      batch.need_rescan();
      rewalk_roots();
      return;
    }
    auto it = nodes.find(event.wd);
    if (it == nodes.end())
      return;  // a watch already dropped
    if (event.mask & IN_IGNORED) {
      forget_subtree(event.wd, false);
      retry_unwatched_due = true;  // a watch came back to the budget
      return;
    }
    if (it->second.detached)
      return;  // moved out of the tree, as far as we know: not ours to report
    const Node& node = it->second;
    if (event.len == 0) {
      // The watched object itself. Below a root its parent already told us.
      if (node.root && node.parent == kNoParent && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        lose_root(event.wd);
        return;
      }
      if (node.root)
        batch.add(node.path);
      return;
    }
    const int wd = event.wd;
    const bool recursive = node.recursive;
    const std::string name = event.name;
    fs::path path = node.path / name;
    bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_MOVED_FROM) {
      batch.moved_from(event.cookie, path);
      auto child = node.children.find(name);
      if (!is_dir || child == node.children.end())
        return;
      // Keyed by descriptor: a new folder made under the old name in this
      // window is another inode with watches of its own.
      int moved = child->second;
      unlink(moved, nodes.at(moved));
      for_subtree(moved, [](int, Node& below) { below.detached = true; });
      dir_moves[event.cookie] = moved;
      return;
    }
    if (event.mask & IN_MOVED_TO) {
      batch.moved_to(event.cookie, path);
      if (!is_dir)
        return;
      std::optional<int> moved;
      if (auto from = dir_moves.find(event.cookie); from != dir_moves.end()) {
        if (nodes.count(from->second) != 0)
          moved = from->second;
        dir_moves.erase(from);
      }
      if (moved && (!recursive || skipped(path))) {
        forget_subtree(*moved, true);
        return;
      }
      if (moved) {
        relink(*moved, wd, name, path);
        return;
      }
      if (recursive && !skipped(path)) {
        retry_unwatched_due = true;
        watch_new_dir(wd, name, path);
      }
      return;
    }
    batch.add(path, inotify_writer(event.mask));
    if (is_dir && (event.mask & IN_CREATE) && recursive && !skipped(path)) {
      retry_unwatched_due = true;
      watch_new_dir(wd, name, path);
    }
  }

  // A root left its path: its watches describe some other place now (a
  // moved folder) or nothing (a deleted one). Dropped, and watched again
  // once something is at the path.
  void lose_root(int wd) {
    const fs::path path = nodes.at(wd).path;
    batch.add(path);
    forget_subtree(wd, true);
    const bool known = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.first == path; });
    if (!known)
      return;
    lost_roots.insert(path);
    note_unwatched_count();
    if (!root_retry_at)
      root_retry_at = Clock::now() + options.root_retry_interval;
  }

  // Watches the lost roots that exist again, reporting all they hold: what
  // was saved there meanwhile went unseen.
  void retry_lost_roots() {
    if (!root_retry_at || Clock::now() < *root_retry_at)
      return;
    root_retry_at.reset();
    for (const auto& [root, recursive] : roots) {
      if (lost_roots.count(root) == 0)
        continue;
      std::error_code ec;
      if (!fs::exists(root, ec))
        continue;
      try {
        add_tree(root, kNoParent, {}, recursive, Walk{.report = true});
        lost_roots.erase(root);
        batch.add(root);
      } catch (const AddFailure& failure) {
        if (!is_gone_error(failure.error))
          errors.push_back(WatchError{add_failure_text(failure.path, failure.error)});
      }
    }
    note_unwatched_count();
    if (!lost_roots.empty())
      root_retry_at = Clock::now() + options.root_retry_interval;
    arm_deadline();
  }

  void arm_deadline() {
    bool retry_due = retry_unwatched_due && !unwatched.empty();
    if (!deadline && (!batch.empty() || !errors.empty() || retry_due))
      deadline = Clock::now() + options.window;
  }

  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno != EAGAIN)
          logging::get(kLogTarget)->warn("reading inotify events failed: {}", std::strerror(errno));
        return;
      }
      if (n == 0)
        return;
      std::lock_guard lock(mutex);
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        process(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      arm_deadline();
    }
  }

  int poll_timeout() const {
    std::lock_guard lock(mutex);
    std::optional<Clock::time_point> wake_at = deadline;
    for (const auto& at : {next_retry, root_retry_at})
      if (at && (!wake_at || *at < *wake_at))
        wake_at = at;
    if (!wake_at)
      return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

  void deliver_due() {
    std::vector<WatchError> due_errors;
    std::vector<Event> due_events;
    {
      std::lock_guard lock(mutex);
      if (next_retry && Clock::now() >= *next_retry) {
        next_retry = Clock::now() + options.retry_unwatched;
        retry_unwatched_due = true;
        if (!deadline)
          deadline = Clock::now();
      }
      bool full = batch.path_count() >= options.max_batch_paths;
      if (!deadline || (Clock::now() < *deadline && !full))
        return;
      // Folders whose destination never came were moved out of the tree.
      for (auto& [cookie, wd] : dir_moves)
        if (auto it = nodes.find(wd); it != nodes.end() && it->second.detached)
          forget_subtree(wd, true);
      dir_moves = {};
      if (std::exchange(retry_unwatched_due, false) && !unwatched.empty())
        retry_unwatched();
      due_errors = std::exchange(errors, {});
      due_events = batch.take();
      deadline.reset();
    }
    if (!due_errors.empty())
      deliver(std::move(due_errors));
    if (!due_events.empty())
      deliver(std::move(due_events));
  }

  void deliver(Batch batch_out) {
    if (stopping.load())
      return;
    try {
      handler(std::move(batch_out));
    } catch (const std::exception& e) {
      logging::get(kLogTarget)->warn("file watcher handler failed: {}", format_chain(e));
    } catch (...) {
      logging::get(kLogTarget)->warn("file watcher handler failed with a non-standard exception");
    }
  }

  void wake_up() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  void run() {
    panic_log::guard_thread_stack();
    panic_log::set_thread_name(options.thread_name);
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (!stopping.load()) {
      int ready = ::poll(fds, 2, poll_timeout());
      if (ready < 0 && errno != EINTR) {
        logging::get(kLogTarget)->error("polling inotify failed: {}; the watcher stops", std::strerror(errno));
        return;
      }
      if (stopping.load())
        return;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
      }
      if (ready > 0 && (fds[0].revents & POLLIN))
        read_events();
      {
        std::lock_guard lock(mutex);
        retry_lost_roots();
      }
      deliver_due();
    }
  }
};

InotifyWatcher::InotifyWatcher(Options options, Handler handler, AddWatchFn add_watch)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler),
                                   add_watch != nullptr ? add_watch : &::inotify_add_watch)) {
  impl_->inotify = fs_util::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl_->inotify) {
    int error = errno;
    if (error == EMFILE)
      throw Error(fmt::format(
          "creating an inotify instance: the inotify instance limit is reached (fs.inotify.max_user_instances = {})",
          read_limit("max_user_instances")));
    throw fs_util::os_error("creating an inotify instance");
  }
  impl_->wake = fs_util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl_->wake)
    throw fs_util::os_error("creating the watcher's wake-up event");
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

InotifyWatcher::~InotifyWatcher() {
  impl_->stopping.store(true);
  impl_->wake_up();
  if (!impl_->thread.joinable())
    return;
  if (impl_->thread.get_id() == std::this_thread::get_id())
    impl_->thread.detach();  // dropped by its own handler: the thread ends when the handler returns
  else
    impl_->thread.join();
}

void InotifyWatcher::watch(const fs::path& path_in, Recursion recursion) {
  std::error_code ec;
  fs::path path = fs_util::without_dot_components(path_in.is_absolute() ? path_in : fs::absolute(path_in, ec));
  bool recursive = recursion == Recursion::Recursive;
  {
    std::lock_guard lock(impl_->mutex);
    std::vector<int> added;
    try {
      impl_->add_tree(path, kNoParent, {}, recursive, Impl::Walk{.strict = true, .added = &added});
    } catch (const AddFailure& failure) {
      // Leave nothing half-watched behind: the caller was told it failed.
      for (auto wd = added.rbegin(); wd != added.rend(); ++wd)
        impl_->forget_subtree(*wd, true);
      impl_->arm_deadline();
      throw Error(add_failure_text(failure.path, failure.error));
    }
    impl_->lost_roots.erase(path);
    impl_->note_unwatched_count();
    auto known = std::find_if(impl_->roots.begin(), impl_->roots.end(), [&](const auto& r) { return r.first == path; });
    if (known == impl_->roots.end())
      impl_->roots.emplace_back(path, recursive);
    else
      known->second = known->second || recursive;
    impl_->arm_deadline();
  }
  impl_->wake_up();  // errors found below the path are due at the end of a window
}

std::size_t InotifyWatcher::watch_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->nodes.size();
}

std::size_t InotifyWatcher::unwatched_folders() const { return impl_->unwatched_count.load(); }

std::unique_ptr<DebouncedWatcher> make_debounced_watcher(Options options, Handler handler) {
  return std::make_unique<InotifyWatcher>(std::move(options), std::move(handler));
}

}  // namespace vellumtide::file_watcher

#endif  // __linux__
