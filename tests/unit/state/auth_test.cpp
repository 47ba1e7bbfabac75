/*
 * Exercises the two token stores, Tray and Cli, as real files in a temporary home directory.
 * Records are written directly or through save_to, then read back with load_from or through the
 * callbacks handed to a client. Direct loads and saves report failures by throwing, while the load
 * callback answers with no tokens and the persist callback logs a warning. Many checks also look
 * at the directory itself, since leftover temporary files, wrong permissions or a store created by
 * accident would not show in the returned values. Token text must not reach errors or logs.
 */
#include "core/state/auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "tests/support/child.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::auth {
namespace {

namespace fs = std::filesystem;
using convex_client::Tokens;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Written without a final slash; some tests add one to show that both spellings name the same
// deployment.
constexpr const char* kDeployment = "https://happy-otter-123.example.cloud";

struct StoreTest : ::testing::Test {
  // Must stay the first member: the paths below are initialized in order of declaration, and `dir`
  // is built from it.
  TempHome home;
  fs::path dir = home.path() / ".vellumtide";
  fs::path tray = dir / "auth.json";
  fs::path cli = dir / "cli-auth.json";

  StoredAuth record(std::string token, std::optional<std::string> refresh) {
    return StoredAuth{.deployment_url = kDeployment, .token = std::move(token), .refresh_token = std::move(refresh)};
  }
  // Counts files and directories directly inside the state directory, which must exist, or the
  // iterator throws.
  size_t entries() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_F(StoreTest, StateDirIsUnderHomeAndNeverCreated) {
  EXPECT_EQ(state_dir(), dir);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(load_from(Store::Tray), std::nullopt);
  clear();
  EXPECT_FALSE(fs::exists(dir));
}

// Only `deploymentUrl` and `token` are required. Null stands for absent in `refreshToken` and
// `userId`, but `expired` must be a boolean when present. Repeated keys and a second JSON value
// are refused, while trailing newlines are not.
TEST_F(StoreTest, ReadingRules) {
  struct {
    const char* why;
    std::string text;
    std::optional<StoredAuth> expected;  // none: the load fails
    std::string error = {};
  } cases[] = {
      {"only the two required keys",
       R"({"deploymentUrl":"https://d","token":"t"})",
       StoredAuth{.deployment_url = "https://d", .token = "t"}},
      {"every key, expiry as an integer",
       R"({"deploymentUrl":"https://d","token":"t","refreshToken":"r","userId":"u","expired":true,"expiredAtMs":1700000000000})",
       StoredAuth{"https://d", "t", "r", "u", true, 1700000000000.0}},
      {"unknown key and nulls for the optional keys",
       "{\"deploymentUrl\":\"https://d\",\"token\":\"t\",\"refreshToken\":null,\"userId\":null,\"newer\":{\"a\":1}}\n\n",
       StoredAuth{.deployment_url = "https://d", .token = "t"}},
      {"expired null", R"({"deploymentUrl":"https://d","token":"t","expired":null})", std::nullopt,
       "field `expired`: invalid type: null, expected a boolean"},
      {"token missing", R"({"deploymentUrl":"https://d"})", std::nullopt, "missing field `token`"},
      {"duplicate key", R"({"deploymentUrl":"https://d","token":"t","token":"u"})", std::nullopt,
       "duplicate key \"token\""},
      {"a second JSON value", R"({"deploymentUrl":"https://d","token":"t"} {})", std::nullopt, "syntax error"},
      {"not an object", "[]", std::nullopt, "expected a token store object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_text(tray, c.text);
    if (c.expected) {
      EXPECT_EQ(load_from(Store::Tray), c.expected);
      continue;
    }
    try {
      load_from(Store::Tray);
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      std::string chain = format_chain(e);
      // rfind with position 0 tests for a prefix: each chain must start with the path of the
      // store. The cause is looked for as a substring, because a syntax error carries more text
      // than the table gives.
      EXPECT_EQ(chain.rfind("parsing " + tray.string() + ": ", 0), 0u) << chain;
      EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
    }
  }
}

TEST_F(StoreTest, ParseErrorsDoNotQuoteTheStore) {
  // A store cut off inside its token: the parser's "last read" would echo it.
  write_text(cli, R"({"deploymentUrl":"https://d","token":"eyJhbGciOiJIUzI1NiJ9.secret-part)");
  try {
    load_from(Store::Cli);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e).find("secret-part"), std::string::npos) << format_chain(e);
    // "eyJ" begins the token and "secret-part" ends it, so an excerpt from either end is caught.
    EXPECT_EQ(format_chain(e).find("eyJ"), std::string::npos) << format_chain(e);
  }
}

// A wrong type is named by its kind alone: the number 8675309 appears as "a number". The secret is
// tried as a plain value, inside an array, inside an object and as the whole document, so that no
// kind of value gets printed.
TEST_F(StoreTest, WrongTypesAreNamedWithoutTheirValues) {
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.secret-part";
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"deploymentUrl":"https://d","token":"t","expired":")" + secret + R"("})",
       "field `expired`: invalid type: a string, expected a boolean"},
      {R"({"deploymentUrl":"https://d","token":"t","expiredAtMs":")" + secret + R"("})",
       "field `expiredAtMs`: invalid type: a string, expected a number"},
      {R"({"deploymentUrl":"https://d","token":["t",")" + secret + R"("]})",
       "field `token`: invalid type: an array, expected a string"},
      {R"({"deploymentUrl":"https://d","token":"t","refreshToken":8675309})",
       "field `refreshToken`: invalid type: a number, expected a string"},
      {R"({"deploymentUrl":{"token":")" + secret + R"("},"token":"t"})",
       "field `deploymentUrl`: invalid type: an object, expected a string"},
      {R"(")" + secret + R"(")", "invalid type: a string, expected a token store object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    write_text(cli, c.text);
    try {
      load_from(Store::Cli);
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      // The whole chain is compared, so extra text fails the test even when it is not the secret.
      EXPECT_EQ(format_chain(e), "parsing " + cli.string() + ": " + c.error);
    }
  }
}

TEST_F(StoreTest, SavesPrettyPrivateFileAtomically) {
  save_to(Store::Cli, record("t", std::nullopt));
  // An absent refresh token is written as null, but an absent user id, a false `expired` and an
  // absent expiry time are left out.
  EXPECT_EQ(read_text(cli), "{\n  \"deploymentUrl\": \"https://happy-otter-123.example.cloud\",\n  \"token\": \"t\",\n"
                            "  \"refreshToken\": null\n}");
  StoredAuth full{kDeployment, "t2", "r2", "user|1", true, 1700000000000.0};
  save_to(Store::Cli, full);
  // The expiry time is a floating-point number, so it is written with ".0"; the reader accepts it
  // with or without.
  EXPECT_EQ(read_text(cli), "{\n  \"deploymentUrl\": \"https://happy-otter-123.example.cloud\",\n  \"token\": \"t2\",\n"
                            "  \"refreshToken\": \"r2\",\n  \"userId\": \"user|1\",\n  \"expired\": true,\n"
                            "  \"expiredAtMs\": 1700000000000.0\n}");
  EXPECT_EQ(load_from(Store::Cli), full);

  struct stat st{};
  ASSERT_EQ(::stat(cli.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a state directory made for a token store is private";
  EXPECT_EQ(entries(), 1u) << "no temporary file left behind";
}

TEST_F(StoreTest, FailedRenameKeepsTheOldStore) {
  save_to(Store::Tray, record("old", "r"));
  // A directory in the way of the rename: the temporary file is written
  // in full, then the rename fails.
  fs::create_directories(dir / "cli-auth.json" / "x");
  try {
    save_to(Store::Cli, record("new", "r"));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The temporary file sits beside its target, with ".tmp." and a suffix added to the name, so
    // the rename stays in one directory. The error names both ends of the rename.
    EXPECT_NE(format_chain(e).find("renaming " + dir.string() + "/cli-auth.json.tmp."), std::string::npos)
        << format_chain(e);
    EXPECT_NE(format_chain(e).find(" → " + cli.string() + ": "), std::string::npos) << format_chain(e);
  }
  EXPECT_EQ(load_from(Store::Tray)->token, "old");
  // A third entry would be the temporary file, which the failed save has to remove.
  EXPECT_EQ(entries(), 2u) << "only auth.json and the blocking directory";
}

TEST_F(StoreTest, ClearRemovesBothStoresButNotTheLocks) {
  // Clearing must succeed with no state directory at all, since signing out twice is not an error.
  clear();  // nothing there: success
  save_to(Store::Tray, record("t", std::nullopt));
  write_text(dir / "auth.lock", "");
  clear();
  EXPECT_FALSE(fs::exists(tray));
  // The lock file is not part of a session and stays in place when the stores go.
  EXPECT_TRUE(fs::exists(dir / "auth.lock"));

  // Cli fails (a non-empty directory cannot be unlinked); Tray is still
  // removed and Cli's error is the one returned.
  save_to(Store::Tray, record("t", std::nullopt));
  fs::create_directories(cli / "x");
  try {
    clear();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e).rfind("removing " + cli.string() + ": ", 0), 0u) << format_chain(e);
  }
  EXPECT_FALSE(fs::exists(tray));
}

TEST_F(StoreTest, ClearRemovesTemporariesACrashedWriterLeft) {
  save_to(Store::Cli, record("t", "r"));
  // What a writer killed between creating its temporary file and the rename
  // leaves behind, for each store; other files stay.
  for (const char* name : {"auth.json.tmp.4242.0", "cli-auth.json.tmp.4243.7", "cli-auth.json.tmp.1.1"})
    write_text(dir / name, serialize(record("left-over", "r")));
  write_text(dir / "settings.json", "{}");
  write_text(dir / "auth.json.bak", "{}");
  clear();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir))
    left.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  // "auth.json.bak" starts with a store's name but lacks the ".tmp." part, so it is not taken for
  // a leftover.
  EXPECT_EQ(left, (std::vector<std::string>{"auth.json.bak", "settings.json"}));
}

TEST_F(StoreTest, LoadCallbackGivesTokensOfItsOwnDeploymentOnly) {
  // One callback is kept through the next checks. It reads the file on each call, so it goes from
  // no store to a broken one to a good one without being made again.
  auto load = load_callback_for(Store::Cli, std::string(kDeployment) + "/");
  EXPECT_EQ(load(), std::nullopt) << "no store";
  write_text(cli, "{");
  // load_from throws on this text; the callback turns that into no tokens.
  EXPECT_EQ(load(), std::nullopt) << "unreadable store";
  save_to(Store::Cli, record("t", "r"));
  EXPECT_EQ(load(), (Tokens{"t", "r"}));
  EXPECT_EQ(load_callback_for(Store::Tray, kDeployment)(), std::nullopt) << "the other store";
  EXPECT_EQ(load_callback_for(Store::Cli, "https://other.example.cloud")(), std::nullopt) << "another deployment";
}

TEST_F(StoreTest, PersistCallbackUpdatesAnExistingRecord) {
  auto persist = persist_refresh_callback_for(Store::Tray, kDeployment);
  persist(Tokens{"new", "r2"});
  EXPECT_FALSE(fs::exists(tray)) << "a refresh never creates a store";

  save_to(Store::Tray, StoredAuth{std::string(kDeployment) + "/", "old", "r1", "u", true, 1.5});
  // A refresh without a new refresh token keeps the old "r1". It also clears the expired mark and
  // its time, and leaves the user id and the stored spelling of the URL as they were.
  persist(Tokens{"new", std::nullopt});
  EXPECT_EQ(load_from(Store::Tray), (StoredAuth{std::string(kDeployment) + "/", "new", "r1", "u", false, {}}));
  persist(Tokens{"newer", "r2"});
  EXPECT_EQ(load_from(Store::Tray)->refresh_token, "r2");

  // Capturing starts here, so the single message counted below belongs to the store of another
  // deployment.
  logging::ScopedCapture capture;
  persist_refresh_callback_for(Store::Tray, "https://other.example.cloud")(Tokens{"foreign", "rx"});
  EXPECT_EQ(load_from(Store::Tray)->token, "newer") << "a store of another deployment is left alone";
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find("persist refreshed token skipped"), std::string::npos);
  EXPECT_EQ(capture.messages()[0].find("foreign"), std::string::npos);
}

TEST_F(StoreTest, PersistCallbackLogsAFailedSave) {
  save_to(Store::Tray, record("old", "r1"));
  logging::ScopedCapture capture;
  {
    // Sixteen bytes are fewer than any record takes, so the write of the temporary file fails
    // partway. The old record is saved before the limit applies, and the inner scope lifts it
    // before the checks.
    testing::ScopedFileSizeLimit limit(16);
    persist_refresh_callback_for(Store::Tray, kDeployment)(Tokens{"new-secret-token", "new-secret-refresh"});
  }
  // The callback returned normally, and the old store is whole because the rename was not reached.
  EXPECT_EQ(load_from(Store::Tray)->token, "old");
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message.rfind("persist refreshed token failed: writing " + dir.string() + "/auth.json.tmp.", 0), 0u)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find(": File too large"), std::string::npos) << lines[0].message;
  EXPECT_EQ(lines[0].message.find("secret"), std::string::npos);
  EXPECT_EQ(entries(), 1u) << "the temporary file is removed";
}

TEST_F(StoreTest, MarkExpiredUnderTheLease) {
  FixedClock clock;
  mark_expired(clock);
  EXPECT_FALSE(fs::exists(dir)) << "no session: nothing created";

  save_to(Store::Tray, record("t", "r"));
  mark_expired(clock);
  auto first = load_from(Store::Tray);
  EXPECT_TRUE(first->expired);
  EXPECT_EQ(first->expired_at_ms, 1700000000000.0);
  EXPECT_EQ(first->token, "t");

  clock.advance(std::chrono::milliseconds(2500));
  mark_expired(clock);
  // Marking again replaces the earlier time: 1700000000000 plus the 2500 ms advance gives
  // 1700000002500.
  EXPECT_EQ(load_from(Store::Tray)->expired_at_ms, 1700000002500.0);
  EXPECT_TRUE(fs::exists(dir / "auth.lock"));

  // An empty object lacks the required keys. Unlike the persist callback, mark_expired lets that
  // error out.
  write_text(tray, "{}");
  EXPECT_THROW(mark_expired(clock), Error);
}

// The selection is process-wide and sticky, so it is tried in a child.
TEST_F(StoreTest, StoreSelectionIsMadeOnceAndDefaultsToTray) {
  save_to(Store::Tray, record("tray-token", "r"));
  save_to(Store::Cli, record("cli-token", "r"));
  int failures = testing::failures_in_child([&] {
    // Each check adds 1 when it fails, and the sum is handed back for the parent to assert on.
    int failures = 0;
    // Asking for the current store does not settle the selection: the first select_store below
    // still succeeds.
    failures += current_store() != Store::Tray;
    failures += load_callback(kDeployment)()->token != "tray-token";
    auto tray_persist = persist_refresh_callback(kDeployment);
    // select_store returns true when the choice is accepted and false once another store has been
    // chosen.
    failures += !select_store(Store::Cli);
    failures += select_store(Store::Tray);  // too late: Cli stays
    failures += current_store() != Store::Cli;
    failures += load_callback(kDeployment)()->token != "cli-token";
    // The target is fixed when the callback is made, so a later selection does not send refreshed
    // tokens to the wrong store.
    tray_persist(Tokens{"tray-new", std::nullopt});  // bound to Tray when made
    failures += load_from(Store::Tray)->token != "tray-new";
    return failures;
  });
  EXPECT_EQ(failures, 0) << "checks that failed in the child";
}

}  // namespace
}  // namespace vellumtide::auth
