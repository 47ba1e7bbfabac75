// The desktop app itself in a real window under Xvfb: after start the main
// window shows the splash page and the icon its first menu, closing the
// window only hides it, and a termination request ends the app with status
// 0, its status record gone. Run as `xvfb-run -a dbus-run-session -- ctest
// -L gui`; without a display every test skips.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/platform/process.hpp"
#include "core/state/auth.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/gui/app_client.hpp"

extern char** environ;

namespace vellumtide::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;

constexpr auto kPageWait = 60s;  // a sanitized WebKit on a loaded machine

// The environment of a launch with `home` as its HOME and runtime folder's
// parent, and `extra` entries after the fixed ones.
std::vector<std::string> launch_env(const fs::path& home, const std::vector<std::string>& extra) {
  return app_environment(home, extra);
}

std::vector<std::string> text_split(const std::string& path_value) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = path_value.find(':', start)) != std::string::npos; start = end + 1)
    parts.push_back(path_value.substr(start, end - start));
  parts.push_back(path_value.substr(start));
  return parts;
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size())
    lines.push_back(text.substr(start));
  return lines;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// `program` (found on the environment's PATH) waited for: its exit status
// (-1 when it did not end within `limit`) and how long it ran.
std::pair<int, std::chrono::milliseconds> run_program(std::string program, std::vector<std::string> args,
                                                      std::vector<std::string> env, std::chrono::seconds limit = 20s) {
  auto envp = pointers(env);
  args.insert(args.begin(), program);
  auto argv = pointers(args);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  std::string path_value;
  for (const auto& e : env)
    if (e.starts_with("PATH="))
      path_value = e.substr(5);
  if (program.find('/') == std::string::npos) {
    for (const auto& dir : text_split(path_value))
      if (fs::exists(fs::path(dir) / program)) {
        program = (fs::path(dir) / program).string();
        break;
      }
  }
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return {-1, {}};
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - started > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-1, limit};
    }
    std::this_thread::sleep_for(2ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), took};
}

// A further launch of the app, as `run_program`.
std::pair<int, std::chrono::milliseconds> launch_again(const fs::path& home, std::vector<std::string> args,
                                                       const std::vector<std::string>& extra_env = {}) {
  return run_program(VELLUMTIDE_TRAY_PROGRAM, std::move(args), launch_env(home, extra_env));
}

// The program with its control channel, in the environment above.
struct App : AppProcess {
  explicit App(const fs::path& home, const std::vector<std::string>& extra_env = {})
      : AppProcess(VELLUMTIDE_TRAY_PROGRAM, launch_env(home, extra_env)) {}
};

struct AppGuiTest : ::testing::Test {
  TempDir home;
  fs::path shots;

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
      GTEST_SKIP() << "no display: run under xvfb-run";
    const char* out_dir = std::getenv("VT_SCREENSHOT_DIR");
    shots = fs::path(out_dir != nullptr ? out_dir : VELLUMTIDE_BINARY_DIR);
    fs::create_directories(shots);
  }
};

TEST_F(AppGuiTest, StartsVisibleHidesOnCloseAndEndsWithZeroOnTermination) {
  App app(home.path());
  const std::string loaded = app.wait_for("loaded main ");
  ASSERT_FALSE(loaded.empty()) << app.output();
  EXPECT_EQ(app.ask("window", "window "), "window visible=1");

  // Until the first rebuild (the health loop's first pass, 8 s in) the
  // icon shows the set-up hook's menu.
  const Json tray = Json::parse(app.ask("tray", "tray ").substr(5));
  EXPECT_EQ(tray["menu"], Json::parse(R"([{"id":"show_main","text":"Show Vellumtide","enabled":true},
                                         {"id":"quit","text":"Quit Vellumtide","enabled":true}])"));
  EXPECT_TRUE(tray["template"].get<bool>());

  const fs::path shot = shots / "tray_app_after_start.png";
  EXPECT_EQ(app.ask("snapshot " + shot.string(), "snapshot"), "snapshot ");
  std::printf("screenshot of the window after start: %s\n", shot.c_str());
  EXPECT_GT(fs::file_size(shot), 1000u);

  // Closing hides the window; the app lives on in the menu bar.
  EXPECT_EQ(app.ask("close", "closed"), "closed ");
  EXPECT_EQ(app.ask("window", "window "), "window visible=0");
  EXPECT_TRUE(app.alive());

  const fs::path record = home / ".vellumtide" / "daemon-status.json";
  ASSERT_TRUE(fs::exists(record)) << "the start-up record";
  const auto asked = std::chrono::steady_clock::now();
  app.terminate();
  const int code = app.wait_exit(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(code, 0) << app.output();
  EXPECT_FALSE(fs::exists(record));
  std::printf("termination to exit without builds: %lld ms\n", static_cast<long long>(took.count()));
}

// The app signs itself in from the command line's session, syncs the
// backend's projects into the settings folder and reports them in the
// record that `vellumtide sync status` reads; a save made just before the
// app quits reaches the backend all the same.
TEST_F(AppGuiTest, SignsInFromTheCommandLineSyncsAndFlushesASaveAtQuit) {
  FakeBackend backend;
  Json workspaces = Json::array({{{"_id", "w1"}, {"slug", "team"}, {"name", "Team"}, {"role", "owner"}}});
  Json projects = Json::array();
  for (int p = 1; p <= 2; ++p) {
    const std::string id = fmt::format("p{}", p);
    projects.push_back({{"_id", id}, {"slug", fmt::format("app{}", p)}, {"name", fmt::format("App {}", p)},
                        {"workspaceId", "w1"}, {"workspaceSlug", "team"}});
    Json body_state = {{"id", id + "_s1"}, {"name", "Cart"}, {"code", "<div>Cart</div>"}};
    backend.control("POST", "/_control/projects/body",
                    {{"projectId", id}, {"body", {{"meta", {{"name", id}}}, {"states", Json::array({body_state})}}}});
  }
  backend.control("POST", "/_control/directory", {{"workspaces", workspaces}, {"projects", projects}});
  const Json tokens = backend.session();
  const fs::path state_dir = home / ".vellumtide";
  const fs::path folder = home / "Vellumtide";
  fs::create_directories(state_dir);
  write_text(state_dir / "cli-auth.json",
             auth::serialize({.deployment_url = backend.url(),
                              .token = tokens.at("token").get<std::string>(),
                              .refresh_token = tokens.at("refreshToken").get<std::string>(),
                              .user_id = "user_1"}));
  write_text(state_dir / "settings.json", Json{{"folder", folder.string()}}.dump());

  App app(home.path());
  ASSERT_FALSE(app.wait_for("loaded main ").empty()) << app.output();
  const fs::path source = folder / "team" / "app1" / "states";
  ASSERT_TRUE(eventually([&] { return fs::is_directory(source); }, 60s)) << app.output();
  EXPECT_TRUE(fs::exists(state_dir / "auth.json")) << "the app's own session";

  // The first heartbeat comes 8 s after start.
  Json status;
  ASSERT_TRUE(eventually(
      [&] {
        platform::Command command(VELLUMTIDE_PROGRAM);
        command.arg("sync").arg("status").arg("--json");
        command.set_env("HOME", home.path().string());
        command.stdout_mode = platform::Stdio::Pipe;
        command.stderr_mode = platform::Stdio::Pipe;
        const platform::Output out = platform::run_sync(command, {.timeout = 30s});
        status = Json::parse(out.stdout_bytes, nullptr, false);
        return status.is_object() && status.value("state", "") == "running" && status.contains("daemon") &&
               status["daemon"].value("signedIn", false) && status["daemon"].value("projects", 0) == 2;
      },
      60s))
      << status.dump() << app.output();
  EXPECT_EQ(status["daemon"]["syncRoot"], folder.string()) << status.dump();
  EXPECT_EQ(status["rootMismatch"], false);

  fs::path state_file;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().extension() == ".jsx")
      state_file = entry.path();
  }
  ASSERT_FALSE(state_file.empty());
  write_text(state_file, "<div>Cart, saved just before quitting</div>");
  std::this_thread::sleep_for(100ms);
  app.terminate();
  EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
  const Json doc = backend.control("POST", "/_control/yjs/doc", {{"projectId", "p1"}}).at("json");
  EXPECT_NE(doc.dump().find("Cart, saved just before quitting"), std::string::npos)
      << "the save never reached the backend: " << doc.dump();
  // No secret of the minted session is in the log.
  const auth::StoredAuth minted = auth::parse_stored_auth(read_text(state_dir / "auth.json"));
  EXPECT_EQ(app.output().find(minted.token), std::string::npos);
  EXPECT_EQ(app.output().find(minted.refresh_token.value_or("?")), std::string::npos);
}

TEST_F(AppGuiTest, ASetUpFailureEndsTheAppWithStatus101AndItsError) {
  App app(home.path(), {"VELLUMTIDE_TRAY_TEST_FAIL=setup"});
  EXPECT_EQ(app.wait_exit(60s), 101);
  EXPECT_TRUE(app.wait_for("loaded ", 0, 0s).empty()) << "no page loads after a failed set-up";
  const std::string out = app.output();
  EXPECT_NE(out.find("set-up failed: the set-up failed as the test asked"), std::string::npos) << out;
}

// One app per user: a second launch hands its link to the running one,
// whose editor moves to the path, and a launch without links shows the
// hidden window; both end at once with status 0.
TEST_F(AppGuiTest, ASecondLaunchHandsItsLinkToTheRunningApp) {
  FakeBackend backend;
  const std::vector<std::string> env = {"VELLUMTIDE_TEST_EDITOR_ORIGIN=" + backend.url(),
                                        "VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT=" + backend.url()};
  App app(home.path(), env);
  ASSERT_FALSE(app.wait_for("loaded main " + backend.url() + "/").empty()) << app.output();

  const std::size_t before = app.count();
  const auto [code, took] = launch_again(home.path(), {"vellumtide://open?path=/p/abc"}, env);
  EXPECT_EQ(code, 0);
  std::printf("second launch with a link: exit %d after %lld ms\n", code, static_cast<long long>(took.count()));
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(app.wait_for("loaded main " + backend.url() + "/p/abc", before).empty()) << app.output();

  EXPECT_EQ(app.ask("close", "closed"), "closed ");
  EXPECT_EQ(app.ask("window", "window "), "window visible=0");
  EXPECT_EQ(launch_again(home.path(), {}, env).first, 0);
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = app.ask("window", "window ") == "window visible=1";
    if (!shown)
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(app.alive());
}

// A browser that appends the URL it is given to `record`. The app's PATH
// puts the system's folders first, so xdg-open is the system's; it hands a
// web address to $BROWSER.
fs::path recording_browser(const fs::path& home, const fs::path& record) {
  const fs::path browser = home / "bin" / "browser";
  write_text(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  return browser;
}

// The editor and deployment at the local backend, and `browser` as the
// browser.
std::vector<std::string> editor_env(const FakeBackend& backend, const fs::path& browser) {
  return {"VELLUMTIDE_TEST_EDITOR_ORIGIN=" + backend.url(), "VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT=" + backend.url(),
          "BROWSER=" + browser.string()};
}

// The lines `record` holds once it holds `count`; what it holds after the wait.
std::vector<std::string> recorded_lines(const fs::path& record, std::size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 800; ++i) {
    lines.clear();
    if (fs::exists(record))
      for (const auto& line : text_lines(read_text(record)))
        lines.push_back(line);
    if (lines.size() >= count)
      break;
    std::this_thread::sleep_for(25ms);
  }
  return lines;
}

// The window stays on the editor: a page that sends itself to another
// site, by script or by a link, stays where it is, a new-window link opens
// no window, and the site goes to the system opener (which hands it to a recording stand-in browser here). The other site is
// a second local server, so that its answer reaches the response stage
// where the shell asks the guard about web pages.
TEST_F(AppGuiTest, TheGuardKeepsTheWindowOnTheEditorAndOpensOtherSitesOutside) {
  FakeBackend backend;
  FakeBackend elsewhere;
  const fs::path opened = home / "opened";
  const std::vector<std::string> env = editor_env(backend, recording_browser(home.path(), opened));
  backend.control("POST", "/_control/editor-script",
                  {{"path", "/"},
                   {"calls", Json::array({{{"assign", elsewhere.url() + "/by-script"}, {"settleMs", 1500}},
                                          {{"openWindow", elsewhere.url() + "/new-window"}},
                                          {{"navigate", elsewhere.url() + "/by-link"}}})}});
  App app(home.path(), env);
  ASSERT_FALSE(app.wait_for("loaded main " + backend.url() + "/").empty()) << app.output();
  Json stayed;
  for (int i = 0; i < 600 && stayed.is_null(); ++i) {
    for (const Json& result : backend.control("GET", "/_control/editor-results"))
      if (result.contains("stayed"))
        stayed = result;
    if (stayed.is_null())
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(stayed["stayed"], true) << stayed;
  EXPECT_EQ(stayed["path"], "/") << stayed;
  // A new-window link clicked by a script is stopped by WebKit's pop-up
  // blocking before the shell is asked, so only the other two reach the
  // opener.
  EXPECT_EQ(recorded_lines(opened, 2),
            (std::vector<std::string>{elsewhere.url() + "/by-script", elsewhere.url() + "/by-link"}));
  // No window, the main one or a new one, loaded the other site.
  EXPECT_EQ(app.output().find(" " + elsewhere.url()), std::string::npos) << app.output();
  EXPECT_TRUE(app.alive());
}

// The browser sign-in the editor page starts: the hand-off page opens in
// the browser (the recording stand-in), the local backend sends it on to the
// app's auth-callback link, and that link, launched as a second instance,
// reaches the page as "oauth-ticket" with the page's own state.
TEST_F(AppGuiTest, APageStartedBrowserSignInComesBackToThePage) {
  FakeBackend backend;
  const fs::path opened = home / "opened";
  const std::vector<std::string> env = editor_env(backend, recording_browser(home.path(), opened));
  backend.control("POST", "/_control/editor-script",
                  {{"path", "/"},
                   {"calls", Json::array({{{"listen", "oauth-ticket"}},
                                          {{"invoke", "open_oauth_handoff"},
                                           {"args", {{"state", "st-page"}, {"challenge", "ch-page"}}}},
                                          {{"waitEvents", 1}, {"timeoutMs", 60000}}})}});
  App app(home.path(), env);
  ASSERT_FALSE(app.wait_for("loaded main " + backend.url() + "/").empty()) << app.output();
  const auto urls = recorded_lines(opened, 1);
  ASSERT_EQ(urls.size(), 1u) << backend.control("GET", "/_control/editor-results");
  EXPECT_EQ(urls[0], backend.url() +
                         "/auth/desktop?state=st-page&challenge=ch-page&redirect=vellumtide%3A%2F%2Fauth-callback");

  // The browser's part: the hand-off page answers with the link.
  const fs::path headers = home / "headers";
  ASSERT_EQ(
      run_program("curl", {"-s", "-o", "/dev/null", "-D", headers.string(), urls[0]}, launch_env(home.path(), env)).first,
      0);
  std::string link;
  for (const auto& line : text_lines(read_text(headers)))
    if (line.starts_with("location: ") || line.starts_with("Location: "))
      link = line.substr(10);
  while (!link.empty() && (link.back() == '\r' || link.back() == '\n'))
    link.pop_back();
  ASSERT_TRUE(link.starts_with("vellumtide://auth-callback?ticket=")) << read_text(headers);
  const std::string ticket = link.substr(link.find("ticket=") + 7, link.find('&') - link.find("ticket=") - 7);

  EXPECT_EQ(launch_again(home.path(), {link}, env).first, 0);
  Json events;
  for (int i = 0; i < 1200 && events.is_null(); ++i) {
    for (const Json& result : backend.control("GET", "/_control/editor-results"))
      if (result.contains("events") && !result.contains("done"))
        events = result["events"];
    if (events.is_null())
      std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["event"], "oauth-ticket");
  EXPECT_EQ(events[0]["payload"], (Json{{"ticket", ticket}, {"state", "st-page"}}));
  EXPECT_EQ(app.output().find(ticket), std::string::npos) << "the ticket reached the app's output";
}

// The desktop entry as installed, made the scheme's handler with xdg-mime:
// xdg-open hands the link to a second launch, which hands it to the app.
TEST_F(AppGuiTest, XdgOpenReachesTheRunningAppThroughTheDesktopEntry) {
  FakeBackend backend;
  const std::vector<std::string> env = {"VELLUMTIDE_TEST_EDITOR_ORIGIN=" + backend.url(),
                                        "VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT=" + backend.url()};
  App app(home.path(), env);
  ASSERT_FALSE(app.wait_for("loaded main " + backend.url() + "/").empty()) << app.output();

  const fs::path data = home / "data";
  fs::create_directories(data / "applications");
  fs::copy_file(VELLUMTIDE_DESKTOP_ENTRY, data / "applications" / "vellumtide-tray.desktop");
  std::vector<std::string> xdg_env = env;
  xdg_env.push_back("XDG_DATA_HOME=" + data.string());
  xdg_env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  std::vector<std::string> full = launch_env(home.path(), xdg_env);
  for (auto& e : full)
    if (e.starts_with("PATH="))  // the entry runs `vellumtide-tray` from the PATH
      e = "PATH=" + fs::path(VELLUMTIDE_TRAY_PROGRAM).parent_path().string() + ":" + e.substr(5);
  ASSERT_EQ(run_program("xdg-mime", {"default", "vellumtide-tray.desktop", "x-scheme-handler/vellumtide"}, full).first,
            0);
  const std::size_t before = app.count();
  EXPECT_EQ(run_program("xdg-open", {"vellumtide://open?path=/x"}, full).first, 0);
  EXPECT_FALSE(app.wait_for("loaded main " + backend.url() + "/x", before).empty()) << app.output();
}

}  // namespace
}  // namespace vellumtide::testing
