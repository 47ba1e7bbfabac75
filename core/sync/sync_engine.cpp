/*
 * Keeps a local CRDT document in step with a backend log of updates. A commit that is not tagged
 * remote goes through the document's observer into the pending queue and wakes the flush task,
 * which merges queued updates, appends them to the log and removes them once accepted. The pull
 * goes the other way: it lists log rows, fetches the ones not yet applied and commits them under
 * the remote origin. The applied ids decide what is missing, while the cursor only shortens the
 * listing. Background loops drive retries, pulls and status polls with back-off, and end by
 * cancellation through stop().
 */
#include "core/sync/sync_engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "core/backend/call_refused.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/blocking.hpp"
#include "core/backend/backend_health.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/engine_detail.hpp"
#include "core/sync/serializer.hpp"
#include "core/ycrdt/error.hpp"
#include "core/ycrdt/updates.hpp"

namespace vellumtide::sync_engine {

namespace asio = boost::asio;
using convex_client::UpdateBytesRow;
using convex_client::UpdateMeta;

namespace detail {

logging::Logger& log() {
  static const std::shared_ptr<logging::Logger> logger = logging::get("vellumtide_sync_core::sync_engine");
  return *logger;
}

bool is_cancelled(const std::exception& error) { return runtime::chain_is_cancellation(error); }

// A clock reading before the epoch becomes 0, because a negative value cast to unsigned would turn
// into a huge time in the future.
std::uint64_t epoch_ms(const Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A cancelled receive reports the channel's own error code; it is turned
// into the one every other cancelled wait throws.
asio::awaitable<void> receive_wake(WakeChannel& channel) {
  // With as_tuple the error comes back as a value, so it can be translated before it is thrown;
  // plain use_awaitable would throw the channel's own code at once.
  auto [error, unit] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error == asio::experimental::channel_errc::channel_cancelled)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (error)
    throw boost::system::system_error(error);
}

void drain(WakeChannel& channel) {
  while (channel.try_receive([](boost::system::error_code, std::monostate) {})) {
  }
}

// Turns cancellation into a normal return, so a loop that is stopped ends quietly; any other
// exception still reaches the task group.
asio::awaitable<void> until_stopped(asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
}

}  // namespace detail

using detail::epoch_ms;
using detail::is_cancelled;
using detail::log;
using detail::receive_wake;
using detail::until_stopped;

namespace {

// Capacity of the flush and disk wake-up channels.
constexpr std::size_t kWakeCapacity = 32;

// What the update observer holds: never the engine itself, so the document
// (which owns the observer) keeps no engine alive.
struct ObserverCells {
  std::string project_id;
  // Borrowed, not owned: the clock has to outlive the document, since the observer reads it on
  // each commit that it is told about.
  const Clock* clock;
  std::shared_ptr<PendingQueue> pending;
  std::shared_ptr<std::atomic<std::uint64_t>> push_failures;
  std::shared_ptr<std::atomic<std::uint64_t>> last_update_ms;
  std::shared_ptr<WakeChannel> flush_tx;
  std::shared_ptr<WakeChannel> disk_tx;
  std::shared_ptr<runtime::Notify> queued;
};

// Runs inside the commit of every write transaction that changed the
// document, on the committing thread: it must not wait, and must not throw
// into the document.
void on_update(const ObserverCells& cells, const ycrdt::Origin& origin, const ycrdt::Bytes& update) noexcept {
  // The activity time is stored before the origin is looked at, so pulled changes also keep the
  // project from counting as idle. Only local updates are queued for the backend, but both kinds
  // wake the disk side.
  try {
    cells.last_update_ms->store(epoch_ms(*cells.clock));
    const bool remote = is_remote_origin(origin);
    log().debug("[observer] update {} bytes, origin={:?}, is_remote={}", update.size(), origin.value_or(""), remote);
    if (!remote) {
      // The update is queued before either signal goes out, so whoever wakes finds it there. The
      // guard is a temporary that ends with this statement, so the queue is already unlocked when
      // the signals are sent.
      lock_pending(*cells.pending, *cells.push_failures)->push_back(update);
      cells.queued->notify_one();
      if (!cells.flush_tx->is_open())
        log().warn("[observer:{}] flush channel closed — outgoing updates have stopped", cells.project_id);
      else
        wake(*cells.flush_tx);
    }
    if (!cells.disk_tx->is_open())
      log().warn("[observer:{}] disk channel closed — folder writes have stopped (issue #178)", cells.project_id);
    else
      wake(*cells.disk_tx);
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the update itself is committed.
    log().error("[observer:{}] {}", cells.project_id, e.what());
  }
}

// The first n entries whose sizes add up to at most kMaxBatchBytes; the first
// entry always goes, whatever its size.
std::size_t choose_batch(const std::deque<ycrdt::Bytes>& queue) {
  // The queue must not be empty, as front() is read at once. With a limit of 100 bytes, sizes 60,
  // 30 and 20 give 2: 60 + 30 = 90 fits, and the third would make 110. A first entry of 150 gives
  // 1.
  std::size_t n = 1;
  std::size_t total = queue.front().size();
  for (auto it = queue.begin() + 1; it != queue.end(); ++it) {
    total += it->size();
    if (total > kMaxBatchBytes)
      break;
    ++n;
  }
  return n;
}

std::string as_string(const ycrdt::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Never waits. When the channel is full the signal is dropped, which loses nothing: the signals
// already buffered will wake the receiver, and they carry no data of their own.
void wake(WakeChannel& channel) { channel.try_send(boost::system::error_code{}, std::monostate{}); }

// ---- Construction ----

struct SyncEngine::Cells {
  std::shared_ptr<ycrdt::Doc> doc;
  std::shared_ptr<PendingQueue> pending;
  std::shared_ptr<std::atomic<std::uint64_t>> push_failures;
  std::shared_ptr<std::atomic<std::uint64_t>> last_update_ms;
  std::shared_ptr<WakeChannel> flush_tx;
  std::shared_ptr<WakeChannel> disk_tx;
  std::shared_ptr<runtime::Notify> queued;
};

std::shared_ptr<SyncEngine> SyncEngine::create(EngineOptions options) {
  // Settled first, because both the initial activity time and the observer use the clock below.
  if (options.clock == nullptr)
    options.clock = &system_clock();
  // The last update time starts at the present, so a new engine counts as active for the whole
  // idle_after period even if nothing is edited.
  Cells cells{
      .doc = std::make_shared<ycrdt::Doc>(),
      .pending = std::make_shared<PendingQueue>(),
      .push_failures = std::make_shared<std::atomic<std::uint64_t>>(0),
      .last_update_ms = std::make_shared<std::atomic<std::uint64_t>>(epoch_ms(*options.clock)),
      .flush_tx = std::make_shared<WakeChannel>(options.executor, kWakeCapacity),
      .disk_tx = std::make_shared<WakeChannel>(options.executor, kWakeCapacity),
      .queued = std::make_shared<runtime::Notify>(),
  };
  // Copies the project id and the shared pointers. This has to come before the constructor call,
  // which moves the originals out of options and cells.
  ObserverCells observer{options.project_id, options.clock, cells.pending, cells.push_failures,
                         cells.last_update_ms, cells.flush_tx, cells.disk_tx, cells.queued};
  try {
    cells.doc->observe_update_v1(
        [observer = std::move(observer)](const ycrdt::Origin& origin, const ycrdt::Bytes& update) {
          on_update(observer, origin, update);
        });
  } catch (...) {
    with_context("observe_update_v1");
  }
  return std::shared_ptr<SyncEngine>(new SyncEngine(options, cells));
}

// Takes both arguments by reference and empties them. The status and settle channels are made here
// and not in Cells, because the observer has no use for them.
SyncEngine::SyncEngine(EngineOptions& options, Cells& cells)
    : project_id(std::move(options.project_id)),
      project_dir(std::move(options.project_dir)),
      doc(std::move(cells.doc)),
      client(std::move(options.client)),
      session_id(std::move(options.session_id)),
      pending(std::move(cells.pending)),
      push_failures(std::move(cells.push_failures)),
      last_update_ms(std::move(cells.last_update_ms)),
      status_writer(std::move(options.status_writer)),
      clock_(options.clock),
      timings_(options.timings),
      sleeper_(std::move(options.sleeper)),
      flush_tx_(std::move(cells.flush_tx)),
      disk_tx_(std::move(cells.disk_tx)),
      status_tx_(std::make_shared<WakeChannel>(options.executor, kWakeCapacity)),
      settle_tx_(std::make_shared<WakeChannel>(options.executor, kWakeCapacity)),
      queued_(std::move(cells.queued)),
      tasks_(options.executor) {}

SyncEngine::~SyncEngine() = default;

// A sleeper given in the options replaces the real timer and is told which wait it stands for, so
// a host can control each kind of wait separately.
asio::awaitable<void> SyncEngine::sleep(Wait what, std::chrono::milliseconds duration) const {
  if (sleeper_)
    co_await sleeper_(what, duration);
  else
    co_await runtime::sleep_for(duration);
}

void SyncEngine::spawn(asio::awaitable<void> task) { tasks_.spawn(std::move(task)); }

asio::awaitable<void> SyncEngine::stop() {
  // Cancel first, then wait: the loops run until they are cancelled. The wait can last a while,
  // because flush_task answers cancellation with one more push, bounded by final_flush_limit.
  tasks_.cancel();
  try {
    co_await tasks_.wait();
  } catch (const std::exception& e) {
    // The host gave up waiting (its shutdown deadline): the expected end,
    // which the host reports once for all its engines.
    if (is_cancelled(e)) {
      log().debug("[sync:{}] stop cancelled while its tasks were still ending", project_id);
      co_return;
    }
    // Tasks end only by cancellation; anything else is a fault to report,
    // not a reason to fail the host's shutdown.
    log().error("[sync:{}] task ended with an error: {}", project_id, format_chain(e));
  }
}

// ---- Cursor and hydration ----

void SyncEngine::advance_since(const std::vector<UpdateMeta>& listing) {
  std::optional<double> reached;
  {
    auto applied = locks::lock_recover(applied_ids);
    if (listing.empty() || applied->empty())
      return;
    for (const auto& row : listing) {
      if (!applied->contains(row.id))
        break;
      reached = row.creation_time;
    }
  }
  // Nothing was reached when the first row is still missing. A non-finite time is refused because
  // no later row could compare greater than infinity, and the cursor would be stuck.
  if (!reached || !std::isfinite(*reached))
    return;
  auto cursor = locks::lock_recover(since);
  // The cursor only moves forward, so an overlapping pull that finishes late with an older listing
  // cannot take it back.
  if (!*cursor || *reached > **cursor)
    *cursor = *reached;
}

// A one-way switch: once hydrated, the engine stays so, whatever later listings hold. An empty
// listing has no missing rows and therefore counts as complete. Rows set aside by note_bad_row are
// in applied_ids too, so one unreadable row does not hold hydration up for good.
void SyncEngine::note_hydration(const std::vector<UpdateMeta>& listing) {
  if (hydrated.load())
    return;
  std::size_t missing = 0;
  {
    auto applied = locks::lock_recover(applied_ids);
    for (const auto& row : listing)
      missing += applied->contains(row.id) ? 0 : 1;
  }
  if (missing == 0) {
    hydrated.store(true);
    apply_held_unsent();
    return;
  }
  log().info(
      "[sync:{}] pull incomplete — {} of {} listed rows still missing; holding off the disk rebuild and full-state "
      "push until they arrive",
      project_id, missing, listing.size());
}

locks::Guard<std::deque<ycrdt::Bytes>> lock_pending(PendingQueue& pending, std::atomic<std::uint64_t>& push_failures,
                                                    SourceLocation caller) {
  // Raising push_failures records that updates may be gone from the queue. The count goes back to
  // 0 only when flush_pending finds the queue empty.
  if (pending.is_poisoned()) {
    log().warn(
        "[sync] outbound queue lock was poisoned — assuming updates may have been lost and scheduling a full-state "
        "push");
    push_failures.fetch_add(1);
  }
  return pending.lock_recover(caller);
}

// Gives whole milliseconds since the epoch, dropping the rest: 5 s and 250,999,999 ns give 5250. A
// file that cannot be read and a time before the epoch both give 0, so callers cannot tell these
// cases apart.
std::uint64_t file_mtime_ms(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
    return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// ---- Remote pull ----

asio::awaitable<bool> SyncEngine::pull_and_apply(bool include_own) {
  // The cursor is copied and its lock released within this statement, so no lock is held while the
  // queries below are awaited.
  const std::optional<double> cursor = *locks::lock_recover(since);
  json::Json args = {{"projectId", project_id}};
  // Asks from a little before the cursor, so rows that show up late with a slightly older time are
  // still listed. With a cursor of 10000 and an overlap of 2000 the query starts at 8000; the rows
  // seen twice are filtered out through applied_ids.
  if (cursor)
    args["since"] = *cursor - static_cast<double>(timings_.cursor_overlap.count());

  std::vector<UpdateMeta> listing;
  try {
    json::Json reply = co_await client.query("yjsUpdates:listIdsForProject", std::move(args));
    listing = context("parsing listIdsForProject", [&] { return json::read_array(reply, convex_client::read_update_meta); });
  } catch (...) {
    with_context("listIdsForProject");
  }
  // Equal times keep the backend's order. JSON holds no NaN, so the
  // ordering is strict.
  std::stable_sort(listing.begin(), listing.end(),
                   [](const UpdateMeta& a, const UpdateMeta& b) { return a.creation_time < b.creation_time; });

  std::vector<std::string> missing;
  {
    auto applied = locks::lock_recover(applied_ids);
    for (const auto& row : listing)
      if (!applied->contains(row.id))
        missing.push_back(row.id);
  }
  // Rows set aside are in `applied_ids` (they hold nothing up) and the
  // cursor has passed them: they are asked for by id.
  const std::vector<std::string> retried = due_bad_rows();
  missing.insert(missing.end(), retried.begin(), retried.end());
  // Having nothing to fetch is still a result: the listing may move the cursor, and it may be the
  // one that completes hydration.
  if (missing.empty()) {
    advance_since(listing);
    note_hydration(listing);
    co_return false;
  }

  // Everything is fetched before anything is applied: a failed chunk leaves
  // the document, the applied set and the cursor as they were.
  std::vector<UpdateBytesRow> rows;
  rows.reserve(missing.size());
  // Asks for the ids in slices, the last one possibly shorter. With a chunk size of 100, say, 250
  // ids go out as 0–100, 100–200 and 200–250.
  for (std::size_t first = 0; first < missing.size(); first += kFetchChunk) {
    const auto last = std::min(missing.size(), first + kFetchChunk);
    json::Json fetch_args = json::Json::object();
    fetch_args["ids"] = std::vector<std::string>(missing.begin() + static_cast<std::ptrdiff_t>(first),
                                                 missing.begin() + static_cast<std::ptrdiff_t>(last));
    json::Json reply;
    try {
      reply = co_await client.query("yjsUpdates:getBytes", std::move(fetch_args));
    } catch (...) {
      with_context("getBytes");
    }
    // The reader's errors already read "getBytes: …" under "getBytes".
    for (auto& row : convex_client::read_update_bytes_rows(reply))
      rows.push_back(std::move(row));
  }
  {
    // The set holds views into the ids in rows, so rows must not change while it is in use; the
    // enclosing block ends it before the rows are applied.
    std::unordered_set<std::string_view> returned;
    for (const auto& row : rows)
      returned.insert(row.id);
    for (const auto& id : missing)
      if (!returned.contains(id))
        note_bad_row(id, "listed, but getBytes does not return it");
  }

  bool changed = false;
  // Rows are applied one by one, and a row that fails is noted and skipped, so it does not keep
  // the rows after it out of the document.
  for (const auto& row : rows) {
    const bool retry = std::find(retried.begin(), retried.end(), row.id) != retried.end();
    // A retried row is already in applied_ids, so that set cannot tell whether it was handled; its
    // absence from bad_rows does. For an ordinary row, applied_ids is the right test.
    if (retry ? !locks::lock_recover(bad_rows)->contains(row.id) : locks::lock_recover(applied_ids)->contains(row.id))
      continue;  // an overlapping pass applied it meanwhile
    // The document already holds an update that this session pushed, so only the row's id is
    // recorded. The digest must match a remembered append: a row under this session's id that is
    // not remembered is applied like a peer's, which does no harm, as applying a CRDT update twice
    // changes nothing.
    if (!include_own && row.client_id == session_id && take_own_append(row.bytes)) {
      locks::lock_recover(applied_ids)->insert(row.id);
      changed = true;
      continue;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(row.bytes.data());
    try {
      // The transaction lives only inside this try block, so it is over before the id is recorded
      // below. The origin is what on_update tests to keep pulled updates out of the outbound
      // queue.
      auto txn = doc->write(std::string(kOriginRemote));
      txn.apply_update(std::span(data, row.bytes.size()));
    } catch (const ycrdt::DecodeError& e) {
      note_bad_row(row.id, fmt::format("decode update failed: {}", e.what()));
      continue;
    } catch (const std::exception& e) {
      note_bad_row(row.id, fmt::format("apply_update failed: {}", e.what()));
      continue;
    }
    // Recorded only after the apply succeeded. A row that failed stays out, so advance_since stops
    // before it and the next pull lists it again.
    locks::lock_recover(applied_ids)->insert(row.id);
    if (retry) {
      locks::lock_recover(bad_rows)->erase(row.id);
      wake(*status_tx_);
      locks::lock_recover(row_retries_)->erase(row.id);
      log().info("[sync:{}] log row {} applied after it was set aside", project_id, row.id);
    }
    changed = true;
  }

  // Both calls read applied_ids, so they have to follow the loop that fills it.
  note_hydration(listing);
  advance_since(listing);
  co_return changed;
}

// Returns the set-aside rows whose time has come and books their next attempt at once. As this
// happens before the fetch, a fetch that throws also waits for the next due time and is not
// repeated with the very next pull.
std::vector<std::string> SyncEngine::due_bad_rows() {
  const Clock::MonoTime now = clock_->monotonic();
  std::vector<std::string> due;
  auto retries = locks::lock_recover(row_retries_);
  for (auto& [id, retry] : *retries) {
    if (retry.due > now)
      continue;
    due.push_back(id);
    retry.due = now + retry.wait;
    // The wait doubles up to the maximum. The inner max keeps the cap from falling below the
    // initial wait when the timings are set that way.
    retry.wait = std::min(retry.wait * 2, std::max(timings_.bad_row_retry_max, timings_.bad_row_retry_initial));
  }
  return due;
}

// Counts the failures of one row. Below kMaxRowAttempts the row is simply left missing and the
// next pull tries it again; at the limit it is set aside, which lets the cursor and hydration pass
// it while due_bad_rows goes on asking for it.
void SyncEngine::note_bad_row(const std::string& id, std::string_view reason) {
  if (locks::lock_recover(bad_rows)->contains(id)) {
    log().debug("[sync:{}] log row {} set aside still not applied: {}", project_id, id, reason);
    return;  // due_bad_rows already pushed its next fetch back
  }
  std::uint32_t attempts = 0;
  {
    auto counts = locks::lock_recover(row_attempts_);
    attempts = ++(*counts)[id];
    // The counter is dropped at the limit, as bad_rows tracks the row from then on.
    if (attempts >= kMaxRowAttempts)
      counts->erase(id);
  }
  if (attempts < kMaxRowAttempts) {
    log().info("[sync:{}] log row {} not applied (attempt {} of {}): {}", project_id, id, attempts, kMaxRowAttempts,
               reason);
    return;
  }
  log().warn("[sync:{}] log row {} set aside after {} attempts ({}); the rest of the log goes on without it, and it "
             "is fetched again later",
             project_id, id, attempts, reason);
  locks::lock_recover(bad_rows)->insert(id);
  wake(*status_tx_);  // the status file shows the rows set aside
  locks::lock_recover(applied_ids)->insert(id);
  // The first retry comes after the initial wait and the stored wait is already doubled: with 1
  // minute, the gaps are 1, 2, 4 and so on, up to the maximum.
  locks::lock_recover(row_retries_)->insert_or_assign(
      id, RowRetry{clock_->monotonic() + timings_.bad_row_retry_initial, timings_.bad_row_retry_initial * 2});
}

bool SyncEngine::take_own_append(std::string_view bytes) { return forget_own_append(crypto::sha256(bytes)); }

// Removes a single entry per call, so two appends with equal bytes account for two rows, not for
// one or for any number.
bool SyncEngine::forget_own_append(const std::string& digest) {
  auto own = locks::lock_recover(own_appends_);
  auto it = std::find(own->begin(), own->end(), digest);
  if (it == own->end())
    return false;
  own->erase(it);
  return true;
}

std::size_t SyncEngine::remembered_appends() { return locks::lock_recover(own_appends_)->size(); }

// ---- Local push ----

asio::awaitable<void> SyncEngine::flush_pending() {
  // After a refused batch its updates go one at a time, so only the one the
  // backend refuses is set aside.
  std::size_t one_by_one = 0;
  // One batch per round. Its updates stay in the queue until the backend has accepted them, so an
  // exception anywhere in the round leaves them queued for a later flush. The queue is locked only
  // in short blocks, never across an await, because on_update needs it during commits.
  for (;;) {
    ycrdt::Bytes merged;
    std::size_t n = 0;
    std::exception_ptr merge_error;
    // Read once, so the whole round agrees on whether the front update has been refused before.
    const bool carrying = refused_front_.load();
    bool sent_all = false;
    {
      auto queue = lock_pending(*pending, *push_failures);
      sent_all = queue->empty();
      // Reset under the same lock that showed the queue to be empty: a success with updates still
      // waiting does not clear the failures.
      if (sent_all)
        push_failures->store(0);
    }
    if (sent_all) {
      // Off the runtime: it waits for a save of the unsent updates under way.
      if (unsent_saved_.load()) {
        auto drop = [this] { drop_unsent_when_sent(); };
        co_await runtime::run_blocking(std::move(drop));
      }
      co_return;
    }
    {
      auto queue = lock_pending(*pending, *push_failures);
      // A refused update stays at the front and goes out merged with the
      // next edit: a peer applies a client's updates in clock order, so
      // nothing after it could be read without it.
      if (carrying && queue->size() < 2)
        co_return;
      // After a refused batch of 3, one_by_one is 3 and the next three rounds send one update
      // each, counting down to 0; after that choose_batch decides again.
      n = one_by_one > 0 ? 1 : choose_batch(*queue);
      one_by_one -= one_by_one > 0 ? 1 : 0;
      // The refused front needs at least one later update beside it, even if the pair exceeds the
      // batch limit. The size check above guarantees that a second one exists.
      if (carrying)
        n = std::max<std::size_t>(n, 2);
      log().debug("[flush] merging {} of {} updates", n, queue->size());
      // Caught inside the critical section: a guard left by an exception
      // would mark the queue poisoned.
      try {
        // The spans point into the queue's own buffers, so the merge has to finish before the lock
        // is released.
        std::vector<std::span<const std::uint8_t>> batch(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(n));
        merged = ycrdt::merge_updates(batch);
      } catch (...) {
        merge_error = std::current_exception();
      }
    }
    if (merge_error)
      std::rethrow_exception(merge_error);

    // The counts describe the whole document as it is now, not the content of this batch.
    const auto [states, transitions] = yjs_schema::doc_counts(*doc);
    log().debug("[flush] appending {} bytes to Convex", merged.size());
    std::string bytes = as_string(merged);
    merged = {};
    // Taken before the call below moves the bytes away.
    const std::string digest = crypto::sha256(bytes);
    {
      // Noted before the call: the row can come back in a pull before the
      // append's reply does.
      auto own = locks::lock_recover(own_appends_);
      own->push_back(digest);
      // Drops the oldest digest to bound the memory. If its row comes back later, it is applied as
      // an ordinary row.
      if (own->size() > kMaxOwnAppends)
        own->pop_front();
    }
    std::optional<std::string> refusal;
    try {
      co_await client.append_yjs_update(project_id, session_id, std::move(bytes), states, transitions);
    } catch (const std::exception& e) {
      // The outcome is unknown after an error, so the digest is withdrawn: should the row have
      // reached the log after all, a pull applies it normally.
      forget_own_append(digest);
      // Cancellation and passing failures leave the function with the queue untouched, and only
      // the latter count as push failures. A refusal for good is handled below, because repeating
      // the same batch would not help.
      if (is_cancelled(e) || !convex_client::is_refused_for_good(e)) {
        if (!is_cancelled(e))
          push_failures->fetch_add(1);
        throw;
      }
      refusal = format_chain(e);
    }
    if (refusal) {
      if (carrying) {
        // Refused again with later edits: pushing stops here, every update
        // stays queued and the retries go on; the status says so.
        if (!push_stopped.exchange(true)) {
          // The exchange above makes this happen once per stop, not on each retry that is refused
          // again.
          wake(*status_tx_);
          log().error("[sync:{}] the backend refused a refused update again with later edits ({}); pushing stopped, "
                      "{} update(s) held until it takes them",
                      project_id, *refusal, lock_pending(*pending, *push_failures)->size());
        }
        co_return;
      }
      // A refused batch does not show which update is at fault, so its updates are sent again
      // singly. Those accepted leave the queue, and the culprit ends up alone with n equal to 1.
      if (n > 1) {
        one_by_one = n;
        continue;
      }
      // Refused for good, not an outage: a copy is kept, and the update goes
      // again with the next edit.
      ycrdt::Bytes update;
      {
        auto queue = lock_pending(*pending, *push_failures);
        // The lock was free during the append, so the queue may have changed; front() must not be
        // read from an empty one.
        if (queue->empty())
          continue;
        update = queue->front();
      }
      // The next round sees this flag and returns unless a later edit is queued to go along with
      // the refused one.
      refused_front_.store(true);
      one_by_one = 0;
      auto keep = [this, update = std::move(update), why = std::move(*refusal)] { set_aside_refused(update, why); };
      co_await runtime::run_blocking(std::move(keep));
      continue;
    }
    log().debug("[flush] append ok");
    // Wakes pull_loop, which goes back to its shortest interval.
    pushed_.notify_one();
    if (carrying) {
      refused_front_.store(false);
      if (push_stopped.exchange(false)) {
        wake(*status_tx_);
        log().info("[sync:{}] the backend took the held updates; pushing goes on", project_id);
      }
    }
    auto queue = lock_pending(*pending, *push_failures);
    // New updates are added at the back, so the first n entries are still the ones just sent. The
    // min guards against a queue that became shorter during the append.
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(std::min(n, queue->size())));
  }
}

// Counts the refusal and writes a copy of the update to the project's trash folder. It touches
// files, so flush_pending runs it through run_blocking. A failed write is only logged, since the
// update itself also stays in the queue.
void SyncEngine::set_aside_refused(const ycrdt::Bytes& update, const std::string& why) {
  refused_appends.fetch_add(1);
  wake(*status_tx_);
  const std::string bytes = as_string(update);
  // Part of the content's hash in the name keeps different updates apart when they are refused at
  // the same time stamp.
  const std::filesystem::path path = project_dir / "_trash" / "updates" /
                                     fmt::format("{}-{}.bin", serializer::utc_stamp(*clock_),
                                                 crypto::sha256_hex(bytes).substr(0, 12));
  try {
    std::filesystem::create_directories(path.parent_path());
    atomic_file::write_file_atomic(path, bytes);
  } catch (const std::exception& e) {
    log().error("[sync:{}] the backend refused an update of {} bytes for good ({}), and keeping it failed: {}",
                project_id, bytes.size(), why, format_chain(e));
    return;
  }
  log().error("[sync:{}] the backend refused an update of {} bytes for good ({}); kept in {}, it goes again with the "
              "next edit",
              project_id, bytes.size(), why, path.string());
}

namespace {

// Logs a failed push and returns, so one outage does not end the flush task. The updates are still
// queued and flush_retry_loop asks for the next attempt. Cancellation passes through, as the
// caller has to see it.
asio::awaitable<void> flush_logged(SyncEngine& engine) {
  try {
    co_await engine.flush_pending();
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    log().log(backend_health::failure_level(), "[sync:{}] flush error: {}", engine.project_id, format_chain(e));
  }
}

}  // namespace

// Holds the engine alive through its shared pointer for as long as the task runs. After a wake it
// pauses, empties the channel and pushes; after cancellation it makes one last push.
asio::awaitable<void> SyncEngine::flush_task(std::shared_ptr<SyncEngine> engine) {
  auto& channel = *engine->flush_tx_;
  try {
    for (;;) {
      co_await receive_wake(channel);
      // The pause lets a burst of edits gather in the queue, so they can go out merged.
      co_await engine->sleep(Wait::FlushSettle, engine->timings_.flush_settle);
      // Drained before the push and not after it: a signal that arrives during the push stays in
      // the channel and starts another round, so its update is not left waiting.
      detail::drain(channel);
      co_await flush_logged(*engine);
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
  // Stopping: edits committed since the last push would otherwise stay in
  // memory only. One more push, bounded, so a dead backend cannot hold the
  // host's shutdown.
  co_await asio::this_coro::reset_cancellation_state();
  // Works only because the cancellation state was reset just before; otherwise the waits below
  // would end at once with the cancellation already received.
  asio::steady_timer limit(co_await asio::this_coro::executor, engine->timings_.final_flush_limit);
  const auto result = co_await runtime::race(flush_logged(*engine), limit.async_wait(asio::use_awaitable));
  // Index 1 means that the timer ended first. A push that failed within the limit gives index 0
  // and was logged by flush_logged.
  if (result.index() == 1)
    log().warn("[sync:{}] last push at stop timed out; {} update(s) not sent", engine->project_id,
               lock_pending(*engine->pending, *engine->push_failures)->size());
}

// Sends nothing itself: it only wakes flush_task, so both first attempts and retries go through
// that task's pause and drain.
asio::awaitable<void> SyncEngine::flush_retry_loop(std::shared_ptr<SyncEngine> engine) {
  const auto& timings = engine->timings_;
  auto delay = timings.flush_retry_initial;
  try {
    for (;;) {
      // An empty queue is not polled: the loop sleeps until a local update
      // is queued, so hundreds of idle engines cost no wake-ups. A failed
      // append keeps its updates queued, so retries follow as before.
      while (lock_pending(*engine->pending, *engine->push_failures)->empty()) {
        // An empty queue means the last trouble is over, so the next update starts from the
        // shortest retry delay again.
        delay = timings.flush_retry_initial;
        co_await engine->queued_->notified();
      }
      co_await engine->sleep(Wait::FlushRetry, delay);
      // Checked again after the sleep, because flush_task has often sent the updates by then. With
      // an initial delay of 1 s and a maximum of 8 s, a queue that stays filled is retried after
      // 1, 2, 4, 8 and 8 s.
      if (!lock_pending(*engine->pending, *engine->push_failures)->empty()) {
        wake(*engine->flush_tx_);
        delay = std::min(delay * 2, timings.flush_retry_max);
      }
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
  log().debug("[sync:{}] flush-retry loop stop", engine->project_id);
}

// ---- Background loops ----

namespace {

// Stops at the maximum instead of wrapping to 0, which would make a long quiet spell look like a
// fresh start.
std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

bool SyncEngine::is_idle() const {
  const std::int64_t now = clock_->now_ms();
  // With a clock before the epoch the age of the last update means nothing, so the project is
  // treated as active and polling goes on.
  if (now < 0)
    return false;
  const auto last = static_cast<std::int64_t>(last_update_ms->load());
  return now - last > timings_.idle_after.count();
}

// Returns whether the value differs from the stored one, so the caller wakes the status writer
// only for a real change.
bool SyncEngine::store_presence(bool fresh) {
  auto status = locks::lock_recover(runtime_status);
  return std::exchange(status->has_fresh_presence, fresh) != fresh;
}

asio::awaitable<bool> SyncEngine::poll_runtime_status() {
  auto list = co_await client.list_state_render_status_for_project(project_id, std::nullopt);
  const double now = static_cast<double>(std::max<std::int64_t>(clock_->now_ms(), 0));
  // Locked after the query has returned, so the guard is not held across an await.
  auto status = locks::lock_recover(runtime_status);
  auto& rows = status->rows;
  // Compares with the old rows before they are replaced below. Rows are matched by position, so a
  // different order counts as a change. Times less than 1.0 apart count as equal: 1000.0 and
  // 1000.4 do, 1000.0 and 1001.0 do not.
  bool changed = rows.size() != list.rows.size();
  for (std::size_t i = 0; !changed && i < rows.size(); ++i)
    changed = rows[i].state_id != list.rows[i].state_id ||
              !(std::fabs(rows[i].reported_at - list.rows[i].reported_at) < 1.0);
  rows = std::move(list.rows);
  status->fetched_at_ms = now;
  co_return changed;
}

// This frame owns the shared pointer, so the engine outlives presence_rounds, which works with a
// plain reference.
asio::awaitable<void> SyncEngine::presence_loop(std::shared_ptr<SyncEngine> engine) {
  co_await until_stopped(presence_rounds(*engine));
}

asio::awaitable<void> SyncEngine::presence_rounds(SyncEngine& self) {
  auto* engine = &self;
  const auto& id = engine->project_id;
  for (;;) {
    co_await engine->sleep(Wait::Presence, engine->timings_.presence_interval);
    if (engine->is_idle())
      continue;
    // A failed ping does not skip the freshness query below, as the two are independent. If that
    // query fails, the round ends and the last known presence stays in place.
    try {
      co_await engine->client.attendance_ping(id, engine->session_id);
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      log().log(backend_health::failure_level(), "[presence:{}] ping failed: {}", id, format_chain(e));
    }
    bool fresh = false;
    try {
      fresh = co_await engine->client.project_has_fresh_presence(id);
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      log().log(backend_health::failure_level(), "[presence:{}] freshness poll failed: {}", id, format_chain(e));
      continue;
    }
    if (engine->store_presence(fresh))
      wake(*engine->status_tx_);
  }
}

// Pulls at a growing interval while nothing new arrives and returns to the shortest one after an
// applied change or a successful local push. Unlike the presence and runtime-status rounds it also
// goes on while idle, at the pull_idle spacing.
asio::awaitable<void> SyncEngine::pull_loop(std::shared_ptr<SyncEngine> engine) {
  const auto& timings = engine->timings_;
  auto delay = timings.pull_initial;
  std::uint32_t quiet = 0;  // polls since the last one that applied something
  try {
    for (;;) {
      // While idle the back-off is left as it was, to resume where it stood.
      // A local push ends the wait: the project is active again, and a
      // peer's reply to the edit comes at the first spacing.
      auto woke = co_await runtime::race(engine->sleep(Wait::Pull, engine->is_idle() ? timings.pull_idle : delay),
                                         engine->pushed_.notified());
      // Index 1 means that a push ended the wait. It starts a new wait at the initial spacing and
      // does not pull at once.
      if (woke.index() == 1) {
        delay = timings.pull_initial;
        quiet = 0;
        continue;
      }
      bool changed = false;
      try {
        changed = co_await engine->pull_and_apply(false);
      } catch (const std::exception& e) {
        if (is_cancelled(e))
          throw;
        log().log(backend_health::failure_level(), "[sync:{}] poll error: {}", engine->project_id, format_chain(e));
        quiet = saturating_increment(quiet);
        continue;  // errors count, but never double the delay by themselves
      }
      if (changed) {
        delay = timings.pull_initial;
        quiet = 0;
        continue;
      }
      quiet = saturating_increment(quiet);
      if (quiet < 3)
        continue;
      // Reached from the third quiet poll on. With an initial delay of 1000 ms and a maximum of
      // 5000 ms, the third, fourth and fifth quiet polls set it to 2000, 4000 and 5000. Earlier
      // errors count towards the three, so two errors followed by one quiet poll already double
      // it.
      const auto next = std::min(delay * 2, timings.pull_max);
      if (next != delay) {
        log().debug("[sync:{}] idle, backing off poll {}ms → {}ms", engine->project_id, delay.count(), next.count());
        delay = next;
      }
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
  log().debug("[sync:{}] stop", engine->project_id);
}

asio::awaitable<void> SyncEngine::runtime_status_loop(std::shared_ptr<SyncEngine> engine) {
  co_await until_stopped(runtime_status_rounds(*engine));
}

// Backs off like pull_loop, but a local push does not shorten the wait. While idle, rounds are
// skipped with delay and quiet unchanged, so the back-off resumes where it stood.
asio::awaitable<void> SyncEngine::runtime_status_rounds(SyncEngine& self) {
  auto* engine = &self;
  const auto& timings = engine->timings_;
  auto delay = timings.runtime_status_initial;
  std::uint32_t quiet = 0;
  for (;;) {
    co_await engine->sleep(Wait::RuntimeStatus, delay);
    if (engine->is_idle())
      continue;
    bool changed = false;
    try {
      changed = co_await engine->poll_runtime_status();
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      log().log(backend_health::failure_level(), "[sync:{}] runtime-status poll error: {}", engine->project_id, format_chain(e));
      quiet = saturating_increment(quiet);
      continue;
    }
    if (changed) {
      delay = timings.runtime_status_initial;
      quiet = 0;
      // Only a change in the rows wakes the status side; a poll that finds the same rows just
      // lengthens the quiet spell.
      wake(*engine->status_tx_);
      continue;
    }
    quiet = saturating_increment(quiet);
    if (quiet >= 3)
      delay = std::min(delay * 2, timings.runtime_status_max);
  }
}

}  // namespace vellumtide::sync_engine
