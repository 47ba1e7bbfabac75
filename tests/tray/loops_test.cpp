// The four background tasks: the session bootstrap against the local
// backend, discovery and health on the fixed grid with a fake clock, the
// heartbeat record, and the update check against the stand-in product site.

#include "tray/loops.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"
#include "core/state/settings.hpp"
#include "core/state/state_dir.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/tray_test_support.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using shell::fake::FakeApp;

// Thrown by a test's sleeper to end a loop that never ends by itself.
struct StopLoop {};

// Matches the level exactly, so a warning is not returned among the info lines. The sink's order
// is kept, which lets a test index the result as well as search it.
std::vector<std::string> messages_at(logging::ScopedCapture& capture, spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& line : capture.sink().lines()) {
    if (line.level == level)
      out.push_back(line.message);
  }
  return out;
}

// Hashes the raw RGBA bytes without the image's dimensions, giving a value that can be compared
// with the `image_sha256` of a tray model.
std::string icon_hash(const shell::IconImage& image) {
  return crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size()));
}

// Compares whole lines, not substrings: an expected message must be spelled out in full, with its
// prefixes and error chain.
bool contains_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// ---- Bootstrap ----

struct BootstrapTest : ::testing::Test {
  // Members are built from top to bottom and destroyed in reverse. `app` takes the executor of
  // `rt` and shares `state`, and `window` comes from the platform of `app`, so each must stay
  // below what it uses.
  testing::TempHome home;
  testing::FakeBackend backend;
  runtime::Runtime rt{2};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  FakeApp app{rt.executor(), state};
  std::shared_ptr<shell::fake::FakeWindow> window = app.platform->add_window("main");
  test_support::CallLog recorder;
  // What the fake engine start does after it has been recorded; a test replaces it to make the
  // start fail. The inner lambda captures nothing, so its coroutine needs nothing from the
  // closure, which is gone by the time the awaitable is run.
  std::function<asio::awaitable<void>(std::shared_ptr<AppState>)> on_start = [](std::shared_ptr<AppState>) {
    return []() -> asio::awaitable<void> { co_return; }();
  };

  // Puts up the "main" icon with the plain image and the first menu before any test body runs,
  // because the tests look it up with `fake_tray("main")` and compare what the bootstrap made of
  // it.
  BootstrapTest() { app.handle.tray_new({.id = "main", .image = base_icon(), .menu = first_menu()}); }

  // Fills in `start_engines` alone. The coroutine reaches the fixture through the closure's
  // `this`, so the StateOps that owns the closure must live until the start has finished.
  // `on_start` is looked up when the start runs, not when the ops are built.
  std::shared_ptr<const StateOps> ops() {
    auto ops = std::make_shared<StateOps>();
    ops->start_engines = [this](std::shared_ptr<AppState> s, fs::path folder) -> asio::awaitable<void> {
      // Noted before `on_start` is awaited, so a start that throws is still on record.
      recorder.note("start_engines " + folder.string());
      co_await on_start(std::move(s));
    };
    return ops;
  }
  // A session for the local backend with a fixed user id, which the mint test later expects to
  // find in the app's own store. With `refreshable` false it has no refresh token.
  auth::StoredAuth fresh_session(bool refreshable = true) {
    auth::StoredAuth session = test_support::backend_session(backend);
    session.user_id = "user_1";
    if (!refreshable)
      session.refresh_token.reset();
    return session;
  }
  // A running total for the fixture's one backend. A test with several cases has to compare the
  // totals before and after each case.
  std::size_t calls_to(std::string_view path) { return backend.calls_to(path).size(); }
};

// Runs the bootstrap once per case, each with its own home, state and app. The backend and the
// recorder are shared between the cases, so requests and engine starts are judged by what was
// added since the case began.
TEST_F(BootstrapTest, FindsOrMintsTheSessionAndStartsTheEngines) {
  struct Case {
    std::string why;
    std::function<void()> arrange;
    bool signed_in;
    // Counts mint requests, not successes: the reply without a ticket id has 1 here and still ends
    // signed out.
    std::size_t mints;
    std::optional<std::string> info;   // the info line of the mint
    std::optional<std::string> debug;  // the debug line of a failed mint
  };
  const fs::path folder = home.path() / "Vellumtide";
  // The whole error chain as logged: what the bootstrap was doing, then the mint step, then the
  // reply's fault with the offending value as JSON. It is compared as a full line, so a change of
  // wording at any level breaks the match.
  const std::string mint_failure = "could not provision a tray session from the CLI: minting a session for this "
                                   "client: mintTicket returned no ticketId: {\"other\":1}";
  // The `arrange` functions are only stored here. They run inside the loop, once the case's own
  // home exists, so their sessions are saved there.
  const std::vector<Case> cases = {
      {"the app's own session is used as it is",
       [&] { auth::save_to(auth::Store::Tray, fresh_session()); }, true, 0, std::nullopt, std::nullopt},
      {"none, and a valid command-line session: one is minted",
       [&] { auth::save_to(auth::Store::Cli, fresh_session()); }, true, 1,
       "provisioned an independent session for Tray from Cli", std::nullopt},
      {"an expired command-line session without a refresh token: nothing is asked",
       [&] {
         auth::StoredAuth expired = fresh_session(false);
         // Both conditions matter: the session is expired and has no refresh token to renew it
         // with, so the bootstrap has nothing to mint from and must send no mint request.
         expired.expired = true;
         auth::save_to(auth::Store::Cli, expired);
       },
       false, 0, std::nullopt, std::nullopt},
      {"a mint reply without a ticket id",
       [&] {
         auth::save_to(auth::Store::Cli, fresh_session());
         // The reply reports success but its value holds no ticket id, so the failure has to be
         // found by looking at the value and not at the status.
         backend.script({{"match", "desktopAuth:mintTicket"},
                         {"json", {{"status", "success"}, {"value", {{"other", 1}}}, {"logLines", Json::array()}}}});
       },
       false, 1, std::nullopt, mint_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh home before anything is saved. Without it the session minted in the second case
    // would still be in the app's store in the third, which expects to end signed out.
    testing::TempHome each_home;
    auto each_state = std::make_shared<AppState>();
    FakeApp each{rt.executor(), each_state};
    settings::save_sync_folder(folder);
    c.arrange();
    // Read after `arrange`, so that requests made while preparing the case are not counted as the
    // bootstrap's.
    const std::size_t mints_before = calls_to("desktopAuth:mintTicket");
    const std::size_t redeems_before = calls_to("auth:signIn");
    std::size_t before = recorder.seen().size();
    // Opened last, just before the run, so the captured lines are the bootstrap's own and the
    // check for silence further down is not upset by the preparation.
    logging::ScopedCapture capture;
    rt.block_on(bootstrap(each.handle, ops()));

    const StatusSnapshot snapshot = rt.block_on(each_state->snapshot());
    EXPECT_EQ(snapshot.signed_in, c.signed_in);
    EXPECT_EQ(snapshot.folder, folder.string());  // applied with or without a session
    EXPECT_EQ(calls_to("desktopAuth:mintTicket") - mints_before, c.mints);
    // True when the mint was asked for and also worked. A ticket is redeemed exactly once in that
    // case, and a failed mint must not go on to `auth:signIn`.
    const bool minted = c.mints == 1 && c.signed_in;
    EXPECT_EQ(calls_to("auth:signIn") - redeems_before, minted ? 1u : 0u);
    const std::vector<std::string> all = recorder.seen();
    // The part of the shared log that this case added.
    const std::vector<std::string> started(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Compares the full list, so a second start or a wrong folder fails as well as a missing
    // start. Without a session no engine may start, although the folder is applied to the state.
    EXPECT_EQ(started, c.signed_in ? std::vector<std::string>{"start_engines " + folder.string()}
                                   : std::vector<std::string>{});
    const auto infos = messages_at(capture, spdlog::level::info);
    // Checked in both directions: the line must be there after a successful mint and absent in the
    // other cases.
    EXPECT_EQ(contains_line(infos, "provisioned an independent session for Tray from Cli"), c.info.has_value());
    if (c.debug) {
      EXPECT_TRUE(contains_line(messages_at(capture, spdlog::level::debug), *c.debug))
          << fmt::format("{}", fmt::join(messages_at(capture, spdlog::level::debug), "\n"));
    }
    // A case that expects neither line must be silent at both levels, which covers the stored
    // session used as it is and the expired one that is passed over.
    if (!c.info && !c.debug) {
      EXPECT_TRUE(infos.empty() && messages_at(capture, spdlog::level::debug).empty());
    }
    if (!minted)
      continue;
    // The minted session is the app's own, saved 0600 with the command
    // line's deployment and user; none of its secrets is logged.
    const auth::StoredAuth cli = *auth::load_from(auth::Store::Cli);
    // Dereferencing is sound here because the cases without a mint have left the loop body: this
    // case saved the command line's session, and the mint must have saved the app's.
    const auth::StoredAuth tray = *auth::load_from(auth::Store::Tray);
    EXPECT_EQ(tray.deployment_url, cli.deployment_url);
    EXPECT_EQ(tray.user_id, "user_1");
    EXPECT_FALSE(tray.expired);
    // The app must hold a token of its own, not a copy of the command line's.
    EXPECT_NE(tray.token, cli.token);
    // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits, so
    // the comparison is with 0600 exactly.
    EXPECT_EQ(fs::status(auth::state_dir() / "auth.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(snapshot.deployment_url, cli.deployment_url);
    // The latest redeem is this case's, since the count above allowed exactly one.
    const Json redeemed = backend.args_of("auth:signIn").back();
    // The ticket id and the code verifier are searched for along with the saved tokens. A missing
    // refresh token is replaced by "?" and not by an empty string, which would be found in every
    // line.
    const std::vector<std::string> secrets = {tray.token, tray.refresh_token.value_or("?"),
                                              redeemed["params"]["ticketId"], redeemed["params"]["codeVerifier"]};
    for (const auto& line : capture.sink().lines()) {
      for (const std::string& secret : secrets)
        EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

// The broken JSON makes the bootstrap fail while it reads the store, before any mint request.
// `run_bootstrap` has to turn that into one warning and carry on to the expired check, which shows
// the window because the state was marked beforehand.
TEST_F(BootstrapTest, AnUnreadableStoreIsLoggedAndTheExpiredCheckStillRuns) {
  fs::create_directories(auth::state_dir());
  testing::write_text(auth::state_dir() / "auth.json", "{not json");
  rt.block_on(state->mark_auth_expired());
  logging::ScopedCapture capture;
  rt.block_on(run_bootstrap(app.handle, ops()));
  const auto warnings = messages_at(capture, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("bootstrap failed: ")) << warnings[0];
  EXPECT_EQ(calls_to("desktopAuth:mintTicket"), 0u);
  EXPECT_TRUE(window->is_visible());
  EXPECT_FALSE(app.platform->fake_tray("main")->model().is_template);  // red
}

// The session is lost during the engine start, not before it: the fake start marks the state
// expired and then throws. The failure is logged under its own prefix, distinct from that of a
// failed bootstrap, and the expired check that follows must see the new mark.
TEST_F(BootstrapTest, AnEngineStartThatFindsTheSessionGoneShowsTheWindowAndTheRedIcon) {
  auth::save_to(auth::Store::Tray, fresh_session());
  settings::save_sync_folder(home.path() / "Vellumtide");
  on_start = [](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    co_await s->mark_auth_expired();
    throw Error("listing workspaces: the session is gone");
  };
  logging::ScopedCapture capture;
  rt.block_on(run_bootstrap(app.handle, ops()));
  EXPECT_TRUE(contains_line(messages_at(capture, spdlog::level::warn),
                       "bootstrap start_engines failed: listing workspaces: the session is gone"));
  // The exact list also fixes the order, show before focus, and that each happens once.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "focus"}));
  const shell::TrayModel model = app.platform->fake_tray("main")->model();
  // Compares pixels, so it tells the expired red apart from another recoloured icon.
  EXPECT_EQ(model.image_sha256, icon_hash(recolor(kExpiredRed)));
}

// No sync folder is saved here, so a valid session alone must not start the engines. The event
// sink is empty before the run and filled after it, even though nothing was started.
TEST_F(BootstrapTest, AHealthyStartShowsNoWindowAndFillsTheHandleSlot) {
  auth::save_to(auth::Store::Tray, fresh_session());
  EXPECT_EQ(state->event_sink(), nullptr);
  rt.block_on(run_bootstrap(app.handle, ops()));
  EXPECT_TRUE(window->calls().empty());
  EXPECT_NE(state->event_sink(), nullptr);
  EXPECT_TRUE(recorder.seen().empty());  // no settings folder: no engines
}

// ---- Discovery and health on the grid ----

// A fake clock whose sleeps pass at once, noting the time of every pass; the
// sleep after `passes` ticks ends the loop.
struct GridRig {
  FixedClock clock;
  // Initialised from `clock`, so it must stay declared after it.
  const Clock::MonoTime start = clock.monotonic();
  std::mutex mutex;
  std::vector<std::int64_t> pass_ms;  // when each pass began, from the start
  int sleeps_left = 0;

  // The returned timings point back into this rig, through the clock pointer and the sleeper's
  // `this`, so the rig must outlive the loop and must not be moved. Each call sets the countdown
  // anew.
  LoopTimings timings(int ticks) {
    sleeps_left = ticks;
    LoopTimings t;
    t.clock = &clock;
    t.sleeper = [this](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        // The test comes before the decrement: with 3 ticks, three sleeps go through and the
        // fourth throws. It throws before the clock is advanced, so afterwards the clock still
        // shows the time of the last pass. StopLoop is not a `std::exception`, so a handler for
        // ordinary errors does not catch it.
        if (sleeps_left-- == 0)
          throw StopLoop{};
      }
      clock.advance(duration);
      co_return;
    };
    return t;
  }
  // Records the offset from the rig's start, which lets the tests compare against plain grid times
  // such as 8'000.
  void note_pass() {
    std::lock_guard lock(mutex);
    pass_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count());
  }
};

struct LoopTest : ::testing::Test {
  testing::TempHome home;
  runtime::Runtime rt{2};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  GridRig grid;
  test_support::CallLog recorder;

  // Puts a session straight into the state, without going through the store or the bootstrap.
  void sign_in() {
    rt.block_on(state->set_auth(auth::StoredAuth{.deployment_url = "http://127.0.0.1:9", .token = "t"}));
  }
};

// The gate needs a session, a folder and no expired mark; each of the first three cases breaks one
// condition. A closed gate does not end the loop: it goes on sleeping, so these cases also finish
// through StopLoop, with no pass noted.
TEST_F(LoopTest, DiscoveryPassesOnTheGridOnlyWhileTheGateIsOpen) {
  struct Case {
    std::string why;
    bool session, folder, expired;
    std::size_t passes;
  } cases[] = {
      {"signed out", false, true, false, 0},
      {"no folder", true, false, false, 0},
      {"the session marked expired", true, true, true, 0},
      {"signed in with a folder", true, true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto each = std::make_shared<AppState>();
    GridRig rig;
    if (c.session)
      rt.block_on(each->set_auth(auth::StoredAuth{.deployment_url = "http://127.0.0.1:9", .token = "t"}));
    if (c.folder)
      rt.block_on(each->set_folder(home.path() / "Vellumtide"));
    if (c.expired) {
      // Marked as the reconcile pass marks it, keeping the session.
      rt.block_on([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
        auto inner = co_await s->inner.lock();
        inner->auth_expired = true;
      }(each));
    }
    auto ops = std::make_shared<StateOps>();
    ops->reconcile_projects = [&rig](std::shared_ptr<AppState>) -> asio::awaitable<void> {
      rig.note_pass();
      co_return;
    };
    // Three sleeps of 8 s put the passes at 8, 16 and 24 s. There is no pass at time zero, because
    // the loop sleeps first.
    EXPECT_THROW(rt.block_on(run_discovery_loop(each, ops, rig.timings(3))), StopLoop);
    EXPECT_EQ(rig.pass_ms.size(), c.passes);
    if (c.passes > 0) {
      EXPECT_EQ(rig.pass_ms, (std::vector<std::int64_t>{8'000, 16'000, 24'000}));
    }
  }
}

// The first pass starts at 8 s and ends at 28 s. The ticks of 16 and 24 s are then overdue and run
// at once, both at 28 s, and the next sleep lasts 4 s, back to the grid at 32 s.
TEST_F(LoopTest, APassThatOverrunsIsFollowedByOnePassPerMissedTick) {
  sign_in();
  rt.block_on(state->set_folder(home.path() / "Vellumtide"));
  auto ops = std::make_shared<StateOps>();
  std::size_t pass = 0;
  ops->reconcile_projects = [&](std::shared_ptr<AppState>) -> asio::awaitable<void> {
    grid.note_pass();
    if (pass++ == 0)
      grid.clock.advance(20s);  // the first pass takes 20 s: ticks at 16 and 24 are missed
    // The counter has already been raised, so 2 means the second pass, the first of the two
    // catching up. Its failure must not stop the passes after it.
    if (pass == 2)
      throw Error("listing workspaces: offline");
    co_return;
  };
  logging::ScopedCapture capture;
  EXPECT_THROW(rt.block_on(run_discovery_loop(state, ops, grid.timings(2))), StopLoop);
  // Two sleeps (to 8 s, and from 28 s to 32 s); the missed ticks ran back to back.
  EXPECT_EQ(grid.pass_ms, (std::vector<std::int64_t>{8'000, 28'000, 28'000, 32'000}));
  const auto debug = messages_at(capture, spdlog::level::debug);
  // Four passes less the one that threw.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "discovery: reconcile ok"), 3);
  EXPECT_TRUE(contains_line(debug, "discovery: reconcile error: listing workspaces: offline"));
}

// Each pass follows the settings folder first, then supervises the watcher if there is both a
// folder and a session, and writes the heartbeat last. The record is written in all four cases,
// signed in or not.
TEST_F(LoopTest, HealthSupervisesOnlyWithAFolderAndASessionAndBeatsEveryPass) {
  struct Case {
    std::string why;
    bool session, folder;
    bool supervised;
  } cases[] = {
      {"neither", false, false, false},
      {"a folder, signed out", false, true, false},
      {"signed in, no folder", true, false, false},
      {"both", true, true, true},
  };
  const fs::path folder = home.path() / "Vellumtide";
  const fs::path record = auth::state_dir() / "daemon-status.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto each = std::make_shared<AppState>();
    GridRig rig;
    test_support::CallLog calls;
    if (c.session)
      rt.block_on(each->set_auth(auth::StoredAuth{.deployment_url = "http://127.0.0.1:9", .token = "t"}));
    if (c.folder)
      rt.block_on(each->set_folder(folder));
    auto ops = std::make_shared<StateOps>();
    ops->follow_settings_folder = [&](std::shared_ptr<AppState>) -> asio::awaitable<void> {
      calls.note("follow");
      co_return;
    };
    ops->ensure_root_watcher = [&](std::shared_ptr<AppState>, fs::path root) -> asio::awaitable<void> {
      // Noting the root shows that the watcher is asked for the state's own folder.
      calls.note("watch " + root.string());
      // The heartbeat of this pass comes after: the file is not there yet.
      calls.note(fs::exists(record) ? "record present" : "no record yet");
      co_return;
    };
    // The path is the same for all cases, so the record of the case before would otherwise be seen
    // by the first pass here.
    fs::remove(record);
    EXPECT_THROW(rt.block_on(run_health_loop(each, ops, rig.timings(2))), StopLoop);
    std::vector<std::string> want = {"follow"};
    // Two passes: the first finds no record, the second finds the one the first wrote, which
    // proves that the heartbeat comes after the supervision.
    if (c.supervised)
      want = {"follow", "watch " + folder.string(), "no record yet", "follow", "watch " + folder.string(),
              "record present"};
    else
      want = {"follow", "follow"};
    EXPECT_EQ(calls.seen(), want);
    const std::optional<daemon_status::DaemonStatus> beat = daemon_status::read();
    ASSERT_TRUE(beat.has_value());
    EXPECT_EQ(beat->signed_in, c.session);
    EXPECT_EQ(beat->sync_root, c.folder ? std::optional<fs::path>(folder) : std::nullopt);
    // Holds exactly because the sleep that ends the loop throws before it moves the clock, so the
    // time now is still that of the last heartbeat.
    EXPECT_EQ(beat->updated_at_ms, static_cast<std::uint64_t>(rig.clock.now_ms()));
  }
}

TEST(Heartbeat, TheRecordCarriesEveryFieldOfTheSnapshot) {
  // A fixed wall time, so that `updatedAtMs` can be compared to the millisecond.
  FixedClock clock(Clock::WallTime(std::chrono::milliseconds(1'766'000'000'123)));
  StatusSnapshot snapshot{.signed_in = true, .folder = "/home/u/Vellumtide", .auth_expired = false};
  // The record carries the number of projects and workspaces, not their contents, so default
  // elements are enough.
  snapshot.projects.resize(3);
  snapshot.workspaces.resize(2);
  snapshot.startup = daemon_status::StartupPhase::watching(1, 3);
  snapshot.last_sync_at_ms = 1'765'999'990'000.0;
  snapshot.watcher = {.running = true,
                      .root = "/home/u/Vellumtide",
                      .last_event_age_ms = 4'200,
                      .degraded = false,
                      .sync_root_missing = false,
                      .restarts = 2,
                      .panics = 1};
  // Stops before the closing brace so that the same text serves with and without a troubles block.
  // The doubled braces are escapes for fmt, which fills in the process id. Key order and
  // indentation are part of the comparison.
  const std::string head = fmt::format(R"({{
  "pid": {},
  "version": "3.7.4",
  "variant": "production",
  "syncRoot": "/home/u/Vellumtide",
  "signedIn": true,
  "authExpired": false,
  "watcherRunning": true,
  "watcherDegraded": false,
  "syncRootMissing": false,
  "watcherRoot": "/home/u/Vellumtide",
  "lastEventAgeMs": 4200,
  "watcherRestarts": 2,
  "watcherPanics": 1,
  "projects": 3,
  "workspaces": 2,
  "lastSyncAtMs": 1765999990000.0,
  "updatedAtMs": 1766000000123,
  "startup": {{
    "phase": "watching",
    "done": 1,
    "total": 3
  }})",
                                       ::getpid());
  // With no troubles given, the key is left out altogether and not written as null.
  EXPECT_EQ(daemon_status::serialize(heartbeat_of(snapshot, std::nullopt, clock)), head + "\n}");
  // Troubles that hold nothing back are left out, as the command line does.
  EXPECT_EQ(daemon_status::serialize(heartbeat_of(snapshot, daemon_status::SyncTroubles{}, clock)), head + "\n}");
  const daemon_status::SyncTroubles troubles{.bad_rows = 2, .refused_appends = 1, .push_stopped = {"ws/p"}};
  const std::string with_troubles = daemon_status::serialize(heartbeat_of(snapshot, troubles, clock));
  // This raw string does not go through fmt, so its braces are single. It begins with the comma
  // that joins the extra block to the last key of `head`.
  EXPECT_EQ(with_troubles, head + R"(,
  "syncTroubles": {
    "badRows": 2,
    "refusedAppends": 1,
    "pushStopped": [
      "ws/p"
    ]
  }
})");

  // Signed out without a folder: the optional keys are null.
  StatusSnapshot bare;
  const daemon_status::DaemonStatus quiet = heartbeat_of(bare, std::nullopt, clock);
  EXPECT_EQ(quiet.sync_root, std::nullopt);
  EXPECT_EQ(quiet.watcher_root, std::nullopt);
  EXPECT_EQ(quiet.last_event_age_ms, std::nullopt);
  EXPECT_EQ(quiet.startup, daemon_status::StartupPhase::starting());
  // Five milliseconds before the epoch must come out as 0; a plain conversion to unsigned would
  // wrap to a huge number.
  FixedClock before_epoch(Clock::WallTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(heartbeat_of(bare, std::nullopt, before_epoch).updated_at_ms, 0u);
}

TEST_F(LoopTest, TheMenuIsRebuiltOnlyWhenTheWatcherRowChangesAndTheSlotIsFilled) {
  FakeApp app{rt.executor(), state};
  app.handle.tray_new({.id = "main", .image = base_icon(), .menu = first_menu()});
  auto icon = app.platform->fake_tray("main");
  // Tells whether the menu was replaced since the last call. The first menu goes back in each
  // time, so a menu of more than two entries can only come from a later rebuild. Calling it
  // therefore changes the icon.
  auto rebuilt = [&] {
    const bool full = icon->model().menu.size() > 2;
    icon->set_menu(first_menu());
    return full;
  };
  rt.block_on(refresh_watcher_menu(state));
  EXPECT_FALSE(rebuilt()) << "the slot is empty until the bootstrap fills it";
  ASSERT_TRUE(state->set_event_sink(std::make_shared<shell::WeakAppHandle>(app.handle)));
  // Filling the slot is not itself a reason to rebuild: the row was remembered while there was
  // nobody to tell, and it has not changed since.
  rt.block_on(refresh_watcher_menu(state));
  EXPECT_FALSE(rebuilt()) << "the row was recorded by the first pass";
  rt.block_on(state->set_folder(home.path() / "missing"));  // no watcher, a folder that is not there
  rt.block_on(refresh_watcher_menu(state));
  EXPECT_TRUE(rebuilt());
  rt.block_on(refresh_watcher_menu(state));
  EXPECT_FALSE(rebuilt());
  // Raises the restart count directly under the state's lock. Folder and watcher stay as they
  // were, so this alone must make the row differ.
  rt.block_on([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    auto inner = co_await s->inner.lock();
    ++inner->watcher_restarts;
  }(state));
  rt.block_on(refresh_watcher_menu(state));
  EXPECT_TRUE(rebuilt());
}

// ---- Update check ----

using UpdateLoop = test_support::UpdateSiteTest;

// Five replies are queued in order, one for each check. An event is expected when an offer appears
// or disappears and when a check fails, but not when one offered version replaces another.
TEST_F(UpdateLoop, TellsTheMenuAndThePageOnlyWhenAnUpdateComesOrGoes) {
  auto publish = [&](std::string version) {
    site.script({{"match", "/tray-version.json"},
                 {"json", {{"version", version}, {"downloadUrl", "https://vellumtide.com/download/tray"}}}});
  };
  publish("3.9.0");                                                  // none -> some: event
  publish("3.9.1");                                                  // some -> some: nothing
  site.script({{"match", "/tray-version.json"}, {"status", 500}, {"body", "down"}});  // a failed check: event
  publish("3.9.1");                                                  // the cache still offers it: nothing
  publish("3.7.4");                                                  // some -> none: event

  std::mutex mutex;
  std::vector<std::string> timeline;  // sleeps and events, in order
  std::size_t events_seen = 0;
  // Five sleeps pass and the sixth ends the loop, which leaves room for exactly five checks. The
  // sixth still appears in the timeline, since it is noted before the countdown is tested.
  int sleeps_left = 5;
  // Two different lengths, so the timeline shows that the first delay is used once and the period
  // (6 h, or 21600 s) from then on.
  LoopTimings timings{.update_first = 10s, .update_period = 6h};
  timings.sleeper = [&](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
    std::lock_guard lock(mutex);
    const auto events = app.platform->events();
    // Copies over the events that arrived since the previous sleep, before noting this one. An
    // event thus stands between the sleep before its check and the sleep after it.
    for (; events_seen < events.size(); ++events_seen)
      timeline.push_back(fmt::format("event {} {}", events[events_seen].name, events[events_seen].payload.dump()));
    timeline.push_back(fmt::format("sleep {}s", std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
    if (sleeps_left-- == 0)
      throw StopLoop{};
    co_return;
  };
  EXPECT_THROW(rt.block_on(run_update_check_loop(state, app.handle, timings)), StopLoop);
  EXPECT_EQ(timeline, (std::vector<std::string>{
                          "sleep 10s",
                          "event update-status-changed null", "sleep 21600s",  // 3.9.0 found
                          "sleep 21600s",                                      // 3.9.1 replaces it
                          "event update-status-changed null", "sleep 21600s",  // the check failed
                          "sleep 21600s",                                      // 3.9.1 again
                          "event update-status-changed null", "sleep 21600s",  // no newer version
                      }));
  EXPECT_EQ(rt.block_on(state->update_available()), std::nullopt);
}

// Starts with an offer already in the state and lets one check fail. The page is still told once,
// and the rebuilt menu must go on offering the cached version.
TEST_F(UpdateLoop, AFailedCheckKeepsTheCachedOfferInTheMenu) {
  rt.block_on(state->set_update_available(UpdateInfo{"3.7.4", "3.9.1", "https://vellumtide.com/d", std::nullopt}));
  site.script({{"match", "/tray-version.json"}, {"status", 500}, {"body", "down"}});
  int sleeps_left = 1;
  LoopTimings timings;
  timings.sleeper = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
    // The first sleep passes at once and the second throws, so one check runs between them.
    if (sleeps_left-- == 0)
      throw StopLoop{};
    co_return;
  };
  EXPECT_THROW(rt.block_on(run_update_check_loop(state, app.handle, timings)), StopLoop);
  ASSERT_EQ(app.platform->events().size(), 1u);
  const auto menu = app.platform->fake_tray("main")->model().menu;
  // Guards the index below. The `std::get` after it also requires the fourth entry to be a plain
  // item, as it throws for another kind of entry.
  ASSERT_GE(menu.size(), 4u);
  EXPECT_EQ(std::get<shell::MenuItem>(menu[3]).text, "Download Vellumtide 3.9.1");
}

}  // namespace
}  // namespace vellumtide::tray
