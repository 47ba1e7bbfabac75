// The GTK shell in a real window under Xvfb: the splash page asks for the
// editor, the stand-in editor page of the local backend calls the app over
// the bridge, and the test reads what the page got back and what the app
// saw. Run as `xvfb-run -a dbus-run-session -- ctest -L gui`; without a
// display every test skips.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/gui/harness_client.hpp"
#include "tests/tray/gui/window_fixture.hpp"

namespace vellumtide::testing {
namespace {

using namespace std::chrono_literals;
using json::Json;

bool any_line(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return has(l, part); });
}

using ShellWindow = WindowTest;

TEST_F(ShellWindow, EditorCallsGetTheirAnswersRejectionsAndRefusals) {
  struct Case {
    Json call;
    Json expected;  // the page's outcome, less its path and host
  };
  const std::vector<Case> cases = {
      {{{"invoke", "get_status"}, {"args", {{"a", 1}}}}, {{"ok", true}, {"value", {{"echo", {{"a", 1}}}}}}},
      // A rejection reaches the page as the plain text.
      {{{"invoke", "sync_now"}}, {{"ok", false}, {"error", "no folder chosen"}, {"errorType", "string"}}},
      // Answered later, from a runtime thread.
      {{{"invoke", "list_workspaces"}}, {{"ok", true}, {"value", {"from the runtime"}}}},
      {{{"invoke", "get_status"}, {"bytes", {1, 2, 3}}}, {{"ok", true}, {"value", {{"bytes", 3}}}}},
      // Granted to the app's own pages only, or to no page at all.
      {{{"invoke", "load_editor"}},
       {{"ok", false}, {"error", "Command load_editor not allowed by ACL"}, {"errorType", "string"}}},
      {{{"invoke", "Get_status"}},
       {{"ok", false}, {"error", "Command Get_status not allowed by ACL"}, {"errorType", "string"}}},
      {{{"invoke", "plugin:dialog|message"}},
       {{"ok", false}, {"error", "Command plugin:dialog|message not allowed by ACL"}, {"errorType", "string"}}},
      // Granted, but no handler knows it.
      {{{"invoke", "open_folder"}, {"args", {{"path", "/tmp"}}}},
       {{"ok", false}, {"error", "Command open_folder not found"}, {"errorType", "string"}}},
      {{{"invoke", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}},
       {{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}, {"errorType", "string"}}},
      {{{"invoke", "plugin:opener|open_url"}, {"args", {{"url", "mailto:a@b.test?attach=/etc/passwd"}}}},
       {{"ok", false},
        {"error", "Not allowed to open url mailto:a@b.test?attach=/etc/passwd"},
        {"errorType", "string"}}},
  };
  Json calls = Json::array();
  for (const Case& c : cases)
    calls.push_back(c.call);
  script("/editor", calls);
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "/editor");

  const Json results = results_when([](const Json& r) {
    return has_outcome(r, "/editor", "done") && has_outcome(r, "/frame", "frame");
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json got = outcome(results, "/editor", static_cast<int>(i));
    ASSERT_TRUE(got.is_object()) << "no outcome for " << cases[i].call.dump() << " in " << results.dump();
    EXPECT_EQ(got, cases[i].expected) << cases[i].call.dump();
  }
  // The frame from the other loopback name found no way to the bridge.
  for (const Json& r : results) {
    if (r.value("frame", false)) {
      EXPECT_EQ(r.value("bridge", ""), "no bridge");
    }
  }
  const auto lines = harness.lines();
  EXPECT_TRUE(any_line(lines, "handled load_editor local"));  // the splash page's one call
  EXPECT_FALSE(any_line(lines, "handled load_editor remote"));
  // The frame's forged call on the top document never reached the app.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "handled get_status remote"), 2);
}

TEST_F(ShellWindow, EventsReachAPageOnlyOnceItListensAndUntilItLeaves) {
  script("/events", {{{"pause", 1500}},
                     {{"listen", "probe"}},
                     {{"waitEvents", 8}, {"timeoutMs", 20000}},
                     {{"emit", "page-said"}, {"payload", {{"from", "page"}}}}});
  script("/after", {{{"pause", 1500}}});
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "/events");
  ASSERT_FALSE(harness.wait_for("loaded main " + backend_.url() + "/events").empty());
  // Before the page listens: nothing reaches it.
  harness.ask("emit probe \"early\"", "emitted");
  results_when([](const Json& r) {
    return std::any_of(r.begin(), r.end(), [](const Json& o) { return o.contains("listening"); });
  });
  // From eight threads at once: each event arrives, on the main thread.
  harness.ask("emit-threads probe 8", "emitted");
  const Json results = results_when([](const Json& r) { return has_outcome(r, "/events", "done"); });
  const Json waited = outcome(results, "/events", 2);
  ASSERT_TRUE(waited.is_object()) << results.dump();
  std::vector<int> payloads;
  for (const Json& e : waited["events"]) {
    EXPECT_EQ(e["event"], "probe");
    payloads.push_back(e["payload"].is_number() ? e["payload"].get<int>() : -1);
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << waited.dump();
  // The page's own event reached the page's listeners only, not the app.
  EXPECT_EQ(outcome(results, "/events", 3).value("ok", false), true);
  EXPECT_FALSE(any_line(harness.lines(), "handled page-said"));

  // A new load holds no listener of the old one.
  harness.send("navigate " + backend_.url() + "/after");
  ASSERT_FALSE(harness.wait_for("loaded main " + backend_.url() + "/after").empty());
  harness.ask("emit probe \"late\"", "emitted");
  const Json after = results_when([](const Json& r) { return outcome(r, "/after", 0).is_object(); });
  EXPECT_EQ(outcome(after, "/after", 0)["events"], Json::array());
}

TEST_F(ShellWindow, CallsPostedAsThePageLeavesAreNeverTakenForTheNextPage) {
  // The remote page calls, without pause, a command only local pages may
  // run, while the app sends the window to its own page: the view names the
  // local address from the moment it is asked to go there, and whatever the
  // timing, each call is dropped or refused as the remote page's, never run
  // as the local page's.
  script("/flood", {{{"flood", "check_for_updates"}, {"everyMs", 1}}});
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "/flood");
  results_when([&](const Json& r) { return has_outcome(r, "/flood", "flooding"); });
  const std::size_t before = harness.count();
  harness.send("navigate vtapp://localhost/index.html");
  ASSERT_FALSE(harness.wait_for("loaded main vtapp://localhost/index.html", before).empty());
  EXPECT_FALSE(any_line(harness.lines(), "handled check_for_updates"));
}

TEST_F(ShellWindow, ACallPostedAsThePageFollowsALinkIsNeverTakenForTheNextPage) {
  // The same when the page itself follows a link and calls at once.
  script("/leave", {{{"navigate", "vtapp://localhost/index.html"}, {"thenInvoke", "check_for_updates"}}});
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "/leave");
  ASSERT_FALSE(harness.wait_for("loaded main " + backend_.url() + "/leave").empty());
  const std::size_t left = harness.count();
  ASSERT_FALSE(harness.wait_for("loaded main vtapp://localhost/index.html", left).empty());
  harness.ask("url", "url");
  EXPECT_FALSE(any_line(harness.lines(), "handled check_for_updates"));
}

TEST_F(ShellWindow, ARefusedNavigationLeavesTheWindowWhereItWas) {
  script("/stay", {{{"assign", "/refused"}, {"settleMs", 1500}}});
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "/stay");
  const Json results = results_when([](const Json& r) { return has_outcome(r, "/stay", "stayed"); });
  EXPECT_TRUE(has_outcome(results, "/stay", "stayed")) << results.dump();
  EXPECT_EQ(harness.wait_for("refused ", 0, 1s), "refused " + backend_.url() + "/refused");
  EXPECT_EQ(harness.ask("url", "url "), "url " + backend_.url() + "/stay");
}

TEST_F(ShellWindow, APreventedCloseKeepsTheWindow) {
  script("/editor", Json::array());
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "/editor");
  ASSERT_FALSE(harness.wait_for("loaded main " + backend_.url() + "/editor").empty());
  EXPECT_EQ(harness.ask("visible", "visible"), "visible yes");
  EXPECT_EQ(harness.ask("close", "close"), "close ");
  EXPECT_FALSE(harness.wait_for("closing main").empty());
  EXPECT_EQ(harness.ask("visible", "visible"), "visible no");
  // Hidden, not destroyed: the view still answers.
  EXPECT_EQ(harness.ask("url", "url "), "url " + backend_.url() + "/editor");
}

TEST_F(ShellWindow, RestartComesBackAsAFreshImage) {
  script("/editor", {{{"invoke", "restart_tray"}}});
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "/editor");
  const std::string first = harness.wait_for("ready ");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(harness.wait_for("handled restart_tray").empty());
  script("/editor", Json::array());  // once is enough
  const auto seen = harness.lines();
  const std::size_t after =
      static_cast<std::size_t>(std::find(seen.begin(), seen.end(), "handled restart_tray remote") - seen.begin());
  const std::string second = harness.wait_for("ready ", after);
  ASSERT_FALSE(second.empty()) << "no second start";
  // "ready <pid> <image id>": execv keeps the process, with a new image.
  EXPECT_NE(first, second);
  EXPECT_FALSE(harness.wait_for("loaded main vtapp://localhost/index.html", after).empty());
  // The restart call itself was never answered.
  const Json results = backend_.control("GET", "/_control/editor-results");
  EXPECT_FALSE(outcome(results, "/editor", 0).is_object()) << results.dump();
}

TEST_F(ShellWindow, TerminationSignalsAndExitAskToExit) {
  struct Case {
    int signal;     // 0: the app's own exit(3)
    int status;
  };
  for (const Case c : {Case{SIGTERM, 0}, Case{SIGINT, 0}, Case{SIGHUP, 0}, Case{0, 3}}) {
    Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "");
    ASSERT_FALSE(harness.wait_for("loaded main vtapp://localhost/index.html").empty());
    if (c.signal != 0)
      ::kill(harness.pid(), c.signal);
    else
      harness.send("exit 3");
    EXPECT_EQ(harness.wait_for("exit-requested"), "exit-requested " + std::to_string(c.status)) << c.signal;
    EXPECT_EQ(harness.wait_exit(10s), c.status) << c.signal;
  }
}

TEST_F(ShellWindow, TheSplashPageShowsItsOfflineNotice) {
  // No editor address: load_editor answers "offline" and the splash page
  // shows its notice and the Retry button.
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "");
  ASSERT_FALSE(harness.wait_for("loaded main vtapp://localhost/index.html").empty());
  ASSERT_FALSE(harness.wait_for("handled load_editor local").empty());
  std::this_thread::sleep_for(500ms);  // React renders the failed state
  const char* out_dir = std::getenv("VT_SCREENSHOT_DIR");
  const std::filesystem::path png =
      std::filesystem::path(out_dir != nullptr ? out_dir : VELLUMTIDE_BINARY_DIR) / "tray_splash_offline.png";
  std::filesystem::remove(png);
  EXPECT_EQ(harness.ask("snapshot " + png.string(), "snapshot"), "snapshot ");
  ASSERT_TRUE(std::filesystem::exists(png));
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  std::printf("screenshot of the splash page: %s\n", png.c_str());
}

// The local page's policy admits its own module script and nothing else: a
// script element put into the page does not run, though the page works.
TEST_F(ShellWindow, TheLocalPagesPolicyKeepsAnInjectedInlineScriptFromRunning) {
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "");
  ASSERT_FALSE(harness.wait_for("loaded main vtapp://localhost/index.html").empty());
  ASSERT_FALSE(harness.wait_for("handled load_editor local").empty()) << "the page's own script ran";
  // Evaluated by the app, so not under the page's policy; the element it
  // adds is.
  const std::string probe =
      "window.__inline_ran = false;"
      "const s = document.createElement('script');"
      "s.textContent = 'window.__inline_ran = true;';"
      "document.head.appendChild(s);"
      "setTimeout(() => { location.hash = window.__inline_ran ? 'inline-ran' : 'inline-blocked'; }, 300);";
  EXPECT_EQ(harness.ask("eval " + probe, "evaluated"), "evaluated");
  std::string url;
  for (int i = 0; i < 50 && url.find('#') == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    url = harness.ask("url", "url ");
  }
  EXPECT_EQ(url, "url vtapp://localhost/index.html#inline-blocked");

  // The same probe on a page without that policy (the stand-in editor's)
  // does run: the test tells the two apart.
  const std::size_t from = harness.count();
  harness.send("navigate " + backend_.url() + "/no-policy");
  ASSERT_FALSE(harness.wait_for("loaded main " + backend_.url() + "/no-policy", from).empty());
  EXPECT_EQ(harness.ask("eval " + probe, "evaluated"), "evaluated");
  url.clear();
  for (int i = 0; i < 50 && url.find('#') == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    url = harness.ask("url", "url ");
  }
  EXPECT_EQ(url, "url " + backend_.url() + "/no-policy#inline-ran");
}

// The splash page's two states in both colour schemes, for a person to look
// at: the pulsing mark while the editor is being reached, the notice with
// Retry when it cannot be.
TEST_F(ShellWindow, TheSplashPageIsShotLoadingAndFailedInLightAndDark) {
  const char* out_dir = std::getenv("VT_SCREENSHOT_DIR");
  const std::filesystem::path dir = out_dir != nullptr ? out_dir : VELLUMTIDE_BINARY_DIR;
  for (const bool dark : {false, true}) {
    for (const bool loading : {true, false}) {
      const std::string name =
          fmt::format("tray_splash_{}_{}.png", loading ? "loading" : "failed", dark ? "dark" : "light");
      SCOPED_TRACE(name);
      std::vector<std::string> env;
      if (dark)
        env.push_back("GTK_THEME=Adwaita:dark");
      if (loading)
        env.push_back("VT_EDITOR_NEVER=1");
      Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "", env);
      ASSERT_FALSE(harness.wait_for("loaded main vtapp://localhost/index.html").empty());
      ASSERT_FALSE(harness.wait_for("handled load_editor local").empty());
      std::this_thread::sleep_for(500ms);  // React renders the state
      const std::filesystem::path png = dir / name;
      std::filesystem::remove(png);
      EXPECT_EQ(harness.ask("snapshot " + png.string(), "snapshot"), "snapshot ");
      ASSERT_TRUE(std::filesystem::exists(png));
      EXPECT_GT(std::filesystem::file_size(png), 1000u);
      std::printf("screenshot of the splash page: %s\n", png.c_str());
    }
  }
}

}  // namespace
}  // namespace vellumtide::testing
