// The root-watcher health rule both programs supervise by, and the rescans
// that follow a restart.

#include "core/sync/root_supervisor.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"

namespace vellumtide::root_supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watcher::WatcherHealth;

// Runs a table of health reports through restart_reason, with one configured root and a 90 s
// limit, then drives rescan_engines with fake engines that append to one shared list. The table
// fixes which finding wins when several hold at once: a dead liveness task, then a wrong root,
// then age, which counts only while the canary is not failing. The shared list shows order,
// repeats and omissions across engines.
TEST(SupervisorDecision, RestartReasons) {
  const fs::path root = "/home/u/sync";
  auto healthy = [&] {
    WatcherHealth health;
    health.root = root;
    health.liveness_alive = true;
    health.since_last_event = 5s;
    return health;
  };
  struct Case {
    std::string why;
    std::optional<WatcherHealth> health;
    // Empty means the watcher is left running.
    std::optional<std::string_view> reason;
  };
  std::vector<Case> cases;
  cases.push_back({"empty slot", std::nullopt, "not started"});
  cases.push_back({"healthy", healthy(), std::nullopt});
  {
    auto h = healthy();
    h.liveness_alive = false;
    h.since_last_event = 500s;
    h.canary_failing = true;
    cases.push_back({"dead liveness task comes first, failing canary or not", h, "liveness task died"});
  }
  {
    auto h = healthy();
    h.root = "/home/u/old-sync";
    cases.push_back({"another folder", h, "watching a stale sync root"});
    h.canary_failing = true;
    // 24 h is far over the limit, but a failing canary cancels the age check; the root has to be
    // judged before that exemption applies.
    h.since_last_event = 24h;
    cases.push_back({"another folder with a failing canary", h, "watching a stale sync root"});
  }
  {
    auto h = healthy();
    // The trailing slash gives the path an extra empty element, so plain path equality would call
    // these two folders different.
    h.root = "/home/u//sync/";
    cases.push_back({"the same folder spelt otherwise", h, std::nullopt});
  }
  {
    auto h = healthy();
    h.since_last_event = 90s;
    cases.push_back({"90 s is still healthy", h, std::nullopt});
    // The limit itself is still allowed: 90 000 ms passes and 90 001 ms does not.
    h.since_last_event = 90'001ms;
    cases.push_back({"90.001 s is stalled", h, "stalled"});
  }
  {
    auto h = healthy();
    h.since_last_event = 24h;
    h.canary_failing = true;
    cases.push_back({"a failing canary says nothing about the age", h, std::nullopt});
  }
  {
    auto h = healthy();
    h.unwatched_folders = 4;
    cases.push_back({"folders left unwatched are no reason to restart", h, std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(restart_reason(c.health, root, 90s), c.reason);
  }
}

// Records its rescans in a shared list; throws when told to.
class ListedEngine final : public watcher::WatchedEngine {
 public:
  // The list is held by reference and must outlive the engine.
  ListedEngine(std::string id, std::vector<std::string>& rescans, bool throws = false)
      : id_(std::move(id)), rescans_(rescans), throws_(throws) {}
  std::string project_id() const override { return id_; }
  fs::path project_dir() const override { return "/sync/ws/" + id_; }
  bool is_suppressed(const fs::path&) override { return false; }
  void rescan_disk_inner(bool warn_if_changed) override {
    // Recorded before the throw, so a failed rescan still shows up in the list.
    rescans_.push_back(id_ + (warn_if_changed ? " (warned)" : ""));
    if (throws_)
      throw Error("listing states: Permission denied");
    // The stop comes from inside a running rescan, which still finishes; only the engines after it
    // are skipped.
    if (stop_after)
      stop_after->request_stop();
  }
  void apply_from_disk(const watcher::DiskApply&) override {}

  // Not owned; null means this engine never asks for a stop.
  std::stop_source* stop_after = nullptr;

 private:
  std::string id_;
  std::vector<std::string>& rescans_;
  bool throws_;
};

TEST(RescanEngines, EachOnceInOrderPastAFailureUntilStopped) {
  logging::ScopedCapture capture;
  auto log = logging::get("test::supervisor");
  std::vector<std::string> rescans;
  auto a = std::make_shared<ListedEngine>("a", rescans);
  auto b = std::make_shared<ListedEngine>("b", rescans, true);
  auto c = std::make_shared<ListedEngine>("c", rescans);
  auto d = std::make_shared<ListedEngine>("d", rescans);
  rescan_engines({a, b, c}, *log);
  EXPECT_EQ(rescans, (std::vector<std::string>{"a (warned)", "b (warned)", "c (warned)"}));
  // The list is compared whole, so successful rescans must log nothing.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"[supervisor] rescan of b failed: listing states: Permission denied"}));

  rescans.clear();
  std::stop_source stop;
  c->stop_after = &stop;
  // c requests the stop during its own rescan, so d is never reached.
  rescan_engines({a, c, d}, *log, stop.get_token());
  EXPECT_EQ(rescans, (std::vector<std::string>{"a (warned)", "c (warned)"}));
}

}  // namespace
}  // namespace vellumtide::root_supervisor
