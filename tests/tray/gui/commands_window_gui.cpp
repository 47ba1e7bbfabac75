// The app's own commands through the real bridge under Xvfb: the stand-in
// editor page of the local backend calls them and the texts it gets are the
// dispatcher's, unchanged; the page provisions the app with a sign-in ticket
// and the app is then signed in, with no secret in what anyone saw. Without
// a display every test skips.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += line + "\n";
  return out;
}

struct CommandsWindow : WindowTest {
  static bool done(const Json& results, const std::string& path) { return has_outcome(results, path, "done"); }

  std::vector<std::string> app_env() {
    return {"VT_APP_COMMANDS=1", "VELLUMTIDE_TEST_EDITOR_ORIGIN=" + backend_.url(),
            "VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT=" + backend_.url()};
  }
};

TEST_F(CommandsWindow, TheDispatchersTextsReachThePageUnchanged) {
  // Expected for a well-formed ticket when no provisioning is waiting for one; a ticket of the
  // wrong shape is expected to fail on its argument instead.
  const std::string no_provisioning = "No daemon provisioning in progress (or it timed out). Retry.";
  struct Case {
    Json call;
    Json expected;
  };
  auto rejected = [](std::string text) {
    return Json{{"ok", false}, {"error", std::move(text)}, {"errorType", "string"}};
  };
  // A case's index is also its step number in the page's results, so the calls are sent in this
  // order and further ones go behind them. The scheme cases include a text without a colon,
  // expected to be refused with an empty scheme. The ticket cases tell null, a missing key and a
  // bytes payload apart by their texts. Revealing a path that does not exist still counts as
  // success with a null value, and the last two commands are refused by the access table.
  const std::vector<Case> cases = {
      {{{"invoke", "open_external_url"}, {"args", {{"url", "javascript:alert(1)"}}}},
       rejected(R"(refusing to open unsupported url scheme: "javascript")")},
      {{{"invoke", "open_external_url"}, {"args", {{"url", "no colon"}}}},
       rejected(R"(refusing to open unsupported url scheme: "")")},
      {{{"invoke", "open_external_url"}, {"args", {{"url", "file:///etc/passwd"}}}},
       rejected(R"(refusing to open unsupported url scheme: "file")")},
      {{{"invoke", "complete_daemon_provision"}, {"args", {{"ticket", nullptr}}}},
       rejected("invalid args `ticket` for command `complete_daemon_provision`: invalid type: null, expected a "
                "string")},
      {{{"invoke", "complete_daemon_provision"}, {"args", Json::object()}},
       rejected("invalid args `ticket` for command `complete_daemon_provision`: command complete_daemon_provision "
                "missing required key ticket")},
      {{{"invoke", "complete_daemon_provision"}, {"bytes", {1, 2}}},
       rejected("invalid args `ticket` for command `complete_daemon_provision`: command complete_daemon_provision "
                "expected a value for key ticket but the IPC call used a bytes payload")},
      {{{"invoke", "complete_daemon_provision"}, {"args", {{"ticket", "tk_1"}}}}, rejected(no_provisioning)},
      {{{"invoke", "reveal_in_finder"}, {"args", {{"path", "/no/such/item"}}}}, {{"ok", true}, {"value", nullptr}}},
      {{{"invoke", "show_settings_window"}}, rejected("Command show_settings_window not allowed by ACL")},
      {{{"invoke", "login"}, {"args", {{"deploymentUrl", backend_.url()}, {"email", "a@x.test"}, {"password", "p"}}}},
       rejected("Command login not allowed by ACL")},
  };
  Json calls = Json::array();
  for (const Case& c : cases)
    calls.push_back(c.call);
  // Two status calls in flight together, plain and as bytes, both answered.
  calls.push_back({{"invoke", "get_status"}, {"bytes", {7}}});
  // The ten cases take steps 0 to 9, so the bytes call is step 10 and this one step 11.
  calls.push_back({{"invoke", "get_status"}});
  // Registered before the harness starts, so that the page's first load already finds its calls.
  script("/", calls);
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "", app_env());

  const Json results = results_when([](const Json& r) { return done(r, "/"); });
  // Checked again so that a page that never finished fails here, with its results and the
  // harness's lines, rather than as a row of mismatched cases.
  ASSERT_TRUE(done(results, "/")) << results.dump() << "\n" << joined(harness.lines());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(outcome(results, "/", static_cast<int>(i)), cases[i].expected) << cases[i].call.dump();
  // Nobody has signed in under this temporary home, so both calls must succeed and report
  // signed_in false, whichever payload they came with.
  for (int step : {static_cast<int>(cases.size()), static_cast<int>(cases.size()) + 1}) {
    const Json status = outcome(results, "/", step);
    EXPECT_EQ(status.value("ok", false), true) << status.dump();
    EXPECT_EQ(status["value"]["signed_in"], false) << status.dump();
  }
}

TEST_F(CommandsWindow, RestartIsNeverAnsweredAndTheAppComesBackAfresh) {
  script("/", {{{"invoke", "restart_tray"}}});
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "", app_env());
  const std::string first = harness.wait_for("ready ");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(harness.wait_for("handled restart_tray remote").empty()) << joined(harness.lines());
  // The page the new image loads calls nothing.
  const std::size_t after = harness.count();
  script("/", Json::array());
  const std::string second = harness.wait_for("ready ", after);
  ASSERT_FALSE(second.empty()) << joined(harness.lines());
  // The line holds the process id and an id made of 8 random bytes at each start, so it differs
  // although the process id stays the same.
  EXPECT_NE(first, second);
  EXPECT_FALSE(harness.wait_for("handled load_editor local", after).empty());
  // Read once, without waiting for anything: an outcome object at step 0 would mean that the
  // restart call was answered after all.
  const Json results = backend_.control("GET", "/_control/editor-results");
  EXPECT_FALSE(outcome(results, "/", 0).is_object()) << results.dump();
}

TEST_F(CommandsWindow, ThePageProvisionsTheAppWithATicket) {
  const std::string email = "page@x.test";
  const std::string password = "pw-page-secret-1";
  backend_.control("POST", "/_control/auth/user", {{"email", email}, {"password", password}});
  // Step 0 provisions and step 1 asks for the status, which shows that the sign-in reached the
  // app's own state and not just the provisioning answer.
  script("/", Json::array(
                  {Json{{"provision", {{"email", email}, {"password", password}}}}, Json{{"invoke", "get_status"}}}));
  Harness harness(VT_SHELL_HARNESS, backend_, home_.path(), "", app_env());

  const Json results = results_when([](const Json& r) { return done(r, "/"); });
  const Json provisioned = outcome(results, "/", 0);
  ASSERT_TRUE(provisioned.is_object()) << results.dump() << "\n" << joined(harness.lines());
  ASSERT_EQ(provisioned.value("ok", false), true) << provisioned.dump();
  EXPECT_EQ(provisioned["value"]["signed_in"], true);
  EXPECT_EQ(provisioned["value"]["email_hint"], "");
  EXPECT_EQ(provisioned["value"]["deployment_url"], backend_.url());
  EXPECT_EQ(outcome(results, "/", 1)["value"]["signed_in"], true);

  // The session the app keeps, and nothing secret anywhere else.
  const std::string stored = read_text(home_.path() / ".vellumtide" / "auth.json");
  const Json session = Json::parse(stored);
  std::vector<std::string> secrets{password, session["token"], session["refreshToken"]};
  // Sign-in calls with another provider are skipped; the ticket id and the code verifier are taken
  // from the redeeming call as the backend received it.
  for (const Json& entry : backend_.args_of("auth:signIn")) {
    if (entry["provider"] == "desktop-ticket") {
      secrets.push_back(entry["params"]["ticketId"]);
      secrets.push_back(entry["params"]["codeVerifier"]);
    }
  }
  // The password and the two session tokens make three, and each redeemed ticket adds two: no
  // redemption would give 3, a second one 7.
  ASSERT_EQ(secrets.size(), 5u) << "one ticket redeemed";
  const std::string answers = results.dump();
  std::string seen = joined(harness.lines());
  // The session file has to hold the tokens, so it is left out by name; the other regular files
  // under the home are searched together with the harness's output.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (entry.is_regular_file() && entry.path().filename() != "auth.json")
      seen += read_text(entry.path());
  }
  // An empty secret would fail here as well, because find returns 0 for an empty text.
  for (const std::string& secret : secrets) {
    EXPECT_EQ(answers.find(secret), std::string::npos);
    EXPECT_EQ(seen.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace vellumtide::testing
