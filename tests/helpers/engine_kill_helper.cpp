// Started by the kill loop: runs one project's engine, with the real
// watcher over ROOT, against the backend at URL until it is killed. Writes
// ROOT/.ready once the engine has started.
//
//   engine_kill_helper URL ROOT PROJECT_ID

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"

int main(int argc, char** argv) {
  using namespace vellumtide;
  using std::chrono::milliseconds;
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine_kill_helper URL ROOT PROJECT_ID\n");
    return 2;
  }
  const std::filesystem::path root = argv[2];
  try {
    // Declared before the engine and the watcher, so if a later step throws, both are destroyed
    // while the executor they were given still exists.
    runtime::Runtime rt{2};
    // block_on waits for the asynchronous start, so the engine is complete before it is
    // registered. The delays of 20 to 400 ms let many flushes and pulls fit into a short life; the
    // rescan interval of 60 s is longer than such a run.
    auto engine = rt.block_on(sync_engine::SyncEngine::start({
        .project_id = argv[3],
        .project_dir = root / "project",
        .client = convex_client::ConvexHttpClient(argv[1]),
        .session_id = "vellumtide-daemon:kill-loop",
        .executor = rt.executor(),
        .timings = {.flush_settle = milliseconds(20),
                    .flush_retry_initial = milliseconds(100),
                    .flush_retry_max = milliseconds(400),
                    .pull_initial = milliseconds(100),
                    .pull_max = milliseconds(400),
                    .disk_settle = milliseconds(50),
                    .status_settle = milliseconds(50),
                    .rescan_interval = milliseconds(60'000)},
    }));
    auto registry = std::make_shared<watcher::EngineRegistry>();
    // The engine is registered under its project folder before the watcher starts, so even the
    // first file event can find it.
    locks::lock_recover(*registry)->emplace(engine->project_dir, sync_engine::watched_engine(engine));
    std::optional<watcher::RootWatcher> watcher(watcher::RootWatcher::start(rt.executor(), root, registry));
    // Written last, so the file's existence means that the watcher is running too. It stays empty.
    std::fclose(std::fopen((root / ".ready").c_str(), "w"));
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", format_chain(e).c_str());
    return 1;
  }
}
