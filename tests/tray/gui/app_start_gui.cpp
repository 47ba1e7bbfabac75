// The desktop app itself in a real window under Xvfb: after start the main
// window shows the splash page and the icon its first menu, closing the
// window only hides it, and a termination request ends the app with status
// 0, its status record gone. Run as `xvfb-run -a dbus-run-session -- ctest
// -L gui`; without a display every test skips.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

namespace vellumtide::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;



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
  App app(VELLUMTIDE_TRAY_PROGRAM, home.path());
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

  App app(VELLUMTIDE_TRAY_PROGRAM, home.path());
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
  App app(VELLUMTIDE_TRAY_PROGRAM, home.path(), {"VELLUMTIDE_TRAY_TEST_FAIL=setup"});
  EXPECT_EQ(app.wait_exit(60s), 101);
  EXPECT_TRUE(app.wait_for("loaded ", 0, 0s).empty()) << "no page loads after a failed set-up";
  const std::string out = app.output();
  EXPECT_NE(out.find("set-up failed: the set-up failed as the test asked"), std::string::npos) << out;
}

}  // namespace
}  // namespace vellumtide::testing
