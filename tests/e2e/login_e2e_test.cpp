// `login` and `logout` end to end: the password flow, the browser hand-off
// with the URL printed and with a stub opener, and signing out.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/browser_login.hpp"
#include "core/platform/process.hpp"
#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;

// Runs `login` and `logout` as real processes against the fake backend and judges them from
// outside: exit code, output, the session files in the state directory and the calls the backend
// recorded. The tests share a fixture whose `cli` holds the environment every run gets, so a
// variable set there lasts until the end of that test. `url` is taken from `cli`, which must
// therefore be declared first. The browser tests need a second actor, a Node script that follows
// the sign-in page's redirect back to the waiting `login`.
struct LoginE2e : ::testing::Test {
  CliEnv cli;
  std::string url = cli.backend().url();

  // Reads the file again on every call, so a copy kept from an earlier run can be compared with
  // what is on disk now.
  json::Json stored(const std::string& file) { return json::Json::parse(read_text(cli.state_dir() / file)); }
  std::size_t sign_ins() { return cli.calls("auth:signIn").size(); }
};

// The hand-off a browser makes: the page on the fake backend, then its
// redirect to the loopback callback. Node does it, as the stub opener does.
const char* kHandOffScript = R"(
const http = require('node:http');
const get = (url) => new Promise((resolve, reject) => {
  http.get(url, (res) => { res.resume(); res.on('end', () => resolve(res)); }).on('error', reject);
});
(async () => {
  const page = await get(process.argv[2]);
  const back = await get(page.headers.location);
  process.exit(back.statusCode === 200 ? 0 : 1);
})().catch(() => process.exit(2));
)";

// Three runs on one account, in an order that matters: the sign-up creates the account and the
// session that the failed and the repeated sign-in are compared with.
TEST_F(LoginE2e, PasswordSignUpThenSignIn) {
  cli.env["VELLUMTIDE_PASSWORD"] = "correct horse";
  // The address is given with two extra slashes; the message and the stored record below must both
  // hold it without them.
  CliResult up = cli.run({"login", "--url", url + "//", "--email", "ada@example.com", "--signup"});
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_NE(up.out.find("Signed in. Token saved for " + url + "\n"), std::string::npos) << up.out;
  json::Json record = stored("cli-auth.json");
  EXPECT_EQ(record.at("deploymentUrl"), url);
  EXPECT_TRUE(record.at("token").is_string());
  EXPECT_TRUE(record.at("refreshToken").is_string());
  EXPECT_FALSE(record.contains("userId"));
  // The mask keeps the nine read, write and execute bits, so only 0600 passes; 0640 or 0700 would
  // fail.
  EXPECT_EQ(fs::status(cli.state_dir() / "cli-auth.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // `auth.json` is the other session file that `logout` removes; a command-line login must not
  // create it.
  EXPECT_FALSE(fs::exists(cli.state_dir() / "auth.json"));
  json::Json sent = cli.calls("auth:signIn").back();
  // The whole object is compared, so an extra field in the request fails as surely as a missing
  // one.
  EXPECT_EQ(sent, json::Json::parse(R"({"provider":"password","params":{"email":"ada@example.com",
            "password":"correct horse","flow":"signUp"}})"));

  // --no-browser with --email is still the password flow; a wrong password stores nothing.
  cli.env["VELLUMTIDE_PASSWORD"] = "wrong";
  CliResult wrong = cli.run({"login", "--email", "ada@example.com", "--no-browser"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(wrong.err.starts_with("Error: ")) << wrong.err;
  // Equality with the first record also rules out that a failed sign-in clears the session already
  // there.
  EXPECT_EQ(stored("cli-auth.json"), record);
  // The attempt was recorded, so the refusal followed a request to the backend and was not a local
  // check.
  EXPECT_EQ(cli.calls("auth:signIn").back().at("params").at("flow"), "signIn");

  cli.env["VELLUMTIDE_PASSWORD"] = "correct horse";
  CliResult in = cli.run({"login", "--email", "ada@example.com"});
  EXPECT_EQ(in.exit_code, 0) << in.err;
  // A different token shows that the second sign-in replaced the session instead of keeping the
  // old one.
  EXPECT_NE(stored("cli-auth.json").at("token"), record.at("token"));
  for (const CliResult* r : {&up, &wrong, &in}) {
    EXPECT_EQ(r->out.find("correct horse"), std::string::npos);
    EXPECT_EQ(r->err.find("correct horse"), std::string::npos);
  }
}

// The backend and the session file are checked once, after the loop, so a call made by any of the
// rows fails the test.
TEST_F(LoginE2e, ArgumentFaultsFailBeforeAnyNetworkCall) {
  struct Case {
    std::vector<std::string> args;
    // Set on top of the fixture's environment for this row only.
    std::map<std::string, std::string> env;
    // The start of the message after "Error: ", so a row may stop in the middle of a sentence.
    std::string error;
  };
  // The first two rows end in the password flow. In the last two, `--no-browser` or `--port`
  // without `--email` selects the browser flow, which needs a site address; the empty
  // VELLUMTIDE_SITE_URL must count as none given.
  const std::vector<Case> cases = {
      {{"login"}, {}, "--email is required in non-interactive mode. Pass `--email <address>` (and provide the "
                      "password via the `VELLUMTIDE_PASSWORD` env var)."},
      {{"login", "--email", "a@b.c"}, {}, "Password not provided in non-interactive mode. Set the "
                                          "`VELLUMTIDE_PASSWORD` env var, or run interactively."},
      {{"login", "--url", url, "--no-browser"}, {},
       "`--url` points at a specific deployment, so I can't guess which host serves its sign-in page. Pass "
       "`--site-url <"},
      {{"login", "--url", url, "--port", "0"}, {{"VELLUMTIDE_SITE_URL", ""}},
       "`--url` points at a specific deployment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Restored right after the run, so that one row's variables cannot decide the next row's
    // result.
    auto saved = cli.env;
    for (const auto& [name, value] : c.env)
      cli.env[name] = value;
    CliResult r = cli.run(c.args);
    cli.env = saved;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
    // The refusal must come before a sign-in address is offered.
    EXPECT_EQ(r.out.find("Open this URL"), std::string::npos);
  }
  EXPECT_EQ(cli.called_paths(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(cli.state_dir() / "cli-auth.json"));
}

// `login` has to stay alive while Node plays the browser, because it serves the callback the
// redirect leads to. Hence the order: start it, read the address, run the script, then collect the
// result.
TEST_F(LoginE2e, BrowserHandOffWithThePrintedUrl) {
  // Port 0 lets the system pick a free port, so runs side by side do not collide. The fake backend
  // serves as both deployment and sign-in site.
  CliProcess login({"login", "--url", url + "/", "--site-url", url, "--no-browser", "--port", "0"}, cli.env);
  std::string shown = login.read_until("Waiting for the browser… (Ctrl-C to cancel)\n");
  std::string heading = "Open this URL to continue signing in:\n\n  ";
  std::size_t at = shown.find(heading);
  ASSERT_NE(at, std::string::npos) << shown;
  // Cuts from the end of the heading to the end of that line. The heading has 41 characters, so
  // with `at` 0 and the next newline at 100 the address is the 59 characters from 41 on.
  std::string handoff = shown.substr(at + heading.size(), shown.find('\n', at + heading.size()) - at - heading.size());
  EXPECT_TRUE(handoff.starts_with(url + "/auth/desktop?state=")) << handoff;
  std::string redirect = cli::query_param(handoff.substr(handoff.find('?') + 1), "redirect").value();
  // The redirect must carry the port really bound; with the requested 0 the browser could not come
  // back.
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && !redirect.starts_with("http://127.0.0.1:0/")) << redirect;

  TempDir scripts;
  write_text(scripts / "handoff.js", kHandOffScript);
  platform::Output browser = platform::run_sync(platform::Command("node").arg((scripts / "handoff.js").string()).arg(handoff),
                                                {.timeout = std::chrono::seconds(30)});
  // The script exits with 0 when the callback answered 200, 1 for another status and 2 when a
  // request failed.
  EXPECT_EQ(browser.status.code, 0);
  CliResult done = login.finish();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.out.find("Signed in. Session saved for " + url + "\n"), std::string::npos) << done.out;
  json::Json record = stored("cli-auth.json");
  EXPECT_EQ(record.at("deploymentUrl"), url);
  EXPECT_TRUE(record.at("refreshToken").is_string());
  // The ticket was redeemed with a verifier the browser never saw.
  json::Json params = cli.calls("auth:signIn").at(0).at("params");
  EXPECT_EQ(cli.calls("auth:signIn").at(0).at("provider"), "desktop-ticket");
  EXPECT_EQ(handoff.find(params.at("codeVerifier").get<std::string>()), std::string::npos);
  EXPECT_EQ(done.out.find(params.at("ticketId").get<std::string>()), std::string::npos);
}

TEST_F(LoginE2e, CtrlCEndsTheBrowserWaitAsEveryWaitEnds) {
  CliProcess login({"login", "--url", url, "--site-url", url, "--no-browser", "--port", "0"}, cli.env);
  // Interrupting before this line could hit the program before it is ready to handle the signal.
  login.read_until("Waiting for the browser… (Ctrl-C to cancel)\n");
  login.signal(SIGINT);
  CliResult r = login.finish();
  // 130 is 128 plus SIGINT's number 2: the program caught the signal and exited by itself.
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_EQ(r.err, "Interrupted: stopped waiting for the browser; you are not signed in.\n");
  EXPECT_FALSE(fs::exists(cli.state_dir() / "cli-auth.json"));
}

TEST_F(LoginE2e, BrowserHandOffThroughTheSystemOpener) {
  TempDir bin;
  // The stub opener looks for the script in its own directory, so both files must lie together.
  write_text(bin / "handoff.js", kHandOffScript);
  // The opener returns at once, as xdg-open does, and the "browser" goes on.
  write_text(bin / "xdg-open", "#!/bin/sh\nnode \"$(dirname \"$0\")/handoff.js\" \"$1\" >/dev/null 2>&1 &\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Put in front so that the stub hides a real `xdg-open`, while `node` and the shell's tools are
  // still found further on.
  cli.env["PATH"] = (bin.path()).string() + ":" + cli.env["PATH"];
  cli.env["VELLUMTIDE_SITE_URL"] = url;

  // --port alone picks the browser even without a terminal.
  CliResult r = cli.run({"login", "--port", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Opening your browser to sign in…\nWaiting for the browser… (Ctrl-C to cancel)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Signed in. Session saved for " + url + "\n"), std::string::npos) << r.out;
  // With a working opener the address is not printed as well.
  EXPECT_EQ(r.out.find("Open this URL"), std::string::npos);
  EXPECT_EQ(stored("cli-auth.json").at("deploymentUrl"), url);
}

TEST_F(LoginE2e, LogoutForgetsBothSessionsAndKeepsTheLocks) {
  cli.sign_in();
  // A copy of the command line's session stands in for the desktop app's.
  write_text(cli.state_dir() / "auth.json", read_text(cli.state_dir() / "cli-auth.json"));
  // Removing a lock file that another process holds would let a third one lock a new file of the
  // same name, and both would go ahead.
  for (const char* lock : {"auth.lock", "cli-auth.lock"})
    write_text(cli.state_dir() / lock, "");
  // The second round finds no session left and must still succeed with the same message.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CliResult r = cli.run({"logout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Signed out on this machine (including the desktop app).\n");
    EXPECT_FALSE(fs::exists(cli.state_dir() / "cli-auth.json"));
    EXPECT_FALSE(fs::exists(cli.state_dir() / "auth.json"));
    EXPECT_TRUE(fs::exists(cli.state_dir() / "auth.lock"));
    EXPECT_TRUE(fs::exists(cli.state_dir() / "cli-auth.lock"));
  }
  // Signing out is purely local: neither round may contact the backend.
  EXPECT_EQ(cli.called_paths(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vellumtide::testing
