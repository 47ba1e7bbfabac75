/*
 * Mirrors one workspace's design-system YAML files between a local folder and the backend. Rows
 * live in known_ as shared, immutable texts, statuses and bundles, so readers copy pointers under
 * a short lock and do the slow work after it. start() makes the folder, pulls once, writes the
 * documents and then spawns the poll, presence and health loops, which stop() ends through cancel
 * cells. A local edit is read, compared with what the engine last held, sent, recorded and then
 * checked. Document rewrites are numbered requests that a single writer task gathers into fewer
 * writes.
 */
#include "core/sync/workspace_sync_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/backend_health.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/live_source/live_source.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/folder_claims.hpp"
#include "core/sync/workspace_engine_detail.hpp"

namespace vellumtide::workspace_sync_engine {

namespace asio = boost::asio;
using detail::is_cancelled;
using detail::log;

namespace detail {

// The function-local static is built at the first call, in a thread-safe way, so logging does not
// depend on the order in which globals are initialised.
logging::Logger& log() {
  static const std::shared_ptr<logging::Logger> logger = logging::get("vellumtide_sync_core::workspace_sync_engine");
  return *logger;
}

bool is_cancelled(const std::exception& error) { return runtime::chain_is_cancellation(error); }

}  // namespace detail

std::optional<std::string> ds_slug_problem(std::string_view slug) {
  if (auto problem = fs_util::file_name_problem(slug, kMaxDsSlugBytes))
    return problem;
  if (slug.ends_with(".yaml"))
    return "ends in .yaml, so its file would name another design system";
  return std::nullopt;
}

// Removes exactly one suffix and then applies the slug rule to the rest. "button.yaml" gives
// "button"; "button.yaml.yaml" leaves "button.yaml", which ds_slug_problem refuses, so the result
// is none.
std::optional<std::string> slug_of_yaml_name(std::string_view name) {
  if (!name.ends_with(".yaml"))
    return std::nullopt;
  name.remove_suffix(5);
  if (ds_slug_problem(name))
    return std::nullopt;
  return std::string(name);
}

convex_client::DesignSystemStatus ValidationResult::into_status(std::string_view source, double checked_at_ms) const {
  convex_client::DesignSystemStatus status;
  status.ok = ok;
  status.phase = phase;
  status.errors = errors;
  status.checked_at = checked_at_ms;
  status.source = std::string(source);
  status.writer_version = VELLUMTIDE_VERSION;
  return status;
}

// ---- Construction ----

namespace {

// The slug becomes a path component under sync_root, so it is checked before any path is built
// from it, and a bad one throws. Both start() and create() come through here, which means no
// folder is made and no engine is built for a refused slug.
std::filesystem::path design_system_dir(const StartOptions& options) {
  const std::string& slug = options.workspace.slug;
  if (std::optional<std::string> problem = folder_claims::folder_name_problem(slug))
    throw Error(fmt::format("refusing to sync workspace {}: its slug \"{}\" {}", options.workspace.id,
                            text::shown(slug), *problem));
  return options.sync_root / slug / "_design-systems";
}

}  // namespace

// Moves the client, session, services, executor and sleeper out of the caller's options, so those
// are spent afterwards; the id is copied. A null clock means the system clock, and the engine
// keeps a plain pointer, so a clock passed in must outlive it.
WorkspaceSyncEngine::WorkspaceSyncEngine(StartOptions& options, std::filesystem::path dir)
    : workspace_id(options.workspace.id),
      ds_dir(std::move(dir)),
      client(std::move(options.client)),
      session_id(std::move(options.session_id)),
      build_registry(process_registry::BuildProcessRegistry::create()),
      services_(std::move(options.services)),
      executor_(std::move(options.executor)),
      clock_(options.clock != nullptr ? options.clock : &system_clock()),
      timings_(options.timings),
      sleeper_(std::move(options.sleeper)) {}

WorkspaceSyncEngine::~WorkspaceSyncEngine() = default;

// The folder is worked out first, while options is still whole. The engine must be owned by a
// shared_ptr because request_documents() calls shared_from_this().
std::shared_ptr<WorkspaceSyncEngine> WorkspaceSyncEngine::create(StartOptions options) {
  std::filesystem::path dir = design_system_dir(options);
  return std::shared_ptr<WorkspaceSyncEngine>(new WorkspaceSyncEngine(options, std::move(dir)));
}

// A clock before the epoch is held at 0, so timestamps sent or stored are not negative.
double WorkspaceSyncEngine::now_ms() const { return static_cast<double>(std::max<std::int64_t>(clock_->now_ms(), 0)); }

// ---- State ----

WorkspaceSyncEngine::HeldDs WorkspaceSyncEngine::hold(KnownDs known, SharedText yaml) {
  // Splits a row in two: the large parts go behind shared pointers to const, the small fields stay
  // in row. Copying a HeldDs then costs a few reference counts, which is what lets the snapshot
  // methods copy the whole map under the lock.
  HeldDs held;
  if (known.status)
    held.status = std::make_shared<const DesignSystemStatus>(std::move(*known.status));
  if (known.published_bundle)
    held.bundle = std::make_shared<const PublishedBundle>(std::move(*known.published_bundle));
  // A moved-from optional still has a value, so status and bundle must be reset explicitly, or the
  // row would keep hollow copies beside the shared ones.
  known.yaml.clear();
  known.status.reset();
  known.published_bundle.reset();
  held.row = std::move(known);
  held.yaml = std::move(yaml);
  return held;
}

// Joins the rows with their build phases under both locks, so the two match in time. build_phases_
// is locked before known_, here and in ds_snapshot_public(); taking them in the other order
// elsewhere could deadlock.
std::vector<SnapshotRow> WorkspaceSyncEngine::ds_snapshot() {
  std::vector<SnapshotRow> rows;
  {
    auto phases = locks::lock_recover(build_phases_);
    auto known = locks::lock_recover(known_);
    rows.reserve(known->size());
    for (const auto& [slug, held] : *known) {
      const KnownDs& entry = held.row;
      SnapshotRow row{slug, held.yaml, held.status, held.bundle, entry.foreign_publish_observed_at, {}};
      if (auto phase = phases->find(slug); phase != phases->end())
        row.build_phase = phase->second;
      rows.push_back(std::move(row));
    }
  }
  // std::map already iterates in byte order; the sort keeps that promise if
  // the container ever changes.
  std::stable_sort(rows.begin(), rows.end(), [](const SnapshotRow& a, const SnapshotRow& b) { return a.slug < b.slug; });
  return rows;
}

// Finds the text of the top-level "name" key, looking through YAML tags on the document and on the
// value. The first such key decides: if its value is not text the answer is none, and the callers
// here fall back to the slug.
std::optional<std::string> parse_ds_display_name(std::string_view yaml) {
  using live_source::manifest::YamlTagged;
  using live_source::manifest::YamlValue;
  // Tags can be nested, so this unwraps until a plain value is reached.
  const auto untagged = [](const YamlValue* value) {
    while (const YamlTagged* tagged = value->get_if<YamlTagged>())
      value = tagged->value.get();
    return value;
  };
  const std::optional<YamlValue> document = live_source::manifest::read_plain_value(yaml);
  if (!document)
    return std::nullopt;
  const auto* mapping = untagged(&*document)->get_if<YamlValue::Mapping>();
  if (!mapping)
    return std::nullopt;
  for (const auto& [key, value] : *mapping) {
    if (const std::string* name = key->get_if<std::string>(); name && *name == "name") {
      if (const std::string* text = untagged(value.get())->get_if<std::string>())
        return *text;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<agent_docs::DsSummary> WorkspaceSyncEngine::ds_summaries() {
  // The rows' texts are shared, not copied, under the lock; parsed after it.
  std::vector<std::pair<std::string, HeldDs>> rows;
  {
    auto known = locks::lock_recover(known_);
    rows.assign(known->begin(), known->end());
  }
  std::vector<agent_docs::DsSummary> out;
  out.reserve(rows.size());
  // Braced initialisers are evaluated left to right, so the fallback name copies slug before the
  // next field moves it away. Swapping those fields would leave the name empty when the YAML has
  // none.
  for (auto& [slug, held] : rows)
    out.push_back({parse_ds_display_name(*held.yaml).value_or(slug), std::move(slug), held.row.builtin_key.has_value()});
  std::stable_sort(out.begin(), out.end(),
                   [](const agent_docs::DsSummary& a, const agent_docs::DsSummary& b) { return a.slug < b.slug; });
  return out;
}

// Copies pointers and phases under the locks, then parses YAML and copies statuses and bundles
// with no lock held, so a large workspace does not block the methods that record changes.
std::vector<DsRowSnapshot> WorkspaceSyncEngine::ds_snapshot_public() {
  std::vector<std::pair<std::string, HeldDs>> held_rows;
  std::map<std::string, BuildPhaseInfo> phases_now;
  {
    auto phases = locks::lock_recover(build_phases_);
    auto known = locks::lock_recover(known_);
    held_rows.assign(known->begin(), known->end());
    // A phase can be stored for a slug that has no row; only phases of known slugs are taken
    // along.
    for (const auto& [slug, phase] : *phases)
      if (known->contains(slug))
        phases_now.emplace(slug, phase);
  }
  std::vector<DsRowSnapshot> rows;
  rows.reserve(held_rows.size());
  for (auto& [slug, held] : held_rows) {
    const KnownDs& entry = held.row;
    const std::string& yaml = *held.yaml;
    DsRowSnapshot row{entry.id,
                      slug,
                      parse_ds_display_name(yaml).value_or(slug),
                      live_source::yaml_source_kind(yaml),
                      live_source::yaml_is_live_source(yaml),
                      entry.builtin_key,
                      held.status ? std::optional<DesignSystemStatus>(*held.status) : std::nullopt,
                      held.bundle ? std::optional<PublishedBundle>(*held.bundle) : std::nullopt,
                      entry.foreign_publish_observed_at,
                      entry.updated_at,
                      std::nullopt};
    if (auto phase = phases_now.find(slug); phase != phases_now.end())
      row.build_phase = phase->second;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DsRowSnapshot& a, const DsRowSnapshot& b) { return a.slug < b.slug; });
  return rows;
}

// The result is a snapshot. Later changes put new pointers into the map instead of altering the
// shared objects, so a caller may keep using it across a co_await, though it may be out of date by
// then.
std::optional<WorkspaceSyncEngine::HeldDs> WorkspaceSyncEngine::held_for_slug(const std::string& slug) {
  auto known = locks::lock_recover(known_);
  if (auto it = known->find(slug); it != known->end())
    return it->second;
  return std::nullopt;
}

// Undoes hold(): puts the text, status and bundle back into a full row that the caller owns.
std::optional<KnownDs> WorkspaceSyncEngine::known_for_slug(const std::string& slug) {
  std::optional<HeldDs> held = held_for_slug(slug);
  if (!held)
    return std::nullopt;
  // Copied with no lock held.
  held->row.yaml = *held->yaml;
  if (held->status)
    held->row.status = *held->status;
  if (held->bundle)
    held->row.published_bundle = *held->bundle;
  return std::move(held->row);
}

// Remembers that the engine itself wrote this path, so the file event that follows can be told
// from a user's edit. The path is normalised as in is_suppressed(), otherwise the two spellings
// would not compare equal.
void WorkspaceSyncEngine::stamp_written(std::filesystem::path path) {
  const auto now = clock_->monotonic();
  auto writes = locks::lock_recover(recent_writes_);
  writes->push_back({now, fs_util::without_dot_components(path)});
  // The time was read before the lock was taken, so another thread may already have added a later
  // stamp; the first test keeps such entries.
  std::erase_if(*writes, [&](const RecentWrite& w) { return w.at <= now && now - w.at >= timings_.stamp_retention; });
}

// Tells whether the engine stamped this path within the suppression window. With a window of 2000
// ms, a stamp at 10000 still counts at 11999 and is dropped at 12000. A match does not use up the
// stamp, because one write can raise several file events.
bool WorkspaceSyncEngine::is_suppressed(const std::filesystem::path& path) {
  const auto now = clock_->monotonic();
  const std::filesystem::path wanted = fs_util::without_dot_components(path);
  auto writes = locks::lock_recover(recent_writes_);
  std::erase_if(*writes, [&](const RecentWrite& w) { return w.at <= now && now - w.at >= timings_.suppression_window; });
  return std::any_of(writes->begin(), writes->end(), [&](const RecentWrite& w) { return w.path == wanted; });
}

// A slug without a row is ignored, but the emitter is still told. It is called after the lock is
// released, so an emitter that asks for a snapshot does not block on known_.
void WorkspaceSyncEngine::record_status(const std::string& slug, DesignSystemStatus status) {
  auto shared = std::make_shared<const DesignSystemStatus>(std::move(status));
  {
    auto known = locks::lock_recover(known_);
    if (auto it = known->find(slug); it != known->end())
      it->second.status = std::move(shared);
  }
  notify_state_change();
}

void WorkspaceSyncEngine::record_local_edit(const std::string& slug, std::string yaml) {
  record_local_edit(slug, std::make_shared<const std::string>(std::move(yaml)));
}

// Replaces the text pointer and the time together under one lock, so no snapshot sees the new text
// with the old time. Snapshots taken earlier keep the old text alive through their own pointer.
void WorkspaceSyncEngine::record_local_edit(const std::string& slug, SharedText yaml) {
  const double now = now_ms();
  {
    auto known = locks::lock_recover(known_);
    if (auto it = known->find(slug); it != known->end()) {
      it->second.yaml = std::move(yaml);
      it->second.row.updated_at = now;
    }
  }
  notify_state_change();
}

// The hash is stored even when the slug has no row, and it is read before the bundle is moved
// away. A local publish also clears the mark of a foreign one, since the bundle now held is this
// machine's own.
void WorkspaceSyncEngine::record_local_publish(const std::string& slug, PublishedBundle bundle) {
  locks::lock_recover(local_publish_hashes_)->insert_or_assign(slug, bundle.js_hash);
  auto shared = std::make_shared<const PublishedBundle>(std::move(bundle));
  {
    auto known = locks::lock_recover(known_);
    if (auto it = known->find(slug); it != known->end()) {
      it->second.bundle = std::move(shared);
      it->second.row.foreign_publish_observed_at.reset();
    }
  }
  notify_state_change();
}

// A new phase replaces the old one and restarts its time. The slug need not have a row yet.
void WorkspaceSyncEngine::mark_build_phase(const std::string& slug, std::string phase) {
  const double now = now_ms();
  locks::lock_recover(build_phases_)->insert_or_assign(slug, BuildPhaseInfo{std::move(phase), now});
  notify_state_change();
}

void WorkspaceSyncEngine::clear_build_phase(const std::string& slug) {
  locks::lock_recover(build_phases_)->erase(slug);
  notify_state_change();
}

// The path is stamped before the write, because the file event can arrive before the write call
// returns. Stamping afterwards would leave a gap in which the engine's own output looks like an
// edit.
void WorkspaceSyncEngine::write_document(std::string_view name, const std::string& content) {
  std::filesystem::path path = ds_dir / name;
  stamp_written(path);
  try {
    std::filesystem::create_directories(ds_dir);  // it may have been removed meanwhile
    atomic_file::write_file_if_changed(path, content);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

// The lock covers the snapshot as well as the write. Otherwise a slower writer holding an older
// snapshot could overwrite the document a faster one had just made from newer rows.
void WorkspaceSyncEngine::write_status_md() {
  std::lock_guard writing(document_write_);
  write_document("_status.md", services_->ds_status_md(ds_snapshot()));
}

void WorkspaceSyncEngine::write_reference_md() {
  std::lock_guard writing(document_write_);
  write_document("_reference.md", services_->ds_reference_md(ds_snapshot()));
}

// Hands out a ticket number and starts a writer only if none is running. Requests 5, 6 and 7 made
// while the writer settles are covered by one write with target 7. The log words of the latest
// request replace the earlier ones.
std::uint64_t WorkspaceSyncEngine::request_documents(std::string before, std::string after) {
  std::uint64_t number = 0;
  bool start = false;
  {
    auto requests = locks::lock_recover(document_requests_);
    number = ++requests->asked;
    requests->before = std::move(before);
    requests->after = std::move(after);
    start = !std::exchange(requests->writing, true);
  }
  if (start)
    spawn(document_writer(shared_from_this()));
  return number;
}

// Returns once the writer is done with the numbered request. That does not prove the files were
// written: a failed write counts as covered, and stopping the engine wakes the waiters too.
asio::awaitable<void> WorkspaceSyncEngine::documents_written(std::uint64_t number) {
  auto written = std::make_shared<CancelCell>();
  {
    // Checking covered and joining the waiters happen under one lock, so the writer cannot finish
    // the request in between and leave this caller waiting.
    auto requests = locks::lock_recover(document_requests_);
    if (requests->covered >= number)
      co_return;
    requests->waiters.emplace_back(number, written);
  }
  co_await written->wait();
}

asio::awaitable<void> WorkspaceSyncEngine::rewrite_documents(std::string before, std::string after) {
  const std::uint64_t number = request_documents(std::move(before), std::move(after));
  co_await documents_written(number);
}

// The only task that serves document requests; the writing flag keeps a second one from starting.
// It settles, writes, wakes the waiters it covered, and goes round again if more requests came in
// meanwhile. It owns a pointer to the engine, so the engine outlives the write.
asio::awaitable<void> WorkspaceSyncEngine::document_writer(std::shared_ptr<WorkspaceSyncEngine> engine) {
  for (;;) {
    try {
      co_await engine->sleep(Wait::Documents, engine->timings_.documents_settle);
    } catch (const std::exception&) {
      // a wait that ended early only writes sooner
    }
    // A stopped engine writes no more: its program may be ending, and a
    // write on the pool would outlive it. The next start writes both again.
    if (locks::lock_recover(engine->work_)->stopped) {
      std::vector<std::shared_ptr<CancelCell>> waiting;
      {
        // Clearing the flag and taking the waiters under the same lock means a request made later
        // starts a fresh writer, which comes through here and wakes its own waiters. The cells are
        // fired after the lock is released.
        auto requests = locks::lock_recover(engine->document_requests_);
        requests->writing = false;
        for (auto& waiter : requests->waiters)
          waiting.push_back(std::move(waiter.second));
        requests->waiters.clear();
      }
      for (const auto& cell : waiting)
        cell->request();
      co_return;
    }
    // Every request numbered up to `target` was made before the snapshot
    // below, so this write covers it.
    std::uint64_t target = 0;
    std::string before;
    std::string after;
    {
      auto requests = locks::lock_recover(engine->document_requests_);
      target = requests->asked;
      before = requests->before;
      after = requests->after;
    }
    auto documents = [&engine, &before, &after] { engine->write_documents(before, after); };
    try {
      co_await runtime::run_blocking(std::move(documents));
    } catch (const std::exception& e) {
      // A failure is logged and the waiters are still woken below; the files are tried again when
      // the next request comes.
      log().warn("[ws:{}] {}documents{} failed: {}", engine->workspace_id, before, after, format_chain(e));
    }
    std::vector<std::shared_ptr<CancelCell>> done;
    bool more = true;
    {
      auto requests = locks::lock_recover(engine->document_requests_);
      requests->covered = target;
      auto& waiters = requests->waiters;
      // Moves the waiters that must stay to the front. With target 7 and waiters 5, 7 and 8,
      // waiter 8 is kept and 5 and 7 are woken; asked is then 8, so the loop runs once more.
      auto kept = std::partition(waiters.begin(), waiters.end(), [&](const auto& w) { return w.first > target; });
      for (auto it = kept; it != waiters.end(); ++it)
        done.push_back(std::move(it->second));
      waiters.erase(kept, waiters.end());
      // Decided under the lock that request_documents() uses. A new request is either seen here,
      // or finds writing false and starts another writer, so none is lost.
      more = requests->asked != target;
      requests->writing = more;
    }
    for (const auto& cell : done)
      cell->request();
    if (!more)
      co_return;
  }
}

// Only the first emitter is kept; later calls change nothing. The release store publishes emitter_
// to threads that read the flag with acquire.
void WorkspaceSyncEngine::set_state_change_emitter(std::function<void()> emitter) {
  bool first = false;
  std::call_once(emitter_once_, [&] {
    emitter_ = std::move(emitter);
    emitter_set_.store(true, std::memory_order_release);
    first = true;
  });
  // Reports at once, because changes made before the emitter was set went unannounced. It runs
  // outside call_once, since an emitter that called back into this method from inside it would
  // deadlock.
  if (first)
    notify_state_change();
}

// Does nothing until an emitter is set, and runs it on the caller's thread. Call it with no engine
// lock held, as the emitter may read the engine's state.
void WorkspaceSyncEngine::notify_state_change() {
  if (emitter_set_.load(std::memory_order_acquire) && emitter_)
    emitter_();
}

// ---- Local edits ----

namespace {

// A YAML edit is held to the size a manifest read from disk may have.
const std::uint64_t kMaxEditBytes = live_source::manifest::ReadLimits{}.max_input_bytes;

// Nests the reason under "reading <path>", so the logged chain shows both.
Error reading_error(const std::filesystem::path& path, std::string reason) {
  return Error(fmt::format("reading {}", path.string()), std::make_exception_ptr(Error(std::move(reason))));
}

// The file's text, or none when it is gone. A link is refused, not followed:
// whatever it names would be sent to the backend.
std::optional<std::string> read_edit(const std::filesystem::path& path) {
  fs_util::UniqueFd fd = fs_util::open_read_nofollow_at(AT_FDCWD, path.c_str());
  if (!fd) {
    if (errno == ENOENT)
      return std::nullopt;
    if (errno == ELOOP)
      throw reading_error(path, "is a symbolic link");
    throw fs_util::os_error(fmt::format("reading {}", path.string()));
  }
  // The checks are made on the open descriptor, so the file that was checked is the one that is
  // read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw fs_util::os_error(fmt::format("reading {}", path.string()));
  if (!S_ISREG(st.st_mode))
    throw reading_error(path, "not a regular file");
  // Reads one byte more than allowed to tell a full file from one too large. With a limit of 100,
  // a file of 100 bytes gives 100 and passes, while anything longer gives 101 and is refused
  // without being read whole.
  std::string text = fs_util::read_fd_up_to(fd.get(), kMaxEditBytes + 1, path.string());
  if (text.size() > kMaxEditBytes)
    throw reading_error(path, fmt::format("larger than {} bytes", kMaxEditBytes));
  if (!text::is_valid_utf8(text))
    throw reading_error(path, "not valid UTF-8");
  return text;
}

}  // namespace

// Accepts only files directly in the design-system folder whose slug is already in on_disk_. A
// YAML file with an unrecorded name gives none, as do the documents and anything in a subfolder.
std::optional<std::string> WorkspaceSyncEngine::slug_for_yaml_file(const std::filesystem::path& path) {
  if (fs_util::without_dot_components(path.parent_path()) != fs_util::without_dot_components(ds_dir))
    return std::nullopt;
  std::optional<std::string> slug = slug_of_yaml_name(path.filename().native());
  if (!slug || !locks::lock_recover(on_disk_)->contains(*slug))
    return std::nullopt;
  return slug;
}

// Sends the current file text of one slug to the backend if it is a real edit. unsent_ holds the
// slugs whose push failed: success, an unchanged text, a vanished file or a missing row takes the
// slug off, and a failure other than cancellation puts it on for retry_unsent_edits().
asio::awaitable<void> WorkspaceSyncEngine::push_local_edit(std::string slug) {
  const std::optional<HeldDs> known = held_for_slug(slug);
  if (!known) {
    locks::lock_recover(unsent_)->erase(slug);
    co_return;
  }
  if (known->row.builtin_key) {
    log().debug("[ws-watcher] built-in slug {} — read-only, ignoring", slug);
    co_return;
  }
  const std::filesystem::path path = ds_dir / fmt::format("{}.yaml", slug);
  auto read = [&path]() -> std::optional<SharedText> {
    std::optional<std::string> text = read_edit(path);
    if (!text)
      return std::nullopt;
    return std::make_shared<const std::string>(std::move(*text));
  };
  // File reading blocks, so it runs off the runtime's threads. The lambda refers to path, which
  // stays alive in this coroutine while it waits.
  const std::optional<SharedText> text = co_await runtime::run_blocking(std::move(read));
  bool ours = false;
  {
    // on_disk_ is compared as well as the row, because the two texts can differ. The file counts
    // as an edit only when it matches neither.
    auto disk = locks::lock_recover(on_disk_);
    auto it = disk->find(slug);
    ours = text && it != disk->end() && *it->second == **text;
  }
  // What the engine wrote or sent is no edit, whenever its event comes.
  if (!text || ours || **text == *known->yaml) {
    // A file that is gone also ends here, so deleting it sends nothing to the backend.
    if (text)
      log().debug("[ws-watcher] unchanged (the engine's own text): {}", path.string());
    locks::lock_recover(unsent_)->erase(slug);
    co_return;
  }

  log().debug("[ws-watcher] pushing local edit for {} ({} bytes)", slug, (*text)->size());
  try {
    co_await client.update_design_system(known->row.id, std::nullopt, **text);
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      locks::lock_recover(unsent_)->insert(slug);
    with_context("updating {}", slug);
  }
  // Recorded only after the backend took the text. on_disk_ and the row then share the same
  // string, so another event for this content stops at the comparison above instead of being sent
  // again.
  locks::lock_recover(unsent_)->erase(slug);
  locks::lock_recover(on_disk_)->insert_or_assign(slug, *text);
  record_local_edit(slug, *text);
  stamp_written(path);
  schedule_validate(slug, **text);
}

asio::awaitable<void> WorkspaceSyncEngine::retry_unsent_edits() {
  // Works on a copy, because push_local_edit() changes unsent_ itself and no lock may be held
  // across its waits. One failed slug does not hold up the others; only cancellation ends the
  // round.
  const std::set<std::string> slugs = *locks::lock_recover(unsent_);
  for (const std::string& slug : slugs) {
    try {
      co_await push_local_edit(slug);
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      log().warn("[ws:{}] sending the edit of {} again failed: {}", workspace_id, slug, format_chain(e));
    }
  }
}

// ---- Tasks and waits ----

void WorkspaceSyncEngine::spawn(asio::awaitable<void> task) {
  // A strand for each task keeps its own steps from overlapping while separate tasks may still run
  // in parallel. With detached nobody receives the result or an exception, so a task has to log
  // its own errors.
  asio::co_spawn(asio::make_strand(executor_), std::move(task), asio::detached);
}

// An injected sleeper replaces the timer and is told which wait this is, so it can treat each kind
// differently.
asio::awaitable<void> WorkspaceSyncEngine::sleep(Wait what, std::chrono::milliseconds duration) const {
  if (sleeper_)
    co_await sleeper_(what, duration);
  else
    co_await runtime::sleep_for(duration);
}

asio::awaitable<bool> WorkspaceSyncEngine::sleep_or_stop(Wait what, std::chrono::milliseconds duration,
                                                         CancelCell& stop) const {
  if (stop.requested())
    co_return true;
  co_await runtime::race(sleep(what, duration), stop.wait());
  // Asks the cell rather than which side won the race, so a stop that lands together with the
  // timer is still seen.
  co_return stop.requested();
}

// Waits until the interval ends, a pull is requested or the engine is stopped, and returns true
// only for a stop. The first two both mean that the next pass should run now.
asio::awaitable<bool> WorkspaceSyncEngine::wait_for_pass(std::chrono::milliseconds interval) {
  if (stop_poll_.requested())
    co_return true;
  // A request that lands as the interval ends is dropped with the wait that
  // lost the race; the pass that follows answers it.
  auto interval_or_request = runtime::race(sleep(Wait::Poll, interval), pull_requested_.notified());
  co_await runtime::race(std::move(interval_or_request), stop_poll_.wait());
  co_return stop_poll_.requested();
}

// ---- Start and loops ----

asio::awaitable<std::shared_ptr<WorkspaceSyncEngine>> WorkspaceSyncEngine::start(StartOptions options) {
  // Only some steps are fatal: a folder that cannot be made throws, while a failed first pull or
  // ping is logged and left to the loops. The documents come after the pull so that they show the
  // rows it brought.
  const std::filesystem::path dir = design_system_dir(options);
  auto create_dir = [&dir] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  };
  const std::error_code ec = co_await runtime::run_blocking(std::move(create_dir));
  if (ec)
    throw fs_util::os_error(fmt::format("creating {}", dir.string()), ec);

  std::shared_ptr<WorkspaceSyncEngine> engine = create(std::move(options));
  const std::string& id = engine->workspace_id;

  try {
    co_await engine->pull_and_apply();
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    log().warn("[ws:{}] initial pull failed: {}", id, format_chain(e));
  }
  auto documents = [&engine] { engine->write_documents("writing "); };
  co_await runtime::run_blocking(std::move(documents));
  // The sweep walks every registered repository: off the runtime's threads.
  auto resume = [&engine] { engine->services_->resume_live_builds_if_needed(engine); };
  co_await runtime::run_blocking(std::move(resume));
  try {
    co_await engine->client.attendance_ping_workspace(id, engine->session_id);
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    log().warn("[ws:{}] initial presence ping failed: {}", id, format_chain(e));
  }

  // The loops start last, so the poll loop's passes cannot overlap the first pull. Each loop owns
  // a pointer to the engine, so dropping the caller's pointer does not end them; stop() does.
  engine->spawn(presence_loop(engine));
  engine->spawn(poll_loop(engine));
  engine->spawn(health_loop(engine));
  co_return engine;
}

void WorkspaceSyncEngine::request_pull() { pull_requested_.notify_one(); }

// Only asks for the end and returns without waiting for it. Nothing here clears the stopped flag,
// so an engine that has been stopped is not used again.
void WorkspaceSyncEngine::stop() {
  // Each loop has its own cell, which keeps the request when the
  // loop is busy, so it ends at its next wait instead of waiting again.
  stop_poll_.request();
  stop_presence_.request();
  stop_health_.request();
  auto work = locks::lock_recover(work_);
  work->stopped = true;
  for (const auto& cell : work->cells)
    cell->request();
}

// Registers a piece of work that stop() must be able to interrupt. The flag is read under the lock
// stop() takes, so the work is either in the set when stop() walks it or gets a cell that is
// already requested.
std::shared_ptr<CancelCell> WorkspaceSyncEngine::enlist_work() {
  auto cell = std::make_shared<CancelCell>();
  auto work = locks::lock_recover(work_);
  if (work->stopped)
    cell->request();
  else
    work->cells.insert(cell);
  return cell;
}

// Erasing a cell that was never inserted, as after a stop, does nothing.
void WorkspaceSyncEngine::discharge(const std::shared_ptr<CancelCell>& cell) {
  locks::lock_recover(work_)->cells.erase(cell);
}

namespace {

// Boxed, so the race gives back the whole answer as one alternative.
struct Answer {
  ValidationOutcome outcome;
};

// The checker's answer; an error of the checker is an answer too, so the
// race below ends with it rather than wait for the deadline.
asio::awaitable<Answer> answer_of(std::shared_ptr<Services> services, std::string yaml) {
  // Named, not built inside the co_return: g++ 12 frees such a temporary
  // too early.
  Answer answer;
  try {
    answer.outcome = co_await services->validate(std::move(yaml));
  } catch (const std::exception& e) {
    // Cancellation is passed on, so it is not mistaken for a checker that could not run.
    if (is_cancelled(e))
      throw;
    answer.outcome = format_chain(e);
  }
  co_return answer;
}

}  // namespace

// Runs the checker against a deadline and the engine's stop. None means the engine stopped, a text
// means no verdict, and a report is the verdict. The deadline uses the real timer, not the
// injected sleeper.
asio::awaitable<std::optional<ValidationOutcome>> WorkspaceSyncEngine::validate_bounded(std::string yaml) {
  WorkLease lease(*this);
  if (lease.cell().requested())
    co_return std::nullopt;
  auto checked = runtime::race(answer_of(services_, std::move(yaml)), runtime::sleep_for(timings_.validate_timeout));
  auto result = co_await runtime::race(std::move(checked), lease.cell().wait());
  // The races are nested: index 1 here is the stop, and index 1 of the inner result below is the
  // deadline.
  if (result.index() == 1)
    co_return std::nullopt;  // the engine stopped
  auto& answer = std::get<0>(result);
  if (answer.index() == 1)
    co_return ValidationOutcome(
        fmt::format("the checker gave no answer within {} ms; it was stopped", timings_.validate_timeout.count()));
  co_return std::move(std::get<0>(answer).outcome);
}

namespace {

// Wrapping round to 0 would put a long-idle loop back under the threshold of three and halt its
// back-off.
std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

// The wait grows while nothing happens. Starting at 5 s with a cap of 60 s, the first two
// unchanged passes keep 5 s, the third gives 10 s, and then come 20, 40 and 60, where 80 is cut to
// the cap. Any change returns it to 5 s.
asio::awaitable<void> WorkspaceSyncEngine::poll_loop(std::shared_ptr<WorkspaceSyncEngine> engine) {
  const auto& timings = engine->timings_;
  const std::string& id = engine->workspace_id;
  auto interval = timings.poll_initial;
  std::uint32_t idle_polls = 0;
  for (;;) {
    const bool stopped = co_await engine->wait_for_pass(interval);
    if (stopped)
      break;
    bool changed = false;
    try {
      // Edits first: a failed push goes out before newer server text can
      // replace it.
      co_await engine->retry_unsent_edits();
      changed = co_await engine->pull_and_apply();
    } catch (const std::exception& e) {
      log().log(backend_health::failure_level(), "[ws:{}] poll error: {}", id, format_chain(e));
      // A failure doubles the wait at once and also counts as idle, so after one failure the
      // second unchanged pass already doubles it again.
      idle_polls = saturating_increment(idle_polls);
      // A pass that failed would fail the same way at once (a reply over the
      // cap is downloaded whole each time): the next waits twice as long.
      const auto next = std::min(interval * 2, timings.poll_max);
      if (next != interval) {
        log().debug("[ws:{}] pass failed, backing off poll {}ms → {}ms", id, interval.count(), next.count());
        interval = next;
      }
      continue;
    }
    if (changed) {
      interval = timings.poll_initial;
      idle_polls = 0;
      continue;
    }
    idle_polls = saturating_increment(idle_polls);
    if (idle_polls < 3)
      continue;
    const auto next = std::min(interval * 2, timings.poll_max);
    if (next != interval) {
      log().debug("[ws:{}] idle, backing off poll {}ms → {}ms", id, interval.count(), next.count());
      interval = next;
    }
  }
  log().debug("[ws:{}] stop", id);
}

// Waits before its first ping because start() has already sent one. A failed ping is only logged;
// the next interval tries again.
asio::awaitable<void> WorkspaceSyncEngine::presence_loop(std::shared_ptr<WorkspaceSyncEngine> engine) {
  const std::string& id = engine->workspace_id;
  // No co_await in a loop condition: g++ 12 miscompiles it.
  for (;;) {
    const bool stopped =
        co_await engine->sleep_or_stop(Wait::Presence, engine->timings_.presence_interval, engine->stop_presence_);
    if (stopped)
      break;
    try {
      co_await engine->client.attendance_ping_workspace(id, engine->session_id);
    } catch (const std::exception& e) {
      log().log(backend_health::failure_level(), "[ws:{}] presence ping failed: {}", id, format_chain(e));
    }
  }
}

// Each check is awaited before the next wait begins, so a slow check delays the following one
// instead of overlapping it.
asio::awaitable<void> WorkspaceSyncEngine::health_loop(std::shared_ptr<WorkspaceSyncEngine> engine) {
  for (;;) {
    const bool stopped =
        co_await engine->sleep_or_stop(Wait::Health, engine->timings_.health_interval, engine->stop_health_);
    if (stopped)
      break;
    co_await engine->run_periodic_health_check();
  }
}

// Checks each row that is not built in and publishes only verdicts that differ from the status
// held. A row is judged by the text in the snapshot taken at the start.
asio::awaitable<void> WorkspaceSyncEngine::run_periodic_health_check() {
  const std::vector<SnapshotRow> rows = ds_snapshot();
  std::size_t flipped_ok = 0;
  std::size_t regressed = 0;
  for (const SnapshotRow& row : rows) {
    // Earlier rows may have taken long to check, so the row is looked up again: one that has since
    // gone is skipped.
    const std::optional<HeldDs> known = held_for_slug(row.slug);
    if (!known || known->row.builtin_key)
      continue;
    std::optional<ValidationOutcome> outcome = co_await validate_bounded(*row.yaml);
    if (!outcome)
      break;  // stopped
    // An outcome that is no report (the checker could not run): no verdict.
    const auto* report = std::get_if<ValidationResult>(&*outcome);
    if (report == nullptr)
      continue;
    const bool ok = report->ok;
    // A live design system that never published is not called healthy here.
    if (ok && !row.published_bundle && live_source::yaml_is_live_source(*row.yaml))
      continue;
    // A row with no status counts as different. Held ok with a report of ok is skipped; held
    // failing with a report of ok is published and counted as flipped ok.
    if (row.status && row.status->ok == ok)
      continue;
    ++(ok ? flipped_ok : regressed);
    DesignSystemStatus status = report->into_status("daemon-health", now_ms());
    try {
      // The backend comes first. If this fails, the local status stays as it was, so the next
      // check finds the same difference and publishes again.
      co_await client.update_design_system_status(known->row.id, status);
    } catch (const std::exception& e) {
      log().log(backend_health::failure_level(), "[ws:{}] health publish for {} failed: {}", workspace_id, row.slug, format_chain(e));
      continue;
    }
    auto shared = std::make_shared<const DesignSystemStatus>(std::move(status));
    // The row may have gone during the publish, so it is looked up once more. The lock is taken
    // after the last wait of this round and released at its end.
    auto entries = locks::lock_recover(known_);
    if (auto it = entries->find(row.slug); it != entries->end())
      it->second.status = std::move(shared);
  }
  // After a stop the loop above ends early and still comes here, so verdicts counted before it
  // lead to a document request, while a check that changed nothing leaves the files alone.
  if (flipped_ok == 0 && regressed == 0)
    co_return;
  log().info("[ws:{}] health check scanned {}, flipped {} ok, {} regressed", workspace_id, rows.size(), flipped_ok,
             regressed);
  co_await rewrite_documents({}, " after health tick");
}

}  // namespace vellumtide::workspace_sync_engine
