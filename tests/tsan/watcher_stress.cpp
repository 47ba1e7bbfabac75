// The root watcher over real inotify under ThreadSanitizer: a writer thread
// keeps changing project files and making and removing folders, a reader
// polls health, the liveness task probes and rebuilds the debounced watcher
// every few milliseconds (a short wait makes it find stalls), and the engines
// are called from the watcher threads. Any race report fails the test; so
// does an engine that never hears of an edit.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "core/sync/watcher.hpp"

namespace fs = std::filesystem;
using namespace vellumtide;
using namespace std::chrono_literals;

namespace {

void check(bool ok, const char* what) {
  if (ok)
    return;
  std::fprintf(stderr, "watcher stress: %s\n", what);
  std::exit(1);
}

class CountingEngine final : public watcher::WatchedEngine {
 public:
  explicit CountingEngine(fs::path dir) : dir_(std::move(dir)) {}
  std::string project_id() const override { return "p"; }
  fs::path project_dir() const override { return dir_; }
  bool is_suppressed(const fs::path&) override { return false; }
  void rescan_disk_inner(bool) override { rescans.fetch_add(1); }
  void apply_from_disk(const watcher::DiskApply&) override { applies.fetch_add(1); }
  std::atomic<int> rescans{0};
  std::atomic<int> applies{0};

 private:
  fs::path dir_;
};

}  // namespace

int main() {
  char pattern[] = "/tmp/vellumtide-watcher-stress-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  const fs::path root = pattern;
  const fs::path project = root / "ws" / "p";
  fs::create_directories(project / "states");
  auto engine = std::make_shared<CountingEngine>(project);
  auto registry = std::make_shared<watcher::EngineRegistry>();
  locks::lock_recover(*registry)->emplace(project, engine);

  {
    runtime::Runtime rt(4);
    watcher::Options options;
    options.timings.debounce = 2ms;
    options.timings.canary_interval = 3ms;
    options.timings.canary_wait = 1ms;  // often too short: rebuilds
    auto root_watcher = watcher::RootWatcher::start(rt.executor(), root, registry, options);

    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < 400; ++i) {
        std::ofstream(project / "states" / ("s" + std::to_string(i % 7) + ".jsx")) << i;
        fs::create_directories(project / "tmpdir" / std::to_string(i % 3));
        if (i % 5 == 0)
          fs::remove_all(project / "tmpdir");
        std::this_thread::sleep_for(1ms);
      }
      done = true;
    });
    std::thread reader([&] {
      while (!done) {
        auto health = root_watcher.health();
        check(health.root == root, "health names another root");
        std::this_thread::sleep_for(200us);
      }
    });
    writer.join();
    reader.join();
    for (int i = 0; i < 2000 && engine->applies.load() == 0; ++i)
      std::this_thread::sleep_for(1ms);
    check(engine->applies.load() > 0, "no edit reached the engine");
    rt.block_on(root_watcher.stop());
  }
  fs::remove_all(root);
  return 0;
}
