// Status, sign-in and sign-out against the local backend, with a temporary
// home, on the headless shell.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/state/auth.hpp"
#include "core/state/pkce.hpp"
#include "core/state/state_dir.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/tray/commands/command_call.hpp"
#include "tray/commands/sign_in.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json::Json;
using testing::Answer;
using testing::rejection_text;

// Member order matters: the backend is built first because its URL goes into the deployment
// variable, and it is destroyed last, after both variables are restored. The CommandFixture base
// is complete before any of these members exist.
struct AuthCommandsTest : ::testing::Test, testing::CommandFixture {
  vellumtide::testing::FakeBackend backend;
  vellumtide::testing::ScopedEnv deployment{"VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT", backend.url()};
  vellumtide::testing::ScopedEnv editor{"VELLUMTIDE_TEST_EDITOR_ORIGIN", "https://editor.test"};

  // An account created with a code is not signed in by its password alone: login then answers
  // verificationRequired, and verify_email_code finishes the sign-in.
  void add_user(const std::string& email, const std::string& password, std::optional<std::string> code = {}) {
    Json body = {{"email", email}, {"password", password}};
    if (code)
      body["code"] = *code;
    backend.control("POST", "/_control/auth/user", body);
  }
  fs::path store(std::string_view name) { return auth::state_dir() / name; }
  std::optional<auth::StoredAuth> stored() { return auth::load_from(auth::Store::Tray); }
  Json status() {
    Answer answer = call("get_status");
    EXPECT_TRUE(answer.ok) << answer.body;
    return Json::parse(answer.body);
  }
  // The mask 0777 drops the file type and keeps the permission bits, which must give the owner
  // alone access: 0600 for the file, 0700 for its folder. A failed ASSERT returns from this helper
  // only, so the calling test goes on.
  void expect_private_store() {
    struct stat st {};
    ASSERT_EQ(::stat(store("auth.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(auth::state_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Reads the slot under the state's own lock and returns a copy, so a test can compare an earlier
  // hand-off with a later one. The state is a parameter and not a capture, because a coroutine's
  // frame keeps its parameters but not the captures of the lambda it came from.
  std::optional<PendingHandoff> pending() {
    return run([](AppState& s) -> boost::asio::awaitable<std::optional<PendingHandoff>> {
      co_return (co_await s.inner.lock())->pending_handoff;
    }(*state));
  }
};

// The cases share one backend and one token store, so their order matters. The refused and
// unfinished sign-ins come first, while nobody is signed in; the last two succeed, and the second
// of them replaces the session of the first.
TEST_F(AuthCommandsTest, PasswordAndCodeSignInsGiveTheirOutcomes) {
  add_user("plain@x.test", "pw-plain-1");
  add_user("Coded@X.test", "pw-coded-1", "code-424242");
  const std::string base = backend.url();
  // The key is password for login and code for verify_email_code; the rest of the arguments is the
  // same for both commands.
  auto args = [](std::string url, std::string email, std::string key, std::string secret) {
    return Json{{"deploymentUrl", std::move(url)}, {"email", std::move(email)}, {key, std::move(secret)}};
  };
  // A row with a rejection expects an error containing that text, a row with an outcome expects
  // exactly that answer, and a row with neither expects a completed sign-in.
  struct Case {
    std::string name;
    std::string command;
    Json args;
    std::optional<std::string> outcome;  // the whole answer, or none for "signedIn"
    std::optional<std::string> rejection;
  };
  const std::vector<Case> cases{
      {"a code account answers without tokens", "login", args(base, "Coded@X.test", "password", "pw-coded-1"),
       R"({"kind":"verificationRequired","email":"Coded@X.test"})", std::nullopt},
      {"a wrong code is the backend's error", "verify_email_code",
       args(base, "Coded@X.test", "code", "code-000000"), std::nullopt, "InvalidSecret"},
      {"a wrong password is the backend's error", "login", args(base, "plain@x.test", "password", "pw-wrong-9"),
       std::nullopt, "InvalidSecret"},
      {"a plain http deployment elsewhere is refused", "login",
       args("http://backend.example:3210", "plain@x.test", "password", "pw-plain-1"), std::nullopt,
       "refusing to sign in over a non-https deployment URL: http://backend.example:3210"},
      {"so is any other scheme", "verify_email_code", args("ftp://127.0.0.1/", "plain@x.test", "code", "c-1"),
       std::nullopt, "refusing to sign in over a non-https deployment URL: ftp://127.0.0.1/"},
      {"the code step signs in", "verify_email_code", args(base + "//", "Coded@X.test", "code", "code-424242"),
       std::nullopt, std::nullopt},
      {"a password sign-in replaces the session", "login", args(base + "/", "plain@x.test", "password", "pw-plain-1"),
       std::nullopt, std::nullopt},
  };
  // Created before the first call, so the search for secrets at the end covers the log lines of
  // all the cases.
  logging::ScopedCapture capture;
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, because a rejected or unfinished sign-in must leave the stored
    // session as it was.
    const auto before = stored();
    forget_menu();
    Answer answer = call(c.command, c.args);
    answers.push_back(answer.body);
    if (c.rejection) {
      ASSERT_FALSE(answer.ok) << answer.body;
      EXPECT_NE(rejection_text(answer).find(*c.rejection), std::string::npos) << answer.body;
      EXPECT_EQ(stored(), before);
      EXPECT_FALSE(menu_rebuilt());
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.body;
    if (c.outcome) {
      EXPECT_EQ(answer.body, *c.outcome);
      EXPECT_EQ(stored(), before);
      EXPECT_FALSE(status()["signed_in"].get<bool>());
      EXPECT_FALSE(menu_rebuilt());
      continue;
    }
    EXPECT_TRUE(menu_rebuilt());
    const Json outcome = Json::parse(answer.body);
    // rfind from position 0 can only match at the start, so a result of 0 means the answer begins
    // with this text. Comparing the raw text also fixes the order of the first keys.
    EXPECT_EQ(answer.body.rfind(R"({"kind":"signedIn","status":{"signed_in":true,)", 0), 0u) << answer.body;
    const std::string email = c.args["email"];
    EXPECT_EQ(outcome["status"]["signed_in"], true);
    EXPECT_EQ(outcome["status"]["email_hint"], email);
    // The last two cases pass the URL with two slashes and with one slash at the end; both the
    // answer and the stored session must hold it without them.
    EXPECT_EQ(outcome["status"]["deployment_url"], base);
    auto session = stored();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->deployment_url, base);
    EXPECT_EQ(session->user_id, email);
    EXPECT_FALSE(session->expired);
    expect_private_store();
  }

  // Every password sign-in went out with the flow "signIn"; no secret is
  // in a log line or an answer.
  for (const Json& sent : backend.args_of("auth:signIn")) {
    // Code sign-ins reach the backend through auth:signIn too, but without a password, so they are
    // passed over here.
    if (sent["params"].contains("password")) {
      EXPECT_EQ(sent["params"]["flow"], "signIn");
    }
  }
  // This is the session of the last case. Its token and refresh token join the typed secrets in
  // the search, so both must be present.
  const auto session = stored();
  for (const std::string& secret :
       {std::string("pw-plain-1"), std::string("pw-coded-1"), std::string("pw-wrong-9"), std::string("code-424242"),
        std::string("code-000000"), session->token, *session->refresh_token}) {
    for (const auto& line : capture.messages())
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& body : answers)
      EXPECT_EQ(body.find(secret), std::string::npos) << body;
  }
}

// Each part breaks a different step of signing in: the backend's reply, the saving of the tokens
// and the start of the engines. The first two must leave the user signed out; the third must not
// undo the sign-in.
TEST_F(AuthCommandsTest, UnfitRepliesSaveFailuresAndEngineFailures) {
  add_user("a@x.test", "pw-a-1");
  const Json login_args = {{"deploymentUrl", backend.url()}, {"email", "a@x.test"}, {"password", "pw-a-1"}};
  const Json code_args = {{"deploymentUrl", backend.url()}, {"email", "a@x.test"}, {"code", "c"}};
  // Replaces the answer to a single sign-in request. The logins further down get the backend's own
  // answer again.
  auto script_reply = [&](Json value) {
    backend.script({{"match", "auth:signIn"}, {"json", {{"status", "success"}, {"value", std::move(value)}}},
                    {"times", 1}});
  };

  // The tokens are a string where an object belongs. The whole message is compared, so the error
  // may name the type it found but must not quote tok-shape-secret.
  script_reply({{"tokens", "tok-shape-secret"}});
  Answer bad = call("login", login_args);
  EXPECT_EQ(rejection_text(bad), "parsing signIn response: field `tokens`: invalid type: string, expected struct Tokens");
  // An array in place of the reply object. The message must say that the email verification step
  // failed, and not the password step.
  script_reply(Json::array());
  bad = call("verify_email_code", code_args);
  EXPECT_EQ(rejection_text(bad).rfind("parsing signIn response (email-verification): ", 0), 0u) << bad.body;
  EXPECT_FALSE(stored());

  // The token store cannot be written: that is the answer, and nothing
  // else changes.
  vellumtide::testing::write_text(home.path() / ".vellumtide", "a file where the folder goes");
  Answer unsaved = call("login", login_args);
  EXPECT_FALSE(unsaved.ok);
  EXPECT_FALSE(status()["signed_in"].get<bool>());
  EXPECT_FALSE(menu_rebuilt());
  // With the file gone the folder can be created again, so the login below is able to save its
  // session.
  fs::remove(home.path() / ".vellumtide");

  // An engine start that fails only logs.
  run(state->set_folder(home.path() / "Sync" / "Projects"));
  // The error carries a second one as its cause. The expected warning joins both with a colon, as
  // in engines refused: disk full.
  start_failure = [] { throw Error("engines refused", std::make_exception_ptr(Error("disk full"))); };
  logging::ScopedCapture capture;
  Answer signed_in = call("login", login_args);
  ASSERT_TRUE(signed_in.ok) << signed_in.body;
  EXPECT_EQ(Json::parse(signed_in.body)["kind"], "signedIn");
  // The folder is recorded although the start threw, which shows that login did try to start the
  // engines on the chosen folder.
  EXPECT_EQ(started, std::vector<fs::path>{home.path() / "Sync" / "Projects"});
  int warnings = 0;
  for (const auto& line : capture.sink().lines())
    warnings += line.level == spdlog::level::warn && line.message == "start_engines after login failed: engines refused: disk full";
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(menu_rebuilt());
}

// Begins the hand-off twice, first with an opener that fails and then with one that works, and
// compares the two pending slots. The second attempt must replace the first with a new state.
TEST_F(AuthCommandsTest, BrowserHandOffStoresItsVerifierBeforeOpening) {
  app.platform->fake_opener().fail_all(true);
  Answer failed = call("begin_browser_auth");
  EXPECT_FALSE(failed.ok);
  const auto first = pending();
  ASSERT_TRUE(first) << "stored before the opener was asked";

  app.platform->fake_opener().fail_all(false);
  ASSERT_EQ(call("begin_browser_auth"), (Answer{true, "null"}));
  const auto second = pending();
  ASSERT_TRUE(second);
  EXPECT_NE(second->state, first->state);
  EXPECT_EQ(second->state.size(), 43u);
  const auto opened = app.platform->fake_opener().opened();
  // One entry for two attempts: the failed opening was not recorded.
  ASSERT_EQ(opened.size(), 1u);
  // The expected URL is computed from the pending slot, so the state and challenge sent to the
  // browser must belong to the verifier that was stored. The verifier itself does not appear in
  // the URL.
  EXPECT_EQ(opened[0], "url https://editor.test/auth/desktop?state=" + second->state +
                           "&challenge=" + pkce::pkce_challenge(second->verifier) +
                           "&redirect=vellumtide%3A%2F%2Fauth-callback");

  // The page's own values are only encoded; the app's hand-off stays.
  struct Case {
    std::string state, challenge, url;
  };
  // The second row shows which characters are escaped: the ampersand, equals sign, space, plus,
  // question mark and hash are, while the slash stays. In the third row -._~ passes unchanged and
  // %41 becomes %2541, so a value that looks encoded already is encoded once more and not decoded
  // to A.
  const std::vector<Case> cases{
      {"s1", "c1", "https://editor.test/auth/desktop?state=s1&challenge=c1&redirect=vellumtide%3A%2F%2Fauth-callback"},
      {"a&b=c/d e", "x+y?z#", "https://editor.test/auth/desktop?state=a%26b%3Dc%2Fd%20e&challenge=x%2By%3Fz%23"
                              "&redirect=vellumtide%3A%2F%2Fauth-callback"},
      {"-._~", "%41", "https://editor.test/auth/desktop?state=-._~&challenge=%2541"
                      "&redirect=vellumtide%3A%2F%2Fauth-callback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("open_oauth_handoff", Json{{"state", c.state}, {"challenge", c.challenge}}), (Answer{true, "null"}));
    EXPECT_EQ(app.platform->fake_opener().opened().back(), "url " + c.url);
  }
  const auto after = pending();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, second->state);
  EXPECT_EQ(after->verifier, second->verifier);
}

// Follows the order the commands need: begin returns a challenge, the backend mints a ticket for
// it, and complete redeems the ticket while the matching verifier is pending. A slot serves one
// attempt, whether that attempt is late, accepted or failed.
TEST_F(AuthCommandsTest, ProvisioningRedeemsWithinTheWindowAndEmptiesTheSlot) {
  const std::string refused = "No daemon provisioning in progress (or it timed out). Retry.";
  auto begin = [&] {
    Answer answer = call("begin_daemon_provision");
    EXPECT_TRUE(answer.ok);
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(body.size(), 1u) << answer.body;
    return body.at("challenge").get<std::string>();
  };
  // Asks the backend's control endpoint for a ticket tied to the challenge, the step that happens
  // outside the app between begin and complete.
  auto mint = [&](const std::string& challenge) {
    return backend.control("POST", "/_control/auth/ticket", {{"challenge", challenge}})["ticketId"].get<std::string>();
  };
  auto complete = [&](const std::string& ticket) { return call("complete_daemon_provision", Json{{"ticket", ticket}}); };

  // Nothing has begun yet, so the slot is empty and the ticket's value makes no difference.
  EXPECT_EQ(rejection_text(complete("tk_none")), refused);

  // Provisioning replaces a browser hand-off, and the answer is the
  // challenge of the verifier now pending.
  ASSERT_TRUE(call("begin_browser_auth").ok);
  const std::string challenge = begin();
  ASSERT_TRUE(pending());
  EXPECT_EQ(challenge, pkce::pkce_challenge(pending()->verifier));

  // Just past the window: refused, and the slot is empty for the retry.
  clock.advance(kHandoffWindow + 1ms);
  const std::string late_ticket = mint(challenge);
  EXPECT_EQ(rejection_text(complete(late_ticket)), refused);
  EXPECT_FALSE(pending());
  // The same refusal for a different reason: the first attempt was too late, while this one finds
  // the slot already emptied.
  EXPECT_EQ(rejection_text(complete(late_ticket)), refused);

  // At the window exactly: accepted.
  const std::string challenge2 = begin();
  // Together with the late attempt above this fixes the limit as inclusive: the window plus 1 ms
  // is refused, the window itself is not.
  clock.advance(kHandoffWindow);
  Answer accepted = complete(mint(challenge2));
  ASSERT_TRUE(accepted.ok) << accepted.body;
  EXPECT_EQ(Json::parse(accepted.body)["signed_in"], true);
  EXPECT_FALSE(pending());
  auto session = stored();
  ASSERT_TRUE(session);
  // Only a ticket was passed, with no email, so user_id stays empty where a password sign-in would
  // store the address. The deployment is the default one that the fixture set.
  EXPECT_EQ(session->user_id, "");
  EXPECT_EQ(session->deployment_url, backend.url());
  expect_private_store();

  // A redemption that fails or pays out no tokens empties the slot too.
  begin();
  EXPECT_NE(rejection_text(complete("tk_unknown")).find("Invalid or already used sign-in ticket"), std::string::npos);
  EXPECT_FALSE(pending());
  const std::string challenge3 = begin();
  // The request itself succeeds but carries null tokens, which must be reported as an error of its
  // own and not stored as a session.
  backend.script({{"match", "auth:signIn"}, {"json", {{"status", "success"}, {"value", {{"tokens", nullptr}}}}},
                  {"times", 1}});
  EXPECT_EQ(rejection_text(complete(mint(challenge3))), "Server did not return tokens for the redeemed ticket.");
  EXPECT_FALSE(pending());
  // Neither failed redemption touched the session saved by the accepted ticket.
  EXPECT_EQ(stored(), session);
}

TEST_F(AuthCommandsTest, LogoutStopsSignsOutAndRemovesBothStores) {
  // Signed out already: still answered, and no store is left.
  Answer idle = call("logout");
  ASSERT_TRUE(idle.ok) << idle.body;
  EXPECT_EQ(Json::parse(idle.body)["signed_in"], false);

  add_user("a@x.test", "pw-a-1");
  ASSERT_TRUE(call("login", Json{{"deploymentUrl", backend.url()}, {"email", "a@x.test"}, {"password", "pw-a-1"}}).ok);
  // The CLI store is filled by hand with a copy of the tray's session, so that logout has two
  // files to remove.
  auth::save_to(auth::Store::Cli, *stored());
  ASSERT_TRUE(fs::exists(store("cli-auth.json")));
  forget_menu();

  Answer out = call("logout");
  ASSERT_TRUE(out.ok) << out.body;
  const Json snapshot = Json::parse(out.body);
  EXPECT_EQ(snapshot["signed_in"], false);
  EXPECT_FALSE(fs::exists(store("cli-auth.json")));
  EXPECT_FALSE(fs::exists(store("auth.json")));
  EXPECT_TRUE(menu_rebuilt());
  // Logging out is not purely local: the backend must have received at least one attendance:leave
  // call.
  EXPECT_FALSE(backend.calls_to("attendance:leave").empty());
  EXPECT_EQ(out.body.rfind(R"({"signed_in":false,"email_hint":null,)", 0), 0u) << "the snapshot keeps its key order";
}

// Both calls start before either is waited for. The second sends two raw bytes where the first
// sends a JSON object, and both must get the same body, so the answer cannot depend on the
// payload.
TEST_F(AuthCommandsTest, TwoStatusCallsInFlightAreBothAnswered) {
  auto first = testing::invoke(app.handle, "get_status", Json::object());
  auto second = testing::invoke(app.handle, "get_status", std::vector<std::uint8_t>{1, 2});
  auto a = first->wait();
  auto b = second->wait();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->ok && b->ok);
  EXPECT_EQ(a->body, b->body);
  // Checked after both waits: one answer per call, so neither was answered twice or received the
  // other's answer.
  EXPECT_EQ(first->answers().size(), 1u);
  EXPECT_EQ(second->answers().size(), 1u);
}

}  // namespace
}  // namespace vellumtide::tray::commands
