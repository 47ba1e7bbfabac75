// The built program, run as a user runs it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/base/json.hpp"
#include "core/state/auth.hpp"
#include "core/state/daemon_status.hpp"
#include "core/state/root_lock.hpp"
#include "core/state/settings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using json::Json;

using Result = testing::ProgramRun;

// Builds the label that SCOPED_TRACE prints for a failing table case: {"config", "list"} becomes
// "config list", and an empty argument list gives an empty label.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args)
    out += (out.empty() ? "" : " ") + arg;
  return out;
}

// Googletest builds a new fixture for each test, so tests share no files, while successive runs
// inside one test see what earlier runs left in the home. state is initialised from home and has
// to stay declared after it.
struct ProgramTest : ::testing::Test {
  testing::TempDir home;
  fs::path state = home / ".vellumtide";

  // Variables a test needs, such as VELLUMTIDE_LOG or SHELL, are passed per call in env, so the
  // test process's own environment stays as it was. The result carries the exit code and both
  // output streams separately.
  Result run(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    return testing::run_in_home(VELLUMTIDE_PROGRAM, args, home.path(),
                                {"VELLUMTIDE_NON_INTERACTIVE", "VELLUMTIDE_LOG", "NO_COLOR"}, env);
  }

  std::string read(const fs::path& path) const { return testing::read_text(path); }

  // Goes through auth::serialize so that the stored bytes are in the form the auth code itself
  // writes. A test that needs a damaged store writes the file directly instead.
  void write_store(const std::string& file, const auth::StoredAuth& record) const {
    testing::write_text(state / file, auth::serialize(record));
  }
};

// A signed-in desktop app and no session of the program's own: any backend
// call or provisioning would show.
struct SignedInDesktopTest : ProgramTest {
  // The backend has to be declared before desktop_session, whose initialiser asks it for a token
  // pair.
  testing::FakeBackend backend;
  Json desktop_session = backend.session();

  // Writes only the desktop app's store. cli-auth.json stays absent, and that absence is what
  // makes the first session-using command provision one. The first test below also counts on this
  // setup adding nothing to the backend's log.
  void SetUp() override {
    write_store("auth.json", {.deployment_url = backend.url(),
                              .token = desktop_session["token"],
                              .refresh_token = desktop_session["refreshToken"].get<std::string>(),
                              .user_id = "user_1"});
  }
  // Counts the whole log since the backend was built, so a test that cares about one run takes the
  // number before it and compares afterwards.
  std::size_t requests() { return backend.log().size(); }
};

TEST_F(SignedInDesktopTest, UsageHelpAndVersionExitBeforeAnySessionWork) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Picks the stream that is searched for the text; the other one has to be empty.
    bool on_stderr;
    std::string text;
  };
  // Usage errors exit 2 and write to stderr, while help and version that were asked for exit 0 on
  // stdout. The port case uses 65536, one above the largest port number, 65535. `ds` shows the
  // help of `design-system`, so it is an alias, and `--version` is accepted at the top level but
  // not after `workspace`.
  const Case cases[] = {
      {{}, 2, true, "Usage: vellumtide [OPTIONS] <COMMAND>"},
      {{"--non-interactive"}, 2, true, "error: 'vellumtide' requires a subcommand"},
      {{"--help"}, 0, false, "Commands:\n  login"},
      {{"-h"}, 0, false, "Commands:\n  login"},
      {{"--version"}, 0, false, "vellumtide 3.7.4\n"},
      {{"-V"}, 0, false, "vellumtide 3.7.4\n"},
      {{"workspace", "--version"}, 2, true, "error: "},
      {{"auth"}, 2, true, "Usage: vellumtide auth"},
      {{"workspace"}, 2, true, "Usage: vellumtide workspace"},
      {{"project"}, 2, true, "Usage: vellumtide project"},
      {{"design-system"}, 2, true, "Usage: vellumtide design-system"},
      {{"component"}, 2, true, "Usage: vellumtide component"},
      {{"live"}, 2, true, "Usage: vellumtide live"},
      {{"tokens"}, 2, true, "Usage: vellumtide tokens"},
      {{"journey"}, 2, true, "Usage: vellumtide journey"},
      {{"config"}, 2, true, "Usage: vellumtide config"},
      {{"help", "sync"}, 0, false, "Usage: vellumtide sync [OPTIONS] [FOLDER] [COMMAND]"},
      {{"component", "--help"}, 0, false, "WHY THIS IS FREE AND THE APP ISN'T\n"},
      {{"ds", "--help"}, 0, false, "Usage: vellumtide design-system"},
      {{"sync", "work", "status"}, 2, true, "error: "},
      {{"login", "--port", "65536"}, 2, true, "error: "},
      {{"publish", "--manifest", "m", "--dry-run", "--build-only"}, 2, true, "error: "},
      {{"config", "set", "sync-folder"}, 2, true, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const std::string& shown = c.on_stderr ? r.err : r.out;
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    // The unused stream is compared exactly, so even a stray log line fails the case.
    EXPECT_EQ(c.on_stderr ? r.out : r.err, "");
  }
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(state / "cli-auth.json"));
}

TEST_F(ProgramTest, UsageErrorsNameWhatToPass) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Only the start of stderr is pinned; whatever follows it may change without breaking the
    // test.
    std::string err_start;
  };
  // In the first case `x` is the setting's value, so `first` is the earliest argument with no
  // place to go, and the message has to name it rather than `second`.
  const Case cases[] = {
      // The first extra argument as the user wrote it, not CLI11's reversed list.
      {{"config", "set", "sync-folder", "x", "first", "second"}, 2, "error: unexpected argument 'first' found\n"},
      {{"workspace", "create", "--name"}, 2,
       "error: a value is required for '--name <NAME>' but none was supplied\n"},
      {{"live", "build"}, 2, "error: the following required arguments were not provided:\n  --slug <SLUG>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProgramTest, ASyncFolderSettingsCannotHoldIsRefused) {
  // The byte 0xe9 opens a three-byte UTF-8 sequence, and here nothing follows it, so the path is
  // invalid. A hex escape in C++ swallows all hex digits after it, so text added behind it could
  // change the byte.
  const std::string folder = (home / "caf\xe9").string();  // Latin-1, not UTF-8
  Result r = run({"config", "set", "sync-folder", folder});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the sync folder `")) << r.err;
  // The message shows the offending byte as an escape, so the user can see which one it is.
  EXPECT_NE(r.err.find("\\x{e9}"), std::string::npos) << r.err;
  // The sentence is whole.
  EXPECT_TRUE(r.err.ends_with("which settings.json cannot hold; pick a folder whose path is valid UTF-8\n")) << r.err;
  // `config set` creates a missing folder when it accepts the path, so the refusal has to come
  // before that step.
  EXPECT_FALSE(fs::exists(folder));
  // Exit 1 from `get` means that no value is set, which shows that the refused path was not
  // stored.
  EXPECT_EQ(run({"config", "get", "sync-folder"}).code, 1);
}

TEST_F(ProgramTest, ASlowShellProfileNeverReachesCommandsThatStartNoNodeTool) {
  // A login shell that takes longer than any wait for it.
  const fs::path shell = home / "slow-shell";
  testing::write_text(shell, "#!/bin/sh\nsleep 30\n");
  // The execute bit is needed for the script to be startable at all. A shell that cannot be
  // started fails at once and would not stand in for a slow one.
  fs::permissions(shell, fs::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    std::string out;  // exactly, or "{json}" for one JSON document
  };
  const Case cases[] = {
      {{"--version"}, "vellumtide 3.7.4\n"},
      {{"auth", "status", "--json"}, "{json}"},
      {{"config", "list"}, "sync-folder = (not set)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = run(c.args, {{"SHELL", shell.string()}});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // accept() takes exactly one JSON document, so a log line before or after it on stdout fails
    // this case too.
    if (c.out == "{json}")
      EXPECT_TRUE(Json::accept(r.out)) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(SignedInDesktopTest, ProvisionsAnIndependentSessionOnce) {
  // Keeps the exact bytes, because provisioning may read the desktop app's store but, with a token
  // that needs no refresh, must leave it unchanged.
  const std::string desktop_before = read(state / "auth.json");
  Result r = run({"config", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("provisioned an independent session for Cli from Tray"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sync-folder = (not set)\n"), std::string::npos);
  // The log line comes before the setting, so the session is made before the command prints its
  // result.
  EXPECT_LT(r.out.find("provisioned"), r.out.find("sync-folder ="));

  auto cli = auth::parse_stored_auth(read(state / "cli-auth.json"));
  EXPECT_EQ(cli.deployment_url, backend.url());
  EXPECT_EQ(cli.user_id, "user_1");
  EXPECT_FALSE(cli.expired);
  // Both tokens have to differ from the desktop app's. A copied pair would tie the two clients to
  // one session, and a refresh by one would affect the other.
  EXPECT_NE(cli.token, desktop_session["token"].get<std::string>());
  ASSERT_TRUE(cli.refresh_token);
  EXPECT_NE(*cli.refresh_token, desktop_session["refreshToken"].get<std::string>());
  EXPECT_EQ(read(state / "auth.json"), desktop_before);
  // Masking with perms::all leaves just the permission bits; they must be 0600, since the file
  // holds tokens.
  EXPECT_EQ(fs::status(state / "cli-auth.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The session is the program's own: it works on the backend.
  ASSERT_EQ(backend.calls_to("desktopAuth:mintTicket").size(), 1u);
  // One minted ticket leads to one sign-in. A second call to either would mean that the run
  // repeated the exchange.
  ASSERT_EQ(backend.calls_to("auth:signIn").size(), 1u);
  // The refresh token is searched for in bodies and headers alike. The new session has just been
  // made, so the run has no reason to send that token back.
  for (const Json& entry : backend.log())
    EXPECT_EQ((entry["body"].dump() + entry["headers"].dump()).find(*cli.refresh_token), std::string::npos) << "the new refresh token was sent";
  // A missing match gives npos, the largest size_t, so two misses add up to 2 * npos after
  // wrapping round. A match at position 5 in one stream would give 5 + npos, which wraps to 4, and
  // the check fails.
  for (const std::string& secret : {cli.token, *cli.refresh_token})
    EXPECT_EQ(r.out.find(secret) + r.err.find(secret), 2 * std::string::npos);

  // The next run finds the record and calls nothing.
  std::size_t before = requests();
  Result again = run({"config", "list"});
  // Exact equality also shows that the provisioning line is not printed a second time.
  EXPECT_EQ(again.out, "sync-folder = (not set)\n");
  EXPECT_EQ(requests(), before);
}

TEST_F(SignedInDesktopTest, WhenProvisioningRunsAndWhenNot) {
  struct Case {
    std::string why;
    // nullopt means that the file does not exist, which is a different case from a file whose
    // bytes cannot be parsed.
    std::optional<std::string> cli_store;  // bytes of cli-auth.json
    std::vector<std::string> args;
    bool provisions;
  };
  const std::string expired_record =
      auth::serialize({.deployment_url = backend.url(), .token = "t", .expired = true, .expired_at_ms = 1.0});
  const Case cases[] = {
      {"a record marked expired is used as it is", expired_record, {"config", "list"}, false},
      {"auth status never provisions", std::nullopt, {"auth", "status"}, false},
      {"an unreadable store is replaced", std::string("{not json"), {"config", "list"}, true},
      {"the hidden import provisions", std::nullopt, {"import", "--slug", "ui"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // An earlier case may have left a store behind, and a usable one would stop the next case from
    // provisioning. Removing a file that is not there is no error.
    fs::remove(state / "cli-auth.json");
    if (c.cli_store)
      testing::write_text(state / "cli-auth.json", *c.cli_store);
    std::size_t before = requests();
    Result r = run(c.args);
    // Exit codes are left out on purpose of the table: what is compared is whether the run called
    // the backend. A rise alone could come from the command itself, so a provisioning case must
    // also leave a store that parses.
    EXPECT_EQ(requests() > before, c.provisions) << r.out << r.err;
    if (c.provisions)
      EXPECT_NO_THROW(auth::parse_stored_auth(read(state / "cli-auth.json")));
    else if (c.cli_store)
      EXPECT_EQ(read(state / "cli-auth.json"), *c.cli_store);
    else
      EXPECT_FALSE(fs::exists(state / "cli-auth.json"));
  }
}

TEST_F(SignedInDesktopTest, ProvisioningFailureIsADebugLineOnly) {
  // The reply reports success but its value is an empty object, so the ticketId is missing. It is
  // served twice because a failed mint stores nothing, and so the quiet run and the debug run each
  // try again.
  backend.script({{"match", "desktopAuth:mintTicket"},
                  {"json", {{"status", "success"}, {"value", Json::object()}, {"logLines", Json::array()}}},
                  {"times", 2}});
  Result quiet = run({"config", "list"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "sync-folder = (not set)\n");
  EXPECT_EQ(quiet.err, "");

  Result debug = run({"config", "list"}, {{"VELLUMTIDE_LOG", "debug"}});
  EXPECT_EQ(debug.code, 0);
  EXPECT_NE(debug.out.find("[auth] could not provision a CLI session: minting a session for this client: "
                           "mintTicket returned no ticketId: {}\n"),
            std::string::npos)
      << debug.out;
  EXPECT_NE(debug.out.find("sync-folder = (not set)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(state / "cli-auth.json"));

  // An unparsable filter is the default one: no debug line.
  Result fallback = run({"config", "list"}, {{"VELLUMTIDE_LOG", "chatty"}});
  EXPECT_EQ(fallback.out.find("[auth]"), std::string::npos);
}

TEST_F(SignedInDesktopTest, AMintThatNeedsARefreshSavesItIntoTheDesktopStore) {
  Json stale = backend.session(-60);
  // Replaces the store written by SetUp. The record is marked expired but still has a refresh
  // token, and that is enough to provision from; without one, as in the next test, the program
  // does not try.
  write_store("auth.json", {.deployment_url = backend.url(),
                            .token = stale["token"],
                            .refresh_token = stale["refreshToken"].get<std::string>(),
                            .user_id = "user_1",
                            .expired = true,
                            .expired_at_ms = 1.0});
  Result r = run({"config", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto desktop = auth::parse_stored_auth(read(state / "auth.json"));
  // The refresh changes both tokens, so the new pair has to be saved for the desktop app, which
  // would otherwise be left with the old one. The expired mark has to go as well.
  EXPECT_NE(desktop.token, stale["token"].get<std::string>());
  EXPECT_NE(desktop.refresh_token, stale["refreshToken"].get<std::string>());
  EXPECT_FALSE(desktop.expired);
  auto cli = auth::parse_stored_auth(read(state / "cli-auth.json"));
  // The program still gets a session of its own and does not keep the refreshed desktop token for
  // itself.
  EXPECT_NE(cli.token, desktop.token);
}

TEST_F(ProgramTest, NothingToProvisionFrom) {
  // No desktop store, or one marked expired without a refresh token: the
  // command runs without a session and nothing is logged.
  for (bool expired_desktop : {false, true}) {
    SCOPED_TRACE(expired_desktop);
    if (expired_desktop)
      write_store("auth.json", {.deployment_url = "http://127.0.0.1:9", .token = "t", .expired = true});
    // With debug logging on, a failed attempt to provision would print an [auth] line, so the
    // exact stdout check below shows that no attempt was made.
    Result r = run({"config", "list"}, {{"VELLUMTIDE_LOG", "debug"}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "sync-folder = (not set)\n");
    EXPECT_FALSE(fs::exists(state / "cli-auth.json"));
  }
}

TEST_F(ProgramTest, ErrorsAndTheSyncFolderChoice) {
  Result no_folder = run({"sync"});
  // A missing setting exits 1, unlike the 2 of a malformed command line: the arguments are valid,
  // but the state on disk is not enough.
  EXPECT_EQ(no_folder.code, 1);
  EXPECT_EQ(no_folder.out, "");
  EXPECT_EQ(no_folder.err,
            "Error: no sync folder configured — pass one (`vellumtide sync <folder>`) or set it with `vellumtide "
            "config set sync-folder <folder>`\n");

  // An empty list is a normal answer, so it goes to stdout with exit 0.
  Result nothing_registered = run({"live", "list"});
  EXPECT_EQ(nothing_registered.code, 0);
  EXPECT_EQ(nothing_registered.out,
            "No `kind: live` design systems registered on this machine.\nRun `vellumtide live register` from a repo to "
            "register one.\n");
}

TEST_F(ProgramTest, Config) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The home is resolved first because the temporary directory may be reached through a symlink,
  // and the program prints resolved paths. canonical() needs an existing path, so `a/b`, not
  // created yet, is appended afterwards.
  const std::string canonical = (fs::canonical(home.path()) / "a" / "b").string();
  // The cases run in order on one settings file, and each relies on the ones before it: `get`
  // fails, then succeeds after `set`, then fails again after `unset`. Keys match exactly, so
  // `Sync-Folder` is unknown and exits 2, while a known key without a value exits 1. Unsetting a
  // key that is not set succeeds.
  const Case cases[] = {
      {{"config", "list"}, 0, "sync-folder = (not set)\n", ""},
      {{"config", "get", "sync-folder"}, 1, "", "sync-folder is not set\n"},
      {{"config", "get", "Sync-Folder"}, 2, "", "unknown setting key 'Sync-Folder'. Supported keys: sync-folder\n"},
      {{"config", "set", "folder", "x"}, 2, "", "unknown setting key 'folder'. Supported keys: sync-folder\n"},
      {{"config", "unset", "sync_folder"}, 2, "", "unknown setting key 'sync_folder'. Supported keys: sync-folder\n"},
      {{"config", "unset", "sync-folder"}, 0, "sync-folder unset\n", ""},
      {{"config", "set", "sync-folder", "a/b"}, 0, "sync-folder = " + canonical + "\n", ""},
      {{"config", "get", "sync-folder"}, 0, canonical + "\n", ""},
      {{"config", "list"}, 0, "sync-folder = " + canonical + "\n", ""},
      {{"config", "unset", "sync-folder"}, 0, "sync-folder unset\n", ""},
      {{"config", "get", "sync-folder"}, 1, "", "sync-folder is not set\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home / "folder"));
  // `set` created the missing folder together with its parent, and the later `unset` cleared the
  // setting without deleting either.
  EXPECT_TRUE(fs::is_directory(home / "a" / "b"));

  testing::write_text(home / "plain-file", "x");
  Result below_file = run({"config", "set", "sync-folder", "plain-file/inside"});
  EXPECT_EQ(below_file.code, 1);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // cause after it is the system's own wording and is left open.
  EXPECT_EQ(below_file.err.rfind("Error: resolving plain-file/inside\n\nCaused by:\n    ", 0), 0u) << below_file.err;

  // What `sync` would refuse is not stored: a file, a folder it cannot write in, nothing at all.
  fs::path read_only = "/sys";  // root writes through permissions, not into the kernel's folders
  if (::geteuid() != 0) {
    read_only = home / "read-only";
    fs::create_directories(read_only);
    // Read and execute without write: the folder can still be entered, resolved and listed, and
    // only creating a file in it fails.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The messages name resolved paths, so the expected texts are built from canonical ones.
  const std::string file = (fs::canonical(home.path()) / "plain-file").string();
  const std::string locked = fs::canonical(read_only).string();
  struct Refusal {
    std::string value;
    std::string err_start;
  } refusals[] = {
      {"plain-file", "Error: Cannot sync into " + file + ": it is not a folder.\n"},
      {"/etc/passwd", "Error: Cannot sync into /etc/passwd: it is not a folder.\n"},
      {read_only.string(), "Error: cannot sync into " + locked + "\n\nCaused by:\n    0: creating a file there\n    1: "},
      {"", "Error: An empty path names no folder: pass the folder's path.\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.value);
    Result r = run({"config", "set", "sync-folder", refusal.value});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(refusal.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
    // This holds only because the table above ended with `unset`. With an earlier value still
    // stored, `get` would exit 0 whether or not the refusal worked.
    EXPECT_EQ(run({"config", "get", "sync-folder"}).code, 1);
  }
  // The kernel's folder is not empty to begin with, so the check makes sense only for the folder
  // made here.
  if (read_only != "/sys") {
    EXPECT_TRUE(fs::is_empty(read_only));  // the check left nothing behind
  }
}

TEST_F(ProgramTest, AuthStatusReadsOnlyLocalFiles) {
  Result empty = run({"auth", "status"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_NE(empty.out.find("This CLI  (cli-auth.json)\n  Not signed in\n\nDesktop app  (auth.json)\n  Not signed in\n"),
            std::string::npos)
      << empty.out;

  // Both tokens start with `secret-`, so one search further down finds a leak of either.
  write_store("auth.json", {.deployment_url = "http://127.0.0.1:9", .token = "secret-access", .refresh_token = "secret-refresh"});
  Result json = run({"auth", "status", "--json"});
  EXPECT_EQ(json.code, 0);
  Json report = Json::parse(json.out);
  EXPECT_TRUE(report["cli"].is_null());
  EXPECT_EQ(report["desktopApp"]["deploymentUrl"], "http://127.0.0.1:9");
  EXPECT_EQ(report["version"], "3.7.4");
  EXPECT_EQ(report["stateDir"], state.string());
  // Pins the layout as well as the content: indented by two spaces, with buildVariant as the first
  // key. The expected text is exactly 20 characters long.
  EXPECT_EQ(json.out.substr(0, 20), "{\n  \"buildVariant\": ");
  for (const Result& r : {json, run({"auth", "status"})})
    EXPECT_EQ((r.out + r.err).find("secret-"), std::string::npos);
}

// A child that sleeps, for a live process id the status record can name.
struct LiveProcess {
  // The fork happens while this member is initialised, so parent and child both enter the
  // constructor body, the child with pid 0.
  pid_t pid = ::fork();
  LiveProcess() {
    // The child must not return from here, or it would carry on running the tests as a second
    // process. _exit also skips the exit handlers and the output buffers copied from the parent.
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // Waiting after the kill reaps the child; otherwise it would remain as a zombie, whose process
  // id still counts as existing.
  ~LiveProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(ProgramTest, SyncStatusExitCodes) {
  Result none = run({"sync", "status", "--json"});
  // Exit 0 is kept for a running daemon, so scripts can test the code alone; with --json the
  // report is printed on failure too.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(Json::parse(none.out),
            Json::parse(R"({"rootMismatch":false,"settingsSyncFolder":null,"state":"not-running"})"));

  LiveProcess live;
  auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  daemon_status::DaemonStatus record;
  record.pid = static_cast<std::uint32_t>(live.pid);
  record.version = "3.7.4";
  record.variant = "production";
  record.signed_in = true;
  record.watcher_running = true;
  record.updated_at_ms = now_ms;
  testing::write_text(state / "daemon-status.json", daemon_status::serialize(record));

  Result running = run({"sync", "status"});
  EXPECT_EQ(running.code, 0) << running.out;
  EXPECT_EQ(running.out.rfind("Vellumtide daemon: running (pid " + std::to_string(live.pid) + ", production 3.7.4)\n", 0),
            0u)
      << running.out;
  Result running_json = run({"sync", "status", "--json", "--non-interactive"});
  EXPECT_EQ(running_json.code, 0);
  EXPECT_EQ(Json::parse(running_json.out)["state"], "running");

  // The process is still alive but its record is 120,000 ms, or two minutes, old. That combination
  // is reported as wedged, not as stopped.
  record.updated_at_ms = now_ms - 120'000;
  testing::write_text(state / "daemon-status.json", daemon_status::serialize(record));
  Result wedged = run({"sync", "status"});
  EXPECT_EQ(wedged.code, 1);
  EXPECT_NE(wedged.out.find("WEDGED"), std::string::npos);

  record.pid = 0;  // never "alive": signal 0 to pid 0 would reach our own group
  // The time is made fresh again so that the pid alone decides the result.
  record.updated_at_ms = now_ms;
  testing::write_text(state / "daemon-status.json", daemon_status::serialize(record));
  Result zero = run({"sync", "status", "--json"});
  EXPECT_EQ(zero.code, 1);
  EXPECT_EQ(Json::parse(zero.out)["state"], "not-running");

  // A half-written record counts as no heartbeat, not as an error of the status command.
  testing::write_text(state / "daemon-status.json", "{ torn");
  Result torn = run({"sync", "status"});
  EXPECT_EQ(torn.code, 1);
  EXPECT_EQ(torn.out, "Vellumtide daemon: not running (no heartbeat)\n  → Launch Vellumtide to start syncing.\n");
}

// What holds a command-line sync's edits back, read from the heartbeat it
// writes beside the settings: the rows of the report, escaped, and the exact
// values in JSON.
TEST_F(ProgramTest, SyncStatusShowsWhatHoldsACommandLineSyncsEditsBack) {
  LiveProcess live;
  fs::create_directories(home / "Sync");
  // The folder has to exist before canonical() can resolve it, hence the create call first.
  const fs::path root = fs::canonical(home / "Sync");
  daemon_status::DaemonStatus record;
  record.pid = static_cast<std::uint32_t>(live.pid);
  record.version = "3.7.4";
  record.variant = "cli";
  record.sync_root = root;
  record.signed_in = true;
  record.watcher_running = true;
  record.watcher_root = root;
  record.projects = 2;
  record.workspaces = 1;
  record.updated_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The second name carries the escape and bell characters of a terminal title sequence. Printed
  // raw, it would change the user's window title.
  record.troubles = daemon_status::SyncTroubles{
      .bad_rows = 2, .refused_appends = 1, .push_stopped = {"team/site", "team/\x1b]0;owned\x07"}};
  // These functions run inside the test process, not in the program, so HOME has to point to the
  // test's home while they work out their paths. env must live until both calls are done.
  auto write_heartbeat = [&] {
    testing::ScopedEnv env("HOME", home.path().string());
    settings::save_sync_folder(root);
    root_lock::write_heartbeat(root, record);
  };
  write_heartbeat();

  Result held = run({"sync", "status"});
  EXPECT_EQ(held.code, 0) << held.out;
  EXPECT_NE(held.out.find("\n  Log rows       2 set aside: not readable from the backend yet, fetched again later\n"
                          "  Refused        1 update the backend refused, kept in _trash/updates/ and sent again with "
                          "the next edit\n"
                          "  Pushing        STOPPED in team/site, team/\\u{1b}]0;owned\\u{7}: edits stay queued and go "
                          "up once the backend takes them\n"),
            std::string::npos)
      << held.out;
  EXPECT_EQ(held.out.find('\x1b'), std::string::npos);

  Result as_json = run({"sync", "status", "--json"});
  EXPECT_EQ(as_json.code, 0);
  EXPECT_EQ(Json::parse(as_json.out)["daemon"]["syncTroubles"],
            Json::parse(R"({"badRows":2,"pushStopped":["team/site","team/\u001b]0;owned\u0007"],"refusedAppends":1})"));

  // With no troubles the rows vanish instead of showing zeros. The record keeps its earlier
  // timestamp, which is still recent enough to count as running.
  record.troubles = daemon_status::SyncTroubles{};
  write_heartbeat();
  Result clear = run({"sync", "status"});
  EXPECT_EQ(clear.code, 0);
  for (std::string_view row : {"Log rows", "Refused", "Pushing"})
    EXPECT_EQ(clear.out.find(row), std::string::npos) << clear.out;
}

}  // namespace
}  // namespace vellumtide
