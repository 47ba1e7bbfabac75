#include "core/platform/inotify_watcher.hpp"

#ifdef __linux__

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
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

std::string read_limit(const char* name) {
  auto text = fs_util::read_file_if_exists(fs::path("/proc/sys/fs/inotify") / name);
  if (!text)
    return "unknown";
  while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
    text->pop_back();
  return text->empty() ? "unknown" : *text;
}

struct Watched {
  fs::path path;
  bool recursive = false;
  bool root = false;  // watched by a `watch` call, not found by a walk
};

// Thrown by a walk when a watch cannot be added; carries the errno.
struct AddFailure {
  fs::path path;
  int error;
};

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
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  std::unordered_map<int, Watched> by_wd;
  std::map<fs::path, int> by_path;  // component order keeps each subtree contiguous
  std::vector<std::pair<fs::path, bool>> roots;
  BatchBuilder batch;
  std::vector<WatchError> errors;
  // Folders moved away in this window whose destination has not been seen.
  std::unordered_map<std::uint32_t, fs::path> dir_moves;
  std::optional<Clock::time_point> deadline;

  bool skipped(const fs::path& name) const {
    return options.skip_directory && options.skip_directory(name.native());
  }

  // Adds one watch; returns its descriptor and whether it is new.
  std::pair<int, bool> add_one(const fs::path& path, std::uint32_t mask, bool recursive, bool root) {
    int wd = add_watch(inotify.get(), path.c_str(), mask);
    if (wd < 0)
      throw AddFailure{path, errno};
    auto [it, inserted] = by_wd.try_emplace(wd, Watched{path, recursive, root});
    if (!inserted) {
      // The same inode seen again (the tree walked anew, or watched twice).
      it->second.recursive = it->second.recursive || recursive;
      it->second.root = it->second.root || root;
      return {wd, false};
    }
    by_path[path] = wd;
    return {wd, true};
  }

  // Watches `top` and, if recursive, every folder below it that is not
  // skipped. With `report`, everything found below `top` goes into the batch
  // (it may have been created before its folder's watch landed). A failure on
  // `top` itself throws AddFailure, as does the watch limit anywhere; other
  // failures below `top` become batch errors. `added` collects new watches.
  void add_tree(const fs::path& top, bool recursive, bool report, bool is_root, std::vector<int>& added) {
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
      fs::path dir = std::move(pending.back());
      pending.pop_back();
      bool at_top = dir == top;
      std::uint32_t mask = kDirMask | IN_ONLYDIR | (at_top ? 0 : IN_DONT_FOLLOW);
      if (at_top && is_root) {
        std::error_code ec;
        if (!fs::is_directory(top, ec))
          mask = kFileMask;  // a single file, or missing: the add says which
      }
      try {
        auto [wd, fresh] = add_one(dir, mask, recursive, at_top && is_root);
        if (fresh)
          added.push_back(wd);
      } catch (const AddFailure& failure) {
        if (at_top || failure.error == ENOSPC || failure.error == ENOMEM)
          throw;
        if (failure.error != ENOENT && failure.error != ENOTDIR)  // gone or replaced meanwhile: nothing to watch
          errors.push_back(WatchError{fmt::format("adding an inotify watch on {}: {}", dir.string(),
                                                  describe_add_watch_failure(failure.error))});
        continue;
      }
      if (!recursive || mask == kFileMask)
        continue;
      std::error_code ec;
      fs::directory_iterator it(dir, fs::directory_options::none, ec);
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
          errors.push_back(WatchError{fmt::format("listing {}: {}", dir.string(), ec.message())});
        continue;
      }
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& child = it->path();
        if (report)
          batch.add(child);
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec) && !skipped(child.filename()))
          pending.push_back(child);
      }
    }
  }

  void forget(int wd) {
    auto it = by_wd.find(wd);
    if (it == by_wd.end())
      return;
    if (auto p = by_path.find(it->second.path); p != by_path.end() && p->second == wd)
      by_path.erase(p);
    by_wd.erase(it);
  }

  std::vector<std::pair<fs::path, int>> subtree(const fs::path& top) const {
    std::vector<std::pair<fs::path, int>> out;
    for (auto it = by_path.lower_bound(top); it != by_path.end() && fs_util::has_component_prefix(it->first, top); ++it)
      out.emplace_back(it->first, it->second);
    return out;
  }

  // A folder moved within the tree keeps its inode, so its watches stay
  // valid; only the paths they report under change.
  void move_subtree(const fs::path& from, const fs::path& to) {
    for (auto& [old_path, wd] : subtree(from)) {
      fs::path new_path = to / old_path.lexically_relative(from);
      by_path.erase(old_path);
      by_path[new_path] = wd;
      by_wd[wd].path = std::move(new_path);
    }
  }

  void drop_subtree(const fs::path& top) {
    for (auto& [path, wd] : subtree(top)) {
      ::inotify_rm_watch(inotify.get(), wd);
      forget(wd);
    }
  }

  void watch_new_dir(const fs::path& path) {
    std::vector<int> added;
    try {
      add_tree(path, true, true, false, added);
    } catch (const AddFailure& failure) {
      if (failure.error != ENOENT && failure.error != ENOTDIR)
        errors.push_back(WatchError{fmt::format("adding an inotify watch on {}: {}", failure.path.string(),
                                                describe_add_watch_failure(failure.error))});
    }
  }

  // After an overflow: folders may have appeared unseen. Re-adding an
  // existing watch is harmless (same descriptor).
  void rewalk_roots() {
    for (const auto& [root, recursive] : roots) {
      std::vector<int> added;
      try {
        add_tree(root, recursive, false, true, added);
      } catch (const AddFailure& failure) {
        if (failure.error != ENOENT)
          errors.push_back(WatchError{fmt::format("adding an inotify watch on {}: {}", failure.path.string(),
                                                  describe_add_watch_failure(failure.error))});
      }
    }
  }

  void process(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      batch.need_rescan();
      rewalk_roots();
      return;
    }
    auto it = by_wd.find(event.wd);
    if (it == by_wd.end())
      return;  // a watch already dropped
    if (event.mask & IN_IGNORED) {
      forget(event.wd);
      return;
    }
    const Watched watched = it->second;
    if (event.len == 0) {
      // The watched object itself. Below a root its parent already told us.
      if (watched.root)
        batch.add(watched.path);
      return;
    }
    fs::path path = watched.path / event.name;
    bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_MOVED_FROM) {
      batch.moved_from(event.cookie, path);
      if (is_dir)
        dir_moves[event.cookie] = path;
      return;
    }
    if (event.mask & IN_MOVED_TO) {
      batch.moved_to(event.cookie, path);
      if (!is_dir)
        return;
      auto from = dir_moves.find(event.cookie);
      if (from != dir_moves.end() && by_path.count(from->second) != 0) {
        move_subtree(from->second, path);
        dir_moves.erase(from);
        return;
      }
      if (from != dir_moves.end())
        dir_moves.erase(from);
      if (watched.recursive && !skipped(event.name))
        watch_new_dir(path);
      return;
    }
    batch.add(path);
    if (is_dir && (event.mask & IN_CREATE) && watched.recursive && !skipped(event.name))
      watch_new_dir(path);
  }

  void arm_deadline() {
    if (!deadline && (!batch.empty() || !errors.empty()))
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
    if (!deadline)
      return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

  void deliver_due() {
    std::vector<WatchError> due_errors;
    std::vector<Event> due_events;
    {
      std::lock_guard lock(mutex);
      bool full = batch.path_count() >= options.max_batch_paths;
      if (!deadline || (Clock::now() < *deadline && !full))
        return;
      // Halves whose destination never came were moved out of the tree.
      for (auto& [cookie, path] : dir_moves)
        drop_subtree(path);
      dir_moves = {};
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
      impl_->add_tree(path, recursive, false, true, added);
    } catch (const AddFailure& failure) {
      // Leave nothing half-watched behind: the caller was told it failed.
      for (int wd : added) {
        ::inotify_rm_watch(impl_->inotify.get(), wd);
        impl_->forget(wd);
      }
      impl_->arm_deadline();
      throw Error(fmt::format("adding an inotify watch on {}: {}", failure.path.string(),
                              describe_add_watch_failure(failure.error)));
    }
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
  return impl_->by_wd.size();
}

std::unique_ptr<DebouncedWatcher> make_debounced_watcher(Options options, Handler handler) {
  return std::make_unique<InotifyWatcher>(std::move(options), std::move(handler));
}

}  // namespace vellumtide::file_watcher

#endif  // __linux__
