#pragma once
// A project engine against the Node fake backend, with a fixed clock, a
// temporary project folder and a sleeper that records the engine's waits:
// the fixture of the engine's tests.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/clock.hpp"
#include "core/base/encoding.hpp"
#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/sync_engine.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::sync_engine {

inline const std::string kProject = "proj_1";
inline const std::string kSession = "vellumtide-daemon:5b0f1e9e-6d1c-4d55-9a3c-1f0b7f0f2a11";

// The update of one transaction of `edit` on a fresh document of `client`.
template <class Edit>
inline ycrdt::Bytes update_of(std::uint64_t client, Edit edit) {
  ycrdt::Doc doc(ycrdt::DocOptions{.client_id = client});
  ycrdt::Bytes out;
  doc.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { out = u; });
  {
    auto txn = doc.write();
    edit(txn);
  }
  return out;
}

// Another client setting meta[key] = value.
inline ycrdt::Bytes peer_update(std::uint64_t client, const std::string& key, const std::string& value) {
  return update_of(client, [&](ycrdt::WriteTxn& txn) { txn.get_or_create_map("meta").insert(txn, key, value); });
}

inline std::string as_string(const ycrdt::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using testing::eventually;

inline bool contains_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Dates a file at epoch ms, as the engine's rescan reads it.
inline void set_mtime(const std::filesystem::path& path, std::uint64_t epoch_ms) {
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(epoch_ms)};
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

// Records every wait the engine asks for and sleeps 1 ms instead; `hook`
// runs (on the engine's task) at each call with the wait's kind and its
// index among the calls of that kind. A wait `held` answers true for lasts
// until it is cancelled.
struct RecordingSleeper {
  std::mutex mutex;
  std::vector<std::pair<Wait, std::chrono::milliseconds>> calls;
  std::function<void(Wait, std::size_t)> hook;
  std::function<bool(Wait, std::size_t)> held;

  Sleeper sleeper() {
    return [this](Wait what, std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex);
        index = static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == what; }));
        calls.emplace_back(what, duration);
      }
      if (hook)
        hook(what, index);
      const bool hold = held && held(what, index);
      co_await runtime::sleep_for(hold ? std::chrono::milliseconds(std::chrono::hours(1))
                                       : std::chrono::milliseconds(1));
    };
  }
  std::vector<std::int64_t> of(Wait what) {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> out;
    for (const auto& [w, d] : calls)
      if (w == what)
        out.push_back(d.count());
    return out;
  }
};

struct SyncEngineTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::FakeBackend backend;
  FixedClock clock;
  testing::TempDir dir;
  RecordingSleeper sleeps;
  // Given to every engine made after it is set.
  std::shared_ptr<state_status::StatusFileWriter> status_writer;
  std::shared_ptr<SyncEngine> engine = make_engine();

  ~SyncEngineTest() override { rt.block_on(engine->stop()); }

  std::shared_ptr<SyncEngine> make_engine(Timings timings = {}, bool recorded = false) {
    return SyncEngine::create({
        .project_id = kProject,
        .project_dir = dir.path(),
        .client = convex_client::ConvexHttpClient(backend.url()),
        .session_id = kSession,
        .executor = rt.executor(),
        .clock = &clock,
        .timings = timings,
        .sleeper = recorded ? sleeps.sleeper() : Sleeper{},
        .status_writer = status_writer,
    });
  }
  void replace_engine(Timings timings, bool recorded) {
    rt.block_on(engine->stop());
    engine = make_engine(timings, recorded);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  std::string error_of(boost::asio::awaitable<bool> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& e) {
      return format_chain(e);
    }
    return "(no error)";
  }

  // Seeds a log row; returns its id.
  std::string seed(const ycrdt::Bytes& update, std::optional<double> time = std::nullopt,
                   const std::string& client = "peer", bool raw = false) {
    json::Json input = {{"projectId", kProject}, {"clientId", client}, {"update", encoding::base64_encode(as_string(update))}};
    if (time)
      input["creationTime"] = *time;
    if (raw)
      input["raw"] = true;
    return backend.control("POST", "/_control/yjs/append", input).at("_id").get<std::string>();
  }
  json::Json rows() { return backend.control("POST", "/_control/yjs/rows", {{"projectId", kProject}}); }
  // What the log's appended updates converge to, as yjs reads it.
  json::Json log_meta() {
    return backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}}).at("json").at("meta");
  }
  json::Json engine_meta() {
    auto meta = engine->doc->get_or_create_map("meta");
    auto txn = engine->doc->read();
    return json::parse_strict(meta.to_json(txn));
  }
  // The argument objects of every call to `path`, oldest first.
  std::vector<json::Json> args_of(std::string_view path) {
    std::vector<json::Json> out;
    for (const auto& entry : backend.calls_to(path))
      out.push_back(json::parse_strict(entry.at("body").get<std::string>()).at("args").at(0));
    return out;
  }

  void local_edit(const std::string& key, const std::string& value, ycrdt::Origin origin = std::string(kOriginLocal)) {
    auto meta = engine->doc->get_or_create_map("meta");
    auto txn = engine->doc->write(std::move(origin));
    meta.insert(txn, key, value);
  }
  std::size_t queued() { return lock_pending(*engine->pending, *engine->push_failures)->size(); }
  std::size_t drain(WakeChannel& channel) {
    std::size_t n = 0;
    while (channel.try_receive([](boost::system::error_code, std::monostate) {}))
      ++n;
    return n;
  }
};

}  // namespace vellumtide::sync_engine
