// The navigation guard: which navigations the main window follows, and
// which go to the system opener instead.

#include "tray/nav_guard.hpp"

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tray/shell/fake_shell.hpp"

namespace vellumtide::tray::nav_guard {
namespace {

using shell::fake::FakeOpener;

// Feeds URL strings to the guard and checks two results together: the returned bool says whether
// the window follows the navigation, and the fake opener's record says whether the URL was handed
// out or just dropped. The table covers ordinary URLs; the tests after it cover settings that do
// not parse, an opener that fails, the plugin's callback and origins taken from the environment.
// The last test pins how an origin gets its port.
const TrustedOrigins kOrigins{"https://app.vellumtide.test", "https://canvas.vellumtide.test"};

TEST(NavGuard, DecidesByOriginAndScheme) {
  // Opened and RefusedQuietly both expect decide() to return false; only the opener's record tells
  // them apart.
  enum Outcome { Allowed, Opened, RefusedQuietly };
  struct {
    std::string_view url;
    Outcome outcome;
  } cases[] = {
      // The editor, whatever follows its origin.
      {"https://app.vellumtide.test/p/abc?x=1#frag", Allowed},
      {"https://app.vellumtide.test", Allowed},
      {"https://app.vellumtide.test:443/p", Allowed},
      {"HTTPS://App.Vellumtide.Test/p", Allowed},
      {"https://canvas.vellumtide.test/c/1", Allowed},
      // Same host, another origin.
      {"http://app.vellumtide.test/p", Opened},
      {"https://app.vellumtide.test:8443/p", Opened},
      {"https://eu.app.vellumtide.test/p", Opened},
      {"https://app.vellumtide.test.evil.example/p", Opened},
      {"https://example.com/", Opened},
      // Development servers on this machine, by the exact name only.
      {"http://localhost:4200/p", Allowed},
      {"https://localhost/", Allowed},
      {"http://127.0.0.1:4200/", Opened},
      {"http://editor.localhost:4200/", Opened},
      // Mail and phone handlers.
      {"mailto:someone@example.com", Opened},
      {"tel:+15550100", Opened},
      // Non-web schemes stay in the window...
      {"about:blank", Allowed},
      {"data:text/html,hi", Allowed},
      {"blob:https://app.vellumtide.test/1b2c", Allowed},
      {"vtapp://localhost/index.html", Allowed},
      // ...but a dropped file neither replaces the editor nor opens.
      {"file:///home/u/notes.html", RefusedQuietly},
      {"not a url", RefusedQuietly},
  };
  NavGuard guard(kOrigins);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh opener for each case, so its record can hold only what this URL caused.
    FakeOpener opener;
    const bool allowed = guard.decide(opener, c.url);
    EXPECT_EQ(allowed, c.outcome == Allowed);
    std::vector<std::string> expected;
    // For the other two outcomes the list stays empty, so a URL that is both followed and opened
    // fails too.
    if (c.outcome == Opened)
      expected.push_back("url " + std::string(c.url));
    EXPECT_EQ(opener.opened(), expected);
  }
}

TEST(NavGuard, AnUnparsableOriginSettingMatchesNothing) {
  NavGuard guard({"app.vellumtide.test", "https://"});
  FakeOpener opener;
  EXPECT_FALSE(guard.decide(opener, "https://app.vellumtide.test/p"));
  EXPECT_FALSE(guard.decide(opener, "https:///p"));
  EXPECT_TRUE(guard.decide(opener, "http://localhost:4200/"));
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"url https://app.vellumtide.test/p", "url https:///p"}));
}

TEST(NavGuard, AnOpenerFailureIsLoggedAndTheNavigationStillRefused) {
  logging::ScopedCapture capture;
  NavGuard guard(kOrigins);
  FakeOpener opener;
  // The failure must not escape decide() as an exception, nor turn the refusal into a page loaded
  // in the window.
  opener.fail_all(true);
  EXPECT_FALSE(guard.decide(opener, "https://example.com/"));
  EXPECT_FALSE(guard.decide(opener, "mailto:a@example.com"));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "nav-guard: failed to open external url in browser: spawning xdg-open: no such program");
}

TEST(NavGuard, ThePluginAsksTheAppsOpener) {
  runtime::Runtime rt{1};
  shell::fake::FakeApp app(rt.executor(), nullptr);
  // No opener is passed here: the callback has to find it through the app handle it gets with each
  // navigation.
  auto plugin_entry = plugin(kOrigins);
  EXPECT_EQ(plugin_entry.name, "nav-guard");
  EXPECT_TRUE(plugin_entry.on_navigation(app.handle, {"main", "https://app.vellumtide.test/p"}));
  EXPECT_FALSE(plugin_entry.on_navigation(app.handle, {"main", "https://example.com/x"}));
  EXPECT_EQ(app.platform->fake_opener().opened(), std::vector<std::string>{"url https://example.com/x"});
}

#if VELLUMTIDE_TRAY_TEST_HOOKS
TEST(NavGuard, TrustsTheOriginsATestBuildIsPointedAt) {
  // Both variables are set before of_build() is called. One value ends in a slash and the other
  // does not, and both must give a matching origin.
  testing::ScopedEnv editor{"VELLUMTIDE_TEST_EDITOR_ORIGIN", "http://127.0.0.1:8417/"};
  testing::ScopedEnv canvas{"VELLUMTIDE_TEST_CANVAS_ORIGIN", "http://127.0.0.1:8418"};
  NavGuard guard(TrustedOrigins::of_build());
  FakeOpener opener;
  EXPECT_TRUE(guard.decide(opener, "http://127.0.0.1:8417/p/abc"));
  EXPECT_TRUE(guard.decide(opener, "http://127.0.0.1:8418/c"));
  // Differs from the trusted origins by its port alone.
  EXPECT_FALSE(guard.decide(opener, "http://127.0.0.1:8419/"));
}
#endif

TEST(WebOrigin, FillsInTheDefaultPort) {
  EXPECT_EQ(web_origin("https://a.test"), (Origin{"https", "a.test", 443}));
  // A colon with no digits counts as no port, so http gives 80. 99999 is above 65535, the largest
  // port, and yields no origin.
  EXPECT_EQ(web_origin("http://a.test:/x"), (Origin{"http", "a.test", 80}));
  EXPECT_EQ(web_origin("http://a.test:8080"), (Origin{"http", "a.test", 8080}));
  EXPECT_EQ(web_origin("http://a.test:99999"), std::nullopt);
  EXPECT_EQ(web_origin("ftp://a.test"), std::nullopt);
}

}  // namespace
}  // namespace vellumtide::tray::nav_guard
