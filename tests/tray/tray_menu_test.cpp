// The menu-bar menu and icon: from a snapshot to what the icon shows, the
// attention images, and the menu's actions on the headless shell.

#include "tray/tray_menu.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/tray_test_support.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using shell::fake::FakeApp;
using shell::fake::FakeTrayIcon;

// Checks the tray in both directions: a state snapshot goes in and the icon's rows, image digest,
// template flag and title are compared, then a menu id goes in and its recorded effects are read
// back. TrayRig supplies the state, the headless shell and the icon "main", and the action tests
// hand it RecordingOps in place of the real sync operation. Effects that finish on the rig's
// runtime are awaited with eventually, while those of quit, show_main and an unknown id are read
// as soon as the call returns.
std::string hash_of(const shell::IconImage& image) {
  // Just the pixel bytes enter the digest, not width or height. The shell's image_sha256 is
  // compared with it, so both sides have to hash the same byte range.
  return crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size()));
}

// "id: text", "id: text (disabled)", "---".
std::vector<std::string> dump(const shell::Menu& menu) {
  std::vector<std::string> out;
  for (const shell::MenuEntry& entry : menu) {
    // Whatever is not a MenuItem becomes "---". Each entry gives one string, so the size of the
    // result counts separators as well as rows.
    if (const auto* item = std::get_if<shell::MenuItem>(&entry))
      out.push_back(fmt::format("{}: {}{}", item->id, item->text, item->enabled ? "" : " (disabled)"));
    else
      out.push_back("---");
  }
  return out;
}

WatcherStatus healthy_watcher() {
  // The fields not named here keep their defaults, so a case that starts from this watcher can
  // turn on a single fault.
  return {.running = true, .root = "/home/u/Vellumtide", .last_event_age_ms = 1200};
}

UpdateInfo offer(std::string url = "https://vellumtide.com/download/tray-3.9.0") {
  // The positions are running version, offered version, download address and notes. The download
  // row takes its text from the second, and callers vary the third to try other addresses.
  return {"3.7.4", "3.9.0", std::move(url), std::nullopt};
}

// A state, the headless shell over it and the icon "main" with the menu's
// handler, as the set-up hook makes it.
struct TrayRig : test_support::AppRig {
  // Empty until the constructor body has run, since the shell has no icon to hand out before
  // tray_new.
  std::shared_ptr<FakeTrayIcon> icon;

  explicit TrayRig(std::shared_ptr<const StateOps> ops = std::make_shared<StateOps>()) {
    app.handle.tray_new({.id = "main",
                         .image = base_icon(),
                         .is_template = true,
                         .menu = first_menu(),
                         .on_menu_event = menu_handler({.ops = std::move(ops), .product_site = "https://vellumtide.com/"})});
    // This has to follow tray_new, which registers the id looked up here.
    icon = app.platform->fake_tray("main");
  }
};

struct MenuModelTest : ::testing::Test {
  // Keep this member first: the references below bind to parts of it, and members are initialised
  // in order of declaration.
  TrayRig tray;
  runtime::Runtime& rt = tray.rt;
  std::shared_ptr<AppState>& state = tray.state;
  FakeApp& app = tray.app;
  std::shared_ptr<FakeTrayIcon>& icon = tray.icon;
};

TEST_F(MenuModelTest, EverySnapshotShowsItsRowsAndItsImage) {
  // The expected digests are computed from the same image functions at run time, so a redrawn icon
  // needs no new constants here.
  const std::string base = hash_of(base_icon());
  const std::string orange = hash_of(recolor(kAttentionOrange));
  const std::string red = hash_of(recolor(kExpiredRed));
  const std::string folder = "/home/u/Vellumtide";
  struct Case {
    std::string why;
    StatusSnapshot snapshot;
    std::vector<std::string> menu;
    std::string image;
    bool is_template;
  };
  StatusSnapshot degraded{.signed_in = true, .folder = folder};
  degraded.watcher = {.running = false, .degraded = true};
  StatusSnapshot missing{.signed_in = true, .folder = folder};
  missing.watcher = healthy_watcher();
  // The watcher still counts as running, so the missing folder alone has to turn the icon orange
  // and change the sync row to a restart.
  missing.watcher.sync_root_missing = true;
  StatusSnapshot healthy{.signed_in = true, .folder = folder};
  healthy.watcher = healthy_watcher();
  // The entries are blank because the summary row uses only how many there are.
  healthy.projects.resize(3);
  healthy.workspaces.resize(2);
  // Copied after both resizes, so it carries the 3 projects and 2 workspaces. The known update
  // then adds two entries, the download row and its separator, and the menu grows from 9 entries
  // to 11.
  StatusSnapshot healthy_update = healthy;
  healthy_update.update_available = offer();

  // The folder row depends on the folder alone, while the sync row needs a sign-in as well: signed
  // out with a folder shows open_folder but no sync_now. The template flag is true with the base
  // image and false with a coloured one, because a template is drawn from its alpha and would lose
  // the orange or red.
  const std::vector<Case> cases = {
      {"signed out, no folder",
       {},
       {"status: Choose a folder to start syncing (disabled)", "sync_summary: No projects synced (disabled)", "---",
        "show_main: Show Vellumtide", "check_updates: Check for updates", "---", "quit: Quit Vellumtide"},
       base,
       true},
      {"signed out with a folder: no sync row, the folder row stays",
       {.folder = folder},
       {"status: Signed out (disabled)", "sync_summary: No projects synced (disabled)", "---",
        "show_main: Show Vellumtide", "open_folder: Open sync folder", "check_updates: Check for updates", "---",
        "quit: Quit Vellumtide"},
       base,
       true},
      {"expired with an update known: red wins over orange",
       {.auth_expired = true, .update_available = offer()},
       {"status: Session expired \u2014 sign in again (disabled)", "sync_summary: No projects synced (disabled)", "---",
        "update_download: Download Vellumtide 3.9.0", "---", "show_main: Show Vellumtide",
        "check_updates: Check for updates", "---", "quit: Quit Vellumtide"},
       red,
       false},
      {"signed in and healthy",
       healthy,
       {"status: Synced \u2014 /home/u/Vellumtide (disabled)",
        "sync_summary: 3 projects in 2 workspaces synced (disabled)", "---", "show_main: Show Vellumtide",
        "sync_now: Sync now", "open_folder: Open sync folder", "check_updates: Check for updates", "---",
        "quit: Quit Vellumtide"},
       base,
       true},
      {"healthy with an update: orange",
       healthy_update,
       {"status: Synced \u2014 /home/u/Vellumtide (disabled)",
        "sync_summary: 3 projects in 2 workspaces synced (disabled)", "---",
        "update_download: Download Vellumtide 3.9.0", "---", "show_main: Show Vellumtide", "sync_now: Sync now",
        "open_folder: Open sync folder", "check_updates: Check for updates", "---", "quit: Quit Vellumtide"},
       orange,
       false},
      {"degraded and not running",
       degraded,
       {"status: Sync degraded \u2014 file watching stopped (/home/u/Vellumtide) (disabled)",
        "sync_summary: No projects synced (disabled)", "---", "show_main: Show Vellumtide",
        "sync_now: Restart file watching", "open_folder: Open sync folder", "check_updates: Check for updates", "---",
        "quit: Quit Vellumtide"},
       orange,
       false},
      {"the sync folder is gone while watched",
       missing,
       {"status: Sync folder is missing \u2014 /home/u/Vellumtide (disabled)",
        "sync_summary: No projects synced (disabled)", "---", "show_main: Show Vellumtide",
        "sync_now: Restart file watching", "open_folder: Open sync folder", "check_updates: Check for updates", "---",
        "quit: Quit Vellumtide"},
       orange,
       false},
      {"signed in without a folder: nothing to sync or open, no attention",
       {.signed_in = true},
       {"status: Choose a folder to start syncing (disabled)", "sync_summary: No projects synced (disabled)", "---",
        "show_main: Show Vellumtide", "check_updates: Check for updates", "---", "quit: Quit Vellumtide"},
       base,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A title is planted before each install so that the nullopt check below proves the install
    // clears it. Without this the check would pass even if titles were never touched.
    icon->set_title("stale");
    // The cases share one icon, so every install must also replace whatever the case before it
    // left behind.
    install_menu(app.handle, c.snapshot);
    const shell::TrayModel model = icon->model();
    EXPECT_EQ(dump(model.menu), c.menu);
    EXPECT_EQ(model.image_sha256, c.image);
    EXPECT_EQ(model.is_template, c.is_template);
    EXPECT_EQ(model.title, std::nullopt);
  }
}

TEST(MenuSummary, CountsTakeTheirOwnPlural) {
  // Zero projects decides the text before workspaces are looked at, so 0 and 3 still reads "No
  // projects synced". Otherwise each number picks its own ending: 2 and 1 gives "2 projects in 1
  // workspace", and zero workspaces takes the plural.
  struct {
    std::size_t projects, workspaces;
    const char* text;
  } cases[] = {
      {0, 0, "No projects synced"},
      {0, 3, "No projects synced"},
      {1, 1, "1 project in 1 workspace synced"},
      {2, 1, "2 projects in 1 workspace synced"},
      {3, 2, "3 projects in 2 workspaces synced"},
      {1, 0, "1 project in 0 workspaces synced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(summary_text(c.projects, c.workspaces), c.text);
  }
}

TEST_F(MenuModelTest, UntilTheFirstRebuildTheIconShowsTheFirstMenu) {
  // Two rows and no separator. MenuActionTest::rebuilt relies on this size to tell the first menu
  // from a rebuilt one.
  EXPECT_EQ(dump(icon->model().menu), (std::vector<std::string>{"show_main: Show Vellumtide", "quit: Quit Vellumtide"}));
  // The rebuild reads the state itself: signed out, no folder.
  rt.block_on(rebuild_menu(app.handle, state));
  // The first row is proof enough, because the first menu has no status row at all.
  EXPECT_EQ(dump(icon->model().menu).front(), "status: Choose a folder to start syncing (disabled)");
  EXPECT_TRUE(icon->model().is_template);
}

TEST(MenuRebuild, WithoutTheIconNothingHappensAndNothingFails) {
  // A plain AppRig never calls tray_new, so the rebuild finds no icon "main" and must still run to
  // its end.
  test_support::AppRig rig{1};
  EXPECT_NO_THROW(rig.rt.block_on(rebuild_menu(rig.app.handle, rig.state)));
}

TEST(TrayIcons, TheBaseImageIsABlackTemplateShapedByAlpha) {
  const shell::IconImage& base = base_icon();
  ASSERT_EQ(base.width, 44u);
  ASSERT_EQ(base.height, 44u);
  // 44 x 44 pixels of four bytes each make 7744. The size is asserted because the loop below reads
  // in steps of four up to it.
  ASSERT_EQ(base.rgba.size(), 7744u);
  std::size_t visible = 0, partial = 0;
  for (std::size_t i = 0; i < base.rgba.size(); i += 4) {
    // The OR of the three channels is zero only when each of them is zero, so one comparison
    // covers red, green and blue.
    EXPECT_EQ(base.rgba[i] | base.rgba[i + 1] | base.rgba[i + 2], 0) << "pixel " << i / 4;
    visible += base.rgba[i + 3] > 0;
    partial += base.rgba[i + 3] > 0 && base.rgba[i + 3] < 255;
  }
  EXPECT_GT(visible, 200u);
  EXPECT_LT(visible, 44u * 44u);  // a shape, not a square
  EXPECT_GT(partial, 0u);         // with smooth edges, whose alpha the recolour must keep
}

TEST(TrayIcons, RecolourPaintsEveryVisiblePixelAndKeepsItsAlpha) {
  const shell::IconImage& base = base_icon();
  // The last colour has three different small values, so swapped channels would show.
  for (Rgb colour : {kAttentionOrange, kExpiredRed, Rgb{1, 2, 3}}) {
    SCOPED_TRACE(fmt::format("{},{},{}", colour.r, colour.g, colour.b));
    const shell::IconImage tinted = recolor(colour);
    ASSERT_EQ(tinted.width, base.width);
    ASSERT_EQ(tinted.height, base.height);
    // This must hold before the loop, which indexes both images by the size of the base.
    ASSERT_EQ(tinted.rgba.size(), base.rgba.size());
    for (std::size_t i = 0; i < base.rgba.size(); i += 4) {
      const std::uint8_t alpha = base.rgba[i + 3];
      // A mismatch ends the whole test at the first bad pixel, where EXPECT could print a line for
      // each of the 1936 pixels.
      ASSERT_EQ(tinted.rgba[i + 3], alpha) << "pixel " << i / 4;
      // A pixel with alpha 0 must stay black: the colour goes only where something is visible,
      // however faint.
      const std::array<std::uint8_t, 3> want =
          alpha > 0 ? std::array<std::uint8_t, 3>{colour.r, colour.g, colour.b} : std::array<std::uint8_t, 3>{0, 0, 0};
      ASSERT_EQ((std::array<std::uint8_t, 3>{tinted.rgba[i], tinted.rgba[i + 1], tinted.rgba[i + 2]}), want)
          << "pixel " << i / 4;
    }
  }
}

TEST(TrayIcons, TheAttentionImagesAreMadeOnceWhenSixteenThreadsAskFirst) {
  // The count must match the number of threads started below. With fewer threads than 16, those
  // that arrived would wait for ever.
  std::latch start(16);
  // The slots exist before the threads start and each thread writes its own, so the vector is
  // never resized and needs no lock.
  std::vector<const AttentionIcons*> seen(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      // No thread goes on until all sixteen have arrived, which makes the calls below overlap as
      // closely as possible.
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(t)] = &attention_icons();
    });
  // The joins come before the reads: they make every thread's write to its slot visible here.
  for (auto& thread : threads)
    thread.join();
  for (const AttentionIcons* icons : seen)
    EXPECT_EQ(icons, seen.front());
  // Equal addresses show that one object was shared, and the count shows that no thread built a
  // second one and threw it away. It must be 1 even if an earlier test in the same process asked
  // first.
  EXPECT_EQ(attention_icons_made(), 1);
  EXPECT_EQ(hash_of(seen.front()->orange), hash_of(recolor(kAttentionOrange)));
  EXPECT_EQ(hash_of(seen.front()->red), hash_of(recolor(kExpiredRed)));
}

// ---- The menu's actions ----

// State operations that record their calls.
struct RecordingOps {
  // Guards the calls, which are written on runtime threads and read from the test's thread.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Set this before the handler is called: the test writes it without the lock. Empty means that
  // the sync succeeds.
  std::optional<std::string> sync_failure;

  std::shared_ptr<const StateOps> ops() {
    auto ops = std::make_shared<StateOps>();
    // The lambda keeps a bare pointer to this object, so the recorder has to outlive the
    // operations and any task still using them. The other operations keep their defaults.
    ops->sync_now = [this](std::shared_ptr<AppState>) -> asio::awaitable<void> {
      std::optional<std::string> failure;
      {
        // The failure is copied out inside this block so that the lock is gone before the
        // coroutine throws or returns.
        std::lock_guard lock(mutex);
        calls.push_back("sync_now");
        failure = sync_failure;
      }
      // Thrown inside the coroutine, the error reaches whoever awaits the operation rather than
      // the code that merely calls it.
      if (failure)
        throw Error(*failure);
      co_return;
    };
    return ops;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct MenuActionTest : ::testing::Test {
  // Declared before the rig, which takes its operations from here while it is built. Destruction
  // runs the other way, so the runtime ends before the recorder its tasks point to.
  RecordingOps recording;
  TrayRig tray{recording.ops()};
  FakeApp& app = tray.app;
  std::shared_ptr<AppState>& state = tray.state;

  // The first menu has 2 entries, and even the shortest rebuilt one, signed out without a folder,
  // has 7. It stays true after that, so it can signal only the first rebuild of a test.
  bool rebuilt() const { return dump(tray.icon->model().menu).size() > 2; }
};

TEST_F(MenuActionTest, QuitAsksTheShellToExitWithZero) {
  // Quit is already in the first menu, so no rebuild is needed. The request is read without
  // waiting, so the handler has to make it before activate returns.
  ASSERT_TRUE(tray.icon->activate(app.handle, "quit"));
  EXPECT_EQ(app.platform->exit_requests(), std::vector<int>{0});
}

TEST_F(MenuActionTest, ShowMainShowsAndFocusesTheWindow) {
  auto window = app.platform->add_window("main");
  ASSERT_TRUE(tray.icon->activate(app.handle, "show_main"));
  EXPECT_TRUE(window->is_visible());
  // The order counts: the window is shown before it is given the focus.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "focus"}));
}

TEST_F(MenuActionTest, AFailedSyncNowIsLoggedAndStillRebuildsTheMenu) {
  recording.sync_failure = "listing workspaces: offline";
  // The capture starts before the handler, or the failure line could be logged before anyone
  // listens.
  logging::ScopedCapture capture;
  // The first menu has no sync row: the handler is driven directly.
  menu_handler({.ops = recording.ops(), .product_site = "https://vellumtide.com"})(app.handle, "sync_now");
  // The rebuild marks the end of the failed action. Reading the log right after it relies on the
  // failure being logged before the menu is rebuilt.
  ASSERT_TRUE(testing::eventually([&] { return rebuilt(); }));
  EXPECT_EQ(recording.seen(), std::vector<std::string>{"sync_now"});
  const auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "tray sync_now failed: listing workspaces: offline"),
            messages.end());
}

TEST_F(MenuActionTest, TheDownloadOpensOnlyAnHttpsAddressOfTheUpdate) {
  struct Case {
    std::string why;
    std::optional<UpdateInfo> update;
    // As the fake opener notes it: "url" or "path", a space, then the target.
    std::string opened;
  } cases[] = {
      {"the update's https address", offer(), "url https://vellumtide.com/download/tray-3.9.0"},
      {"no update known: the download page", std::nullopt, "url https://vellumtide.com/download/tray"},
      {"plain http from the network", offer("http://mirror.example/vt.dmg"), "url https://vellumtide.com/download/tray"},
      {"a local file", offer("file:///etc/passwd"), "url https://vellumtide.com/download/tray"},
      {"a command scheme", offer("javascript:alert(1)"), "url https://vellumtide.com/download/tray"},
      {"no host", offer("https:///x"), "url https://vellumtide.com/download/tray"},
  };
  // The site ends in a slash here, yet the expected fallback has a single slash before "download",
  // so joining the two must not double it.
  auto handler = menu_handler({.ops = recording.ops(), .product_site = "https://vellumtide.com/"});
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    tray.rt.block_on(state->set_update_available(c.update));
    handler(app.handle, "update_download");
    // Five of the cases expect the same fallback address, so the text alone could not tell a new
    // opening from the one before. The opener keeps its whole list, and growth past the last count
    // marks this case's own.
    ASSERT_TRUE(testing::eventually([&] { return app.platform->fake_opener().opened().size() > opened; }));
    EXPECT_EQ(app.platform->fake_opener().opened().back(), c.opened);
    opened = app.platform->fake_opener().opened().size();
  }
}

TEST_F(MenuActionTest, OpenFolderOpensTheFolderOnlyWhenOneIsSet) {
  auto handler = menu_handler({.ops = recording.ops(), .product_site = "https://vellumtide.com"});
  tray.rt.block_on(state->set_folder(std::filesystem::path("/home/u/Vellumtide")));
  handler(app.handle, "open_folder");
  ASSERT_TRUE(testing::eventually([&] { return !app.platform->fake_opener().opened().empty(); }));
  EXPECT_EQ(app.platform->fake_opener().opened(), std::vector<std::string>{"path /home/u/Vellumtide"});

  // With the folder cleared the action should leave no trace, so there is nothing of its own to
  // wait for.
  tray.rt.block_on(state->set_folder(std::nullopt));
  handler(app.handle, "open_folder");
  // A later task runs after this one on the runtime: once the menu is
  // rebuilt by it, the folder task has long ended.
  handler(app.handle, "check_updates");
  ASSERT_TRUE(testing::eventually([&] { return rebuilt(); }));
  // Still the one opening from the first half of the test.
  EXPECT_EQ(app.platform->fake_opener().opened().size(), 1u);
}

TEST_F(MenuActionTest, AnUnknownIdIsADebugLineOnly) {
  logging::ScopedCapture capture;
  auto handler = menu_handler({.ops = recording.ops(), .product_site = "https://vellumtide.com"});
  // The first two are the disabled text rows. The third begins with "quit", so matching ids by
  // prefix would wrongly ask for an exit.
  for (const char* id : {"status", "sync_summary", "quit_now"})
    handler(app.handle, id);
  std::vector<std::string> lines;
  // The sink's lines are read instead of the plain messages because the level is part of what is
  // compared.
  for (const auto& line : capture.sink().lines()) {
    if (line.message.starts_with("unhandled"))
      lines.push_back(fmt::format("{} {}", spdlog::level::to_string_view(line.level), line.message));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"debug unhandled tray menu id: status",
                                             "debug unhandled tray menu id: sync_summary",
                                             "debug unhandled tray menu id: quit_now"}));
  EXPECT_TRUE(app.platform->exit_requests().empty());
  EXPECT_TRUE(recording.seen().empty());
}

// The check runs against the stand-in product site; the menu shows its
// outcome and the page hears nothing (the update loop alone tells it).
using MenuCheckUpdates = test_support::UpdateSiteTest;

TEST_F(MenuCheckUpdates, ChecksThenRebuildsWithoutAnEvent) {
  // Scripted before the handler runs, since the request may go out at once. The fixture's app runs
  // as 3.7.4, so 3.9.0 counts as newer.
  site.script({{"match", "/tray-version.json"},
               {"json", {{"version", "3.9.0"}, {"downloadUrl", "https://vellumtide.com/download/tray"}}}});
  menu_handler({.ops = std::make_shared<StateOps>(), .product_site = site.url()})(app.handle, "check_updates");
  // The fixture's icon has no handler of its own, so one is called directly above. The wait is for
  // the download row itself, which shows both that the check stored the offer and that the menu
  // was rebuilt from it.
  ASSERT_TRUE(testing::eventually([&] {
    const auto rows = dump(icon->model().menu);
    return std::find(rows.begin(), rows.end(), "update_download: Download Vellumtide 3.9.0") != rows.end();
  }));
  EXPECT_FALSE(icon->model().is_template);  // orange: an update is known
  EXPECT_TRUE(app.platform->events().empty());
}

}  // namespace
}  // namespace vellumtide::tray
