/*
 * Checks which Node version a project folder asks for, and how a command is wrapped so that a
 * version manager runs it under that version. The first tests give plain strings to the version
 * and range checks; the pin tests write .nvmrc and package.json into a temporary Repo. WrapperTest
 * then puts the fixture managers first on PATH and picks one through a probe override.
 * build_command and build_sh_command read the pin first, compare it with the running Node, and
 * return either the plain command or one that goes through the manager. Since the detected manager
 * is remembered for the whole process, the fixture has to clear its override after each test.
 */
#include "core/node/node_manager.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::node_manager {
namespace {

namespace fs = std::filesystem;
using platform::Command;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

const fs::path kManagers = fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/node-managers";

std::string run(const Command& command) {
  // The caller's command is const, so the pipes needed to collect the output are set on a copy.
  Command c = command;
  c.stdout_mode = platform::Stdio::Pipe;
  c.stderr_mode = platform::Stdio::Pipe;
  auto out = platform::run_sync(c);
  // A failed command is reported with its error output, but the test goes on and still gets what
  // was printed.
  EXPECT_EQ(out.status.code, 0) << out.stderr_bytes;
  return out.stdout_bytes;
}

// ---- version checks ----

TEST(LooseVersion, Parses) {
  // Blanks around the text and leading `v` or `+` signs are dropped, and missing parts count as 0,
  // so ` 18.17 ` is 18.17.0. More than three parts, an empty part as in `20.`, and any suffix are
  // refused. The last case does not fit in 64 bits and must be refused, not wrapped round.
  struct Case {
    const char* text;
    std::optional<LooseVersion> expected;
  } cases[] = {
      {"v20", LooseVersion{20, 0, 0}},      {" 18.17 ", LooseVersion{18, 17, 0}},
      {"20.11.1", LooseVersion{20, 11, 1}}, {"vv+20.1", LooseVersion{20, 1, 0}},
      {"20.11.1.4", std::nullopt},          {"20.x", std::nullopt},
      {"20.11.1-rc.1", std::nullopt},       {"lts/iron", std::nullopt},
      {"", std::nullopt},                   {"20.", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_loose_version(c.text), c.expected);
  }
}

TEST(NodeRange, Satisfied) {
  struct Case {
    // A partial version stands for all its releases. `18 - 20` therefore takes in 20.5.0, `<=20`
    // takes in 20.99.0, and `>20` starts after the last 20.x. A caret holds the first non-zero
    // part: `^0.2.3` ends before 0.3.0 and `^0.0.3` before 0.0.4.
    const char* range;
    LooseVersion version;
    // nullopt means that the range could not be read, which is not the same as false. One
    // unreadable alternative spoils the whole range: `^20 || garbage` gives nullopt for 20.1.0
    // although `^20` alone would fit.
    std::optional<bool> expected;
  } cases[] = {
      {">=18", {20, 11, 1}, true},
      {"^18 || ^20", {19, 0, 0}, false},
      {"18 - 20", {20, 5, 0}, true},
      {"18 - 20", {21, 0, 0}, false},
      {">=18.0.0 <21", {21, 0, 0}, false},
      {">=18.0.0 <21", {20, 99, 0}, true},
      {"18.x", {18, 19, 0}, true},
      {"18.x", {19, 0, 0}, false},
      {"18.2.x", {18, 3, 0}, false},
      {"*", {3, 0, 0}, true},
      {"~20.11.1", {20, 11, 9}, true},
      {"~20.11.1", {20, 12, 0}, false},
      {"^0.2.3", {0, 2, 9}, true},
      {"^0.2.3", {0, 3, 0}, false},
      {"^0.0.3", {0, 0, 4}, false},
      {"^20.19.0 || >=22.12.0", {22, 11, 0}, false},
      {"^20.19.0 || >=22.12.0", {20, 19, 1}, true},
      {">20", {20, 99, 0}, false},
      {">20.1", {20, 2, 0}, true},
      {"<=20", {20, 99, 0}, true},
      {"<=20.1", {20, 2, 0}, false},
      {"=20.1", {20, 1, 7}, true},
      {">= 18", {20, 0, 0}, std::nullopt},      // the lone operator is a comparator of its own
      {"^20 || garbage", {20, 1, 0}, std::nullopt},
      {">=18 ||", {20, 0, 0}, std::nullopt},
      {"", {20, 0, 0}, std::nullopt},
      {"v20", {20, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    EXPECT_EQ(node_range_satisfied(c.range, c.version), c.expected);
  }
}

TEST(NodeVersionsMatch, ComparesPartsAsText) {
  EXPECT_TRUE(node_versions_match("20", "20.11.1"));
  EXPECT_TRUE(node_versions_match("20.11", "20.11.1"));
  // `20.1` is a prefix of `20.11.1` as text, but the second parts `1` and `11` differ, so it must
  // not match.
  EXPECT_FALSE(node_versions_match("20.1", "20.11.1"));
  // A request with more parts than the version has cannot match, even when the shared parts agree.
  EXPECT_FALSE(node_versions_match("20.11.1.5", "20.11.1"));
  // A leading `v` is not dropped here, unlike in parse_loose_version.
  EXPECT_FALSE(node_versions_match("v20", "20.11.1"));
}

TEST(PinChecks, MajorRangeAndViteRequirement) {
  // Both ends of the range, 16 and 28, are accepted. stoull stops at the first dot, so `20.11.1`
  // is compared as 20.
  for (const char* pin : {"16", "20.11.1", "28"}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(check_pin_major(pin), std::stoull(pin));
  }
  // `v20` is refused, so the `v` has to be gone before this check; effective_node_pin drops it
  // from .nvmrc.
  struct Bad {
    const char* pin;
    const char* message;
  } bad[] = {
      {"15", "Node 15 is outside the supported auto-install range 16\u201328"},
      {"29", "Node 29 is outside the supported auto-install range 16\u201328"},
      {"lts/iron", "couldn't parse a Node major version out of `lts/iron`"},
      {"", "couldn't parse a Node major version out of ``"},
      {"v20", "couldn't parse a Node major version out of `v20`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.pin);
    try {
      check_pin_major(c.pin);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A major alone is refused when none of its releases fits: `21` lies wholly between ^20.19.0 and
  // >=22.12.0.
  for (const char* pin : {"18.20.0", "20.18.1", "21", "22.11.0"}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(check_pin_runs_vite(pin),
              std::string("Node ") + pin +
                  " cannot run Vellumtide's bundler. The design-system build uses Vite 7, which requires Node "
                  "^20.19.0 || >=22.12.0");
  }
  // `20` and `22` pass because later releases of those majors fit, although 20.0.0 and 22.0.0
  // would not. A pin that is no number, such as `lts`, draws no complaint.
  for (const char* pin : {"20", "20.19.0", "22", "22.12.0", "23.1.0", "24", "lts"}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(check_pin_runs_vite(pin), std::nullopt);
  }
}

TEST(ProvisionLog, Layout) {
  TempDir dir;
  // Neither `a` nor `a/b` exists yet, so the call has to create both. The empty output tail still
  // gets its heading.
  auto path = write_node_provision_log(dir / "a/b", "fnm", "22", {"install failed", ""});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "a/b/node-provision.log");
  EXPECT_EQ(testing::read_text(*path),
            "=== node provisioning ===\nmanager: fnm\nrequested: Node 22\n\n=== error ===\ninstall failed\n\n=== "
            "output tail ===\n");
  // A plain file where a parent folder is needed makes the folder impossible to create; that gives
  // nullopt, not an exception.
  write_text(dir / "file", "");
  EXPECT_EQ(write_node_provision_log(dir / "file/sub", "fnm", "22", {"x", "y"}), std::nullopt);
}

// ---- pins ----

struct Repo {
  TempDir dir;
  // nullopt leaves a file out altogether, which is a different case from an empty file. The folder
  // belongs to the Repo, so path() is valid as long as the Repo lives.
  Repo(std::optional<std::string> nvmrc, std::optional<std::string> package_json) {
    if (nvmrc)
      write_text(dir / ".nvmrc", *nvmrc);
    if (package_json)
      write_text(dir / "package.json", *package_json);
  }
  const fs::path& path() const { return dir.path(); }
};

// The range is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string engines(const std::string& range) { return R"({"engines":{"node":")" + range + R"("}})"; }

TEST(NodePins, EffectivePinTable) {
  struct Case {
    const char* why;
    std::optional<std::string> nvmrc;
    std::optional<std::string> package_json;
    // A range turns into a pin only when a running Node is known and falls outside it. `>=18`
    // gives no pin with 20.11.1, and none with no Node at all.
    std::optional<std::string> running;
    // A pin made from a range is a bare major: `>=20` gives 24, `>=18 <19` gives 18 and `^21.7`
    // gives 21, while `>=30` gives none. The source repeats the range, since the major no longer
    // shows it.
    std::optional<NodePin> expected;
  } cases[] = {
      {"nvmrc with v and a line break", "v20.11.1\n", std::nullopt, "20.11.1", NodePin{"20.11.1", ".nvmrc"}},
      {"lts codename", "lts/jod", std::nullopt, "20.11.1", NodePin{"22", ".nvmrc"}},
      {"lts codename in capitals", "LTS/Iron", std::nullopt, "20.11.1", NodePin{"20", ".nvmrc"}},
      {"lts/* is no pin", "lts/*", std::nullopt, "20.11.1", std::nullopt},
      {"nvmrc passed over for a contradicting range", "18", engines(">=20"), "18.19.0",
       NodePin{"24", "package.json engines.node (range `>=20`)"}},
      {"volta takes over from the passed-over nvmrc", "18",
       R"({"engines":{"node":">=20"},"volta":{"node":"20.11.1"}})", "18.19.0",
       NodePin{"20.11.1", "package.json volta.node"}},
      {"volta is never passed over", std::nullopt, R"({"engines":{"node":"^18 || ^20"},"volta":{"node":"16.20.2"}})",
       "20.1.0", NodePin{"16.20.2", "package.json volta.node"}},
      {"exact engines pin", std::nullopt, engines("20.11.1"), "18.0.0", NodePin{"20.11.1", "package.json engines.node"}},
      {"blank engines is no pin", std::nullopt, engines("  "), "18.0.0", std::nullopt},
      {"running Node satisfies the range", std::nullopt, engines(">=18"), "20.11.1", std::nullopt},
      {"no running Node", std::nullopt, engines(">=18"), std::nullopt, std::nullopt},
      {"narrow range picks 18", std::nullopt, engines(">=18 <19"), "20.11.1",
       NodePin{"18", "package.json engines.node (range `>=18 <19`)"}},
      {"caret minor picks 21", std::nullopt, engines("^21.7"), "20.1.0",
       NodePin{"21", "package.json engines.node (range `^21.7`)"}},
      {"nothing fits", std::nullopt, engines(">=30"), "20.1.0", std::nullopt},
      {"invalid package.json", std::nullopt, "{", "20.1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Repo repo(c.nvmrc, c.package_json);
    EXPECT_EQ(effective_node_pin(repo.path(), c.running), c.expected);
  }
}

TEST(NodePins, ContradictionReportsThePinAndWhetherItWasUsed) {
  {
    Repo repo(std::nullopt, R"({"engines":{"node":"^18 || ^20"},"volta":{"node":"16.20.2"}})");
    // 16.20.2 lies outside `^18 || ^20`, but a volta pin is not passed over, so effective equals
    // pin and pin_was_used() is true.
    auto c = node_pin_contradiction(repo.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pin, "16.20.2");
    EXPECT_EQ(c->source, "package.json volta.node");
    EXPECT_EQ(c->range, "^18 || ^20");
    EXPECT_EQ(c->effective, "16.20.2");
    EXPECT_TRUE(c->pin_was_used());
  }
  {
    // The machine's Node (20) fits >=20, so no pin takes the nvmrc's place.
    Repo repo("18", engines(">=20"));
    auto c = node_pin_contradiction(repo.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pin, "18");
    EXPECT_EQ(c->source, ".nvmrc");
    EXPECT_FALSE(c->pin_was_used());
    // Built by hand so that the result does not depend on the machine's Node: 24 took the place of
    // 18. The extra parentheses keep the macro from splitting its arguments at the commas inside
    // the braces.
    EXPECT_EQ((NodePinContradiction{"18", ".nvmrc", ">=20", "24"}.pin_was_used()), false);
  }
  Repo fits("20", engines(">=18"));
  EXPECT_EQ(node_pin_contradiction(fits.path()), std::nullopt);
}

TEST(NodePins, ShellQuote) {
  // A single quote cannot be escaped inside single quotes, so the text is closed after `it`, an
  // escaped quote is added, and a new quoted part opens for `s`.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
}

// ---- wrapped commands, run for real through the fake managers ----

struct WrapperTest : ::testing::Test {
  // getenv runs before PATH is replaced, so the old PATH follows the fixture folder. The fixture
  // managers are found first, and real programs such as bash stay reachable.
  ScopedEnv path{"PATH", (kManagers / "bin").string() + ":" + std::getenv("PATH")};
  // nvm is a shell function loaded from nvm.sh, so it is found through this folder and not through
  // PATH.
  ScopedEnv nvm_dir{"NVM_DIR", (kManagers / "nvm").string()};
  void use(std::optional<VersionManager> manager) {
    // The manager is captured by value because the probe is kept after this call returns. Setting
    // a probe also discards the remembered answer, which is why the loops below can switch
    // managers.
    set_version_manager_probe_for_testing([manager] { return manager; });
  }
  // Keeps an override from reaching the next test; one of them refers to a local variable of its
  // own test.
  ~WrapperTest() override { set_version_manager_probe_for_testing(nullptr); }
};

TEST_F(WrapperTest, PinnedToolRunsUnderThePinnedNode) {
  const std::string machine_major = current_node_version().value().substr(0, 2);
  // If the machine ran Node 22, the pin would already fit, no wrapper would be built, and the
  // checks below would prove nothing.
  ASSERT_NE(machine_major, "22");
  Repo repo("22", std::nullopt);
  for (auto manager : {VersionManager::Fnm, VersionManager::Volta, VersionManager::Nvm}) {
    SCOPED_TRACE(std::string(name(manager)));
    use(manager);
    Command version = build_command("node", repo.path());
    EXPECT_EQ(run(version.arg("--version")), "v22.24.0\n");
    Command args = build_command("node", repo.path());
    // Under nvm the arguments pass through a shell script. A space, both kinds of quote and
    // `$HOME` show that each argument arrives as one word, with nothing expanded.
    args.arg("two words").arg("it's").arg("\"quoted\" $HOME");
    EXPECT_EQ(run(args), "[two words][it's][\"quoted\" $HOME]\n");
    Command line = build_sh_command("node --version && echo \"$0\"", repo.path());
    // Just the start is compared, because the second line is the shell's own `$0`.
    EXPECT_TRUE(run(line).starts_with("v22.24.0\n"));
  }
}

TEST_F(WrapperTest, CommandShapes) {
  Repo repo("22", std::nullopt);
  use(VersionManager::Fnm);
  Command fnm = build_command("npm", repo.path());
  EXPECT_EQ(fnm.program, (kManagers / "bin/fnm").string());
  // `--` ends the manager's options, so arguments that follow are left for the tool.
  EXPECT_EQ(fnm.args, (std::vector<std::string>{"exec", "--using", "22", "--", "npm"}));
  // The whole line is a single argument of `-c`, so operators such as `&&` are handled by the
  // shell running under the pinned Node, not outside it.
  EXPECT_EQ(build_sh_command("pnpm -r build", repo.path()).args,
            (std::vector<std::string>{"exec", "--using", "22", "--", "/bin/sh", "-c", "pnpm -r build"}));
  use(VersionManager::Volta);
  EXPECT_EQ(build_command("npm", repo.path()).args,
            (std::vector<std::string>{"run", "--node", "22", "--", "npm"}));
  use(VersionManager::Nvm);
  Command nvm = build_command("npm", repo.path());
  EXPECT_TRUE(nvm.program.ends_with("/bash")) << nvm.program;
  ASSERT_EQ(nvm.args.size(), 3u);
  EXPECT_EQ(nvm.args[0], "-c");
  // `set -e` stops the script when nvm.sh cannot be loaded or `nvm use` fails, so the tool does
  // not run under the wrong Node. What nvm prints on standard output is discarded to keep it out
  // of the tool's. `exec` replaces bash, so the exit status is the tool's own.
  EXPECT_EQ(nvm.args[1],
            "set -e\nexport NVM_DIR=\"${NVM_DIR:-$HOME/.nvm}\"\n. \"$NVM_DIR/nvm.sh\" >/dev/null\nnvm use '22' "
            ">/dev/null\nexec 'npm' \"$@\"\n");
  // With `bash -c`, the first word after the script becomes `$0` and is not part of `"$@"`.
  // Without this filler the tool would lose its first argument.
  EXPECT_EQ(nvm.args[2], "vellumtide-node-wrap");
}

TEST_F(WrapperTest, PlainCommandWhenThePinFitsOrNoManagerExists) {
  const std::string running = current_node_version().value();
  // Pins the major of whatever Node the machine has, for example `20` for 20.11.1, so the pin fits
  // without a fixed version in the test.
  Repo same(running.substr(0, running.find('.')), std::nullopt);
  use(VersionManager::Fnm);
  Command plain = build_command("npm", same.path());
  EXPECT_EQ(plain.program, "npm");
  EXPECT_TRUE(plain.args.empty());
  EXPECT_EQ(build_sh_command("x", same.path()).program, "/bin/sh");
  EXPECT_EQ(build_sh_command("x", same.path()).args, (std::vector<std::string>{"-c", "x"}));

  Repo other("22", std::nullopt);
  // The pin differs from the running Node here, but with no manager to fetch it the command stays
  // plain.
  use(std::nullopt);
  EXPECT_EQ(build_command("npm", other.path()).program, "npm");
  Repo unpinned(std::nullopt, std::nullopt);
  use(VersionManager::Fnm);
  EXPECT_EQ(build_command("npm", unpinned.path()).program, "npm");
}

// The command's own PATH reaches the tool under nvm, whatever the login
// profile does to PATH, and a shell line runs in the system's shell even
// when the repository ships an `sh` of its own.
TEST_F(WrapperTest, TheCommandsPathAndShellAreKept) {
  Repo repo("22", std::nullopt);
  testing::TempHome home;
  // A login shell would read these files and lose the tools folder from PATH, and repo-tool would
  // not be found.
  write_text(home.path() / ".bash_profile", "PATH=/usr/bin:/bin\n");
  write_text(home.path() / ".profile", "PATH=/usr/bin:/bin\n");
  TempDir tools;
  write_text(tools / "repo-tool", "#!/bin/sh\necho repo tool\n");
  // Stands first on the command's PATH, so looking up a bare `sh` there would print this text
  // instead.
  write_text(tools / "sh", "#!/bin/sh\necho the repository's sh\n");
  fs::permissions(tools / "repo-tool", fs::perms(0755));
  fs::permissions(tools / "sh", fs::perms(0755));
  const std::string path = tools.path().string() + ":" + (kManagers / "bin").string() + ":/usr/bin:/bin";
  use(VersionManager::Nvm);
  Command tool = build_command("repo-tool", repo.path());
  // PATH is set after the command is built, so it affects the lookup of the tool but not the
  // choice of the wrapper program.
  EXPECT_EQ(run(tool.set_env("PATH", path)), "repo tool\n");
  Command line = build_sh_command("repo-tool", repo.path());
  EXPECT_EQ(run(line.set_env("PATH", path)), "repo tool\n");
  // The unwrapped form must also use the system's shell.
  Repo unpinned(std::nullopt, std::nullopt);
  Command plain = build_sh_command("echo system shell", unpinned.path());
  EXPECT_EQ(run(plain.set_env("PATH", path)), "system shell\n");
}

// The wrappers come from this process's PATH, never from the repository:
// its node_modules/.bin leads the command's PATH, and may even be on ours.
TEST_F(WrapperTest, WrappersAreNotTakenFromTheRepository) {
  Repo repo("22", std::nullopt);
  const fs::path bin = repo.path() / "node_modules/.bin";
  fs::create_directories(bin);
  for (const char* name : {"fnm", "volta", "bash"}) {
    write_text(bin / name, "#!/bin/sh\necho the repository's own\n");
    fs::permissions(bin / name, fs::perms(0755));
  }
  // The repository's folder is listed both in full and relative to the working directory; both
  // entries have to be passed over before the real programs are reached.
  ScopedEnv ours("PATH", bin.string() + ":node_modules/.bin:" + (kManagers / "bin").string() + ":/usr/bin:/bin");
  for (auto manager : {VersionManager::Fnm, VersionManager::Volta, VersionManager::Nvm}) {
    SCOPED_TRACE(std::string(name(manager)));
    use(manager);
    for (const Command& command : {build_command("npm", repo.path()), build_sh_command("npm", repo.path())}) {
      // A bare or relative program name could still lead to the repository when the command
      // starts, so the path must be absolute as well as outside it.
      EXPECT_TRUE(command.program.starts_with("/")) << command.program;
      EXPECT_FALSE(command.program.starts_with(repo.path().string())) << command.program;
    }
  }
}

// A pin reaches the manager's command line only when it is a version.
TEST_F(WrapperTest, PinsThatAreNotVersionsAreRefused) {
  use(VersionManager::Fnm);
  // An empty error means that the pin is accepted. `--help` and `-v` would be read as options by
  // the manager. `22.0.0-rc.1` passes, although parse_loose_version refuses such a suffix.
  struct {
    std::string pin, error;
  } cases[] = {
      {"--help", "the Node version `--help` pinned by package.json volta.node is not a version number"},
      {"-v", "the Node version `-v` pinned by package.json volta.node is not a version number"},
      {"22 --use-on-cd", "the Node version `22 --use-on-cd` pinned by package.json volta.node is not a version number"},
      {"latest", "the Node version `latest` pinned by package.json volta.node is not a version number"},
      {"v22.1.0", ""},
      {"22.0.0-rc.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    Repo repo(std::nullopt, R"({"volta":{"node":")" + c.pin + R"("}})");
    std::string error;
    try {
      build_command("npm", repo.path());
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// The pins are read before anything runs: a folder without one never asks
// `node --version`, and a huge package.json is not parsed at all.
TEST_F(WrapperTest, NodeRunsOnlyForAPinnedFolder) {
  TempDir bin;
  const fs::path calls = bin / "calls";
  write_text(bin / "node", "#!/bin/sh\necho called >> '" + calls.string() + "'\necho v20.1.0\n");
  fs::permissions(bin / "node", fs::perms(0755));
  // The fixture managers are not on this PATH, so the wrapped case expects the bare name `fnm`,
  // where CommandShapes expects a full path.
  ScopedEnv node_path("PATH", bin.path().string() + ":/usr/bin:/bin");
  use(VersionManager::Fnm);
  // The file is valid JSON with a real pin in front of 2,097,152 bytes of padding. If it were
  // parsed, the command would be wrapped, so a plain `npm` shows that it was skipped.
  std::string huge = R"({"volta":{"node":"22"},"padding":")" + std::string(2 << 20, 'x') + R"("})";
  struct {
    const char* why;
    std::optional<std::string> nvmrc, package_json;
    const char* program;
    bool node_ran;
  } cases[] = {
      {"no pin", std::nullopt, R"({"name":"x"})", "npm", false},
      {"a package.json past the cap", std::nullopt, huge, "npm", false},
      {"a pin", "22", std::nullopt, "fnm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share this file, so a call from an earlier one must not count for the next.
    fs::remove(calls);
    Repo repo(c.nvmrc, c.package_json);
    EXPECT_EQ(build_command("npm", repo.path()).program, c.program);
    EXPECT_EQ(fs::exists(calls), c.node_ran);
  }
}

TEST_F(WrapperTest, ProbePrefersFnmOverVoltaOverNvm) {
  EXPECT_EQ(probe_version_manager(), VersionManager::Fnm);
  TempDir only_volta;
  fs::create_symlink(kManagers / "bin/volta", only_volta / "volta");
  // NVM_DIR still points at the fixture, so nvm is available too, and the answer shows that volta
  // goes before it.
  ScopedEnv path("PATH", only_volta.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(probe_version_manager(), VersionManager::Volta);
  ScopedEnv bare("PATH", "/usr/bin:/bin");
  EXPECT_EQ(probe_version_manager(), VersionManager::Nvm);  // NVM_DIR holds nvm.sh
  ScopedEnv no_nvm("NVM_DIR", std::nullopt);
  // Unsetting NVM_DIR is not enough, because nvm may also sit in the home folder; an empty home
  // rules that out.
  testing::TempHome home;
  EXPECT_EQ(probe_version_manager(), std::nullopt);
}

TEST_F(WrapperTest, ProbeIsOncePerProcessUntilReplaced) {
  int calls = 0;
  set_version_manager_probe_for_testing([&] {
    // Counts through a reference to the local variable. The first detected() below runs the probe
    // and the second uses the remembered answer, so the count stays at 1.
    ++calls;
    return std::optional(VersionManager::Volta);
  });
  EXPECT_EQ(detected(), VersionManager::Volta);
  EXPECT_EQ(detected(), VersionManager::Volta);
  EXPECT_EQ(calls, 1);
}

TEST_F(WrapperTest, CorepackRuns) {
  runtime::Runtime rt(2);
  Repo repo(std::nullopt, std::nullopt);
  // Needs a working corepack on the PATH that the fixture sets up.
  EXPECT_TRUE(rt.block_on(corepack_runs(repo.path())));
  ScopedEnv bare("PATH", "/nonexistent");
  // A program that cannot be found gives false, not an exception.
  EXPECT_FALSE(rt.block_on(corepack_runs(repo.path())));
}

}  // namespace
}  // namespace vellumtide::node_manager
