/*
 * Exercises the command-line helpers that decide whether to prompt, ask for confirmation, open a
 * signed-in client, check options and format times and output. Prompt tests feed keys from a
 * scripted terminal and inspect what was shown, while one test forks a child onto a
 * pseudo-terminal and reads the answer from its exit code. The session tests save a stored session
 * under a temporary home first, then call the client helper that reads it. The non-interactive
 * flag, the environment and the installed terminal outlive a single call, so scoped objects put
 * them back.
 */
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/prompt.hpp"
#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli {
namespace {

using testing::ScopedEnv;
using testing::TempHome;

// Keys typed in advance; reading past them is the end of input.
class ScriptedTerminal final : public Terminal {
 public:
  // With no keys given, the first read already reports the end of input.
  explicit ScriptedTerminal(std::deque<Key> keys = {}) : keys_(std::move(keys)) {}
  void write(std::string_view text) override { shown += text; }
  // The read is counted before the queue is checked, so even an attempt that finds no key shows up
  // in reads.
  std::optional<Key> read_key() override {
    ++reads;
    if (keys_.empty())
      return std::nullopt;
    Key key = keys_.front();
    keys_.pop_front();
    return key;
  }
  // Whole lines are not scripted: a line read is counted and then reports the end of input.
  std::optional<std::string> read_line(bool) override {
    ++reads;
    return std::nullopt;
  }
  std::string shown;
  int reads = 0;

 private:
  std::deque<Key> keys_;
};

// Clears the flag in a destructor so that it is also reset when an assertion leaves the test
// early; otherwise later tests in the same process would refuse to prompt.
struct NonInteractiveReset {
  ~NonInteractiveReset() { set_non_interactive(false); }
};

TEST(CanPrompt, FlagThenVariableThenTerminal) {
  NonInteractiveReset reset;
  // The expected value follows the runner's own stdin, so the table holds both in a terminal and
  // with input redirected.
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  struct Case {
    bool flag;
    std::optional<std::string> variable;
    bool expected;
  };
  // The variable counts when it is "1", "true" or "yes" after trimming, as " yes " and "\tyes\n"
  // show. "YES" does not match, and neither does the invalid UTF-8 byte, so those rows fall back
  // to the terminal check.
  const Case cases[] = {
      {true, std::nullopt, false},  {false, "1", false},        {false, " yes ", false},
      {false, "true", false},       {false, "\tyes\n", false},  {false, "YES", terminal},
      {false, "0", terminal},       {false, "", terminal},      {false, "no", terminal},
      {false, std::nullopt, terminal}, {false, "\xff", terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)") + (c.flag ? " with the flag" : ""));
    ScopedEnv env(kNonInteractiveVariable, c.variable);
    set_non_interactive(c.flag);
    EXPECT_EQ(can_prompt(), c.expected);
  }
}

TEST(ConfirmDestructive, YesAnswersWithoutReadingAndRefusalWithoutPrompting) {
  NonInteractiveReset reset;
  ScriptedTerminal terminal;
  // confirm_destructive takes no terminal argument, so the scripted one has to be installed for
  // the length of the test.
  ScopedTerminal scoped(terminal);
  EXPECT_TRUE(confirm_destructive("Delete workspace studio?", true));
  set_non_interactive(true);
  // An explicit yes wins over non-interactive mode; only the call without it is refused.
  EXPECT_TRUE(confirm_destructive("Delete workspace studio?", true));
  try {
    confirm_destructive("Delete workspace studio?", false);
    ADD_FAILURE() << "no refusal";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(),
                 "Refusing to delete without confirmation in non-interactive mode. Pass --yes to confirm.");
  }
  // The counters cover all three calls, so neither the yes answers nor the refusal touched the
  // terminal.
  EXPECT_EQ(terminal.reads, 0);
  EXPECT_EQ(terminal.shown, "");
}

TEST(Prompt, ConfirmTakesOneKeyAndEnterMeansNo) {
  struct Case {
    std::deque<Key> keys;
    bool expected;
  };
  // In the last row 'x' and Up are skipped and the wait goes on until 'y' decides. Enter takes the
  // default, the capital N in the prompt.
  const Case cases[] = {
      {{Key{Key::Kind::Enter}}, false},
      {{Key::character('y')}, true},
      {{Key::character('Y')}, true},
      {{Key::character('n')}, false},
      {{Key::character('x'), Key{Key::Kind::Up}, Key::character('y')}, true},
  };
  for (const auto& c : cases) {
    ScriptedTerminal terminal(c.keys);
    EXPECT_EQ(prompt::confirm(terminal, "Delete it?"), c.expected);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // check.
    EXPECT_EQ(terminal.shown.rfind("Delete it? [y/N] ", 0), 0u) << terminal.shown;
  }
  // Running out of input is an error, not a silent no.
  ScriptedTerminal empty;
  EXPECT_THROW(prompt::confirm(empty, "Delete it?"), Error);
}

TEST(Prompt, SelectMovesWithArrowsAndPicksWithDigits) {
  const std::vector<std::string> items = {"alpha", "beta", "gamma"};
  // The selection starts at 0 and wraps: three Downs give 1, 2, 0, and the Up goes back to 2. A
  // list that stopped at its ends would give 1 instead.
  ScriptedTerminal arrows({Key{Key::Kind::Down}, Key{Key::Kind::Down}, Key{Key::Kind::Down}, Key{Key::Kind::Up},
                           Key{Key::Kind::Enter}});
  EXPECT_EQ(prompt::select(arrows, "Pick one", items), 2u);
  // '9' is beyond the three items and is ignored; '2' picks index 1 at once, with no Enter.
  ScriptedTerminal digit({Key::character('9'), Key::character('2')});
  EXPECT_EQ(prompt::select(digit, "Pick one", items), 1u);
}

// The real terminal path: a child on a pseudo-terminal answers the prompt
// with one key, with Enter, or loses its terminal.
TEST(ConfirmDestructive, AnswersFromARealTerminal) {
  struct Case {
    std::string typed;  // empty: the terminal is closed instead
    // Code 13, which no row expects, marks an error without the "reading confirmation: " context.
    int expected_exit;  // 10 yes, 11 no, 12 read error with its context
  };
  const Case cases[] = {{"y", 10}, {"\r", 11}, {"n", 11}, {"", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.empty() ? "(closed)" : c.typed);
    int master = -1;
    // The child gets the pseudo-terminal as its stdin, stdout and stderr; the parent types and
    // reads through master.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // Closing the master hangs up the child's terminal, and SIGHUP would by default kill it before
    // it could report the failed read. Every path leaves through _exit, so the child never returns
    // into the test runner it was forked from.
    if (pid == 0) {
      ::signal(SIGHUP, SIG_IGN);
      ::unsetenv(kNonInteractiveVariable);
      try {
        ::_exit(confirm_destructive("Delete it?", false) ? 10 : 11);
      } catch (const std::exception& error) {
        ::_exit(format_chain(error).rfind("reading confirmation: ", 0) == 0 ? 12 : 13);
      }
    }
    // Type only once the prompt shows, so the key meets the raw mode.
    std::string seen;
    char buffer[256];
    // The prompt may arrive in pieces, so the chunks are gathered until the marker is complete.
    while (seen.find("[y/N]") == std::string::npos) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      ASSERT_GT(n, 0) << seen;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("Delete it? [y/N]"), std::string::npos);
    if (c.typed.empty())
      ::close(master);
    else
      ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    int status = 0;
    // Drain the echo while waiting, so the child never blocks on output.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      // A blocking read here ends when output arrives or the child's side closes, and its result
      // does not matter. In the closed case master is already gone, so the loop only polls.
      if (!c.typed.empty())
        (void)!::read(master, buffer, sizeof buffer);
    }
    if (!c.typed.empty())
      ::close(master);
    // The exit code means something only after a normal exit, so death by a signal has to fail
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.expected_exit);
  }
}

// Returns the whole error chain as text, or a fixed marker when nothing was thrown, so a missing
// error shows up as a readable mismatch.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return format_chain(error);
  }
  return "(no error)";
}

TEST(SignedInClient, RefusesMissingAndExpiredSessions) {
  TempHome home;
  // A fixed clock keeps the ages exact, however long the test takes.
  FixedClock clock;
  const double now = static_cast<double>(clock.now_ms());
  EXPECT_EQ(error_text([&] { signed_in_client(clock); }), "Not signed in. Run `vellumtide login` first.");

  struct Case {
    std::optional<double> expired_at_ms;
    std::string expected;
  };
  // Three hours and 5 ms round down to "3 hours", a missing time reads "earlier", and a time one
  // hour ahead reads "just now" instead of a negative age.
  const Case cases[] = {
      {now - 3 * 3600'000.0 - 5, "Session expired 3 hours ago. Run `vellumtide login` to re-authenticate."},
      {std::nullopt, "Session expired earlier. Run `vellumtide login` to re-authenticate."},
      {now + 3600'000.0, "Session expired just now. Run `vellumtide login` to re-authenticate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Without a refresh token the expired mark is final. Each pass saves over the session of the
    // pass before.
    auth::save_to(auth::current_store(), auth::StoredAuth{.deployment_url = "http://127.0.0.1:9",
                                                          .token = "t",
                                                          .refresh_token = std::nullopt,
                                                          .expired = true,
                                                          .expired_at_ms = c.expired_at_ms});
    EXPECT_EQ(error_text([&] { signed_in_client(clock); }), c.expected);
  }
  // A damaged store must be reported as a parse failure, not taken for a missing session.
  testing::write_text(home.path() / ".vellumtide" / std::string(auth::store_file_name(auth::current_store())),
                      "{not json");
  EXPECT_NE(error_text([&] { signed_in_client(clock); }).find("parsing"), std::string::npos);
}

// With a refresh token the expired mark no longer refuses the user: the client is built, renews
// the session when it is used, and writes the result back.
TEST(SignedInClient, ExpiredMarkWithRefreshTokenGivesAClientThatSavesItsRefresh) {
  TempHome home;
  testing::FakeBackend backend;
  runtime::Runtime rt{2};
  json::Json session = backend.session(-60);  // the access token has already expired
  auth::save_to(auth::current_store(), auth::StoredAuth{.deployment_url = backend.url(),
                                                        .token = session["token"],
                                                        .refresh_token = session["refreshToken"].get<std::string>(),
                                                        .user_id = "user_1",
                                                        .expired = true,
                                                        .expired_at_ms = 1.0});
  convex_client::ConvexHttpClient client = signed_in_client();
  // Building the client does not refresh anything; it still holds the stored token, expired as it
  // is.
  EXPECT_EQ(client.access_token(), session["token"].get<std::string>());
  json::Json who = rt.block_on(client.query("test:whoami", json::Json::object()));
  EXPECT_EQ(who, "user_1");

  // The store is read again to prove that the refresh reached it: the token is new, both tokens
  // match the client's, and the expired mark is cleared.
  auto stored = auth::load_from(auth::current_store());
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->token, session["token"].get<std::string>());
  EXPECT_EQ(stored->token, client.access_token());
  EXPECT_EQ(stored->refresh_token, client.refresh_token());
  EXPECT_FALSE(stored->expired);
}

TEST(OptionChecks, EnsureUnsetAndValidateHost) {
  EXPECT_NO_THROW(ensure_unset("--version", std::nullopt));
  EXPECT_NO_THROW(ensure_unset("--version", ""));
  EXPECT_NO_THROW(ensure_unset("--version", " \t"));
  EXPECT_EQ(error_text([] { ensure_unset("--stylesheet", "a.css"); }),
            "--stylesheet is not valid for the chosen --from template");

  // Refused are blanks, a scheme, a path, a user part and inner whitespace, including the wide
  // space U+3000. The message quotes the host untrimmed, as it was given.
  const std::string rejected[] = {"", "  ", "https://gitlab.com", "gitlab.com/group", "me@gitlab.com",
                                  "git lab.com", "gitlab.com\u3000x"};
  for (const auto& host : rejected) {
    SCOPED_TRACE(host);
    EXPECT_EQ(error_text([&] { validate_host(host); }),
              "--host must be just a hostname (got: " + host + "). Example: `gitlab.com` or `git.example.com`.");
  }
  // Outer spaces are tolerated and a port is allowed.
  for (const char* host : {"gitlab.com", "  git.example.com  ", "localhost:8443"}) {
    SCOPED_TRACE(host);
    EXPECT_NO_THROW(validate_host(std::string(host)));
  }
  // An option that was not given passes, unlike an empty one.
  EXPECT_NO_THROW(validate_host(std::nullopt));
}

TEST(Formatters, EveryExample) {
  struct AgeCase {
    double ms;
    std::string text;
  };
  // Values sit on both sides of each unit change and round down: 119,999 ms is still 1 minute.
  // Negative and NaN ages read as "just now". The huge age is capped at the largest unsigned
  // 64-bit number of seconds, which divided by 86,400 gives the days shown.
  for (const auto& c : std::initializer_list<AgeCase>{{59'999, "just now"},
                                                      {-5, "just now"},
                                                      {std::nan(""), "just now"},
                                                      {60'000, "1 minute ago"},
                                                      {119'999, "1 minute ago"},
                                                      {120'000, "2 minutes ago"},
                                                      {7'200'000, "2 hours ago"},
                                                      {3'600'000, "1 hour ago"},
                                                      {172'799'999, "1 day ago"},
                                                      {172'800'000, "2 days ago"},
                                                      {1e30, "213503982334601 days ago"}}) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_age_ms(c.ms), c.text);
  }
  struct RelativeCase {
    double earlier, now;
    std::string text;
  };
  // 90,000,000 ms is 25 hours and shows as 1d. When the earlier time lies after now, the
  // difference is held at zero.
  for (const auto& c : std::initializer_list<RelativeCase>{{0, 59'000, "59s ago"},
                                                           {0, 3'599'000, "59m ago"},
                                                           {0, 3'600'000, "1h ago"},
                                                           {0, 90'000'000, "1d ago"},
                                                           {10'000, 0, "0s ago"}}) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(relative_time(c.earlier, c.now), c.text);
  }
  struct DurationCase {
    std::int64_t seconds;
    std::string text;
  };
  // Hours run on until two full days: 90,000 s is "25 hours", and days start at 172,800 s.
  // Negative durations count as zero, and seconds keep their plural even for 1.
  for (const auto& c : std::initializer_list<DurationCase>{{-30, "0 seconds"},
                                                           {0, "0 seconds"},
                                                           {1, "1 seconds"},
                                                           {59, "59 seconds"},
                                                           {60, "1 minute"},
                                                           {3'599, "59 minutes"},
                                                           {3'600, "1 hour"},
                                                           {90'000, "25 hours"},
                                                           {172'799, "47 hours"},
                                                           {172'800, "2 days"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_duration_secs(c.seconds), c.text);
  }
  struct HumanCase {
    std::uint64_t ms;
    std::string text;
  };
  // From one hour on, minutes are shown too, even when zero: 7,500,000 ms is 7,200,000 plus
  // 300,000, so 2h5m.
  for (const auto& c : std::initializer_list<HumanCase>{{0, "0s ago"},
                                                        {59'999, "59s ago"},
                                                        {60'000, "1m ago"},
                                                        {3'599'999, "59m ago"},
                                                        {3'600'000, "1h0m ago"},
                                                        {7'500'000, "2h5m ago"}}) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(human_ms(c.ms), c.text);
  }
}

TEST(Output, JsonFormsAndPadding) {
  // Keys are given out of order, at both levels, to show that the output sorts them.
  json::Json value = {{"b", 1}, {"a", {{"d", "x"}, {"c", true}}}};
  EXPECT_EQ(json_line(value), "{\"a\":{\"c\":true,\"d\":\"x\"},\"b\":1}\n");
  EXPECT_EQ(json_pretty(value), "{\n  \"a\": {\n    \"c\": true,\n    \"d\": \"x\"\n  },\n  \"b\": 1\n}\n");
  // A byte that is not UTF-8 becomes the replacement character instead of making the output fail.
  EXPECT_EQ(json_line(json::Json("ok\xff")), "\"ok\xEF\xBF\xBD\"\n");
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("—x", 4), "—x  ");  // an em dash is one character, three bytes
  // Text longer than the width is left whole, not cut.
  EXPECT_EQ(pad_right("long", 2), "long");
}

}  // namespace
}  // namespace vellumtide::cli
