// The engine's folder side: the folder write, the catch-all rescan, the
// disk writer and rescan loops, the parse-status task, and the engine as the
// root watcher sees it.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/runtime/blocking.hpp"
#include "core/sync/disk_apply.hpp"
#include "core/sync/engine_detail.hpp"
#include "core/sync/folder_detail.hpp"
#include "core/sync/folder_writer.hpp"
#include "core/sync/orphan_adoption.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"
#include "core/ycrdt/updates.hpp"

namespace vellumtide::sync_engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::is_cancelled;
using detail::log;
using detail::receive_wake;

namespace {

// Sent with every parse report, so the backend can tell reporters apart.
constexpr const char* kClientVersion = "daemon-sync-engine-1";

ycrdt::Bytes state_vector_of(const ycrdt::Doc& doc) {
  auto txn = doc.read();
  return ycrdt::encode_state_vector(txn);
}

// Runs one apply of a rescan; a failure is logged with the file's name and
// the pass goes on.
void rescan_one(const SyncEngine& engine, std::string_view file, const std::function<void()>& apply) {
  try {
    apply();
  } catch (const std::exception& e) {
    log().warn("[sync:{}] rescan {} failed: {}", engine.project_id, file, format_chain(e));
  }
}

bool same_parse_error(const std::optional<convex_client::StateRenderParseError>& a,
                      const std::optional<convex_client::StateRenderParseError>& b) {
  if (!a || !b)
    return !a && !b;
  return a->message == b->message && a->line == b->line && a->column == b->column;
}

json::Json parse_error_json(const std::optional<convex_client::StateRenderParseError>& error) {
  if (!error)
    return nullptr;
  json::Json out = {{"message", error->message}};
  // JSON has no NaN or infinity; sending null would claim a position.
  auto number = [&](const char* key, const std::optional<double>& value) {
    if (!value)
      return;
    if (!std::isfinite(*value))
      throw Error(fmt::format("{} is not a finite number", key));
    out[key] = *value;
  };
  number("line", error->line);
  number("column", error->column);
  return out;
}

}  // namespace

// ---- Folder write and rescan ----

namespace {

// The file of a project-relative path the disk applies know.
std::optional<watcher::DiskApply> apply_of(const fs::path& dir, const fs::path& path) {
  std::vector<std::string> components;
  for (const auto& part : path.lexically_relative(dir))
    components.push_back(part.string());
  if (components.empty() || components.front() == "..")
    return std::nullopt;
  return watcher::classify_project_path(components);
}

// An editor that truncates a file and then writes it can be read halfway,
// and a half-written file reads as broken. One changed this recently is left
// alone by the pass instead of being put aside and replaced: replacing it
// could drop the rest of the save, and its own event takes it once complete.
constexpr auto kSaveInProgress = std::chrono::seconds(2);

bool modified_within(const fs::path& path, std::chrono::milliseconds span) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  return !ec && fs::file_time_type::clock::now() - written < span;
}

bool just_written(const fs::path& path) { return modified_within(path, kSaveInProgress); }

}  // namespace

fs::path SyncEngine::path_of(const watcher::DiskApply& apply) const {
  using Kind = watcher::DiskApply::Kind;
  switch (apply.kind) {
    case Kind::Meta:
      return project_dir / "project.json";
    case Kind::Transitions:
      return project_dir / "transitions.json";
    case Kind::StickyNotes:
      return project_dir / "stickyNotes.json";
    case Kind::StatesOrder:
      return project_dir / "states" / "_order.json";
    case Kind::StateCode:
      break;
  }
  const auto exts = serializer::detail::extensions_of(*doc);
  auto path = serializer::detail::state_source_path(project_dir, apply.slug, exts);
  if (!path)
    return {};
  // Neither file is there (a deletion): the one the engine writes.
  std::error_code ec;
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found)
    return path->parent_path() / (apply.slug + "." + exts.ext);
  return *path;
}

SyncEngine::Ingest SyncEngine::ingest_locked(const watcher::DiskApply& apply, serializer::OnDisk* read) {
  const fs::path path = path_of(apply);
  if (path.empty())
    return Ingest::Refused;  // a name that is no plain file of states/
  const Ingest outcome = ingest_path_locked(apply, path, read);
  if (outcome != Ingest::Refused)
    refused_.erase(path);  // a later refusal of it waits afresh
  return outcome;
}

SyncEngine::Ingest SyncEngine::ingest_path_locked(const watcher::DiskApply& apply, const fs::path& path,
                                                  serializer::OnDisk* read) {
  using Kind = watcher::DiskApply::Kind;
  // Read once, before any document lock: what is applied is what was
  // compared, and no pass writes meanwhile (the caller holds the folder).
  serializer::OnDisk scratch;
  serializer::OnDisk& disk = read != nullptr ? *read : scratch;
  disk = serializer::read_back(path);
  const serializer::WrittenFile* last = written_files_.find(path);
  if (last != nullptr && serializer::holds(*last, disk))
    return Ingest::Echo;
  if (!disk.present) {
    // The document keeps what the file held (a state leaves it through
    // _order.json): the next pass writes the file back.
    if (last != nullptr)
      wake(*disk_tx_);
    return Ingest::Missing;
  }
  // Its writer has it open: what it holds now may be the first part of a
  // save, or nothing of it yet. The close brings the whole save.
  if (being_written(path)) {
    log().debug("[sync:{}] {} is being written; taken once its writer closes it", project_id, path.string());
    return Ingest::Unsettled;
  }
  if (!disk.readable)
    return Ingest::Refused;
  if (apply.kind == Kind::StateCode && last != nullptr && still_saving_locked(path, *last, disk))
    return Ingest::Unsettled;
  ycrdt::Doc& d = *doc;
  // The user changed the text their editor loaded: one the engine wrote,
  // not always the last one. Only that change is applied.
  const std::optional<serializer::Base> chosen =
      last != nullptr ? serializer::base_of(*last, disk.bytes) : std::nullopt;
  const std::optional<std::string_view> base = chosen ? std::optional(chosen->text) : std::nullopt;
  bool taken = false;
  switch (apply.kind) {
    case Kind::Meta:
      taken = serializer::apply_meta(d, disk.bytes, base);
      break;
    case Kind::Transitions:
      taken = serializer::apply_transitions(d, disk.bytes, base);
      break;
    case Kind::StickyNotes:
      taken = serializer::apply_sticky_notes(d, disk.bytes, base);
      break;
    case Kind::StatesOrder:
      taken = serializer::apply_states_order(d, project_dir, disk.bytes, base);
      break;
    case Kind::StateCode:
      taken = serializer::apply_state_code(d, project_dir, apply.slug, disk.bytes, base, &state_pids_);
      break;
  }
  if (!taken)
    return Ingest::Refused;
  if (chosen && chosen->doubtful)
    keep_save_copy_locked(path, disk.bytes);
  // Folder and document agree on this text now: it is the base of the
  // next save and what an echo of it holds.
  written_files_.record(path, disk.bytes, /*taken=*/true);
  return Ingest::Taken;
}

// The merge keeps the lines a newer text added that the save lacks; if the
// user deleted them on purpose, the save as it was is here.
void SyncEngine::keep_save_copy_locked(const fs::path& path, std::string_view bytes) {
  const fs::path relative = path.parent_path().lexically_relative(project_dir);
  const std::string dir = relative == "." ? std::string() : relative.generic_string();
  try {
    serializer::keep_in_trash(project_dir, dir, path.filename().string(), bytes, *clock_);
    log().info("[sync:{}] {} was saved from an older text; the merge keeps the lines added since, and the save as it "
               "was is kept in _trash",
               project_id, path.lexically_relative(project_dir).generic_string());
  } catch (const std::exception& e) {
    log().warn("[sync:{}] keeping a copy of {} failed: {}", project_id, path.string(), format_chain(e));
  }
}

void SyncEngine::ingest(const watcher::DiskApply& apply) {
  std::lock_guard folder(folder_write_);
  ingest_locked(apply);
}

void SyncEngine::writer_seen(const fs::path& path, file_watcher::Writer writer) {
  const fs::path key = fs_util::without_dot_components(path);
  auto open = locks::lock_recover(open_writes_);
  if (writer == file_watcher::Writer::Writing)
    open->insert_or_assign(key, clock_->monotonic());
  else if (writer == file_watcher::Writer::Done)
    open->erase(key);
}

bool SyncEngine::being_written(const fs::path& path) {
  auto open = locks::lock_recover(open_writes_);
  auto it = open->find(fs_util::without_dot_components(path));
  if (it == open->end())
    return false;
  // A writer gone quiet this long is not coming back (its close was lost
  // with a file removed while open, say).
  if (clock_->monotonic() - it->second < timings_.open_write_bound)
    return true;
  open->erase(it);
  return false;
}

std::set<fs::path> SyncEngine::being_written_now() {
  std::set<fs::path> out;
  auto open = locks::lock_recover(open_writes_);
  const Clock::MonoTime now = clock_->monotonic();
  for (const auto& [path, since] : *open)
    if (now - since < timings_.open_write_bound)
      out.insert(path);
  return out;
}

bool SyncEngine::is_echo(const fs::path& path) {
  std::lock_guard folder(folder_write_);
  const serializer::WrittenFile* last = written_files_.find(path);
  return last != nullptr && serializer::holds(*last, serializer::read_back(path));
}

// A truncating save shows the file empty while it still has its old time
// stamp (Linux sets the size before the times), so the mtime alone calls a
// save under way old and broken when the file was last written seconds ago.
// The wait also runs from when a pass first read the same bytes, on the
// engine's clock.
bool SyncEngine::may_be_saving_locked(const fs::path& path, const serializer::OnDisk& read) {
  const Clock::MonoTime now = clock_->monotonic();
  serializer::WrittenFile held = serializer::digest_of(read.bytes);
  auto [it, first] = refused_.try_emplace(path, Refusal{held, now});
  if (!first && (it->second.held.digest != held.digest || it->second.held.size != held.size))
    it->second = Refusal{std::move(held), now};
  return just_written(path) || now - it->second.since < kSaveInProgress;
}

// Taking such a read at once would send "every line deleted" to every
// collaborator, and the pass after it would replace the file the editor is
// still writing. A file really emptied is taken a settle time later.
bool SyncEngine::still_saving_locked(const fs::path& path, const serializer::WrittenFile& last,
                                     const serializer::OnDisk& read) {
  const bool emptied = read.bytes.empty() && last.size > 0;
  const bool shrank = read.bytes.size() < last.size && modified_within(path, timings_.save_settle);
  if (!emptied && !shrank) {
    settling_.erase(path);
    return false;
  }
  // An editor holding the file empty may take a second to write it; one cut
  // short wrote part of it, and the rest follows at once.
  const auto settle = emptied ? timings_.save_settle : timings_.save_settle / 5;
  const Clock::MonoTime now = clock_->monotonic();
  serializer::WrittenFile held = serializer::digest_of(read.bytes);
  auto [it, first] = settling_.try_emplace(path, Refusal{held, now});
  if (!first && it->second.held.digest != held.digest) {
    it->second = Refusal{std::move(held), now};
  } else if (!first && now - it->second.since >= settle && !modified_within(path, settle)) {
    settling_.erase(it);
    return false;
  }
  wake(*settle_tx_);
  return true;
}

serializer::Conflicts SyncEngine::take_outside_edits_locked() {
  std::vector<std::pair<fs::path, watcher::DiskApply>> recorded;
  for (const auto& [path, file] : written_files_.files())
    if (auto apply = apply_of(project_dir, path))
      recorded.emplace_back(path, std::move(*apply));
  // The order first: it names the states the sources belong to.
  std::stable_partition(recorded.begin(), recorded.end(),
                        [](const auto& r) { return r.second.kind == watcher::DiskApply::Kind::StatesOrder; });
  serializer::Conflicts conflicts;
  for (const auto& [path, apply] : recorded) {
    serializer::OnDisk read;
    try {
      if (ingest_locked(apply, &read) != Ingest::Refused)
        continue;
      if (may_be_saving_locked(path, read)) {
        log().debug("[sync:{}] {} was just written and cannot be taken yet; left for its event", project_id,
                    path.string());
        continue;
      }
    } catch (const std::exception& e) {
      log().warn("[sync:{}] taking {} failed: {}", project_id, path.string(), format_chain(e));
    }
    // This pass puts it aside and replaces it.
    refused_.erase(path);
    conflicts.emplace(path, serializer::digest_of(read.bytes));
  }
  return conflicts;
}

void SyncEngine::write_to_disk() {
  if (!hydrated.load())
    return;  // a partial history would overwrite the user's files with less
  // The folder writer must not run twice at once over one folder, and no
  // disk apply may run between its reads and its writes.
  std::lock_guard pass(folder_write_);
  // A file saved while the pass runs can be read half-written, or after its
  // read, and left for its event; a rescan takes it by its time stamp, which
  // is after the pass began. The file clock is coarse and can stamp a save a
  // little before the clock read here: the slack covers that.
  // The same stamp goes to the manifest, so a restart reads back every
  // file saved during or after the pass, not only those saved after it.
  constexpr std::uint64_t kStampSlackMs = 1'000;
  const std::uint64_t started = detail::epoch_ms(*clock_);
  const std::uint64_t stamp = started > kStampSlackMs ? started - kStampSlackMs : 0;
  state_pids_.reset();
  const serializer::Conflicts conflicts = take_outside_edits_locked();
  std::size_t failed = 0;
  try {
    serializer::write_ydoc_to_folder(*doc, project_dir, *clock_, &written_files_, conflicts, stamp, &failed,
                                     being_written_now());
  } catch (...) {
    save_written_locked();  // what the pass did write is recorded
    throw;
  }
  save_written_locked();
  if (failed > 0)
    throw Error(fmt::format("{} state file(s) not written", failed));
  last_write_ms.store(stamp);
}

void SyncEngine::save_written_locked() {
  if (written_files_.generation() == saved_generation_)
    return;
  try {
    save_unsent();
    serializer::save_written_files(project_dir, written_files_);
    saved_generation_ = written_files_.generation();
  } catch (const std::exception& e) {
    // Only a restart merges less well for it; the next pass tries again.
    log().warn("[sync:{}] record of written files not saved: {}", project_id, format_chain(e));
  }
}

void SyncEngine::save_unsent() {
  std::lock_guard saving(unsent_mutex_);
  ycrdt::Bytes merged;
  std::exception_ptr merge_error;
  {
    auto queue = lock_pending(*pending, *push_failures);
    // Caught inside: a guard left by an exception would poison the queue.
    try {
      std::vector<std::span<const std::uint8_t>> all;
      if (!held_unsent_.empty())
        all.emplace_back(held_unsent_);
      all.insert(all.end(), queue->begin(), queue->end());
      if (all.size() == 1)
        merged.assign(all.front().begin(), all.front().end());
      else if (!all.empty())
        merged = ycrdt::merge_updates(all);
    } catch (...) {
      merge_error = std::current_exception();
    }
  }
  if (merge_error)
    std::rethrow_exception(merge_error);
  const fs::path path = project_dir / serializer::kUnsentName;
  if (merged.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw fs_util::os_error(fmt::format("removing {}", path.string()));
    unsent_saved_.store(false);
    return;
  }
  atomic_file::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(merged.data()), merged.size()));
  unsent_saved_.store(true);
}

void SyncEngine::drop_unsent_when_sent() {
  std::lock_guard saving(unsent_mutex_);
  if (!unsent_saved_.load() || !held_unsent_.empty())
    return;
  auto queue = lock_pending(*pending, *push_failures);
  if (!queue->empty())
    return;  // the flush for those removes it once they are sent
  const fs::path path = project_dir / serializer::kUnsentName;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT)
    unsent_saved_.store(false);
}

void SyncEngine::restore_unsent() {
  const fs::path path = project_dir / serializer::kUnsentName;
  const serializer::OnDisk disk = serializer::read_back(path);
  if (!disk.present)
    return;
  if (!disk.readable) {
    set_aside_unsent("not a readable file", {});
    return;
  }
  {
    std::lock_guard saving(unsent_mutex_);
    held_unsent_.assign(disk.bytes.begin(), disk.bytes.end());
    unsent_saved_.store(true);
  }
  if (hydrated.load())
    apply_held_unsent();
  else
    log().info("[sync:{}] updates left unsent by the last run are kept until the project is fully downloaded",
               project_id);
}

void SyncEngine::apply_held_unsent() {
  std::lock_guard saving(unsent_mutex_);
  if (held_unsent_.empty())
    return;
  try {
    // Applied as a local edit: whatever the backend lacks of it is queued
    // and pushed; what it already took changes nothing. Only into a whole
    // document: into a partial one its structs would wait for their
    // origins and arrive later as part of a pull, never pushed.
    auto txn = doc->write(std::string(yjs_schema::kOriginLocal));
    txn.apply_update(held_unsent_);
  } catch (const std::exception& e) {
    ycrdt::Bytes bytes = std::move(held_unsent_);
    held_unsent_.clear();
    set_aside_unsent(format_chain(e), bytes);
    return;
  }
  held_unsent_.clear();
  log().info("[sync:{}] updates left unsent by the last run are queued again", project_id);
}

void SyncEngine::set_aside_unsent(const std::string& why, const ycrdt::Bytes& bytes) {
  // Kept, not lost: where refused updates go.
  log().error("[sync:{}] updates left unsent by the last run could not be read back: {}", project_id, why);
  const fs::path path = project_dir / serializer::kUnsentName;
  const fs::path aside =
      project_dir / "_trash" / "updates" / fmt::format("{}-unsent.bin", serializer::utc_stamp(*clock_));
  std::error_code ec;
  fs::create_directories(aside.parent_path(), ec);
  bool kept = false;
  if (!ec) {
    if (bytes.empty()) {
      kept = ::rename(path.c_str(), aside.c_str()) == 0;
    } else {
      try {
        atomic_file::write_file_atomic(aside, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        kept = true;
      } catch (const std::exception&) {
      }
    }
  }
  if (!kept)
    log().error("[sync:{}] and they could not be kept in {}", project_id, aside.string());
}

void SyncEngine::record_adopted_locked(const std::vector<serializer::Adopted>& adopted) {
  for (const auto& file : adopted)
    written_files_.record(file.path, file.text, /*taken=*/true);
}

void SyncEngine::adopt_orphans_from_disk() {
  std::lock_guard folder(folder_write_);
  record_adopted_locked(serializer::adopt_orphans_from_disk(*doc, project_dir));
}

void SyncEngine::restore_written_files() {
  std::lock_guard folder(folder_write_);
  written_files_ = serializer::load_written_files(project_dir);
  saved_generation_ = written_files_.generation();
}

bool SyncEngine::rescan_disk_inner(bool warn_if_changed) {
  ycrdt::Bytes before;
  try {
    before = state_vector_of(*doc);
  } catch (const std::exception& e) {
    log().warn("[sync:{}] rescan failed: {}", project_id, format_chain(e));
    return false;
  }
  {
    // No pass may write between the threshold read and the applies.
    std::lock_guard folder(folder_write_);
    state_pids_.reset();
    const bool is_hydrated = hydrated.load();
    // One listing of the states folder and one set of the document's slugs
    // serve both the orphan adoption and the state sources below (adopting
    // reads files, it writes none); the slugs are taken again only after an
    // adoption. Absent slugs (reading them failed, logged) adopt nothing.
    const fs::path states = project_dir / "states";
    const auto scanned = serializer::scan_source_slugs_with_mtime(states);
    std::optional<std::set<std::string>> known;
    auto read_known = [&] {
      known.reset();
      rescan_one(*this, "states", [&] { known = serializer::doc_source_slugs(*doc); });
    };
    if (scanned && !scanned->empty())
      read_known();
    if (!is_hydrated) {
      log().info("[sync:{}] skipping disk→doc rebuild until the project is fully downloaded", project_id);
    } else if (!scanned) {
      log().warn("[sync:{}] cannot list {}; no state adopted", project_id, states.string());
    } else if (known) {
      std::vector<std::string> slugs;
      slugs.reserve(scanned->size());
      for (const auto& source : *scanned)
        slugs.push_back(source.slug);
      bool adopted = false;
      rescan_one(*this, "states", [&] {
        adopted = true;  // also when it fails part way
        const auto taken = serializer::adopt_orphans(*doc, project_dir, slugs, *known, &state_pids_);
        record_adopted_locked(taken);
        adopted = !taken.empty();
      });
      if (adopted)
        read_known();
    }

    const std::uint64_t threshold = last_write_ms.load();
    auto newer = [&](const fs::path& path) { return file_mtime_ms(path) > threshold; };
    using Kind = watcher::DiskApply::Kind;
    auto take = [&](std::string_view file, watcher::DiskApply apply) {
      rescan_one(*this, file, [&] { ingest_locked(apply); });
    };

    // State sources of states the document has; the others are orphans.
    if (scanned && known) {
      for (const auto& source : *scanned)
        if (source.mtime_ms > threshold && known->contains(source.slug))
          take("states/" + source.slug, {Kind::StateCode, source.slug});
    }
    if (is_hydrated && newer(states / "_order.json"))
      take("states/_order.json", {Kind::StatesOrder, {}});
    if (newer(project_dir / "project.json"))
      take("project.json", {Kind::Meta, {}});
    if (is_hydrated) {
      if (newer(project_dir / "transitions.json"))
        take("transitions.json", {Kind::Transitions, {}});
      if (newer(project_dir / "stickyNotes.json"))
        take("stickyNotes.json", {Kind::StickyNotes, {}});
    }
  }

  bool changed = false;
  try {
    changed = state_vector_of(*doc) != before;
  } catch (const std::exception& e) {
    log().warn("[sync:{}] rescan failed: {}", project_id, format_chain(e));
  }
  if (changed && warn_if_changed)
    log().warn("[sync:{}] periodic rescan ingested disk changes the watcher missed — watcher may have stalled",
               project_id);
  return changed;
}

// ---- Disk writer and rescan loop ----

asio::awaitable<void> SyncEngine::disk_writer(std::shared_ptr<SyncEngine> engine) {
  auto& channel = *engine->disk_tx_;
  const Timings& timings = engine->timings_;
  auto retry = timings.disk_retry_initial;
  try {
    for (;;) {
      co_await receive_wake(channel);
      co_await engine->sleep(Wait::DiskSettle, timings.disk_settle);
      detail::drain(channel);
      // File work of a whole folder: off the runtime's threads. A stop waits
      // for the pass to finish, so no write outlives the engine's tasks, and
      // this task's reference keeps the engine alive meanwhile.
      bool failed = false;
      try {
        co_await runtime::run_blocking([self = engine.get()] { self->write_to_disk(); });
      } catch (const std::exception& e) {
        if (is_cancelled(e))
          throw;
        log().warn("[sync:{}] disk error: {}; trying again in {} ms", engine->project_id, format_chain(e),
                   retry.count());
        failed = true;
      }
      if (failed) {
        // A full disk frees up without a document change to say so.
        co_await engine->sleep(Wait::DiskRetry, retry);
        retry = std::min(retry * 2, std::max(timings.disk_retry_max, timings.disk_retry_initial));
        wake(channel);
        continue;
      }
      retry = timings.disk_retry_initial;
      // Also after a pass that had nothing to write: the status file follows.
      wake(*engine->status_tx_);
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
}

asio::awaitable<void> SyncEngine::rescan_loop(std::shared_ptr<SyncEngine> engine) {
  const auto& timings = engine->timings_;
  auto delay = timings.rescan_interval;
  try {
    for (;;) {
      co_await engine->sleep(Wait::Rescan, delay);
      auto rescan = [self = engine.get()] { return self->rescan_disk_inner(true); };
      const bool missed = co_await runtime::run_blocking(rescan);
      delay = missed ? timings.rescan_interval : std::min(delay * 2, std::max(timings.rescan_max, timings.rescan_interval));
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
  log().debug("[sync:{}] rescan loop stop", engine->project_id);
}

asio::awaitable<void> SyncEngine::settle_loop(std::shared_ptr<SyncEngine> engine) {
  auto& channel = *engine->settle_tx_;
  try {
    for (;;) {
      co_await receive_wake(channel);
      co_await engine->sleep(Wait::SaveSettle, engine->timings_.save_settle / 5);
      detail::drain(channel);
      // The pass reads every recorded file again; one still settling wakes
      // this task once more.
      wake(*engine->disk_tx_);
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
}

// ---- Parse status ----

asio::awaitable<void> SyncEngine::parse_status_task(std::shared_ptr<SyncEngine> engine) {
  if (!engine->status_writer)
    co_return;
  auto& channel = *engine->status_tx_;
  try {
    for (;;) {
      co_await receive_wake(channel);
      co_await engine->sleep(Wait::StatusSettle, engine->timings_.status_settle);
      detail::drain(channel);

      std::optional<state_status::RuntimeStatusSnapshot> runtime;
      {
        auto status = locks::lock_recover(engine->runtime_status);
        if (status->fetched_at_ms > 0)
          runtime = *status;  // before the first poll there is nothing to show
      }
      std::vector<state_status::StateValidationResult> results;
      try {
        const state_status::SyncHealth health{
            .push_failures = engine->push_failures->load(),
            .hydrated = engine->hydrated.load(),
            .bad_rows = locks::lock_recover(engine->bad_rows)->size(),
            .refused_appends = engine->refused_appends.load(),
            .push_stopped = engine->push_stopped.load(),
        };
        results = co_await engine->status_writer->validate_and_write_status_file(engine->project_dir,
                                                                                 std::move(runtime), health);
      } catch (const std::exception& e) {
        if (is_cancelled(e))
          throw;
        log().warn("[sync:{}] state-status error: {}", engine->project_id, format_chain(e));
        continue;
      }
      co_await push_parse_results_to_convex(engine->client, engine->project_id, results, engine->reported_parse);
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
}

asio::awaitable<void> push_parse_results_to_convex(const convex_client::ConvexHttpClient& client,
                                                   const std::string& project_id,
                                                   const std::vector<state_status::StateValidationResult>& results,
                                                   ReportedParse& reported) {
  for (const auto& result : results) {
    if (result.state_id.empty()) {
      log().debug("[sync:{}] skipping reportParse for slug `{}` (no stateId in _order.json)", project_id, result.slug);
      continue;
    }
    {
      auto map = locks::lock_recover(reported);
      if (auto it = map->find(result.state_id); it != map->end() && same_parse_error(it->second, result.parse_error))
        continue;
    }
    try {
      json::Json args = {{"projectId", project_id}, {"stateId", result.state_id}, {"clientVersion", kClientVersion}};
      args["parseError"] = context("serialising parseError", [&] { return parse_error_json(result.parse_error); });
      co_await client.mutation("stateRenderStatus:reportParse", std::move(args));
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      // Left unrecorded, so the next run sends it again.
      log().warn("[sync:{}] reportParse for state `{}` failed: {}", project_id, result.slug, format_chain(e));
      continue;
    }
    locks::lock_recover(reported)->insert_or_assign(result.state_id, result.parse_error);
  }
}

// ---- The engine as the root watcher sees it ----

namespace {

class WatchedSyncEngine final : public watcher::WatchedEngine {
 public:
  explicit WatchedSyncEngine(std::shared_ptr<SyncEngine> engine) : engine_(std::move(engine)) {}

  std::string project_id() const override { return engine_->project_id; }
  fs::path project_dir() const override { return engine_->project_dir; }
  bool is_suppressed(const fs::path& path) override { return engine_->is_echo(path); }
  void rescan_disk_inner(bool warn_if_changed) override { engine_->rescan_disk_inner(warn_if_changed); }

  void apply_from_disk(const watcher::DiskApply& apply) override { engine_->ingest(apply); }
  void writer_seen(const fs::path& path, file_watcher::Writer writer) override { engine_->writer_seen(path, writer); }

 private:
  const std::shared_ptr<SyncEngine> engine_;
};

}  // namespace

std::shared_ptr<watcher::WatchedEngine> watched_engine(std::shared_ptr<SyncEngine> engine) {
  return std::make_shared<WatchedSyncEngine>(std::move(engine));
}

}  // namespace vellumtide::sync_engine
