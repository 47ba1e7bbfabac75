#include "core/sync/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"
#include "core/live_source/ignored_folders.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/serializer.hpp"
#include "core/ycrdt/encoding.hpp"

namespace vellumtide::watcher {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using file_watcher::Batch;
using file_watcher::DebouncedWatcher;

namespace {

constexpr const char* kLogTarget = "vellumtide_sync_core::watcher";

std::shared_ptr<logging::Logger> log() { return logging::get(kLogTarget); }

std::uint64_t now_ms(const Clock& clock) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.now_ms())); }

// What the event handler holds. It has no handle of the debounced watcher:
// the watcher owns the handler, and a handle back would keep both alive.
struct HandlerState {
  HandlerState(std::shared_ptr<EngineRegistry> engines_in, const Clock& clock_in)
      : engines(std::move(engines_in)), clock(clock_in) {}
  std::shared_ptr<EngineRegistry> engines;
  const Clock& clock;
  std::atomic<std::uint64_t> last_event_ms{0};
  std::atomic<std::uint64_t> panics{0};
  // Every batch counts here too, so a probe never mistakes a batch that came
  // in the same millisecond (or after the clock stepped back) for silence.
  std::atomic<std::uint64_t> batches{0};
  // Batches being handled now. A long one (a rescan of every project) holds
  // the canary's batch back without the watcher being stalled.
  std::atomic<int> busy{0};
};

std::vector<std::shared_ptr<WatchedEngine>> all_engines(EngineRegistry& engines) {
  auto map = locks::lock_recover(engines);
  std::vector<std::shared_ptr<WatchedEngine>> out;
  out.reserve(map->size());
  for (const auto& [dir, engine] : *map)
    out.push_back(engine);
  return out;
}

// The last component when it is an ordinary name that is valid UTF-8.
std::optional<std::string> text_name(const fs::path& path) {
  fs::path last = path.filename();
  if (last.empty() || last == "." || last == "..")
    return std::nullopt;
  const std::string& name = last.native();
  if (ycrdt::sanitize_utf8(name) != name)
    return std::nullopt;
  return name;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Runs one piece of work with failures contained: a panic (any exception
// reaching this boundary) is counted and logged, and the watcher goes on.
template <class Work>
bool guard_panic(HandlerState& state, const std::string& label, Work&& work) {
  try {
    work();
    return true;
  } catch (...) {
    state.panics.fetch_add(1);
    log()->error("[watcher] panic handling {} — contained, watcher still alive", label);
    return false;
  }
}

void inject_fault(const fs::path& path, const std::optional<std::string>& name) {
  const char* raw = std::getenv(kPanicVariable);
  if (raw == nullptr || *raw == '\0' || !name)
    return;
  if (name->find(ycrdt::sanitize_utf8(raw)) != std::string::npos)
    panic_log::panic(fmt::format("VELLUMTIDE_PANIC_ON_WATCH fault injection on {}", path.string()));
}

void handle_path(WatchedEngine& engine, const fs::path& path, file_watcher::Writer writer) {
  auto name = text_name(path);
  inject_fault(path, name);
  if (name && (name->starts_with('.') || ends_with(*name, ".tmp")))
    return;  // editors' temporaries, hidden files, the canary
  log()->debug("[watcher] event: {}", path.string());
  // Told only of the files it records or applies.
  auto tell_writer = [&] {
    if (writer != file_watcher::Writer::Unknown)
      engine.writer_seen(path, writer);
  };
  if (engine.is_suppressed(path)) {
    tell_writer();
    log()->debug("[watcher] suppressed (self-echo): {}", path.string());
    return;
  }
  log()->debug("[watcher] dispatching: {}", path.string());
  const fs::path dir = engine.project_dir();
  if (!fs_util::has_component_prefix(path, dir))
    return;
  std::vector<std::string> components;
  std::size_t skip = fs_util::component_count(dir);
  for (const auto& part : path) {
    if (part.empty())
      continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    components.push_back(ycrdt::sanitize_utf8(part.native()));
  }
  if (components.empty())
    return;  // the project folder itself
  if (auto apply = classify_project_path(components)) {
    tell_writer();
    engine.apply_from_disk(*apply);
    return;
  }
  std::string relative;
  for (const auto& component : components)
    relative += (relative.empty() ? "" : "/") + component;
  log()->debug("watcher: ignoring {}", relative);
}

void rescan_all(HandlerState& state) {
  for (const auto& engine : all_engines(*state.engines))
    guard_panic(state, fmt::format("rescan of {}", engine->project_id()),
                [&] { engine->rescan_disk_inner(true); });
}

void handle_event(HandlerState& state, Batch batch) {
  state.busy.fetch_add(1);
  struct Done {
    HandlerState& state;
    ~Done() { state.busy.fetch_sub(1); }
  } done{state};
  state.last_event_ms.store(now_ms(state.clock));
  state.batches.fetch_add(1);
  if (auto* errors = std::get_if<std::vector<file_watcher::WatchError>>(&batch)) {
    for (const auto& error : *errors)
      log()->warn("watcher error: {}", error.message);
    return;
  }
  for (const auto& event : std::get<std::vector<file_watcher::Event>>(batch)) {
    if (event.need_rescan) {
      log()->warn("[watcher] FSEvents signalled dropped events — rescanning all projects");
      rescan_all(state);
      continue;
    }
    for (const auto& path : event.paths) {
      auto engine = route(*state.engines, path);
      if (!engine)
        continue;
      std::string label = fmt::format("{} (project {})", path.string(), engine->project_id());
      if (!guard_panic(state, label, [&] { handle_path(*engine, path, event.writer); }))
        guard_panic(state, "post-panic rescan", [&] { engine->rescan_disk_inner(true); });
    }
  }
}

// "3" for whole seconds, else a decimal ("0.05").
std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0)
    return std::to_string(duration.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(duration.count()) / 1000.0);
}

// Replaces the canary with the current time; the failure's text, if any.
// Whatever else sits at its name (a link, a FIFO, a device) is left alone and
// counts as a failed write: a link would have its target overwritten, and a
// FIFO would block the probe, and with it `stop`.
std::optional<std::string> write_canary(const fs::path& canary, const Clock& clock) {
  auto os_reason = [] { return std::system_error(errno, std::generic_category()).code().message(); };
  std::string content = std::to_string(now_ms(clock));
  fs_util::UniqueFd fd(::open(canary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd)
    return os_reason();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return os_reason();
  if (!S_ISREG(info.st_mode))
    return std::string("not a regular file");
  if (::ftruncate(fd.get(), 0) != 0)
    return os_reason();
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return os_reason();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::optional<DiskApply> classify_project_path(const std::vector<std::string>& components) {
  using Kind = DiskApply::Kind;
  if (components.size() == 1) {
    const std::string& name = components[0];
    if (name == "project.json")
      return DiskApply{Kind::Meta, {}};
    if (name == "transitions.json")
      return DiskApply{Kind::Transitions, {}};
    if (name == "stickyNotes.json")
      return DiskApply{Kind::StickyNotes, {}};
    return std::nullopt;
  }
  if (components.size() != 2 || components[0] != "states")
    return std::nullopt;
  std::string_view name = components[1];
  if (name == "_order.json")
    return DiskApply{Kind::StatesOrder, {}};
  if (!ends_with(name, ".jsx") && !ends_with(name, ".vue"))
    return std::nullopt;
  return DiskApply{Kind::StateCode, std::string(serializer::state_slug_of(name))};
}

std::shared_ptr<WatchedEngine> route(EngineRegistry& engines, const fs::path& path) {
  // The map compares keys component by component (repeated separators do
  // not count), so each ancestor of the path is one lookup; the deepest wins.
  auto map = locks::lock_recover(engines);
  std::shared_ptr<WatchedEngine> best;
  fs::path prefix;
  for (const auto& part : path) {
    if (part.empty())
      continue;
    prefix /= part;
    auto it = map->find(prefix);
    if (it == map->end())
      it = map->find(prefix / "");  // a key written with a trailing separator
    if (it != map->end())
      best = it->second;
  }
  return best;
}

struct RootWatcher::Shared {
  Shared(fs::path root_in, std::shared_ptr<EngineRegistry> engines, Options options)
      : root(std::move(root_in)),
        timings(options.timings),
        factory(std::move(options.factory)),
        clock(*options.clock),
        state(std::make_shared<HandlerState>(std::move(engines), *options.clock)) {}

  const fs::path root;
  const Timings timings;
  const file_watcher::Factory factory;
  const Clock& clock;
  const std::shared_ptr<HandlerState> state;
  std::atomic<std::uint64_t> canary_failures{0};
  locks::Mutex<std::unique_ptr<DebouncedWatcher>> debouncer;
  // What the current debouncer's walks passed over, and the project folders
  // watched since below them; both start empty with each debouncer.
  struct Pruned {
    std::set<fs::path> folders;
    std::set<fs::path> projects_watched;
  };
  const std::shared_ptr<locks::Mutex<Pruned>> pruned = std::make_shared<locks::Mutex<Pruned>>();
};

namespace {

// True for a folder below the root with an ignored name (node_modules, dist,
// ...) that holds no registered project folder: a repository's dependencies
// would otherwise take thousands of watches, and at the system's limit the
// whole watch fails.
bool prune(EngineRegistry& engines, const fs::path& dir) {
  if (!ignored_folders::is_ignored_name(dir.filename().native()))
    return false;
  auto map = locks::lock_recover(engines);
  // Keys at or below `dir` sort right after it.
  auto it = map->lower_bound(dir);
  return it == map->end() || !fs_util::has_component_prefix(it->first, dir);
}

std::unique_ptr<DebouncedWatcher> build_debouncer(const RootWatcher::Shared& shared) {
  try {
    file_watcher::Options options;
    options.window = shared.timings.debounce;
    options.thread_name = "root-watcher";
    *locks::lock_recover(*shared.pruned) = {};
    // Weak: a factory may keep its options past the watcher's life.
    options.skip_directory = [weak = std::weak_ptr(shared.state->engines), pruned = shared.pruned](const fs::path& dir) {
      auto engines = weak.lock();
      if (!engines || !prune(*engines, dir))
        return false;
      locks::lock_recover(*pruned)->folders.insert(dir);
      return true;
    };
    return shared.factory(std::move(options),
                          [state = shared.state](Batch batch) { handle_event(*state, std::move(batch)); });
  } catch (...) {
    with_context("creating debouncer");
  }
}

void watch_folder(DebouncedWatcher& debouncer, const fs::path& root) {
  try {
    debouncer.watch(root, file_watcher::Recursion::Recursive);
  } catch (...) {
    with_context("watching {}", root.string());
  }
}

void rescan_every_engine(RootWatcher::Shared& shared) {
  for (const auto& engine : all_engines(*shared.state->engines))
    engine->rescan_disk_inner(true);
}

void recover_stalled(RootWatcher::Shared& shared) {
  rescan_every_engine(shared);
  std::unique_ptr<DebouncedWatcher> fresh;
  try {
    fresh = build_debouncer(shared);
  } catch (const std::exception& e) {
    log()->warn("[watcher] rebuilding root watcher failed for {}: {}", shared.root.string(), format_chain(e));
    return;
  }
  try {
    watch_folder(*fresh, shared.root);
  } catch (const std::exception& e) {
    log()->warn("[watcher] re-watch after stall failed for {}: {}", shared.root.string(), format_chain(e));
    return;
  }
  std::swap(fresh, *locks::lock_recover(shared.debouncer));
  // The old watcher stops here, its queue unread: what changed between the
  // first rescan and the new watch is found by the second.
  fresh.reset();
  shared.state->last_event_ms.store(now_ms(shared.clock));
  rescan_every_engine(shared);
  log()->info("[watcher] recreated root watcher for {}", shared.root.string());
}

asio::awaitable<void> liveness_loop(std::shared_ptr<RootWatcher::Shared> shared) {
  const fs::path canary = shared->root / kCanaryName;
  HandlerState& state = *shared->state;
  for (;;) {
    co_await runtime::sleep_for(shared->timings.canary_interval);
    const std::uint64_t kept_ms = state.last_event_ms.load();
    const std::uint64_t kept_batches = state.batches.load();
    auto failure = co_await runtime::run_blocking([&] { return write_canary(canary, shared->clock); });
    if (failure) {
      std::uint64_t count = shared->canary_failures.fetch_add(1) + 1;
      log()->warn("[watcher] canary write to {} failed ({} in a row): {} — cannot probe the watcher this cycle",
                  canary.string(), count, *failure);
      continue;
    }
    shared->canary_failures.store(0);
    co_await runtime::sleep_for(shared->timings.canary_wait);
    if (state.last_event_ms.load() != kept_ms || state.batches.load() != kept_batches || state.busy.load() > 0)
      continue;  // alive: a batch came, or one is being handled and holds the canary's back
    log()->warn(
        "[watcher] canary produced no event within {}s — root watcher appears stalled, rescanning all projects and "
        "recreating ({})",
        seconds_text(shared->timings.canary_wait), shared->root.string());
    bool recovered = co_await runtime::run_blocking([&] {
      try {
        recover_stalled(*shared);
        return true;
      } catch (...) {
        return false;
      }
    });
    if (!recovered) {
      state.panics.fetch_add(1);
      log()->error("[watcher] liveness recovery panicked for {} — contained, the loop continues", shared->root.string());
    }
  }
}

}  // namespace

RootWatcher::RootWatcher(std::shared_ptr<Shared> shared, std::unique_ptr<runtime::TaskGroup> liveness)
    : shared_(std::move(shared)), liveness_(std::move(liveness)) {}
RootWatcher::RootWatcher(RootWatcher&&) noexcept = default;
RootWatcher& RootWatcher::operator=(RootWatcher&&) noexcept = default;
RootWatcher::~RootWatcher() = default;  // the task group cancels the liveness task

RootWatcher RootWatcher::start(asio::any_io_executor executor, fs::path root, std::shared_ptr<EngineRegistry> engines,
                               Options options) {
  auto shared = std::make_shared<Shared>(std::move(root), std::move(engines), std::move(options));
  shared->state->last_event_ms.store(now_ms(shared->clock));
  auto debouncer = build_debouncer(*shared);
  watch_folder(*debouncer, shared->root);
  *locks::lock_recover(shared->debouncer) = std::move(debouncer);
  auto liveness = std::make_unique<runtime::TaskGroup>(std::move(executor));
  liveness->spawn(liveness_loop(shared));
  return RootWatcher(std::move(shared), std::move(liveness));
}

WatcherHealth RootWatcher::health() const {
  WatcherHealth health;
  health.root = shared_->root;
  std::uint64_t now = now_ms(shared_->clock);
  std::uint64_t last = shared_->state->last_event_ms.load();
  health.since_last_event = std::chrono::milliseconds(now > last ? now - last : 0);
  health.panics = shared_->state->panics.load();
  health.liveness_alive = liveness_ && liveness_->running() > 0;
  health.canary_failing = shared_->canary_failures.load() != 0;
  if (auto debouncer = locks::lock_recover(shared_->debouncer); *debouncer)
    health.unwatched_folders = (*debouncer)->unwatched_folders();
  return health;
}

const fs::path& RootWatcher::root() const { return shared_->root; }

void RootWatcher::watch_project(const fs::path& project_dir) {
  {
    auto pruned = locks::lock_recover(*shared_->pruned);
    const bool passed_over = std::any_of(pruned->folders.begin(), pruned->folders.end(), [&](const fs::path& folder) {
      return fs_util::has_component_prefix(project_dir, folder);
    });
    // A folder the walk entered is watched already: a second watch would
    // report each event twice.
    if (!passed_over || !pruned->projects_watched.insert(project_dir).second)
      return;
  }
  auto debouncer = locks::lock_recover(shared_->debouncer);
  if (!*debouncer)
    return;
  try {
    (*debouncer)->watch(project_dir, file_watcher::Recursion::Recursive);
    log()->info("[watcher] watching {}, which the walk had passed over", project_dir.string());
  } catch (const std::exception& e) {
    log()->warn("[watcher] cannot watch {}: {}", project_dir.string(), format_chain(e));
  }
}

asio::awaitable<void> RootWatcher::stop() {
  if (!liveness_)
    co_return;
  liveness_->cancel();
  co_await liveness_->wait();
  std::unique_ptr<DebouncedWatcher> debouncer = std::move(*locks::lock_recover(shared_->debouncer));
  // Stopping joins its thread, which may be in a long batch: not on a
  // runtime thread.
  auto drop = [debouncer = std::move(debouncer)]() mutable { debouncer.reset(); };
  co_await runtime::run_blocking(std::move(drop));
  // No probe comes any more: the file would only be litter in the folder.
  ::unlink((shared_->root / kCanaryName).c_str());
}

}  // namespace vellumtide::watcher
