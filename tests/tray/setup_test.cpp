// The set-up hook, the main window's close, the run callback and the exit
// sequence, on the headless shell.

#include "tray/setup.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/state/daemon_status.hpp"
#include "core/state/state_dir.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/tray_test_support.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::fake::FakeApp;
using shell::fake::FakeDeepLinks;

// Rig for run_setup tests. AppRig is a base, so app exists before the window member asks its
// platform for one, and "main" is already there when a test calls run_setup.
struct SetupTest : ::testing::Test, test_support::AppRig {
  std::shared_ptr<shell::fake::FakeWindow> window = app.platform->add_window("main");
  test_support::CallLog noted;
  std::vector<std::string> links;  // main thread only: the hook and the fake deliver there

  // The callbacks capture this, so the options and the loops started from them depend on the
  // fixture staying alive. One-hour periods keep the loops from repeating during a test; a test
  // that wants to see a loop work shortens its period.
  SetupOptions options() {
    auto ops = std::make_shared<StateOps>();
    // Ends at once; the note is the evidence that a loop got as far as following the folder.
    ops->follow_settings_folder = [this](std::shared_ptr<AppState>) -> asio::awaitable<void> {
      noted.note("follow");
      co_return;
    };
    return SetupOptions{
        .ops = ops,
        .product_site = "https://vellumtide.com",
        .timings = {.discovery_period = 1h, .health_period = 1h, .update_first = 1h},
        .handle_deep_link =
            [this](const shell::AppHandle&, const std::string& url) {
              // Links and window calls are kept in separate records, so the count of window calls
              // ties them together: 0 means the link was handled before the first window step.
              links.push_back(fmt::format("{} (window calls before: {})", url, window->calls().size()));
            },
    };
  }
};

TEST_F(SetupTest, LaunchLinksGoFirstThenTheWindowShowsAndTheIconHasTheFirstMenu) {
  auto deep_links = std::make_shared<FakeDeepLinks>(std::vector<std::string>{"vellumtide://open?path=/p/1",
                                                                             "vellumtide://open?path=/p/2"});
  // Must come before run_setup, which is where the launch links are read.
  app.platform->set_deep_links(deep_links);
  run_setup(app.handle, options());

  EXPECT_EQ(links, (std::vector<std::string>{"vellumtide://open?path=/p/1 (window calls before: 0)",
                                             "vellumtide://open?path=/p/2 (window calls before: 0)"}));
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"maximize", "show", "focus"}));
  EXPECT_TRUE(window->is_visible());

  auto icon = app.platform->fake_tray("main");
  ASSERT_NE(icon, nullptr);
  const shell::TrayModel model = icon->model();
  // Fatal on a mismatch, because the next lines index both entries.
  ASSERT_EQ(model.menu.size(), 2u);
  EXPECT_EQ(std::get<shell::MenuItem>(model.menu[0]).id, "show_main");
  EXPECT_EQ(std::get<shell::MenuItem>(model.menu[0]).text, "Show Vellumtide");
  EXPECT_EQ(std::get<shell::MenuItem>(model.menu[1]).id, "quit");
  EXPECT_EQ(std::get<shell::MenuItem>(model.menu[1]).text, "Quit Vellumtide");
  EXPECT_TRUE(model.is_template);
  // Compares the pixels, so any mark drawn over the base icon at this point would fail.
  EXPECT_EQ(icon->image().rgba, base_icon().rgba);
  // The icon's handler is the menu's: quit asks for the exit.
  ASSERT_TRUE(icon->activate(app.handle, "quit"));
  // The fake platform only records the request, with status 0, so the test can go on after asking
  // to quit.
  EXPECT_EQ(app.platform->exit_requests(), std::vector<int>{0});

  // Later links arrive through the listener, in order.
  deep_links->deliver({"vellumtide://auth-callback?ticket=t&state=s", "vellumtide://open?path=/p/3"});
  // Two launch links plus the two just delivered. The check is fatal because entries 2 and 3 are
  // read next; they are compared by prefix, as their window-call count is no longer 0.
  ASSERT_EQ(links.size(), 4u);
  EXPECT_TRUE(links[2].starts_with("vellumtide://auth-callback?ticket=t&state=s"));
  EXPECT_TRUE(links[3].starts_with("vellumtide://open?path=/p/3"));
}

// A failing step must neither throw out of run_setup nor keep the later steps and the icon from
// coming.
TEST_F(SetupTest, EachWindowStepIsTriedAfterAnotherFailed) {
  for (const char* failing : {"maximize", "show", "focus"}) {
    SCOPED_TRACE(failing);
    // Each round gets its own home, runtime, state and app, so nothing carries over. Destruction
    // runs in reverse, so the runtime is gone before its temporary home is.
    testing::TempHome each_home;
    runtime::Runtime each_rt{1};
    auto each_state = std::make_shared<AppState>();
    FakeApp each{each_rt.executor(), each_state};
    auto main = each.platform->add_window("main");
    // Arms one failure of the named call. A failed call is not recorded, which is why its name is
    // erased from the expected list: failing "show" leaves "maximize", "focus".
    main->fail_next(failing);
    EXPECT_NO_THROW(run_setup(each.handle, options()));
    std::vector<std::string> want = {"maximize", "show", "focus"};
    std::erase(want, failing);
    EXPECT_EQ(main->calls(), want);
    EXPECT_NE(each.platform->fake_tray("main"), nullptr);
  }
}

TEST_F(SetupTest, WithoutAMainWindowTheIconAndLoopsStillCome) {
  // The fixture's app already owns a "main" window, so this test builds a second app that has
  // none.
  testing::TempHome bare_home;
  runtime::Runtime bare_rt{1};
  auto bare_state = std::make_shared<AppState>();
  FakeApp bare{bare_rt.executor(), bare_state};
  SetupOptions opts = options();
  // Short enough for the loop to come round within the wait below; the other periods stay at an
  // hour.
  opts.timings.health_period = 10ms;
  run_setup(bare.handle, opts);
  EXPECT_NE(bare.platform->fake_tray("main"), nullptr);
  // The health loop runs: it follows the settings folder.
  EXPECT_TRUE(testing::eventually([&] { return !noted.seen().empty(); }));
}

TEST_F(SetupTest, ClosingTheMainWindowHidesItAndShowMainBringsItBack) {
  run_setup(app.handle, options());
  ASSERT_TRUE(window->is_visible());
  EXPECT_FALSE(window->request_close());  // refused: the window stays
  EXPECT_FALSE(window->is_visible());
  EXPECT_EQ(window->calls().back(), "hide");

  auto icon = app.platform->fake_tray("main");
  ASSERT_TRUE(icon->activate(app.handle, "show_main"));
  EXPECT_TRUE(window->is_visible());
  // Bringing the window back shows and focuses it without another maximize, so a size the user
  // chose since set-up is not overridden.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"maximize", "show", "focus", "hide", "show", "focus"}));
}

// Unlike the set-up sequence, this command passes a failure on to its caller and skips the step
// after it.
TEST(ShowMainWindow, ShowsThenFocusesAndStopsAtTheFirstFailure) {
  test_support::AppRig rig{1};
  EXPECT_NO_THROW(commands::show_main_window_inner(rig.app.handle));  // no window: nothing to do

  auto window = rig.app.platform->add_window("main");
  window->fail_next("show");
  EXPECT_THROW(commands::show_main_window_inner(rig.app.handle), Error);
  EXPECT_TRUE(window->calls().empty());  // focus skipped

  // The armed failure was used up by the call above, so this one runs both steps.
  commands::show_main_window_inner(rig.app.handle);
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "focus"}));
}

// ---- The run callback and the exit ----

struct ExitTest : ::testing::Test, test_support::AppRig {
  test_support::CallLog noted;
  // Copied into the options by callback(), and the least time the tests with a stop that hangs
  // must measure.
  std::chrono::milliseconds grace = 300ms;

  // Builds end at once unless a test says otherwise; the engines' stop too.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> builds = [](std::chrono::milliseconds) {
    // The inner lambda is a temporary that dies before its coroutine runs. That works because it
    // captures nothing; with captures, the coroutine would read them from a destroyed closure.
    return []() -> asio::awaitable<void> { co_return; }();
  };
  std::function<asio::awaitable<void>()> engines = [] { return []() -> asio::awaitable<void> { co_return; }(); };

  // The operations reach builds and engines through this at the time they run, so a test may
  // replace either one up to its exit request.
  shell::RunCallback callback() {
    auto ops = std::make_shared<StateOps>();
    ops->shutdown_in_flight_builds = [this](std::shared_ptr<AppState>,
                                            std::chrono::milliseconds g) -> asio::awaitable<void> {
      // Noted before the wait, so a test can see that the stop has begun even while it blocks.
      noted.note(fmt::format("builds {}ms", g.count()));
      co_await builds(g);
    };
    ops->stop_engines = [this](std::shared_ptr<AppState>) -> asio::awaitable<void> {
      noted.note("engines");
      co_await engines();
    };
    return make_run_callback({.ops = ops, .grace = grace});
  }

  // Delivers an exit request; true when the callback let it through.
  bool request_exit(const shell::RunCallback& on_event, int code) {
    // Passed by pointer so that the callback can mark it prevented and the caller can read the
    // answer afterwards.
    shell::ExitRequested request(code);
    on_event(app.handle, &request);
    return !request.prevented();
  }
  // True once the exit task has asked the platform to exit. request_exit calls the callback
  // directly and adds nothing to this list.
  bool exited() { return !app.platform->exit_requests().empty(); }
};

TEST_F(ExitTest, ReopenShowsTheWindowOnlyWhenNoneIsVisible) {
  auto window = app.platform->add_window("main");
  const shell::RunCallback on_event = callback();
  on_event(app.handle, shell::Reopen{.has_visible_windows = true});
  EXPECT_TRUE(window->calls().empty());
  on_event(app.handle, shell::Reopen{.has_visible_windows = false});
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "focus"}));
  // Ready is an event the callback has no work for: the window count stays at 2 and no stop is
  // noted.
  on_event(app.handle, shell::Ready{});
  EXPECT_EQ(window->calls().size(), 2u);
  EXPECT_TRUE(noted.seen().empty());
}

TEST_F(ExitTest, TheFirstRequestDeletesTheRecordStopsBuildsAndFlushesThenExitsZero) {
  // Puts a real record on disk, and the check below confirms it, so that its absence later proves
  // a deletion.
  daemon_status::write_starting(std::string("/home/u/Vellumtide"));
  const fs::path record = auth::state_dir() / "daemon-status.json";
  ASSERT_TRUE(fs::exists(record));
  const shell::RunCallback on_event = callback();

  EXPECT_FALSE(request_exit(on_event, 3));  // refused, whatever its status
  EXPECT_FALSE(fs::exists(record));         // at once, before any stop
  ASSERT_TRUE(testing::eventually([&] { return exited(); }));
  // The request came with status 3, yet the exit task asks for 0: the status of the refused
  // request is not carried over.
  EXPECT_EQ(app.platform->exit_requests(), std::vector<int>{0});
  std::vector<std::string> seen = noted.seen();
  // Sorted because the order in which the two stops are noted is not part of what is tested.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"builds 300ms", "engines"}));
  // The exit task's own request goes through.
  EXPECT_TRUE(request_exit(on_event, 0));
}

TEST_F(ExitTest, ASecondRequestDuringTheGraceGoesThroughAtOnce) {
  auto release = std::make_shared<runtime::Notify>();
  // Makes the builds' stop hang until release is notified. The lambda holds its own reference to
  // the shared Notify.
  builds = [release](std::chrono::milliseconds) { return release->notified(); };
  const shell::RunCallback on_event = callback();
  EXPECT_FALSE(request_exit(on_event, 0));
  // Both notes mean that the exit task has started its two stops, so the next request falls inside
  // the wait.
  ASSERT_TRUE(testing::eventually([&] { return noted.seen().size() == 2; }));
  EXPECT_TRUE(request_exit(on_event, 0));  // the user quits again: no waiting
  EXPECT_TRUE(request_exit(on_event, 0));
  EXPECT_FALSE(exited());  // the exit task still waits for the builds
  release->notify_one();
  EXPECT_TRUE(testing::eventually([&] { return exited(); }));
}

TEST_F(ExitTest, EnginesThatDoNotStopHoldTheExitNoLongerThanTheGrace) {
  // Far longer than the grace and than the test's patience, so an exit can only come from the wait
  // being cut short.
  engines = [] { return runtime::sleep_for(1h); };
  const shell::RunCallback on_event = callback();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_exit(on_event, 0));
  ASSERT_TRUE(testing::eventually([&] { return exited(); }));
  // The lower bound shows that the engines were given the whole grace; the upper one is the limit
  // of the wait above.
  EXPECT_GE(std::chrono::steady_clock::now() - started, grace);
  EXPECT_EQ(app.platform->exit_requests(), std::vector<int>{0});
}

TEST_F(ExitTest, ABuildThatIgnoresSigtermIsKilledAfterTheGraceAndTheAppExitsZero) {
  using process_registry::BuildProcessRegistry;
  testing::TempDir dir;
  const process_registry::RegistryHandle registry = BuildProcessRegistry::create();
  platform::Command command("/bin/sh");
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as the shell did, and it
  // keeps the pid that $$ wrote.
  command.arg("-c").arg(fmt::format("trap '' TERM; echo $$ > {}/pid; exec sleep 60", dir.path().string()));
  // Runs the build on the runtime's executor while the test thread goes on; the future tells when
  // it has ended.
  auto build = asio::co_spawn(rt.executor(), process_registry::output_grouped(command, registry), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return registry->size() == 1; }));
  // The pid is written after the trap is set: a SIGTERM before it would end the shell.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "pid") && fs::file_size(dir.path() / "pid") > 0; }));
  // Read while the build is still registered, since the last check needs the group id after the
  // shutdown.
  pid_t group = registry->groups().front();
  // The state's shutdown over the engines' registries, here over this one.
  builds = [registry](std::chrono::milliseconds g) { return BuildProcessRegistry::shutdown_all(registry, g); };

  const shell::RunCallback on_event = callback();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_exit(on_event, 0));
  ASSERT_TRUE(testing::eventually([&] { return exited(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, grace);  // SIGTERM was ignored
  EXPECT_EQ(app.platform->exit_requests(), std::vector<int>{0});
  // 15 seconds is well under the 60 of the sleep, so a ready future means the process was killed
  // and did not finish by itself.
  EXPECT_EQ(build.wait_for(15s), std::future_status::ready);
  // Signal 0 to a negative pid delivers nothing and only probes the process group. ESRCH means no
  // member is left; it is polled because a killed process counts until it has been reaped.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
}

}  // namespace
}  // namespace vellumtide::tray
