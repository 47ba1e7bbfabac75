// A started engine driven by the real (inotify) watcher, saved to as a user
// saves: every save ends in the file, the document and the backend's log,
// whatever the gap to the previous save and whatever the engine writes
// meanwhile.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/encoding.hpp"
#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"
#include "core/sync/yjs_schema.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::sync_engine {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::milliseconds;
using testing::eventually;

const std::string kSavesProject = "proj_saves";

struct SavesTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::FakeBackend backend;
  testing::TempDir home;
  const fs::path project = home / "project";
  const fs::path cart = project / "states" / "cart.jsx";
  const fs::path about = project / "states" / "about.jsx";
  std::shared_ptr<SyncEngine> engine;
  std::optional<watcher::RootWatcher> root;

  ~SavesTest() override {
    if (root)
      rt.block_on(root->stop());
    if (engine)
      rt.block_on(engine->stop());
  }

  void start(milliseconds disk_settle = milliseconds(20), milliseconds save_settle = milliseconds(1'500)) {
    backend.control("POST", "/_control/projects/body",
                    {{"projectId", kSavesProject},
                     {"body",
                      {{"meta", {{"name", "Shop"}}},
                       {"states",
                        {{{"id", "s1"}, {"name", "Cart"}, {"code", "<main>cart</main>\n"}},
                         {{"id", "s2"}, {"name", "About"}, {"code", "<main>about</main>\n"}}}}}}});
    engine = rt.block_on(SyncEngine::start({
        .project_id = kSavesProject,
        .project_dir = project,
        .client = convex_client::ConvexHttpClient(backend.url()),
        .session_id = "vellumtide-daemon:saves",
        .executor = rt.executor(),
        .timings = {.flush_settle = milliseconds(20),
                    .flush_retry_initial = milliseconds(100),
                    .flush_retry_max = milliseconds(400),
                    .pull_initial = milliseconds(50),
                    .pull_max = milliseconds(200),
                    .disk_settle = disk_settle,
                    .status_settle = milliseconds(50),
                    .rescan_interval = milliseconds(60'000),
                    .save_settle = save_settle},
    }));
    auto registry = std::make_shared<watcher::EngineRegistry>();
    locks::lock_recover(*registry)->emplace(project, watched_engine(engine));
    root.emplace(watcher::RootWatcher::start(rt.executor(), home.path(), registry));
  }

  std::string doc_code(std::size_t index) {
    auto states = yjs_schema::states_array(*engine->doc);
    auto txn = engine->doc->read();
    return yjs_schema::state_code_string(*yjs_schema::map_at(states, txn, index), txn);
  }
  std::string log_code(std::size_t index) {
    const Json doc = backend.control("POST", "/_control/yjs/doc", {{"projectId", kSavesProject}}).at("json");
    return doc.at("states").size() > index ? doc.at("states")[index].value("code", "") : "";
  }
  std::string file(const fs::path& path) {
    try {
      return testing::read_text(path);
    } catch (const std::exception&) {
      return "(missing)";
    }
  }
  // The file, the document and the log all hold `code`, and keep it.
  ::testing::AssertionResult settles_on(std::size_t index, const fs::path& path, const std::string& code) {
    auto all = [&] { return file(path) == code && doc_code(index) == code && log_code(index) == code; };
    if (!eventually(all, milliseconds(10'000)) || (std::this_thread::sleep_for(milliseconds(400)), !all()))
      return ::testing::AssertionFailure() << "file " << file(path) << "document " << doc_code(index) << "log "
                                           << log_code(index);
    return ::testing::AssertionSuccess();
  }
  // A collaborator's edit: appended to the log, and applied at once as a
  // pull would apply it. Each edit is made by a client of its own.
  void remote_edit(std::size_t index, std::uint32_t at, const std::string& text) {
    remote_change(index, [&](const ycrdt::TextRef& code, ycrdt::WriteTxn& txn) { code.insert(txn, at, text); });
  }
  void remote_change(std::size_t index, const std::function<void(const ycrdt::TextRef&, ycrdt::WriteTxn&)>& change) {
    remote_update([&](const yjs_schema::Roots& roots, ycrdt::WriteTxn& txn) {
      change(*yjs_schema::state_code_text(*yjs_schema::map_at(roots.states, txn, index), txn), txn);
    });
  }
  void remote_update(const std::function<void(const yjs_schema::Roots&, ycrdt::WriteTxn&)>& change) {
    ycrdt::Doc peer(ycrdt::DocOptions{.client_id = next_peer++});
    {
      auto txn = engine->doc->read();
      const ycrdt::Bytes full = ycrdt::encode_state_as_update(txn);
      auto peer_txn = peer.write();
      peer_txn.apply_update(full);
    }
    ycrdt::Bytes update;
    peer.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { update = u; });
    {
      const yjs_schema::Roots roots = yjs_schema::get_roots(peer);
      auto txn = peer.write();
      change(roots, txn);
    }
    backend.control("POST", "/_control/yjs/append",
                    {{"projectId", kSavesProject},
                     {"clientId", "peer"},
                     {"update", encoding::base64_encode(std::string(update.begin(), update.end()))}});
    auto txn = engine->doc->write(std::string(kOriginRemote));
    txn.apply_update(update);
  }
  std::uint64_t next_peer = 4242;
};

TEST_F(SavesTest, EverySecondSaveArrivesWhateverTheGap) {
  start();
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  for (const int gap : {0, 100, 250, 300, 500, 800, 1000, 1500}) {
    SCOPED_TRACE(gap);
    const std::string first = "<main>first " + std::to_string(gap) + "</main>\n";
    const std::string second = "<main>second " + std::to_string(gap) + "</main>\n";
    testing::write_text(cart, first);
    std::this_thread::sleep_for(milliseconds(gap));
    testing::write_text(cart, second);
    EXPECT_TRUE(settles_on(0, cart, second));
  }
  EXPECT_FALSE(fs::exists(project / "_trash"));
}

TEST_F(SavesTest, ARemoteEditWrittenWhileTheWatcherWaitsLosesNoSave) {
  start();
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string saved = "<main>saved " + std::to_string(round) + "</main>\n";
    testing::write_text(cart, saved);
    // The pass this starts runs long before the watcher's debounce ends.
    remote_edit(1, 0, "<!-- peer -->");
    EXPECT_TRUE(settles_on(0, cart, saved));
  }
  EXPECT_FALSE(fs::exists(project / "_trash"));
}

TEST_F(SavesTest, ASaveFromAnEditorThatHasNotReloadedKeepsTheCollaboratorsEdit) {
  // A long settle: the collaborator's edit is not in the file yet when the
  // user saves the text the editor loaded.
  start(milliseconds(1'500));
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  remote_edit(0, 6, "<h1>peer</h1>");
  testing::write_text(cart, "<main>cart, edited</main>\n");
  EXPECT_TRUE(settles_on(0, cart, "<main><h1>peer</h1>cart, edited</main>\n"));
}

// An editor saving in place: truncates the file, holds it open for `hold`,
// then writes and closes it.
void save_in_place(const fs::path& path, const std::string& text, milliseconds hold) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(hold);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST_F(SavesTest, AnInPlaceSaveReadHalfwayNeverEmptiesTheState) {
  start();
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  // Held from a moment (a formatter's `f > f`) to a second (a slow writer);
  // a collaborator edits the state while the file is empty, so a folder
  // pass runs then.
  for (const int hold : {30, 300, 1'000}) {
    SCOPED_TRACE(hold);
    const std::string loaded = file(cart);
    const std::string saved = loaded.substr(0, loaded.size() - 8) + " saved " + std::to_string(hold) + "</main>\n";
    const std::string peer = "<b>peer " + std::to_string(hold) + "</b>";
    std::thread editor([&] { save_in_place(cart, saved, milliseconds(hold)); });
    std::this_thread::sleep_for(milliseconds(hold / 3));
    remote_edit(0, 6, peer);
    editor.join();
    EXPECT_TRUE(settles_on(0, cart, saved.substr(0, 6) + peer + saved.substr(6)));
  }
  EXPECT_FALSE(fs::exists(project / "_trash"));
}

TEST_F(SavesTest, InPlaceSavesMillisecondsApartNeverShowAnEmptyState) {
  start();
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  std::atomic<bool> saving{true};
  std::atomic<int> empty_reads{0};
  std::thread watch([&] {
    while (saving.load()) {
      if (doc_code(0).empty())
        ++empty_reads;
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::string last;
  for (int i = 0; i < 40; ++i) {
    last = "<main>cart, save " + std::to_string(i) + "</main>\n";
    save_in_place(cart, last, milliseconds(i % 3 == 0 ? 15 : 1));
    if (i % 8 == 0)
      remote_edit(1, 0, "<!-- " + std::to_string(i) + " -->");
    std::this_thread::sleep_for(milliseconds(20 + (i * 37) % 60));
  }
  EXPECT_TRUE(settles_on(0, cart, last));
  saving = false;
  watch.join();
  EXPECT_EQ(empty_reads.load(), 0);
}

TEST_F(SavesTest, AStateEmptiedForGoodIsTakenOnceTheFileSettles) {
  start();
  ASSERT_TRUE(settles_on(1, about, "<main>about</main>\n"));
  testing::write_text(about, "");
  EXPECT_TRUE(settles_on(1, about, ""));
}

TEST_F(SavesTest, AStaleEditorBufferMergesFromTheTextItLoaded) {
  start();
  const std::string loaded = "<main>\n<p>one</p>\n<p>two</p>\n</main>\n";
  const std::string saved = "<main>\n<p>one, edited</p>\n<p>two</p>\n</main>\n";
  // One state per case: a save in a case is itself an editor's buffer.
  struct {
    const char* why;
    std::size_t index;
    fs::path path;
    std::function<void(const ycrdt::TextRef&, ycrdt::WriteTxn&)> change;
    std::string expected;
  } cases[] = {
      {"a collaborator's new line stays", 0, cart,
       [](const auto& code, auto& txn) { code.insert(txn, 7, "<p>peer</p>\n"); },
       "<main>\n<p>peer</p>\n<p>one, edited</p>\n<p>two</p>\n</main>\n"},
      {"a line the collaborator deleted stays deleted", 1, about,
       [](const auto& code, auto& txn) { code.remove_range(txn, 18, 11); }, "<main>\n<p>one, edited</p>\n</main>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_text(c.path, loaded);
    ASSERT_TRUE(settles_on(c.index, c.path, loaded));
    // The engine writes the collaborator's change; the editor does not
    // reload, and its user saves an edit of what it loaded.
    remote_change(c.index, c.change);
    ASSERT_TRUE(eventually([&] { return file(c.path) != loaded; }, milliseconds(10'000)));
    testing::write_text(c.path, saved);
    EXPECT_TRUE(settles_on(c.index, c.path, c.expected));
  }
}

// The collaborator's change and the user's have one shape at one place (a
// line of a list, an element of an array), as edits usually do. A buffer
// loaded before the collaborator's line arrived keeps it; one loaded after
// it writes it once.
TEST_F(SavesTest, ASaveOfTheSameShapeNeverDeletesNorDoublesACollaboratorsLine) {
  start();
  const std::string loaded = "<main>\n<p>one</p>\n<p>two</p>\n</main>\n";
  const std::string with_peer = "<main>\n<p>one</p>\n<p>peer</p>\n<p>two</p>\n</main>\n";
  auto add_peer_line = [](const auto& code, auto& txn) { code.insert(txn, 18, "<p>peer</p>\n"); };
  struct {
    const char* why;
    std::size_t index;
    fs::path path;
    std::string saved;  // from the editor's buffer
    std::string expected;
  } cases[] = {
      {"loaded before: a line added where the collaborator added one", 0, cart,
       "<main>\n<p>one</p>\n<p>user</p>\n<p>two</p>\n</main>\n",
       "<main>\n<p>one</p>\n<p>peer</p>\n<p>user</p>\n<p>two</p>\n</main>\n"},
      {"loaded after: the line above the collaborator's deleted", 1, about,
       "<main>\n<p>peer</p>\n<p>two</p>\n</main>\n", "<main>\n<p>peer</p>\n<p>two</p>\n</main>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_text(c.path, loaded);
    ASSERT_TRUE(settles_on(c.index, c.path, loaded));
    remote_change(c.index, add_peer_line);
    ASSERT_TRUE(settles_on(c.index, c.path, with_peer));
    testing::write_text(c.path, c.saved);
    EXPECT_TRUE(settles_on(c.index, c.path, c.expected));
  }
}

TEST_F(SavesTest, AStaleTransitionsFileKeepsTheCollaboratorsTransition) {
  start();
  const fs::path transitions = project / "transitions.json";
  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list)
      out.push_back(t.value("id", ""));
    return out;
  };
  auto log_ids = [&] {
    return ids(backend.control("POST", "/_control/yjs/doc", {{"projectId", kSavesProject}}).at("json").at("transitions"));
  };
  const Json one = Json::array({{{"id", "t1"}, {"fromStateId", "s1"}, {"toStateId", "s2"}, {"label", "go"}}});
  testing::write_text(transitions, one.dump(2) + "\n");
  ASSERT_TRUE(eventually([&] { return log_ids() == std::vector<std::string>{"t1"}; }, milliseconds(10'000)));
  ASSERT_TRUE(eventually([&] { return engine->is_echo(transitions); }, milliseconds(10'000)));
  const std::string loaded = file(transitions);
  remote_update([](const yjs_schema::Roots& roots, ycrdt::WriteTxn& txn) {
    roots.transitions.push_back(
        txn, ycrdt::PrelimMap{{{"id", "t2"}, {"fromStateId", "s2"}, {"toStateId", "s1"}, {"label", "peer"}}});
  });
  ASSERT_TRUE(eventually([&] { return file(transitions).find("t2") != std::string::npos; }, milliseconds(10'000)));
  // The editor still shows the file without t2; the user adds a transition.
  Json stale = json::parse_strict(loaded);
  stale.push_back({{"fromStateId", "s1"}, {"id", "t3"}, {"label", "user"}, {"toStateId", "s1"}});
  testing::write_text(transitions, stale.dump(2) + "\n");
  const std::vector<std::string> all{"t1", "t2", "t3"};
  EXPECT_TRUE(eventually(
      [&] {
        auto in_file = json::parse_strict(file(transitions));
        return log_ids() == all && ids(in_file) == all;
      },
      milliseconds(10'000)))
      << file(transitions);
}

// An editor that truncates the file and holds it open for many settle times
// (a formatter run as `fmt f > f`, a cold tool start, a network drive)
// while a collaborator edits the state.
TEST_F(SavesTest, AWriterHoldingAStateEmptyLosesNothingAndSendsNothing) {
  const milliseconds settle(200);
  start(milliseconds(20), settle);
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  const std::string saved = "<main>cart</main>\n<p>saved</p>\n";
  const std::string peer = "<!-- peer -->\n";
  std::atomic<bool> held{true};
  std::thread editor([&] {
    save_in_place(cart, saved, 10 * settle);
    held = false;
  });
  std::this_thread::sleep_for(2 * settle);
  remote_edit(0, 0, peer);
  // What a collaborator reads while the file is held: the state as it was
  // with their own line, never emptied.
  int reads = 0;
  while (held.load()) {
    const std::string seen = log_code(0);
    if (held.load()) {
      EXPECT_EQ(seen, peer + "<main>cart</main>\n");
      ++reads;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  editor.join();
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(settles_on(0, cart, peer + saved));
  EXPECT_FALSE(fs::exists(project / "_trash"));
}

// An editor rewriting the file in place, still open: the first part it
// wrote is what the engine wrote there. Replacing the file then would leave
// the rest of the save in a file no longer in the folder.
TEST_F(SavesTest, AFileItsWriterHoldsOpenIsNotWrittenOver) {
  start();
  const std::string loaded = "<main>cart</main>\n";
  ASSERT_TRUE(settles_on(0, cart, loaded));
  const int fd = ::open(cart.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, loaded.data(), loaded.size()), static_cast<ssize_t>(loaded.size()));
  std::this_thread::sleep_for(milliseconds(300));
  remote_edit(0, 0, "<!-- peer -->\n");
  ASSERT_TRUE(eventually([&] { return log_code(0) == "<!-- peer -->\n" + loaded; }, milliseconds(10'000)));
  std::this_thread::sleep_for(milliseconds(300));  // many disk settle times
  EXPECT_EQ(file(cart), loaded) << "left alone while held";
  const std::string rest = "<p>more</p>\n";
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fd);
  EXPECT_TRUE(settles_on(0, cart, "<!-- peer -->\n" + loaded + rest));
}

// Only the newest written text was kept over a restart: a buffer loaded
// before it had no base to merge from.
TEST_F(SavesTest, ABufferLoadedBeforeARestartStillMergesFromTheTextItLoaded) {
  start();
  const std::string loaded = "<main>\n<p>one</p>\n<p>two</p>\n</main>\n";
  testing::write_text(cart, loaded);
  ASSERT_TRUE(settles_on(0, cart, loaded));
  remote_change(0, [](const auto& code, auto& txn) { code.insert(txn, 18, "<p>peer</p>\n"); });
  ASSERT_TRUE(settles_on(0, cart, "<main>\n<p>one</p>\n<p>peer</p>\n<p>two</p>\n</main>\n"));
  rt.block_on(root->stop());
  root.reset();
  rt.block_on(engine->stop());
  engine.reset();

  start();
  testing::write_text(cart, "<main>\n<p>one</p>\n<p>user</p>\n<p>two</p>\n</main>\n");
  EXPECT_TRUE(settles_on(0, cart, "<main>\n<p>one</p>\n<p>peer</p>\n<p>user</p>\n<p>two</p>\n</main>\n"));
}

// Deleted while sync was off: once the deletion is taken, passes stop.
TEST_F(SavesTest, AProjectIdleAfterAnOfflineDeletionWritesNothing) {
  start();
  ASSERT_TRUE(settles_on(1, about, "<main>about</main>\n"));
  rt.block_on(root->stop());
  root.reset();
  rt.block_on(engine->stop());
  engine.reset();

  const fs::path order = project / "states" / "_order.json";
  Json entries = json::parse_strict(file(order));
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Json& e) { return e.at("id") == "s2"; }),
                entries.end());
  testing::write_text(order, entries.dump(2) + "\n");
  fs::remove(about);
  start();
  auto log_states = [&] {
    return backend.control("POST", "/_control/yjs/doc", {{"projectId", kSavesProject}}).at("json").at("states").size();
  };
  ASSERT_TRUE(eventually([&] { return log_states() == 1u; }, milliseconds(10'000)));
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  auto stamps = [&] {
    std::map<fs::path, fs::file_time_type> out;
    for (const auto& entry : fs::recursive_directory_iterator(project))
      out[entry.path()] = entry.last_write_time();
    return out;
  };
  const auto before = stamps();
  // Many settle times of the disk writer: before, each rewrote the records.
  std::this_thread::sleep_for(milliseconds(1'000));
  EXPECT_EQ(stamps(), before);
  EXPECT_FALSE(fs::exists(about));
  EXPECT_EQ(log_states(), 1u);
}

// A save the engine took and recorded as its own while the backend was
// down: the process ends before any push, and the next start still sends
// the save rather than writing the backend's older text over it.
TEST_F(SavesTest, ATakenSaveTheBackendNeverGotOutlivesTheProcess) {
  start();
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  backend.script({{"match", "yjsUpdates:append"}, {"status", 503}, {"body", "unavailable"}, {"times", 0}});
  const std::string saved = "<main>cart, saved while the backend was down</main>\n";
  testing::write_text(cart, saved);
  ASSERT_TRUE(eventually(
      [&] { return doc_code(0) == saved && file(project / ".sync-written.json").find("was down") != std::string::npos; },
      milliseconds(10'000)));
  rt.block_on(root->stop());
  root.reset();
  rt.block_on(engine->stop());
  engine.reset();
  ASSERT_NE(log_code(0), saved);

  backend.control("POST", "/_control/unscript", {{"match", "yjsUpdates:append"}});
  start();
  EXPECT_TRUE(settles_on(0, cart, saved));
  // The log holds the save before the engine has the backend's reply.
  EXPECT_TRUE(eventually([&] { return !fs::exists(project / ".sync-unsent.bin"); }, milliseconds(10'000)))
      << "dropped once the backend took everything";
}

TEST_F(SavesTest, AStartedEngineGivesMemoryBackOverManyEdits) {
  start();
  ASSERT_TRUE(settles_on(0, cart, "<main>cart</main>\n"));
  std::string body;
  while (body.size() < 256 * 1024)
    body += "  <p>a line of the cart that stays as it is</p>\n";
  // Saves one after another, each taken at once as the watcher would take
  // it, then the engine settles: file, document and log agree.
  auto saves = [&](int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
      text = "<main>\n" + body + "  <p>edit " + std::to_string(i) + "</p>\n</main>\n";
      testing::write_text(cart, text);
      engine->ingest({watcher::DiskApply::Kind::StateCode, "cart"});
    }
    return settles_on(0, cart, text);
  };
  // Fewer saves where the sanitizer makes each one slow; its allocator
  // counts exactly what is held, so the bound shrinks with them.
  const int per_round = testing::kSanitized ? 10 : 50;
  // Measured from where the allocator's free lists have settled: after one
  // round the resident size still grows by 15-20 MB before it levels off,
  // and on a busy machine that alone came near the bound.
  const int warm_rounds = 3;
  for (int round = 0; round < warm_rounds; ++round)
    ASSERT_TRUE(saves(round * per_round, per_round));
  const std::size_t before = testing::memory_in_use();
  for (int round = warm_rounds; round < warm_rounds + 6; ++round)
    ASSERT_TRUE(saves(round * per_round, per_round));
  const std::size_t after = testing::memory_in_use();
  // A copy of the 256 KiB text kept per save would be 6 × per_round × 256 KiB
  // (75 MiB, or 15 MiB sanitized): allow under a third of that.
  const std::size_t bound = static_cast<std::size_t>(6 * per_round) * (256u << 10) / 3;
  EXPECT_LT(after, before + bound) << before << " -> " << after;
}

}  // namespace
}  // namespace vellumtide::sync_engine
