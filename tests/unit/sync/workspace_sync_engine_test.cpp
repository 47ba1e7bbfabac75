#include "core/sync/workspace_sync_engine.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::workspace_sync_engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::read_text;
using testing::write_text;

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// ---- State ----

TEST_F(WorkspaceEngineTest, SnapshotIsInByteOrderAndEveryRecordNotifies) {
  for (const auto& [id, slug] : std::vector<std::pair<std::string, std::string>>{
           {"d1", "ab"}, {"d2", "b"}, {"d3", "a"}, {"d4", "B"}})
    put_row(ds_row(id, slug, 10, slug + ": yaml\n"));
  make_engine();
  ASSERT_TRUE(pull());
  engine->mark_build_phase("b", "bundling");

  std::vector<std::string> slugs;
  for (const auto& row : engine->ds_snapshot())
    slugs.push_back(row.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(engine->ds_snapshot()[3].build_phase->phase, "bundling");

  // The emitter is called once when set; a second one is dropped unheard.
  std::atomic<int> first{0}, second{0};
  engine->set_state_change_emitter([&] { ++first; });
  EXPECT_EQ(first.load(), 1);
  engine->set_state_change_emitter([&] { ++second; });
  EXPECT_EQ(first.load(), 1);

  // Unknown slugs drop the value and still notify once each.
  engine->record_status("nope", DesignSystemStatus{.ok = true});
  engine->record_local_edit("nope", "x");
  engine->record_local_publish("nope", PublishedBundle{.js_hash = "h"});
  engine->clear_build_phase("nope");
  EXPECT_EQ(first.load(), 5);
  EXPECT_EQ(second.load(), 0);
  EXPECT_FALSE(engine->known_for_slug("nope"));
  EXPECT_EQ(engine->ds_snapshot().size(), 4u);

  // A known slug takes the edit, with the edit's time.
  clock.advance(std::chrono::hours(1));
  engine->record_local_edit("a", "a: edited\n");
  EXPECT_EQ(engine->known_for_slug("a")->yaml, "a: edited\n");
  EXPECT_EQ(engine->known_for_slug("a")->updated_at, static_cast<double>(clock.now_ms()));
}

TEST_F(WorkspaceEngineTest, SelfWriteStampsHideTheirPathFor800Milliseconds) {
  make_engine();
  const fs::path path = "/sync/acme/_design-systems/kit.yaml";
  struct {
    const char* probe;
    milliseconds after;
    bool suppressed;
  } cases[] = {
      {"/sync/acme/_design-systems/kit.yaml", milliseconds(0), true},
      {"/sync//acme/_design-systems/kit.yaml", milliseconds(0), true},  // a doubled separator still matches
      {"/sync/acme/_design-systems/Kit.yaml", milliseconds(0), false},  // another case does not
      {"/sync/acme/_design-systems/other.yaml", milliseconds(0), false},
      {"/sync/acme/_design-systems/kit.yaml", milliseconds(799), true},
      {"/sync/acme/_design-systems/kit.yaml", milliseconds(1), false},  // 800 ms: expired and dropped
  };
  engine->stamp_written(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.probe) + " +" + std::to_string(c.after.count()));
    clock.advance(c.after);
    EXPECT_EQ(engine->is_suppressed(c.probe), c.suppressed);
  }
}

TEST_F(WorkspaceEngineTest, UnchangedDocumentIsNotRewrittenButStillStamped) {
  make_engine();
  engine->write_status_md();
  const fs::path status = ds_file("_status.md");
  ASSERT_EQ(read_text(status), "status\n");
  const ino_t before = inode_of(status);

  clock.advance(milliseconds(5'000));  // the first stamp has expired
  ASSERT_FALSE(engine->is_suppressed(status));
  engine->write_status_md();
  EXPECT_EQ(inode_of(status), before);  // an atomic write would have replaced the file
  EXPECT_TRUE(engine->is_suppressed(status));
}

// ---- Pull ----

TEST_F(WorkspaceEngineTest, FirstPassFetchesEverythingInOneCallAndWritesBothFiles) {
  json::Json kit = ds_row("d1", "kit", 100, "name: Kit\n  no final newline");
  kit["bundleExports"] = {"Button", "Card", "Button"};
  put_row(kit);
  put_row(ds_row("d2", "base", 100, "name: Base\n"));
  make_engine();
  std::atomic<int> notified{0};
  engine->set_state_change_emitter([&] { ++notified; });

  EXPECT_TRUE(pull());
  const auto fetches = args_of("designSystems:getYamlByIds");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0], json::Json({{"ids", {"d2", "d1"}}}));  // in slug order
  EXPECT_EQ(read_text(ds_file("kit.yaml")), "name: Kit\n  no final newline");
  EXPECT_EQ(read_text(ds_file("kit.exports.txt")),
            "# Named exports from the published bundle for `kit`.\n"
            "# Auto-generated; safe to ignore. Use this list when authoring\n"
            "# the manifest's `scope:` block \xE2\x80\x94 copy the names you want exposed\n"
            "# in state JSX (skip hooks, contexts, utilities).\n"
            "\n"
            "Button\nCard\nButton\n");
  EXPECT_EQ(read_text(ds_file("base.yaml")), "name: Base\n");
  EXPECT_FALSE(fs::exists(ds_file("base.exports.txt")));
  EXPECT_EQ(read_text(ds_file("_status.md")), "status\nbase unchecked\nkit unchecked\n");
  EXPECT_EQ(read_text(ds_file("_reference.md")), "reference\nbase unchecked\nkit unchecked\n");
  EXPECT_EQ(notified.load(), 2);  // once when set, once for the pass
  // Every written file is stamped as the engine's own.
  EXPECT_TRUE(engine->is_suppressed(ds_file("kit.exports.txt")));

  // Nothing changed: one listing call, no fetch.
  const std::size_t calls = backend.log().size();
  EXPECT_FALSE(pull());
  EXPECT_EQ(backend.log().size(), calls + 1);
}

TEST_F(WorkspaceEngineTest, OnlyGrowingUpdatedAtIsFetchedAndRemovedRowsLoseTheirFiles) {
  json::Json kit = ds_row("d1", "kit", 100, "v1\n");
  kit["bundleExports"] = {"Button"};
  put_row(kit);
  put_row(ds_row("d2", "base", 100, "base\n"));
  make_engine();
  ASSERT_TRUE(pull());

  put_row(ds_row("d2", "base", 100, "same time\n"));  // equal: not fetched
  EXPECT_FALSE(pull());
  put_row(ds_row("d2", "base", 99, "older\n"));  // smaller: not fetched
  EXPECT_FALSE(pull());
  EXPECT_EQ(read_text(ds_file("base.yaml")), "base\n");

  put_row(ds_row("d2", "base", 101, "newer\n"));
  EXPECT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("base.yaml")), "newer\n");
  EXPECT_EQ(args_of("designSystems:getYamlByIds").back(), json::Json({{"ids", {"d2"}}}));

  remove_row("d1");
  EXPECT_TRUE(pull());
  EXPECT_FALSE(fs::exists(ds_file("kit.yaml")));
  EXPECT_FALSE(fs::exists(ds_file("kit.exports.txt")));
  EXPECT_FALSE(engine->known_for_slug("kit"));

  // Of two listed rows with one slug the later wins.
  put_row(ds_row("d3", "dup", 5, "first\n"));
  put_row(ds_row("d4", "dup", 5, "second\n"));
  EXPECT_TRUE(pull());
  EXPECT_EQ(args_of("designSystems:getYamlByIds").back(), json::Json({{"ids", {"d4"}}}));
  EXPECT_EQ(read_text(ds_file("dup.yaml")), "second\n");
  EXPECT_EQ(engine->known_for_slug("dup")->id, "d4");

  // Removed and made again under its slug in one pass's time: another row,
  // whose clock reads earlier than the one it replaces.
  remove_row("d2");
  put_row(ds_row("d5", "base", 7, "made again\n"));
  EXPECT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("base.yaml")), "made again\n");
  EXPECT_EQ(engine->known_for_slug("base")->id, "d5");
  EXPECT_FALSE(pull());
}

// A design system's row showing a bundle another daemon published.
json::Json published_by_another(const std::string& id, const std::string& slug, double updated_at,
                                const std::string& yaml) {
  json::Json row = ds_row(id, slug, updated_at, yaml);
  row["publishedBundle"] = {{"jsHash", "theirs1234567"}, {"publishedAt", 5}, {"publishedBy", "u"}};
  return row;
}

TEST_F(WorkspaceEngineTest, ForeignPublishWarnsOncePerObservation) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine();
  ASSERT_TRUE(pull());
  engine->record_local_publish("kit", PublishedBundle{.js_hash = "ours5678abcdef"});

  logging::ScopedCapture capture;
  const std::string warning = fmt::format(
      "[ws:ws_1] another daemon published `kit` at {} (server hash `theirs12`, our last `ours5678`). Two daemons "
      "publishing the same slug will race \xE2\x80\x94 confirm only one is responsible.",
      clock.now_ms());
  for (double updated_at : {2.0, 3.0}) {
    put_row(published_by_another("d1", "kit", updated_at, "kit\n"));
    ASSERT_TRUE(pull());
  }
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] another daemon published"), 1u);
  EXPECT_TRUE(has_line(capture.messages(), warning));
  EXPECT_EQ(engine->known_for_slug("kit")->foreign_publish_observed_at, static_cast<double>(clock.now_ms()));

  // Our own publish clears the observation; the next difference warns again.
  engine->record_local_publish("kit", PublishedBundle{.js_hash = "ours5678abcdef"});
  EXPECT_FALSE(engine->known_for_slug("kit")->foreign_publish_observed_at);
  put_row(published_by_another("d1", "kit", 4, "kit\n"));
  ASSERT_TRUE(pull());
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] another daemon published"), 2u);
}

// A row whose file cannot be written is fetched again by every pass: its
// foreign publish warns once, when the row is written and recorded.
TEST_F(WorkspaceEngineTest, ForeignPublishOfARowNotWrittenYetWarnsOnceItIs) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine();
  ASSERT_TRUE(pull());
  engine->record_local_publish("pub", PublishedBundle{.js_hash = "ours5678abcdef"});
  logging::ScopedCapture capture;
  fs::create_directories(ds_file("pub.yaml") / "inside");  // where pub.yaml goes
  for (double updated_at : {1.0, 2.0}) {
    put_row(published_by_another("d2", "pub", updated_at, "pub\n"));
    pull();
  }
  EXPECT_FALSE(engine->known_for_slug("pub"));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] another daemon published"), 0u);

  fs::remove_all(ds_file("pub.yaml"));
  put_row(published_by_another("d2", "pub", 3, "pub\n"));
  ASSERT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("pub.yaml")), "pub\n");
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] another daemon published `pub`"), 1u);
  EXPECT_EQ(engine->known_for_slug("pub")->foreign_publish_observed_at, static_cast<double>(clock.now_ms()));
}

TEST_F(WorkspaceEngineTest, FreshRegisteredLiveSlugIsScheduledForItsFirstBuild) {
  testing::TempDir repo;
  services->registry = {{kWorkspace, "kit", repo.path()}};
  put_row(ds_row("d1", "kit", 1, kLiveYaml));
  put_row(ds_row("d2", "other", 1, kLiveYaml));  // not registered here
  make_engine(Timings{.build_settle = milliseconds(300)});

  logging::ScopedCapture capture;
  ASSERT_TRUE(pull());
  EXPECT_TRUE(has_line(capture.messages(), "[ws:ws_1] discovered freshly-init-live'd slug kit, scheduling initial build"));
  EXPECT_TRUE(has_line(capture.messages(),
                       "[ws:ws_1] auto-scheduling initial build for unbuilt local slug `kit` (registered + unpublished)"));
  ASSERT_TRUE(eventually([&] { return services->build_count() >= 1; }));
  // Both requests came before the settle wait ended: one build.
  ASSERT_TRUE(eventually([&] { return count_prefix(capture.messages(), "[ws:ws_1] local build published kit") == 1; }));
  EXPECT_EQ(services->build_count(), 1u);

  // The automatic first build is scheduled once in the engine's life.
  put_row(ds_row("d2", "other", 2, kLiveYaml));
  ASSERT_TRUE(pull());
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] auto-scheduling initial build"), 1u);
}

TEST_F(WorkspaceEngineTest, FailedPassesReportWhatFailed) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine();

  backend.script({{"match", "designSystems:listMetaForWorkspace"}, {"status", 500}, {"body", "down"}});
  EXPECT_EQ(pull_error(), "listMetaForWorkspace: HTTP 500 calling designSystems:listMetaForWorkspace: down");

  backend.script({{"match", "designSystems:getYamlByIds"}, {"status", 500}, {"body", "down"}});
  EXPECT_EQ(pull_error(), "getYamlByIds: HTTP 500 calling designSystems:getYamlByIds: down");
  EXPECT_FALSE(engine->known_for_slug("kit"));
}

TEST_F(WorkspaceEngineTest, OneBadRowNeverStopsThePass) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  put_row(ds_row("d2", "fine", 1, "fine\n"));
  put_row(ds_row("d3", "big", 1, std::string(live_source::manifest::ReadLimits{}.max_input_bytes + 1, 'y')));
  make_engine();
  logging::ScopedCapture capture;

  // A folder where kit.yaml goes: that row alone is skipped, warned once and
  // not recorded, so later passes try it again.
  fs::create_directories(ds_file("kit.yaml") / "inside");
  EXPECT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("fine.yaml")), "fine\n");
  EXPECT_EQ(read_text(ds_file("_status.md")), "status\nfine unchecked\n");
  EXPECT_FALSE(engine->known_for_slug("kit"));
  EXPECT_FALSE(pull());
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] skipping design system kit: writing " +
                                                 ds_file("kit.yaml").string() + ": "),
            1u);
  // The oversized row was fetched once; it waits for a newer version.
  const auto fetches = args_of("designSystems:getYamlByIds");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1], json::Json({{"ids", {"d1"}}}));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] skipping design system big: its YAML is"), 1u);
  fs::remove_all(ds_file("kit.yaml"));
  EXPECT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("kit.yaml")), "kit\n");
  put_row(ds_row("d3", "big", 2, "small now\n"));
  EXPECT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("big.yaml")), "small now\n");

  // The folder is made again when it was removed.
  fs::remove_all(engine->ds_dir);
  put_row(ds_row("d2", "fine", 2, "fine v2\n"));
  EXPECT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("fine.yaml")), "fine v2\n");
}

TEST_F(WorkspaceEngineTest, RowsAreFetchedInBatchesThatFitTheReplyCap) {
  // A reply cap of 64 KiB, rows of 20 kB: ten of them never fit in one reply.
  client = convex_client::ConvexHttpClient(backend.url(), {.max_call_reply_bytes = 64 << 10});
  client.with_token(backend.session().at("token").get<std::string>());
  auto yaml = [](int i, int version) { return fmt::format("v{}: {}\n", version, std::string(20'000, 'a' + i)); };
  for (int i = 0; i < 10; ++i)
    put_row(ds_row(fmt::format("d{}", i), fmt::format("kit{}", i), 1, yaml(i, 1)));
  put_row(ds_row("big", "big", 1, "big: " + std::string(100'000, 'x') + "\n"));  // alone over the cap
  make_engine();
  logging::ScopedCapture capture;

  EXPECT_TRUE(pull());
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(read_text(ds_file(fmt::format("kit{}.yaml", i))), yaml(i, 1)) << i;
  EXPECT_FALSE(fs::exists(ds_file("big.yaml")));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] skipping design system big: its row does not fit in a reply: "),
            1u);
  const std::size_t first_pass = args_of("designSystems:getYamlByIds").size();

  // Nothing new: nothing fetched, the big row included. New versions of all
  // ten: fetched at the size that fitted, no reply over the cap again.
  EXPECT_FALSE(pull());
  EXPECT_EQ(args_of("designSystems:getYamlByIds").size(), first_pass);
  for (int i = 0; i < 10; ++i)
    put_row(ds_row(fmt::format("d{}", i), fmt::format("kit{}", i), 2, yaml(i, 2)));
  EXPECT_TRUE(pull());
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(read_text(ds_file(fmt::format("kit{}.yaml", i))), yaml(i, 2)) << i;
  const auto fetches = args_of("designSystems:getYamlByIds");
  std::size_t asked = 0;
  for (std::size_t i = first_pass; i < fetches.size(); ++i)
    asked += fetches[i].at("ids").size();
  EXPECT_EQ(asked, 10u) << "each row asked for once";
}

TEST_F(WorkspaceEngineTest, AReplyRowIsAppliedOnlyAsListed) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine();
  logging::ScopedCapture capture;
  // The reply renames the row and adds one nobody asked for.
  const json::Json reply = json::Json::array({ds_row("d1", "other", 1, "x\n"), ds_row("d9", "kit", 1, "y\n")});
  backend.script({{"match", "designSystems:getYamlByIds"},
                  {"json", {{"status", "success"}, {"value", reply}}},
                  {"times", 2}});
  EXPECT_FALSE(pull());
  EXPECT_FALSE(pull());
  EXPECT_FALSE(fs::exists(ds_file("other.yaml")));
  EXPECT_FALSE(fs::exists(ds_file("kit.yaml")));
  EXPECT_FALSE(engine->known_for_slug("other"));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] skipping design system d1 of the reply: the listing named no "
                                             "such id with the slug \"other\""),
            1u);
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] skipping design system d9 of the reply"), 1u);
  EXPECT_TRUE(pull());
  EXPECT_EQ(read_text(ds_file("kit.yaml")), "kit\n");
}

// A fixed clock that calls back at the first reading of the wall time (or
// of the monotonic time) once armed. In its row writes the pull reads the
// wall time only to name a trash copy, the monotonic time only to stamp a
// file it is about to write.
class TrippingClock final : public Clock {
 public:
  enum class Reading { Wall, Monotonic };
  explicit TrippingClock(std::function<void()> trip, Reading reading = Reading::Wall)
      : trip_(std::move(trip)), reading_(reading) {}
  WallTime now() const override {
    if (reading_ == Reading::Wall && armed_.exchange(false))
      trip_();
    return inner_.now();
  }
  MonoTime monotonic() const override {
    if (reading_ == Reading::Monotonic && armed_.exchange(false))
      trip_();
    return inner_.monotonic();
  }
  void arm() { armed_ = true; }

 private:
  FixedClock inner_;
  std::function<void()> trip_;
  Reading reading_;
  mutable std::atomic<bool> armed_{false};
};

TEST_F(WorkspaceEngineTest, ACancelledPassEndsAtItsNextWaitWithoutBlamingARow) {
  for (const char* slug : {"a", "b", "c"})
    put_row(ds_row(std::string("d-") + slug, slug, 1, std::string(slug) + "\n"));
  // An edit left in a.yaml: the pass keeps a copy, reading the clock, and is
  // cancelled right then (as a newer build request cancels the pull before a
  // first build).
  runtime::Notify cancel;
  TrippingClock tripping([&] { cancel.notify_one(); });
  StartOptions cancellable = options();
  cancellable.clock = &tripping;
  engine = WorkspaceSyncEngine::create(std::move(cancellable));
  fs::create_directories(engine->ds_dir);
  write_text(ds_file("a.yaml"), "a: offline\n");
  logging::ScopedCapture capture;
  tripping.arm();
  const auto raced = run(runtime::race(engine->pull_and_apply(), cancel.notified()));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] skipping design system"), 0u);
  EXPECT_FALSE(engine->known_for_slug("c"));

  // The next pass does the rest.
  EXPECT_TRUE(pull());
  for (const char* slug : {"a", "b", "c"})
    EXPECT_EQ(read_text(ds_file(std::string(slug) + ".yaml")), std::string(slug) + "\n");
  finish_engine();  // before the clock goes
}

// The file of a new row is the engine's own, and its row known, from the
// moment it appears: a save that follows at once is pushed, however long
// the pass takes to go on after its write.
TEST_F(WorkspaceEngineTest, ASaveRightAfterANewRowsFileAppearsIsPushed) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  // Just before the write the pass's strand gets a task that holds it, so
  // the pass goes on only once the test lets it; the runtime's other thread
  // takes the saves.
  const auto pass_strand = boost::asio::make_strand(rt.executor());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  auto let_pass_go = [&] {
    if (!std::exchange(let_go, true))
      release.set_value();
  };
  TrippingClock tripping([&] { boost::asio::post(pass_strand, [released] { released.wait(); }); },
                         TrippingClock::Reading::Monotonic);
  // However the test ends, the pass goes on and ends before the clock goes.
  struct Ending {
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{[&] {
    let_pass_go();
    finish_engine();
  }};
  StartOptions held_options = options();
  held_options.clock = &tripping;
  engine = WorkspaceSyncEngine::create(std::move(held_options));
  fs::create_directories(engine->ds_dir);
  tripping.arm();
  std::future<bool> pulled = boost::asio::co_spawn(pass_strand, engine->pull_and_apply(), boost::asio::use_future);
  const fs::path kit = ds_file("kit.yaml");
  ASSERT_TRUE(eventually([&] { return fs::exists(kit) && read_text(kit) == "kit\n"; }));

  // The pull's own write, then a save, each taken as the watcher takes it.
  logging::ScopedCapture capture;
  run(engine->push_local_edit("kit"));
  EXPECT_TRUE(has_line(capture.messages(), "[ws-watcher] unchanged (the engine's own text): " + kit.string()));
  write_text(kit, "kit: saved\n");
  run(engine->push_local_edit("kit"));
  let_pass_go();
  EXPECT_TRUE(pulled.get());
  ASSERT_EQ(args_of("designSystems:update").size(), 1u);
  EXPECT_EQ(args_of("designSystems:update")[0], json::Json({{"designSystemId", "d1"}, {"yaml", "kit: saved\n"}}));
  EXPECT_EQ(engine->known_for_slug("kit")->yaml, "kit: saved\n");
}

TEST(DesignSystemSlugs, OnlyOneFileNameThatMapsBackToItsSlug) {
  struct {
    std::string slug;
    const char* problem;  // null: usable
  } cases[] = {
      {"kit", nullptr},
      {"a.yml", nullptr},
      {"yaml", nullptr},
      {"a.YAML", nullptr},  // the watcher's ".yaml" is lower case only
      {"x.yaml", "ends in .yaml, so its file would name another design system"},
      {".yaml", "ends in .yaml, so its file would name another design system"},
      {"../escape", "is not a single file name"},
      {"", "is not a single file name"},
      {std::string(200, 'k'), nullptr},
      {std::string(201, 'k'), "is longer than 200 bytes"},
      {"a\nb", "holds control characters"},
      {"a\x1b[2Jb", "holds control characters"},
      {"a\x7f", "holds control characters"},
      {"a\xc2\x85", "holds control characters"},  // U+0085, a C1 line break
      {"caf\xc3\xa9", nullptr},
      {"a\xff", "is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    const std::optional<std::string> problem = ds_slug_problem(c.slug);
    if (c.problem == nullptr)
      EXPECT_FALSE(problem) << *problem;
    else
      EXPECT_EQ(problem.value_or("(usable)"), c.problem);
  }
  EXPECT_EQ(slug_of_yaml_name("kit.yaml"), "kit");
  EXPECT_EQ(slug_of_yaml_name("kit.yaml.yaml"), std::nullopt);
  EXPECT_EQ(slug_of_yaml_name(".yaml"), std::nullopt);
  EXPECT_EQ(slug_of_yaml_name("kit.YAML"), std::nullopt);
}

TEST_F(WorkspaceEngineTest, RowsWithUnusableSlugsOrOversizedYamlAreSkipped) {
  put_row(ds_row("d1", "../escape", 1, "x\n"));
  put_row(ds_row("d2", "a/b", 1, "x\n"));
  put_row(ds_row("d3", "..", 1, "x\n"));
  put_row(ds_row("d4", "big", 1, std::string(live_source::manifest::ReadLimits{}.max_input_bytes + 1, 'y')));
  put_row(ds_row("d5", "kit", 1, "kit\n"));
  // Its file would be kit.yaml.yaml, which must never read as kit's.
  put_row(ds_row("d6", "kit.yaml", 1, "stolen\n"));
  make_engine();

  logging::ScopedCapture capture;
  EXPECT_TRUE(pull());
  EXPECT_TRUE(has_line(capture.messages(),
                       "[ws:ws_1] skipping design system d1: its slug \"../escape\" is not a single file name"));
  EXPECT_TRUE(has_line(capture.messages(), "[ws:ws_1] skipping design system d6: its slug \"kit.yaml\" ends in .yaml, "
                                           "so its file would name another design system"));
  EXPECT_TRUE(has_line(capture.messages(),
                       "[ws:ws_1] skipping design system big: its YAML is 2097153 bytes, more than the 2097152 allowed"));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] skipping design system"), 5u);
  EXPECT_FALSE(engine->known_for_slug("kit.yaml"));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(engine->ds_dir))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"_reference.md", "_status.md", "kit.yaml"}));
  EXPECT_FALSE(fs::exists(sync_root / kWorkspaceSlug / "escape.yaml"));
}

TEST_F(WorkspaceEngineTest, StartRefusesAWorkspaceSlugThatIsNotOneFolderName) {
  for (const std::string& slug : std::vector<std::string>{"", "..", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(slug);
    try {
      run(WorkspaceSyncEngine::start(options({}, {}, slug)));
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("refusing to sync workspace ws_1: its slug ", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(backend.calls_to("designSystems:listMetaForWorkspace").empty());
}

// ---- Start and loops ----

// Records the poll loop's waits and shortens them to 1 ms; other waits run
// as given.
struct PollRecorder {
  std::mutex mutex;
  std::vector<std::int64_t> polls;
  Sleeper sleeper() {
    return [this](Wait what, milliseconds duration) -> boost::asio::awaitable<void> {
      if (what == Wait::Poll) {
        {
          std::lock_guard lock(mutex);
          polls.push_back(duration.count());
        }
        duration = milliseconds(1);
      }
      co_await runtime::sleep_for(duration);
    };
  }
  std::vector<std::int64_t> first(std::size_t n) {
    std::lock_guard lock(mutex);
    return {polls.begin(), polls.begin() + static_cast<std::ptrdiff_t>(std::min(n, polls.size()))};
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return polls.size();
  }
};

struct WorkspaceLoopTest : WorkspaceEngineTest {
  PollRecorder recorder;
  ~WorkspaceLoopTest() override { finish_engine(); }
};

TEST_F(WorkspaceLoopTest, StartPullsWritesPingsAndThePollBacksOffWhileQuiet) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  logging::ScopedCapture capture;
  engine = run(WorkspaceSyncEngine::start(options({}, recorder.sleeper())));

  EXPECT_EQ(read_text(ds_file("kit.yaml")), "kit\n");
  EXPECT_TRUE(fs::exists(ds_file("_reference.md")));
  EXPECT_EQ(services->resumes, 1);
  EXPECT_EQ(args_of("attendance:pingWorkspace").at(0),
            json::Json({{"workspaceId", kWorkspace}, {"sessionId", kSession}}));

  ASSERT_TRUE(eventually([&] { return recorder.size() >= 11; }));
  EXPECT_EQ(recorder.first(11), (std::vector<std::int64_t>{2000, 2000, 2000, 4000, 8000, 16000, 32000, 64000, 90000,
                                                            90000, 90000}));
  const auto lines = capture.messages();
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] idle, backing off poll 2000ms → 4000ms"));
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] idle, backing off poll 64000ms → 90000ms"));
  EXPECT_EQ(count_prefix(lines, "[ws:ws_1] idle, backing off poll 90000ms"), 0u);

  // A change sets the interval back to its start.
  const std::size_t before = recorder.size();
  put_row(ds_row("d1", "kit", 2, "kit v2\n"));
  ASSERT_TRUE(eventually([&] { return read_text(ds_file("kit.yaml")) == "kit v2\n"; }));
  ASSERT_TRUE(eventually([&] { return recorder.size() >= before + 3; }));
  std::lock_guard lock(recorder.mutex);
  EXPECT_NE(std::find(recorder.polls.begin() + static_cast<std::ptrdiff_t>(before), recorder.polls.end(), 2000),
            recorder.polls.end());
}

TEST_F(WorkspaceLoopTest, AFailedPassWaitsTwiceAsLongAsTheOneBefore) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  // The start's own pass and the first four of the loop fail.
  backend.script({{"match", "designSystems:listMetaForWorkspace"}, {"status", 500}, {"body", "down"}, {"times", 5}});
  engine = run(WorkspaceSyncEngine::start(options({}, recorder.sleeper())));
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 7; }));
  // The first pass that works applies the row the start could not: back to
  // the first spacing.
  EXPECT_EQ(recorder.first(7), (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 2000, 2000}));
}

TEST_F(WorkspaceEngineTest, StopEndsAllThreeLoopsAtTheirNextWait) {
  // A short validation delay: a validation scheduled just before the stop
  // also holds the engine until it has run.
  Timings timings{.poll_initial = milliseconds(10),
                  .poll_max = milliseconds(10),
                  .presence_interval = milliseconds(10),
                  .health_interval = milliseconds(10),
                  .validate_delay = milliseconds(10)};
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  logging::ScopedCapture capture;
  engine = run(WorkspaceSyncEngine::start(options(timings)));
  ASSERT_TRUE(eventually([&] { return args_of("attendance:pingWorkspace").size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return services->validated_texts().size() >= 2; }));

  engine->stop();
  // Each loop holds a reference until it ends.
  ASSERT_TRUE(eventually([&] { return engine.use_count() == 1; }));
  EXPECT_TRUE(has_line(capture.messages(), "[ws:ws_1] stop"));
  const std::size_t pings = args_of("attendance:pingWorkspace").size();
  const std::size_t listings = backend.calls_to("designSystems:listMetaForWorkspace").size();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(args_of("attendance:pingWorkspace").size(), pings);
  EXPECT_EQ(backend.calls_to("designSystems:listMetaForWorkspace").size(), listings);
}

// A stop that lands as a loop's wait ends by itself still ends the loop:
// waits that return at once make that moment common.
TEST_F(WorkspaceEngineTest, AStopCrossingAWaitThatEndsStillStopsTheLoops) {
  std::atomic<int> waits{0};
  Sleeper instant = [&waits](Wait, milliseconds) -> boost::asio::awaitable<void> {
    ++waits;
    co_await runtime::sleep_for(milliseconds(0));
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    engine = run(WorkspaceSyncEngine::start(options({}, instant)));
    const int before = waits.load();
    ASSERT_TRUE(eventually([&] { return waits.load() > before + 6; }));
    engine->stop();
    ASSERT_TRUE(eventually([&] { return engine.use_count() == 1; }, std::chrono::seconds(5)))
        << "a loop missed the stop";
    engine.reset();
  }
}

TEST_F(WorkspaceEngineTest, HealthCheckPublishesOnlyChangedVerdicts) {
  testing::TempDir repo;
  json::Json builtin = ds_row("d1", "builtin", 1, "broken builtin\n");
  builtin["builtinKey"] = "starter";
  json::Json steady = ds_row("d2", "steady", 1, "steady\n");
  steady["status"] = {{"ok", true}, {"phase", "schema"}, {"errors", json::Json::array()}, {"checkedAt", 1},
                      {"source", "cli-import"}};
  json::Json flipping = ds_row("d3", "flipping", 1, "flipping\n");
  flipping["status"] = {{"ok", false}, {"phase", "schema"}, {"errors", json::Json::array()}, {"checkedAt", 1},
                        {"source", "cli-import"}};
  for (const auto& row : {builtin, steady, flipping, ds_row("d4", "broken", 1, "broken\n"),
                          ds_row("d5", "unbuilt", 1, kLiveYaml)})
    put_row(row);
  const ValidationResult failing{.ok = false, .phase = "schema", .errors = {{.path = "components", .message = "bad"}}};
  services->verdicts["broken builtin\n"] = failing;
  services->verdicts["broken\n"] = failing;
  make_engine();
  ASSERT_TRUE(pull());

  logging::ScopedCapture capture;
  run(engine->run_periodic_health_check());
  const auto published = args_of("designSystems:updateStatus");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["designSystemId"], "d4");  // slug order: broken, flipping
  EXPECT_EQ(published[0]["status"]["ok"], false);
  EXPECT_EQ(published[0]["status"]["errors"], json::Json::parse(R"([{"path":"components","message":"bad"}])"));
  EXPECT_EQ(published[1]["designSystemId"], "d3");
  EXPECT_EQ(published[1]["status"]["ok"], true);
  for (const auto& p : published) {
    EXPECT_EQ(p["status"]["source"], "daemon-health");
    EXPECT_EQ(p["status"]["checkedAt"], static_cast<double>(clock.now_ms()));
  }
  EXPECT_TRUE(has_line(capture.messages(), "[ws:ws_1] health check scanned 5, flipped 1 ok, 1 regressed"));
  EXPECT_EQ(services->validated_texts().size(), 4u);  // never the built-in
  EXPECT_TRUE(engine->known_for_slug("flipping")->status->ok);
  EXPECT_EQ(read_text(ds_file("_status.md")),
            "status\nbroken failing\nbuiltin unchecked\nflipping ok\nsteady ok\nunbuilt unchecked\n");

  // Every verdict unchanged now: nothing published, nothing logged.
  run(engine->run_periodic_health_check());
  EXPECT_EQ(args_of("designSystems:updateStatus").size(), 2u);
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] health check scanned"), 1u);
}

}  // namespace
}  // namespace vellumtide::workspace_sync_engine
