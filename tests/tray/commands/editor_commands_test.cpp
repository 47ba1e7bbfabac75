// The editor's address, the sync folder, manual sync, opening folders and
// the update commands, on the headless shell with a temporary home.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/state/settings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/commands/command_call.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json::Json;
using testing::Answer;
using testing::rejection_text;

// Base classes are built in the order they are listed, ahead of the derived struct's members.
// Holding the fake backend in a base named before CommandFixture means backend.url() already works
// when the fixture's constructor fills in the updater options. As a plain member of
// EditorCommandsTest it would not exist yet at that point.
struct Backend {
  vellumtide::testing::FakeBackend backend;
};

// A loopback port whose connections the kernel accepts and nobody answers.
class SilentListener {
 public:
  // The address keeps port 0, so bind lets the kernel choose a free port and getsockname must read
  // the choice back afterwards. listen is called but accept never is: a client's connection
  // completes in the backlog, which is asked to hold 8, and its request then waits for a reply
  // that does not come.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    // The kernel reports the port in network byte order; without ntohs the number in url() would
    // be byte-swapped on a little-endian machine.
    port_ = ntohs(address.sin_port);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  fs_util::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

struct EditorCommandsTest : ::testing::Test, Backend, testing::CommandFixture {
  // The product site is the fake backend and the running version is fixed at 1.2.0, the number the
  // versions published in the update tests are measured against.
  EditorCommandsTest()
      : CommandFixture(updater::Options{.product_site = backend.url(), .running_version = "1.2.0", .timeout = 5s}) {}

  // These overrides point the editor and the product site at the same fake backend for the whole
  // test. A test can put another ScopedEnv over one of them in an inner scope, as the offline test
  // does, and has this value again once that scope ends.
  vellumtide::testing::ScopedEnv editor{"VELLUMTIDE_TEST_EDITOR_ORIGIN", backend.url()};
  vellumtide::testing::ScopedEnv site{"VELLUMTIDE_TEST_PRODUCT_SITE", backend.url()};

  // A refused command yields a null Json after the failed expectation, so its error text is not
  // parsed as a snapshot. ASSERT_TRUE cannot be used here because it needs a function returning
  // void.
  Json snapshot_of(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.body;
    return answer.ok ? Json::parse(answer.body) : Json();
  }
  // The lock taken by co_await is a temporary that lives to the end of the full expression, so the
  // counter is read while it is held. The state comes in as a parameter rather than a capture,
  // since a coroutine does not keep its lambda's captures alive.
  std::uint64_t generation() {
    return run([](AppState& s) -> boost::asio::awaitable<std::uint64_t> {
      co_return (co_await s.inner.lock())->engine_generation;
    }(*state));
  }
  // Queues the folder as the dialog's next answer and then opens the dialog through the app
  // handle, so that the shell sees a real pick. The ASSERT leaves only this helper when it fails;
  // the calling test carries on.
  void pick(const fs::path& folder) {
    app.platform->fake_dialogs().push_pick(folder);
    ASSERT_EQ(run(app.handle.dialogs().pick_folder("Choose")), folder);
  }
};

TEST_F(EditorCommandsTest, LoadEditorCountsAnyHttpAnswerAsReachableAndAnswersAQueuedPathOnce) {
  logging::ScopedCapture capture;
  // Error statuses still prove that something answers at the address, so the command succeeds and
  // returns the bare origin as a JSON string. Each reply is scripted for one request, which keeps
  // the 404 from also serving the round for 500.
  for (int status : {404, 500}) {
    backend.script({{"match", "/"}, {"status", status}, {"body", "nope"}, {"times", 1}});
    EXPECT_EQ(call("load_editor"), (Answer{true, Json(backend.url()).dump()}));
  }
  const auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "load_editor: reachable (HTTP 404)"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "load_editor: reachable (HTTP 500)"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "load_editor: probing editor reachability at " + backend.url()),
            messages.end());

  // The queued path is appended to the origin character for character: the space is not escaped
  // and %41 does not become A. The first call takes the path out of the state, so the second one
  // answers the origin alone.
  run(state->set_pending_open_path("/p/a b?x=%41#f"));
  EXPECT_EQ(call("load_editor"), (Answer{true, Json(backend.url() + "/p/a b?x=%41#f").dump()}));
  EXPECT_EQ(call("load_editor"), (Answer{true, Json(backend.url()).dump()}));
}

TEST_F(EditorCommandsTest, LoadEditorIsOfflineWithinItsBoundAndKeepsTheQueuedPath) {
  SilentListener silent;
  run(state->set_pending_open_path("/p/1"));
  // The two origins fail in different ways. The silent listener lets the connection through and
  // then says nothing, so the probe has to give up by itself; on port 1 nothing is expected to
  // listen, so connecting should already fail.
  for (const std::string& origin : {silent.url(), std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(origin);
    vellumtide::testing::ScopedEnv offline{"VELLUMTIDE_TEST_EDITOR_ORIGIN", origin};
    logging::ScopedCapture capture;
    const auto start = std::chrono::steady_clock::now();
    Answer answer = call("load_editor");
    // The limit lies below the 5 s timeout handed to the updater, so a probe that waited that long
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_EQ(answer, (Answer{false, R"("offline")"}));
    // The comparison adds 0 or 1 per captured line. Only the fixed start of the message is
    // matched, because the reason after it depends on how the connection failed.
    int warned = 0;
    for (const auto& line : capture.sink().lines())
      warned += line.level == spdlog::level::warn && line.message.starts_with("load_editor: editor unreachable: ");
    EXPECT_EQ(warned, 1);
  }
  // Both failed calls left "/p/1" in the queue. The override from the loop is gone by now, so this
  // call reaches the fake backend and delivers the path.
  EXPECT_EQ(call("load_editor"), (Answer{true, Json(backend.url() + "/p/1").dump()}));
}

TEST_F(EditorCommandsTest, ChooseFolderTakesOnlyAPickedDedicatedFolder) {
  const fs::path real = home.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home.path() / "link");
  fs::create_directory_symlink(home.path(), home.path() / "to-home");
  fs::create_directory_symlink("/", home.path() / "to-root");
  const std::string dedicated = "Choose a dedicated folder for syncing, not your home or a system root.";
  const std::string not_picked = "That folder wasn't chosen via the folder picker; pick it again.";
  // The folders that must be refused as home or system roots are picked as well. Their rejection
  // therefore comes from the root check and cannot be mistaken for a missing pick. The "deep/Sync"
  // part does not exist yet when it is picked.
  for (const fs::path& folder : {home.path() / "link" / "deep" / "Sync", home.path(), fs::path("/"),
                                 fs::path("/srv"), home.path() / "to-home", home.path() / "to-root"})
    pick(folder);

  struct Case {
    std::string path;
    std::optional<std::string> rejection;  // none: taken
    fs::path stored = {};
  };
  // A pick made through a link counts for the path as it was picked: home/link/deep/Sync is taken
  // and stored as home/real/deep/Sync, yet sending home/real/deep/Sync directly is refused. The
  // accepted case must stay last, because the refused ones expect that no sync folder has been
  // saved.
  const std::vector<Case> cases{
      {"", "choose_folder: no folder given"},
      {"  \t", "choose_folder: no folder given"},
      {"Sync", dedicated},
      {home.path().string(), dedicated},
      {home.path().string() + "/", dedicated},
      {"/", dedicated},
      {"/srv", dedicated},
      {"/srv/../srv", dedicated},
      {(home.path() / "to-home").string(), dedicated},
      {(home.path() / "to-root").string(), dedicated},
      {(home.path() / "elsewhere").string(), not_picked},
      {(real / "deep" / "Sync").string(), not_picked},
      {(home.path() / "link" / "deep" / "Sync").string(), std::nullopt, real / "deep" / "Sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Read before the call so that a refusal can be shown to leave the engines alone, and the
    // accepted folder to move the counter on.
    const auto generation_before = generation();
    Answer answer = call("choose_folder", Json{{"path", c.path}});
    if (c.rejection) {
      ASSERT_FALSE(answer.ok) << answer.body;
      EXPECT_EQ(rejection_text(answer), *c.rejection);
      EXPECT_EQ(settings::load_sync_folder(), std::nullopt);
      EXPECT_EQ(generation(), generation_before);
      continue;
    }
    const Json snapshot = snapshot_of(answer);
    EXPECT_EQ(snapshot["folder"], c.stored.string());
    EXPECT_TRUE(fs::is_directory(c.stored));
    EXPECT_EQ(settings::load_sync_folder(), c.stored);
    EXPECT_EQ(run(state->folder()), c.stored);
    EXPECT_GT(generation(), generation_before) << "the old engines were stopped";
  }
  // The reconcile and the menu rebuild happen in the background after the answer, hence the
  // polling. One reconcile is expected because a single case in the table is accepted.
  EXPECT_TRUE(vellumtide::testing::eventually([&] { return reconciles == 1 && menu_rebuilt(); }));
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere")) << "nothing is made before the checks";
}

TEST_F(EditorCommandsTest, ChooseFolderAcceptsTheSettingsFolderAndReportsFailures) {
  // This folder is saved in the settings and never goes through the dialog, so its acceptance
  // below rests on the settings alone.
  const fs::path on_record = home.path() / "Projects" / "Sync";
  settings::save_sync_folder(on_record);
  // The inner Error is the cause of the outer one. The log line is expected to join the two as "no
  // session: signed out", while the command itself still answers with a snapshot.
  reconcile_failure = [] { throw Error("no session", std::make_exception_ptr(Error("signed out"))); };
  logging::ScopedCapture capture;
  EXPECT_EQ(snapshot_of(call("choose_folder", Json{{"path", on_record.string()}}))["folder"], on_record.string());
  EXPECT_TRUE(vellumtide::testing::eventually([&] { return menu_rebuilt(); }));
  EXPECT_TRUE(vellumtide::testing::eventually([&] {
    const auto messages = capture.messages();
    return std::find(messages.begin(), messages.end(),
                     "choose_folder: background reconcile failed: no session: signed out") != messages.end();
  }));

  // The settings cannot be written: that is the answer, and the engines
  // and the folder stay.
  const fs::path next = home.path() / "Next" / "Sync";
  // Picking the folder first rules out a refusal for want of a pick. Replacing the .vellumtide
  // folder with a plain file then makes the save itself fail.
  pick(next);
  fs::remove_all(home.path() / ".vellumtide");
  vellumtide::testing::write_text(home.path() / ".vellumtide", "a file where the folder goes");
  const auto generation_before = generation();
  Answer failed = call("choose_folder", Json{{"path", next.string()}});
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(rejection_text(failed).empty());
  // An unchanged generation shows that the settings are written before any engine is stopped; with
  // the order reversed, a failed save would leave the app without its running engines.
  EXPECT_EQ(generation(), generation_before);
  EXPECT_EQ(run(state->folder()), on_record);
}

TEST_F(EditorCommandsTest, SyncNowAndOpenFolder) {
  EXPECT_EQ(snapshot_of(call("sync_now"))["signed_in"], false);
  sync_failure = [] { throw Error("sync pass failed", std::make_exception_ptr(Error("no folder set"))); };
  EXPECT_EQ(call("sync_now"), (Answer{false, R"("sync pass failed: no folder set")"}));
  // The failing pass is counted too, so both calls got as far as the sync hook.
  EXPECT_EQ(syncs, 2);

  vellumtide::testing::TempDir dir;
  vellumtide::testing::write_text(dir / "file.txt", "x");
  struct Case {
    std::string path;
    std::optional<std::string> rejection;
  };
  const std::vector<Case> cases{
      {dir.path().string(), std::nullopt},
      {(dir / "file.txt").string(), "Not a folder: " + (dir / "file.txt").string()},
      {(dir / "gone").string(), "Not a folder: " + (dir / "gone").string()},
      {"relative", "Not a folder: relative"},
  };
  for (const auto& c : cases) {
    Answer answer = call("open_folder", Json{{"path", c.path}});
    if (c.rejection)
      EXPECT_EQ(answer, (Answer{false, Json(*c.rejection).dump()})) << c.path;
    else
      EXPECT_EQ(answer, (Answer{true, "null"})) << c.path;
  }
  // The list holds one entry for the whole table: the three refused paths never reached the
  // opener. The "path " prefix marks a folder, where the download test sees "url ".
  EXPECT_EQ(app.platform->fake_opener().opened(), std::vector<std::string>{"path " + dir.path().string()});
}

TEST_F(EditorCommandsTest, UpdateCheckRebuildsOnlyOnAChangeOfAvailability) {
  // Each publication answers one request by default, so a case cannot live off the reply scripted
  // for the one before it.
  auto publish = [&](std::string version, int times = 1) {
    backend.script({{"match", "/tray-version.json"},
                    {"json", {{"version", std::move(version)}, {"downloadUrl", "https://dl.test/v"}}},
                    {"times", times}});
  };
  auto update_of = [&](const Answer& answer) { return snapshot_of(answer)["update_available"]; };

  struct Case {
    std::string name;
    std::function<void()> publish;
    Json latest;  // null: no update afterwards
    bool rebuilt;
  };
  // The cases build on each other and must keep their order. Going from none to 1.3.0 rebuilds the
  // menu; 1.3.0 to 1.4.0 does not, as an update was on offer already. A failed check keeps 1.4.0.
  // Publishing 1.2.0, the running version, withdraws the offer and rebuilds; 1.1.0 is older still
  // and changes nothing.
  const std::vector<Case> cases{
      {"an update appears", [&] { publish("1.3.0"); }, "1.3.0", true},
      {"a newer one replaces it", [&] { publish("1.4.0"); }, "1.4.0", false},
      {"the site fails", [&] {
         backend.script({{"match", "/tray-version.json"}, {"status", 500}, {"body", "down"}, {"times", 1}});
       }, "1.4.0", false},
      {"the running version is the newest", [&] { publish("1.2.0"); }, nullptr, true},
      {"still none", [&] { publish("1.1.0"); }, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    // Clears the record of earlier rebuilds, so menu_rebuilt() below speaks for this check alone.
    forget_menu();
    const Json update = update_of(call("check_for_updates"));
    if (c.latest.is_null())
      EXPECT_TRUE(update.is_null()) << update;
    else
      EXPECT_EQ(update["latest"], c.latest);
    EXPECT_EQ(menu_rebuilt(), c.rebuilt);
  }
  EXPECT_TRUE(app.platform->events().empty());
}

TEST_F(EditorCommandsTest, UpdateDownloadOpensOnlyAnHttpsAddress) {
  const std::string fallback = "url " + backend.url() + "/download/tray";
  struct Case {
    std::optional<std::string> download_url;  // none: nothing cached
    std::string opened;
  };
  const std::vector<Case> cases{
      {std::nullopt, fallback},
      {"https://dl.test/app-1.3.0.deb", "url https://dl.test/app-1.3.0.deb"},
      {"HTTPS://dl.test/x", "url HTTPS://dl.test/x"},
      {"http://dl.test/app.deb", fallback},
      {"javascript:alert(1)", fallback},
      {"file:///etc/passwd", fallback},
      {"https:relative", fallback},
  };
  for (const auto& c : cases) {
    std::optional<UpdateInfo> info;
    if (c.download_url)
      info = UpdateInfo{"1.2.0", "1.3.0", *c.download_url, std::nullopt};
    // Set anew in every round; an empty value clears the cached update, so the first case really
    // has no address to offer.
    run(state->set_update_available(info));
    EXPECT_EQ(call("open_update_download"), (Answer{true, "null"}));
    // The opener keeps its whole history across the rounds, so the last entry belongs to this
    // call.
    EXPECT_EQ(app.platform->fake_opener().opened().back(), c.opened) << c.download_url.value_or("none");
  }
}

}  // namespace
}  // namespace vellumtide::tray::commands
