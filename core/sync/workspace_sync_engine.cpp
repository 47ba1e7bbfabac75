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
#include "core/base/text.hpp"
#include "core/live_source/live_source.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/workspace_engine_detail.hpp"

namespace vellumtide::workspace_sync_engine {

namespace asio = boost::asio;
using detail::is_cancelled;
using detail::log;

namespace detail {

logging::Logger& log() {
  static const std::shared_ptr<logging::Logger> logger = logging::get("vellumtide_sync_core::workspace_sync_engine");
  return *logger;
}

bool is_cancelled(const std::exception& error) { return runtime::chain_is_cancellation(error); }

}  // namespace detail

bool is_usable_slug(std::string_view slug) { return fs_util::is_single_component(slug); }

namespace {

// C0, DEL and C1 (U+0080-U+009F, "\xC2\x80"-"\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ds_slug_problem(std::string_view slug) {
  if (!fs_util::is_single_component(slug))
    return "is not a single file name";
  if (slug.size() > kMaxDsSlugBytes)
    return fmt::format("is longer than {} bytes", kMaxDsSlugBytes);
  if (!text::is_valid_utf8(slug))
    return "is not UTF-8";
  if (has_control_character(slug))
    return "holds control characters";
  if (slug.ends_with(".yaml"))
    return "ends in .yaml, so its file would name another design system";
  return std::nullopt;
}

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

std::filesystem::path design_system_dir(const StartOptions& options) {
  const std::string& slug = options.workspace.slug;
  if (!is_usable_slug(slug))
    throw Error(fmt::format("refusing to sync workspace {}: its slug {} is not a single folder name", options.workspace.id,
                            json::Json(slug).dump()));
  return options.sync_root / slug / "_design-systems";
}

}  // namespace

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

std::shared_ptr<WorkspaceSyncEngine> WorkspaceSyncEngine::create(StartOptions options) {
  std::filesystem::path dir = design_system_dir(options);
  return std::shared_ptr<WorkspaceSyncEngine>(new WorkspaceSyncEngine(options, std::move(dir)));
}

double WorkspaceSyncEngine::now_ms() const { return static_cast<double>(std::max<std::int64_t>(clock_->now_ms(), 0)); }

// ---- State ----

std::vector<SnapshotRow> WorkspaceSyncEngine::ds_snapshot() {
  std::vector<SnapshotRow> rows;
  {
    auto phases = locks::lock_recover(build_phases_);
    auto known = locks::lock_recover(known_);
    rows.reserve(known->size());
    for (const auto& [slug, entry] : *known) {
      SnapshotRow row{slug, entry.yaml, entry.status, entry.published_bundle, entry.foreign_publish_observed_at, {}};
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

std::optional<KnownDs> WorkspaceSyncEngine::known_for_slug(const std::string& slug) {
  auto known = locks::lock_recover(known_);
  if (auto it = known->find(slug); it != known->end())
    return it->second;
  return std::nullopt;
}

void WorkspaceSyncEngine::stamp_written(std::filesystem::path path) {
  const auto now = clock_->monotonic();
  auto writes = locks::lock_recover(recent_writes_);
  writes->push_back({now, fs_util::without_dot_components(path)});
  std::erase_if(*writes, [&](const RecentWrite& w) { return w.at <= now && now - w.at >= timings_.stamp_retention; });
}

bool WorkspaceSyncEngine::is_suppressed(const std::filesystem::path& path) {
  const auto now = clock_->monotonic();
  const std::filesystem::path wanted = fs_util::without_dot_components(path);
  auto writes = locks::lock_recover(recent_writes_);
  std::erase_if(*writes, [&](const RecentWrite& w) { return w.at <= now && now - w.at >= timings_.suppression_window; });
  return std::any_of(writes->begin(), writes->end(), [&](const RecentWrite& w) { return w.path == wanted; });
}

void WorkspaceSyncEngine::record_status(const std::string& slug, DesignSystemStatus status) {
  {
    auto known = locks::lock_recover(known_);
    if (auto it = known->find(slug); it != known->end())
      it->second.status = std::move(status);
  }
  notify_state_change();
}

void WorkspaceSyncEngine::record_local_edit(const std::string& slug, std::string yaml) {
  const double now = now_ms();
  {
    auto known = locks::lock_recover(known_);
    if (auto it = known->find(slug); it != known->end()) {
      it->second.yaml = std::move(yaml);
      it->second.updated_at = now;
    }
  }
  notify_state_change();
}

void WorkspaceSyncEngine::record_local_publish(const std::string& slug, PublishedBundle bundle) {
  locks::lock_recover(local_publish_hashes_)->insert_or_assign(slug, bundle.js_hash);
  {
    auto known = locks::lock_recover(known_);
    if (auto it = known->find(slug); it != known->end()) {
      it->second.published_bundle = std::move(bundle);
      it->second.foreign_publish_observed_at.reset();
    }
  }
  notify_state_change();
}

void WorkspaceSyncEngine::mark_build_phase(const std::string& slug, std::string phase) {
  const double now = now_ms();
  locks::lock_recover(build_phases_)->insert_or_assign(slug, BuildPhaseInfo{std::move(phase), now});
  notify_state_change();
}

void WorkspaceSyncEngine::clear_build_phase(const std::string& slug) {
  locks::lock_recover(build_phases_)->erase(slug);
  notify_state_change();
}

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

void WorkspaceSyncEngine::write_status_md() { write_document("_status.md", services_->ds_status_md(ds_snapshot())); }

void WorkspaceSyncEngine::write_reference_md() {
  write_document("_reference.md", services_->ds_reference_md(ds_snapshot()));
}

asio::awaitable<void> WorkspaceSyncEngine::rewrite_documents(std::string_view after) {
  auto documents = [this, after] { write_documents({}, after); };
  co_await runtime::run_blocking(std::move(documents));
}

void WorkspaceSyncEngine::set_state_change_emitter(std::function<void()> emitter) {
  bool first = false;
  std::call_once(emitter_once_, [&] {
    emitter_ = std::move(emitter);
    emitter_set_.store(true, std::memory_order_release);
    first = true;
  });
  if (first)
    notify_state_change();
}

void WorkspaceSyncEngine::notify_state_change() {
  if (emitter_set_.load(std::memory_order_acquire) && emitter_)
    emitter_();
}

// ---- Local edits ----

namespace {

// A YAML edit is held to the size a manifest read from disk may have.
const std::uint64_t kMaxEditBytes = live_source::manifest::ReadLimits{}.max_input_bytes;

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
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw fs_util::os_error(fmt::format("reading {}", path.string()));
  if (!S_ISREG(st.st_mode))
    throw reading_error(path, "not a regular file");
  std::string text = fs_util::read_fd_up_to(fd.get(), kMaxEditBytes + 1, path.string());
  if (text.size() > kMaxEditBytes)
    throw reading_error(path, fmt::format("larger than {} bytes", kMaxEditBytes));
  if (!text::is_valid_utf8(text))
    throw reading_error(path, "not valid UTF-8");
  return text;
}

}  // namespace

std::optional<std::string> WorkspaceSyncEngine::slug_for_yaml_file(const std::filesystem::path& path) {
  if (fs_util::without_dot_components(path.parent_path()) != fs_util::without_dot_components(ds_dir))
    return std::nullopt;
  std::optional<std::string> slug = slug_of_yaml_name(path.filename().native());
  if (!slug || !locks::lock_recover(on_disk_)->contains(*slug))
    return std::nullopt;
  return slug;
}

asio::awaitable<void> WorkspaceSyncEngine::push_local_edit(std::string slug) {
  const std::optional<KnownDs> known = known_for_slug(slug);
  if (!known) {
    locks::lock_recover(unsent_)->erase(slug);
    co_return;
  }
  if (known->builtin_key) {
    log().debug("[ws-watcher] built-in slug {} — read-only, ignoring", slug);
    co_return;
  }
  const std::filesystem::path path = ds_dir / fmt::format("{}.yaml", slug);
  auto read = [&path] { return read_edit(path); };
  std::optional<std::string> text = co_await runtime::run_blocking(std::move(read));
  bool ours = false;
  {
    auto disk = locks::lock_recover(on_disk_);
    auto it = disk->find(slug);
    ours = text && it != disk->end() && it->second == *text;
  }
  // What the engine wrote or sent is no edit, whenever its event comes.
  if (!text || ours || *text == known->yaml) {
    if (text)
      log().debug("[ws-watcher] unchanged (the engine's own text): {}", path.string());
    locks::lock_recover(unsent_)->erase(slug);
    co_return;
  }

  log().debug("[ws-watcher] pushing local edit for {} ({} bytes)", slug, text->size());
  try {
    co_await client.update_design_system(known->id, std::nullopt, *text);
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      locks::lock_recover(unsent_)->insert(slug);
    with_context("updating {}", slug);
  }
  locks::lock_recover(unsent_)->erase(slug);
  locks::lock_recover(on_disk_)->insert_or_assign(slug, *text);
  record_local_edit(slug, *text);
  stamp_written(path);
  schedule_validate(slug, std::move(*text));
}

asio::awaitable<void> WorkspaceSyncEngine::retry_unsent_edits() {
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
  asio::co_spawn(asio::make_strand(executor_), std::move(task), asio::detached);
}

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
  co_return stop.requested();
}

// ---- Start and loops ----

asio::awaitable<std::shared_ptr<WorkspaceSyncEngine>> WorkspaceSyncEngine::start(StartOptions options) {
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

  engine->spawn(presence_loop(engine));
  engine->spawn(poll_loop(engine));
  engine->spawn(health_loop(engine));
  co_return engine;
}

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

std::shared_ptr<CancelCell> WorkspaceSyncEngine::enlist_work() {
  auto cell = std::make_shared<CancelCell>();
  auto work = locks::lock_recover(work_);
  if (work->stopped)
    cell->request();
  else
    work->cells.insert(cell);
  return cell;
}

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
    if (is_cancelled(e))
      throw;
    answer.outcome = format_chain(e);
  }
  co_return answer;
}

}  // namespace

asio::awaitable<std::optional<ValidationOutcome>> WorkspaceSyncEngine::validate_bounded(std::string yaml) {
  WorkLease lease(*this);
  if (lease.cell().requested())
    co_return std::nullopt;
  auto checked = runtime::race(answer_of(services_, std::move(yaml)), runtime::sleep_for(timings_.validate_timeout));
  auto result = co_await runtime::race(std::move(checked), lease.cell().wait());
  if (result.index() == 1)
    co_return std::nullopt;  // the engine stopped
  auto& answer = std::get<0>(result);
  if (answer.index() == 1)
    co_return ValidationOutcome(
        fmt::format("the checker gave no answer within {} ms; it was stopped", timings_.validate_timeout.count()));
  co_return std::move(std::get<0>(answer).outcome);
}

namespace {

std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

asio::awaitable<void> WorkspaceSyncEngine::poll_loop(std::shared_ptr<WorkspaceSyncEngine> engine) {
  const auto& timings = engine->timings_;
  const std::string& id = engine->workspace_id;
  auto interval = timings.poll_initial;
  std::uint32_t idle_polls = 0;
  for (;;) {
    const bool stopped = co_await engine->sleep_or_stop(Wait::Poll, interval, engine->stop_poll_);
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
      idle_polls = saturating_increment(idle_polls);
      continue;  // failures count as idle passes but never grow the interval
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

asio::awaitable<void> WorkspaceSyncEngine::health_loop(std::shared_ptr<WorkspaceSyncEngine> engine) {
  for (;;) {
    const bool stopped =
        co_await engine->sleep_or_stop(Wait::Health, engine->timings_.health_interval, engine->stop_health_);
    if (stopped)
      break;
    co_await engine->run_periodic_health_check();
  }
}

asio::awaitable<void> WorkspaceSyncEngine::run_periodic_health_check() {
  const std::vector<SnapshotRow> rows = ds_snapshot();
  std::size_t flipped_ok = 0;
  std::size_t regressed = 0;
  for (const SnapshotRow& row : rows) {
    const std::optional<KnownDs> known = known_for_slug(row.slug);
    if (!known || known->builtin_key)
      continue;
    std::optional<ValidationOutcome> outcome = co_await validate_bounded(row.yaml);
    if (!outcome)
      break;  // stopped
    // An outcome that is no report (the checker could not run): no verdict.
    const auto* report = std::get_if<ValidationResult>(&*outcome);
    if (report == nullptr)
      continue;
    const bool ok = report->ok;
    // A live design system that never published is not called healthy here.
    if (ok && !row.published_bundle && live_source::yaml_is_live_source(row.yaml))
      continue;
    if (row.status && row.status->ok == ok)
      continue;
    ++(ok ? flipped_ok : regressed);
    DesignSystemStatus status = report->into_status("daemon-health", now_ms());
    try {
      co_await client.update_design_system_status(known->id, status);
    } catch (const std::exception& e) {
      log().log(backend_health::failure_level(), "[ws:{}] health publish for {} failed: {}", workspace_id, row.slug, format_chain(e));
      continue;
    }
    auto entries = locks::lock_recover(known_);
    if (auto it = entries->find(row.slug); it != entries->end())
      it->second.status = std::move(status);
  }
  if (flipped_ok == 0 && regressed == 0)
    co_return;
  log().info("[ws:{}] health check scanned {}, flipped {} ok, {} regressed", workspace_id, rows.size(), flipped_ok,
             regressed);
  co_await rewrite_documents(" after health tick");
}

}  // namespace vellumtide::workspace_sync_engine
