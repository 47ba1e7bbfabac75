// Deep links: parsing and dispatch, open-path validation, moving the editor
// or queueing the path for the splash, and the browser sign-in callback.

#include "tray/deep_links.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"
#include "core/state/pkce.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/commands/command_call.hpp"
#include "tests/support/wait.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::deep_links {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using shell::fake::FakeWindow;

// No trailing slash: the tests append paths that start with "/" to it, and a slash here would
// double up in every expected URL.
constexpr std::string_view kEditor = "https://app.vellumtide.test";
// The page a window shows before the editor is loaded. Its origin differs from kEditor, so an open
// link that arrives now has to be queued.
constexpr std::string_view kSplash = "vtapp://localhost/index.html";

TEST(ParseDeepLink, DispatchesByTheSchemeAndTheExactHost) {
  struct Case {
    std::string link;
    ParsedLink expected;
  };
  // These helpers return the whole variant, so a row states which kind of link it expects as well
  // as its fields.
  const auto open = [](std::string path) -> ParsedLink { return OpenLink{std::move(path)}; };
  const auto auth = [](std::string ticket, std::string state) -> ParsedLink {
    return AuthCallbackLink{std::move(ticket), std::move(state)};
  };
  // The flag sets the log level: a foreign scheme or host is only a debug line, while a known host
  // that lacks its parameters is a warning.
  const auto debug = [](std::string line) -> ParsedLink { return IgnoredLink{false, std::move(line)}; };
  const auto warn = [](std::string line) -> ParsedLink { return IgnoredLink{true, std::move(line)}; };
  // Repeated keys are treated differently by host: an open link keeps the first path, a callback
  // the last ticket and state. So "state=s1&ticket=t1&state=s2&ticket=" gives an empty ticket with
  // state s2. A link without "//", such as "vellumtide:open?path=/p", has no host at all, because
  // "open" is then part of its path.
  const Case cases[] = {
      {"vellumtide://open?path=/p/abc", open("/p/abc")},
      // Schemes compare lower-cased, hosts exactly.
      {"VellumTide://open?path=/p", open("/p")},
      {"vellumtide://OPEN?path=/p", debug("deep-link: ignoring unexpected host OPEN")},
      {"vellumtide:open?path=/p", debug("deep-link: ignoring unexpected host (no host)")},
      {"vellumtide://elsewhere?path=/p", debug("deep-link: ignoring unexpected host elsewhere")},
      {"https://open?path=/p", debug("deep-link: ignoring unexpected scheme https")},
      // The host decides; the link's own path does not count.
      {"vellumtide://open/ignored/segments?path=/p#frag", open("/p")},
      // The first path wins; keys are decoded before they are compared.
      {"vellumtide://open?path=/a&path=/b", open("/a")},
      {"vellumtide://open?&&pa%74h=/x", open("/x")},
      // Form decoding: "+" is a space, escapes decoded, bad UTF-8 replaced.
      {"vellumtide://open?path=%2Fa+b", open("/a b")},
      {"vellumtide://open?path=/a%09b", open("/a\tb")},
      {"vellumtide://open?path=/%FF", open("/\xEF\xBF\xBD")},
      {"vellumtide://open?path=/", open("/")},
      // Present but empty: validation refuses it later.
      {"vellumtide://open?path=", open("")},
      {"vellumtide://open?path", open("")},
      {"vellumtide://open?x=1", warn("deep-link: open link without a path: vellumtide://open?x=1")},
      {"vellumtide://auth-callback?ticket=t1&state=s1", auth("t1", "s1")},
      // The last state and ticket win, empty ones count as present.
      {"vellumtide://auth-callback?state=s1&ticket=t1&state=s2&ticket=", auth("", "s2")},
      // The log line shows no query, so no ticket.
      {"vellumtide://auth-callback?ticket=t-secret", warn("deep-link: missing ticket/state in vellumtide://auth-callback")},
      {"vellumtide://auth-callback/x?state=s-secret#f", warn("deep-link: missing ticket/state in vellumtide://auth-callback/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const ParsedLink got = parse_deep_link(c.link);
    // Has to stop the test on a mismatch, since std::get on the wrong alternative below would
    // throw.
    ASSERT_EQ(got.index(), c.expected.index());
    if (auto* o = std::get_if<OpenLink>(&got)) {
      EXPECT_EQ(o->path, std::get<OpenLink>(c.expected).path);
    }
    if (auto* a = std::get_if<AuthCallbackLink>(&got)) {
      EXPECT_EQ(a->ticket, std::get<AuthCallbackLink>(c.expected).ticket);
      EXPECT_EQ(a->state, std::get<AuthCallbackLink>(c.expected).state);
    }
    if (auto* i = std::get_if<IgnoredLink>(&got)) {
      EXPECT_EQ(i->log_line, std::get<IgnoredLink>(c.expected).log_line);
      EXPECT_EQ(i->warning, std::get<IgnoredLink>(c.expected).warning);
    }
  }
}

TEST(ParseDeepLink, RefusesALongLinkBeforeParsingIt) {
  const std::string prefix = "vellumtide://open?path=/";
  // Filled up to exactly the limit: the prefix is 24 bytes, so 8192 - 24 = 8168 letters follow. A
  // link of just that size is still accepted.
  const std::string at_limit = prefix + std::string(kMaxLinkBytes - prefix.size(), 'a');
  EXPECT_TRUE(std::holds_alternative<OpenLink>(parse_deep_link(at_limit)));
  const auto over = parse_deep_link(at_limit + "a");
  ASSERT_TRUE(std::holds_alternative<IgnoredLink>(over));
  // One byte more, 8193, is refused, and the log line gives the size instead of the link's text.
  EXPECT_EQ(std::get<IgnoredLink>(over).log_line, "deep-link: ignoring a link of 8193 bytes (more than 8 KiB)");
}

TEST(OpenPath, AcceptsOnlyAPathOfTheEditorsOrigin) {
  // Paths that could leave the editor's origin once joined to it, or that carry characters a URL
  // should not hold. A browser reads "//evil.example/p" as another host. Literals such as "/a\x1f"
  // "b" are split because a hex escape takes every hex digit that follows, so an unsplit b would
  // become part of the number. The null byte row needs an explicit length, or the string would end
  // at "/a".
  struct {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/", true},
      {"/p/abc?tab=1#x", true},
      {"/caf\xC3\xA9", true},
      {"", false},
      {"p/abc", false},
      {"//evil.example/p", false},
      {"/a\\b", false},
      {"/a?next=https://evil.example", false},
      {"/a b", false},
      {"/a\tb", false},
      {std::string("/a\0b", 4), false},
      {"/a\x1f" "b", false},
      {"/a\x7f" "b", false},
      {"/a\xC2\x80", false},       // U+0080
      {"/a\xC2\x85", false},       // U+0085
      {"/a\xC2\x9F", false},       // U+009F
      {"/a\xC2\xA0", false},       // no-break space
      {"/a\xE1\x9A\x80", false},   // U+1680
      {"/a\xE2\x80\x80", false},   // U+2000
      {"/a\xE2\x80\x8A", false},   // U+200A
      {"/a\xE2\x80\x8B", true},    // U+200B is no space
      {"/a\xE2\x80\xA8", false},   // line separator
      {"/a\xE2\x80\xA9", false},   // paragraph separator
      {"/a\xE2\x80\xAF", false},   // U+202F
      {"/a\xE2\x81\x9F", false},   // U+205F
      {"/a\xE3\x80\x80", false},   // ideographic space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_acceptable_open_path(c.path), c.accepted);
  }
}

TEST(NavigationScript, KeepsTheTargetOneStringLiteral) {
  // Holds a quote, a closing script tag, U+2028 and a backslash, each of which could break a
  // string literal or the script around it if it went in raw.
  const std::string target = std::string(kEditor) + "/p/\"x\"</script>\xE2\x80\xA8y\\z";
  const std::string script = navigation_script(target);
  const std::string head = "window.location.assign(";
  ASSERT_TRUE(script.starts_with(head));
  ASSERT_TRUE(script.ends_with(")"));
  // Cuts off the head and the closing parenthesis but keeps the outer quotes, so what is left can
  // be parsed as one JSON string.
  const std::string literal = script.substr(head.size(), script.size() - head.size() - 1);
  // Parsing has to give back the exact target, so the escaping may neither lose nor alter a
  // character.
  EXPECT_EQ(json::Json::parse(literal).get<std::string>(), target);
  // Nothing in it could end the literal or the script around it.
  EXPECT_EQ(literal.find("</"), std::string::npos);
  // Before ES2019 JavaScript took U+2028 as a line end inside a string literal, although JSON
  // allows it there raw.
  EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
  // Starts after the opening quote and stops before the closing one, so just the inner quotes need
  // a backslash in front.
  for (std::size_t i = 1; i + 1 < literal.size(); ++i)
    if (literal[i] == '"') {
      EXPECT_EQ(literal[i - 1], '\\') << "an unescaped quote at " << i;
    }
}

// A main window, the app's state on a fixed clock, and services that
// record what they were asked.
struct DeepLinkTest : ::testing::Test {
  // The members are built in this order and depend on it: state takes the clock's address, app
  // takes the runtime's executor and the state, and main comes from app. They are destroyed in
  // reverse, so the runtime outlives the app that uses its executor.
  runtime::Runtime rt{3};
  // Time moves when a test calls advance, which makes the age of a hand-off exact to the
  // nanosecond.
  FixedClock clock;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppStateOptions{.clock = &clock});
  shell::fake::FakeApp app{rt.executor(), state};
  std::shared_ptr<FakeWindow> main = app.platform->add_window("main", std::string(kSplash));

  // Held while the redeem service records its call and reads redeem_failure, as that service runs
  // inside tasks on the runtime.
  std::mutex mutex;
  std::vector<std::string> redeemed;  // "ticket verifier"
  // When set, the redeem service still records the call and then fails with this text.
  std::optional<std::string> redeem_failure;
  // Atomic because a task counts up while the test's own thread reads it.
  std::atomic<int> menu_rebuilds{0};

  // Builds a fresh value on each call, so a test can change the timings of its own copy. The
  // service lambdas hold this, so no copy may be used after the fixture is gone.
  Settings settings() {
    Settings s;
    s.editor_origin = std::string(kEditor);
    s.timings.editor_wait_interval = 2ms;
    s.services.show_main_window = [](const shell::AppHandle& handle) {
      auto window = handle.get_window("main");
      window->show();
      window->set_focus();
    };
    s.services.redeem_ticket = [this](const shell::AppHandle&, std::string ticket,
                                      std::string verifier) -> asio::awaitable<void> {
      std::optional<std::string> failure;
      {
        std::lock_guard lock(mutex);
        redeemed.push_back(ticket + " " + verifier);
        // Copied out under the lock, so that the lock is already released when the failure is
        // thrown.
        failure = redeem_failure;
      }
      // An error with a cause inside. The failure event is expected to join the two, as in
      // "Invalid ticket: backend said no".
      if (failure)
        throw Error(*failure, std::make_exception_ptr(Error("backend said no")));
      co_return;
    };
    s.services.rebuild_menu = [this](const shell::AppHandle&) -> asio::awaitable<void> {
      ++menu_rebuilds;
      co_return;
    };
    return s;
  }

  // Blocks the test until the task itself ends. Tasks it has spawned may still be running then,
  // which is why some tests go on to poll with eventually.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // Copies the path under the state's lock and leaves it in place, unlike take_pending_open_path,
  // so looking does not disturb what is being tested.
  std::optional<std::string> pending_path() {
    return run([](AppState& s) -> asio::awaitable<std::optional<std::string>> {
      auto inner = co_await s.inner.lock();
      co_return inner->pending_open_path;
    }(*state));
  }
  std::optional<PendingHandoff> pending_handoff() {
    return run([](AppState& s) -> asio::awaitable<std::optional<PendingHandoff>> {
      auto inner = co_await s.inner.lock();
      co_return inner->pending_handoff;
    }(*state));
  }
  // Keeps the scripts the window was asked to run, without their "eval " prefix of 5 characters,
  // and drops navigations, show and focus. The list grows over the whole test.
  std::vector<std::string> evals() {
    std::vector<std::string> out;
    for (const auto& call : main->calls())
      if (call.starts_with("eval "))
        out.push_back(call.substr(5));
    return out;
  }
  // Uses the same navigation_script as the code under test, so these tests check which path opens;
  // the quoting has a test of its own above.
  static std::string script_for(std::string_view path) {
    return navigation_script(std::string(kEditor) + std::string(path));
  }
};

TEST_F(DeepLinkTest, AShowingEditorNavigatesAtOnce) {
  main->navigate(std::string(kEditor) + "/home");
  run(open_editor_path(app.handle, settings(), "/p/abc"));
  // The first call is the test's own navigation. After it the window is shown and focused, and
  // then the script runs.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"navigate https://app.vellumtide.test/home", "show", "focus",
                                                     "eval " + script_for("/p/abc")}));
  EXPECT_EQ(pending_path(), std::nullopt);
}

TEST_F(DeepLinkTest, ARefusedPathShowsNothingAndIsLoggedEscaped) {
  logging::ScopedCapture capture;
  // The path holds a quote, a backslash and a tab, and the expected log line shows all three
  // escaped. The refusal has to come before the window is touched, since no call may be recorded.
  run(open_editor_path(app.handle, settings(), "/a\"b\\c\td"));
  run(open_editor_path(app.handle, settings(), ""));
  EXPECT_TRUE(main->calls().empty());
  EXPECT_EQ(pending_path(), std::nullopt);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{R"(deep-link: refusing open path "/a\"b\\c\td")",
                                                          R"(deep-link: refusing open path "")"}));
}

TEST_F(DeepLinkTest, ASplashQueuesThePathAndTheWaitTaskTakesItOnceTheEditorShows) {
  Settings s = settings();
  // 1000 attempts 2 ms apart give the test about two seconds to show the editor before the wait
  // task would give up.
  s.timings.editor_wait_attempts = 1000;  // ends when the editor shows
  run(open_editor_path(app.handle, s, "/p/queued"));
  EXPECT_EQ(pending_path(), "/p/queued");
  // The window comes up at once, even though the path itself still has to wait.
  EXPECT_TRUE(main->is_visible());
  // The splash had asked for the editor URL before the link came.
  main->navigate(std::string(kEditor) + "/");
  // Nothing in this test starts the wait itself: open_editor_path has left a task running that
  // polls the window's URL.
  ASSERT_TRUE(testing::eventually([&] { return !evals().empty(); }));
  EXPECT_EQ(evals(), std::vector<std::string>{script_for("/p/queued")});
  // Read right after the script appears, with no further wait, so the task has to take the path
  // out of the state before it runs the script.
  EXPECT_EQ(pending_path(), std::nullopt);
}

TEST_F(DeepLinkTest, TheWaitTaskGivesUpAndLeavesThePathForTheNextLoadEditor) {
  Settings s = settings();
  s.timings.editor_wait_attempts = 3;
  run(state->set_pending_open_path("/p/later"));
  const auto started = std::chrono::steady_clock::now();
  run(wait_for_editor(app.handle, s));
  // Three attempts at 2 ms each make at least 6 ms, which shows that the task sleeps after each
  // failed look instead of giving up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * s.timings.editor_wait_interval);
  EXPECT_TRUE(evals().empty());
  EXPECT_EQ(pending_path(), "/p/later");
  // A window without any URL counts as no editor too.
  auto blank = std::make_shared<shell::fake::FakeApp>(rt.executor(), state);
  // This second app shares the state, so the path queued above is still there for its window to
  // take or leave.
  blank->platform->add_window("main");
  run(wait_for_editor(blank->handle, s));
  EXPECT_EQ(pending_path(), "/p/later");
}

TEST_F(DeepLinkTest, ThePathOpensOnceWhenLoadEditorAndTheWaitTaskRace) {
  Settings s = settings();
  // With no pause and a single attempt the task looks at once, which brings the two takers close
  // together. One attempt is enough because the editor is already showing.
  s.timings.editor_wait_interval = 0ms;
  s.timings.editor_wait_attempts = 1;
  main->navigate(std::string(kEditor) + "/");
  struct LoadEditor {
    std::atomic<int> took{0};
    std::atomic<bool> done{false};
  };
  // Either side may win a round; many rounds make it likely that both orders occur.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    run(state->set_pending_open_path("/p/" + std::to_string(round)));
    // Scripts from earlier rounds stay in the list, so the round is judged by how much it grows.
    const std::size_t before = evals().size();
    auto load_editor = std::make_shared<LoadEditor>();
    // The state and the shared counters go in as parameters, not captures: parameters are copied
    // into the coroutine's frame, while the lambda is gone once this statement ends and the task
    // may run later.
    app.handle.spawn(
        [](std::shared_ptr<AppState> st, std::shared_ptr<LoadEditor> side) -> asio::awaitable<void> {
          if (co_await st->take_pending_open_path())
            ++side->took;
          side->done = true;
        }(state, load_editor),
        "load_editor");
    run(wait_for_editor(app.handle, s));
    // The other taker must have finished before the count, or a take still to come would be
    // missed.
    ASSERT_TRUE(testing::eventually([&] { return load_editor->done.load(); }));
    // Either load_editor took the path and no script was added, giving 1 + 0, or the wait task ran
    // it, giving 0 + 1. A sum of 0 would mean a lost path, 2 one opened twice.
    EXPECT_EQ(load_editor->took + (evals().size() - before), 1u);
    EXPECT_EQ(pending_path(), std::nullopt);
  }
}

TEST_F(DeepLinkTest, NavigateMainNeedsAMainWindowAndLogsAFailedScript) {
  logging::ScopedCapture capture;
  shell::fake::FakeApp bare(rt.executor(), state);
  navigate_main(bare.handle, kEditor, "/p");  // no window: nothing to do
  // Makes the next script call on this window fail. navigate_main has to log that and return,
  // since an exception here would fail the test.
  main->fail_next("eval");
  navigate_main(app.handle, kEditor, "/p");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"deep-link: could not navigate to "
                                                         "https://app.vellumtide.test/p: window main: eval failed"});
}

TEST_F(DeepLinkTest, HandledLinksOpenAndTheRestIsIgnored) {
  logging::ScopedCapture capture;
  main->navigate(std::string(kEditor) + "/");
  // Two good open links with a foreign scheme and a refused path between them. "//evil" does parse
  // as an open link; the path check turns it down later, inside the task.
  for (const char* link : {"vellumtide://open?path=/a", "https://example.com/", "vellumtide://open?path=//evil",
                           "vellumtide://open?path=/b"})
    handle_deep_link_url(app.handle, settings(), link);
  // Each open is a task of its own, so they may land in either order.
  ASSERT_TRUE(testing::eventually([&] { return evals().size() == 2 && capture.messages().size() == 4; }));
  auto scripts = evals();
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (std::vector<std::string>{script_for("/a"), script_for("/b")}));
  // Four messages are expected in all, but just the two for the links that do not open are
  // compared by text.
  const auto messages = capture.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "deep-link: ignoring unexpected scheme https"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), R"(deep-link: refusing open path "//evil")"), 1);
}

// The callback's outcome by the hand-off's state and age.
TEST_F(DeepLinkTest, TheAuthCallbackRedeemsAMatchingYoungHandOffAndRelaysTheRest) {
  // Redeemed means the app used the ticket itself, Relayed that it passed ticket and state on to
  // the page, and RedeemFailed that it tried and reported the error to the page.
  enum Outcome { Redeemed, Relayed, RedeemFailed };
  struct {
    std::string_view why;
    // The clock is moved forward by this much after the hand-off is stored. The limit includes its
    // end: 180 s still redeems, 1 ns more is relayed.
    std::optional<std::chrono::nanoseconds> handoff_age;  // none: no hand-off
    std::string link_state;
    std::optional<std::string> redeem_failure;
    Outcome outcome;
    // Only a callback with another state leaves the hand-off in its slot, so the right one can
    // still come. A matching state uses it up, even when it is too old or the redemption fails.
    bool slot_left;
  } cases[] = {
      {"a fresh match", 0ns, "st-1", std::nullopt, Redeemed, false},
      {"a match at exactly 180 s", 180s, "st-1", std::nullopt, Redeemed, false},
      {"a match just after 180 s", 180s + 1ns, "st-1", std::nullopt, Relayed, false},
      {"another state", 1s, "st-other", std::nullopt, Relayed, true},
      {"no hand-off", std::nullopt, "st-1", std::nullopt, Relayed, false},
      {"a failed redemption", 1s, "st-1", "Invalid ticket", RedeemFailed, false},
  };
  logging::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new app for each case, so its event list starts empty. The state is shared between the
    // cases and has to be reset by hand.
    shell::fake::FakeApp fresh(rt.executor(), state);
    fresh.platform->add_window("main", std::string(kEditor) + "/");
    redeemed.clear();
    redeem_failure = c.redeem_failure;
    menu_rebuilds = 0;
    // The "another state" case leaves its hand-off behind, and without this reset the "no
    // hand-off" case after it would find one.
    run([](AppState& s) -> asio::awaitable<void> {
      auto inner = co_await s.inner.lock();
      inner->pending_handoff.reset();
    }(*state));
    if (c.handoff_age) {
      run(state->set_pending_handoff("st-1", "verifier-1"));
      clock.advance(*c.handoff_age);
    }
    run(complete_auth_callback(fresh.handle, settings(), "ticket-1", c.link_state));

    const auto events = fresh.platform->events();
    // Whatever the outcome, the page hears of it exactly once. The switch below reads the first
    // event, so an empty list must stop the test here.
    ASSERT_EQ(events.size(), 1u);
    switch (c.outcome) {
      case Redeemed:
        EXPECT_EQ(redeemed, std::vector<std::string>{"ticket-1 verifier-1"});
        EXPECT_EQ(events[0].name, "auth-changed");
        EXPECT_TRUE(events[0].payload.is_null());
        EXPECT_EQ(menu_rebuilds, 1);
        break;
      case Relayed:
        EXPECT_TRUE(redeemed.empty());
        EXPECT_EQ(events[0].name, "oauth-ticket");
        // The page gets the state from the link, not the stored one, so it can do its own
        // matching.
        EXPECT_EQ(events[0].payload, (json::Json{{"ticket", "ticket-1"}, {"state", c.link_state}}));
        EXPECT_EQ(menu_rebuilds, 0);
        break;
      case RedeemFailed:
        EXPECT_EQ(events[0].name, "auth-handoff-failed");
        EXPECT_EQ(events[0].payload, json::Json("Invalid ticket: backend said no"));
        EXPECT_EQ(menu_rebuilds, 0);
        break;
    }
    EXPECT_EQ(pending_handoff().has_value(), c.slot_left);
    // The window comes to the front in every case, failures included.
    EXPECT_TRUE(fresh.platform->window("main")->is_visible());
  }
  // The capture spans all the cases above. Ticket, verifier and state must stay out of the log,
  // and "st-" covers both states used.
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("ticket-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("verifier-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("st-"), std::string::npos) << line;
  }
}

TEST_F(DeepLinkTest, ASecondCallbackAfterTheTakeGoesToThePage) {
  logging::ScopedCapture capture;
  main->navigate(std::string(kEditor) + "/");
  run(state->set_pending_handoff("st-9", "verifier-9"));
  const std::string link = "vellumtide://auth-callback?ticket=tk-9&state=st-9";
  handle_deep_link_url(app.handle, settings(), link);
  // The first callback has to finish before the second starts; otherwise either task could be the
  // one that finds the hand-off.
  ASSERT_TRUE(testing::eventually([&] { return app.platform->events().size() == 1; }));
  handle_deep_link_url(app.handle, settings(), link);
  ASSERT_TRUE(testing::eventually([&] { return app.platform->events().size() == 2; }));
  const auto events = app.platform->events();
  EXPECT_EQ(events[0].name, "auth-changed");
  EXPECT_EQ(events[1].name, "oauth-ticket");
  // One redemption for two links: the first emptied the slot, so the second had nothing to match
  // and was relayed.
  EXPECT_EQ(redeemed, std::vector<std::string>{"tk-9 verifier-9"});
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("tk-9"), std::string::npos) << line;
    EXPECT_EQ(line.find("st-9"), std::string::npos) << line;
  }
}

// The app's own services against the local backend: a matching callback
// redeems the ticket there and signs the app in; a spent one fails.
struct DeepLinkSignInTest : ::testing::Test, commands::testing::CommandFixture {
  vellumtide::testing::FakeBackend backend;
  // Declared after backend because it reads the backend's address while the fixture is being
  // built.
  vellumtide::testing::ScopedEnv deployment{"VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT", backend.url()};
  vellumtide::testing::ScopedEnv editor{"VELLUMTIDE_TEST_EDITOR_ORIGIN", "https://editor.test"};

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : app.platform->events())
      names.push_back(event.name);
    return names;
  }
};

TEST_F(DeepLinkSignInTest, AMatchingCallbackIsRedeemedAtTheBackend) {
  auto main = app.platform->add_window("main", "vtapp://localhost/index.html");
  // The backend gets the challenge with the ticket, while the verifier stays in the hand-off.
  // Redeeming proves that both came from the same sign-in, as in PKCE, so a random verifier
  // without its challenge registered would be turned down.
  const std::string verifier = pkce::random_token();
  const std::string challenge = pkce::pkce_challenge(verifier);
  const std::string ticket =
      backend.control("POST", "/_control/auth/ticket", {{"challenge", challenge}})["ticketId"].get<std::string>();
  // The state has to equal that of the hand-off stored below, or the ticket would be relayed to
  // the page and not redeemed.
  const std::string link = "vellumtide://auth-callback?ticket=" + ticket + "&state=st-live";
  logging::ScopedCapture capture;

  run(state->set_pending_handoff("st-live", verifier));
  handle_deep_link_url(app.handle, app_settings(), link);
  ASSERT_TRUE(vellumtide::testing::eventually([&] { return event_names().size() == 1; }));
  EXPECT_EQ(event_names(), std::vector<std::string>{"auth-changed"});
  EXPECT_TRUE(app.platform->events()[0].payload.is_null());
  // Loaded right after the event with no further wait, so the session has to be stored before
  // "auth-changed" goes out.
  const auto session = auth::load_from(auth::Store::Tray);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->deployment_url, backend.url());
  // This way of signing in stores the deployment's address but leaves the user id empty.
  EXPECT_EQ(session->user_id, "");
  EXPECT_TRUE(menu_rebuilt());
  EXPECT_TRUE(main->is_visible());

  // The ticket is spent: the same link with a new hand-off fails there.
  run(state->set_pending_handoff("st-live", verifier));
  // The first callback emptied the slot, so the hand-off had to be stored again. Without it this
  // link would be relayed as "oauth-ticket" and never reach the backend, whose refusal is the
  // point here.
  handle_deep_link_url(app.handle, app_settings(), link);
  ASSERT_TRUE(vellumtide::testing::eventually([&] { return event_names().size() == 2; }));
  const auto failed = app.platform->events()[1];
  EXPECT_EQ(failed.name, "auth-handoff-failed");
  // Looks for the backend's own words inside the payload, since the event joins them with the text
  // of the outer error.
  EXPECT_TRUE(vellumtide::testing::has(failed.payload.get<std::string>(), "Invalid or already used sign-in ticket"))
      << failed.payload;

  for (const auto& line : capture.messages()) {
    EXPECT_FALSE(vellumtide::testing::has(line, ticket)) << line;
    EXPECT_FALSE(vellumtide::testing::has(line, verifier)) << line;
    EXPECT_FALSE(vellumtide::testing::has(line, "st-live")) << line;
  }
}

TEST(OauthTicketRelay, CarriesTicketAndState) {
  // The same object that the relayed cases above expect as the payload of "oauth-ticket".
  EXPECT_EQ(to_json(OauthTicketRelay{"t", "s"}), (json::Json{{"ticket", "t"}, {"state", "s"}}));
}

}  // namespace
}  // namespace vellumtide::tray::deep_links
