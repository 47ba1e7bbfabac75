/*
 * Runs the Node version check that precedes an install against shell scripts posing as `node` and
 * `fnm`, and compares the resulting warnings, errors and provisioning log with expected text. A
 * test writes scripts into one temporary folder and pins into another, then calls the fixture's
 * wrapper, which turns a thrown ImportError into a value. What fnm was asked to do comes back
 * through a call log on disk. The manager probe override is shared by the process, so the fixture
 * resets it before and after each test. The tail cut and the quoting for nvm are tested without
 * that wrapper.
 */
#include "core/importer/node_pin.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node_manager::VersionManager;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// A test PATH with a stub `node` of a chosen version and stub managers that
// log every call; the manager probe runs for real against it, once per case.
struct PreflightTest : ::testing::Test {
  TempDir bin;
  TempDir repo;
  TempDir scratch;
  testing::TempHome home;  // no ~/.nvm
  // The script folder comes first so its `node` and `fnm` win, while the system folders still
  // supply `sh`, `sleep` and the like. It reads `bin`, so `bin` has to stay declared above it.
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  ScopedEnv nvm_dir{"NVM_DIR", std::nullopt};
  fs::path calls = bin / "calls.log";
  runtime::Runtime rt{2};

  PreflightTest() { node_manager::set_version_manager_probe_for_testing(nullptr); }
  ~PreflightTest() override { node_manager::set_version_manager_probe_for_testing(nullptr); }

  void script(const std::string& name, const std::string& body) {
    write_text(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms(0755));
  }
  void node(const std::string& version) { script("node", "echo v" + version); }
  // `fnm --version` answers; `fnm install` does what `install` says.
  void fnm(const std::string& install = "exit 0") {
    // The call is logged before the version answer, so even a `--version` probe leaves a line and
    // an empty log proves that fnm was not started at all.
    script("fnm", "echo \"fnm $*\" >> '" + calls.string() + "'\n"
                  "if [ \"$1\" = --version ]; then echo 'fnm 1.38.1'; exit 0; fi\n" + install);
  }
  std::string logged() { return fs::exists(calls) ? read_text(calls) : ""; }

  // Only ImportError becomes a return value; another exception type escapes and fails the test.
  // Warnings added before a throw stay in the caller's vector.
  std::optional<ImportError> preflight(std::vector<BuildWarning>& warnings, NodeProvisionTimings timings = {}) {
    try {
      rt.block_on(preflight_node_pin(repo.path(), scratch.path(), warnings, timings));
      return std::nullopt;
    } catch (const ImportError& e) {
      return e;
    }
  }
};

TEST_F(PreflightTest, ContradictionWarnsAndTheCheckGoesOn) {
  node("22.12.0");
  fnm();
  write_text(repo / ".nvmrc", "18\n");
  write_text(repo / "package.json", R"({"engines":{"node":">=20"}})");
  std::vector<BuildWarning> warnings;
  EXPECT_EQ(preflight(warnings), std::nullopt);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, "node_pin_contradicts_engines");
  EXPECT_EQ(warnings[0].message,
            "This repo pins Node 18 in `.nvmrc`, and its `package.json` `engines.node` says `>=20`, which that version "
            "does not satisfy. One of the two files is out of date. `engines.node` is the one the repo's own tooling "
            "enforces, so the pin is not used. Building with the Node the daemon is running. If the pin is the correct "
            "one, widen `engines.node`; if it is stale, delete it.");
  // The mismatch check ran after it: an engines range the running Node
  // misses picks a major and asks the manager to install it.
  node("18.19.0");
  warnings.clear();
  auto error = preflight(warnings);
  EXPECT_EQ(error, std::nullopt) << (error ? error->detail() : "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(text::contains(warnings[0].message, "Building with Node 24.")) << warnings[0].message;
  // The newline in the expected text pins the whole argument: `24.1.0` would not match.
  EXPECT_TRUE(text::contains(logged(), "fnm install 24\n")) << logged();
}

TEST_F(PreflightTest, PinChecksTable) {
  // Each row runs in the same repository with a new pin. A pin can fit the running Node and still
  // be refused: 20.10.0 satisfies `20` but lies below 20.19, the lowest release of that line the
  // bundler accepts.
  struct Case {
    const char* why;
    const char* running;
    const char* pin;
    bool manager;
    std::optional<std::string> title;  // none: passes
    std::vector<std::string> in_hint;
    bool installs;
  } cases[] = {
      {"running Node fits the pin", "22.12.0", "22.12.0", true, std::nullopt, {}, false},
      {"no manager", "18.19.0", "20.19.0", false, "Node version mismatch (pre-install check)",
       {"Install a Node version manager (fnm, volta, or nvm) and Vellumtide will download Node 20.19.0", "edit `.nvmrc`"},
       false},
      {"major 14", "18.19.0", "14", true, "Unsupported Node version pin",
       {"Edit `.nvmrc` to a Node major between 16 and 28, or install Node 14 manually (`fnm install 14`)"}, false},
      {"20.10.0", "18.19.0", "20.10.0", true, "Node version too old for the bundler",
       {"Raise the pin in `.nvmrc` to Node 20.19+ or 22.12+", "fine on 20.10.0"}, false},
      {"a fitting pin it cannot bundle on", "18.19.0", "18", false, "Node version too old for the bundler",
       {"Raise the pin in `.nvmrc` to Node 20.19+ or 22.12+", "fine on 18.19.0"}, false},
      {"a major pin the running 20.10 fits", "20.10.0", "20", true, "Node version too old for the bundler",
       {"fine on 20.10.0"}, false},
      {"20.19.0", "18.19.0", "20.19.0", true, std::nullopt, {}, true},
      {"22.12.0", "18.19.0", "22.12.0", true, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The set of scripts changes per row, so the probe has to look at PATH afresh; an answer kept
    // from the row before would hide an added or removed fnm.
    node_manager::set_version_manager_probe_for_testing(nullptr);
    fs::remove(calls);
    fs::remove(bin / "fnm");
    node(c.running);
    if (c.manager)
      fnm();
    write_text(repo / ".nvmrc", std::string(c.pin) + "\n");
    std::vector<BuildWarning> warnings;
    auto error = preflight(warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(error ? std::optional(error->title()) : std::nullopt, c.title);
    if (error) {
      EXPECT_EQ(error->log_path(), std::nullopt);
      for (const auto& piece : c.in_hint)
        EXPECT_TRUE(text::contains(error->hint().value_or(""), piece)) << *error->hint();
    }
    if (c.title == "Node version mismatch (pre-install check)") {
      EXPECT_EQ(error->detail(), "Repo requires Node 20.19.0; daemon is running Node 18.19.0.\n\nSource: .nvmrc");
    }
    // Three rows share this title, so the row is picked by its `why`. The string_view makes this a
    // comparison of text; two `const char*` would compare addresses.
    if (error && std::string_view(c.why) == "a fitting pin it cannot bundle on") {
      EXPECT_EQ(error->detail(), "Node 18.19.0 cannot run Vellumtide's bundler. The design-system build uses Vite 7, "
                                 "which requires Node ^20.19.0 || >=22.12.0.\n\nSource: .nvmrc");
    }
    if (c.title == "Unsupported Node version pin") {
      EXPECT_EQ(error->detail(), "Node 14 is outside the supported auto-install range 16\u201328.\n\nSource: .nvmrc");
    }
    EXPECT_EQ(text::contains(logged(), std::string("fnm install ") + c.pin), c.installs) << logged();
    // The fitting Node never asks for a manager at all.
    if (!c.installs && c.manager && text::contains(c.why, "fits")) {
      // Rows are chosen by the word `fits` in `why`, so rewording a row can drop this check; `a
      // fitting pin` does not match.
      EXPECT_EQ(logged(), "");
    }
  }
}

// Nothing pins a Node: the bundler runs on the first one on PATH, which is
// checked before anything is installed, and named with where it was found.
TEST_F(PreflightTest, WithoutAPinTheRunningNodeIsCheckedAgainstTheBundler) {
  // The accepted range has a gap: `^20.19.0` ends before 21 and the other half starts at 22.12.0,
  // so 21.7.3 is refused although it is newer than 20.19.0, which passes.
  struct {
    const char* running;
    bool refused;
  } cases[] = {{"18.19.0", true}, {"20.18.1", true}, {"21.7.3", true}, {"20.19.0", false}, {"22.12.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    node(c.running);
    std::vector<BuildWarning> warnings;
    const auto error = preflight(warnings);
    ASSERT_EQ(error.has_value(), c.refused);
    if (!error)
      continue;
    EXPECT_EQ(error->title(), "Node version too old for the bundler");
    EXPECT_EQ(error->detail(),
              fmt::format("Node {0} cannot run Vellumtide's bundler. The design-system build uses Vite 7, which "
                          "requires Node ^20.19.0 || >=22.12.0. Nothing in the repository pins a Node, so the build "
                          "runs on the first `node` on PATH: Node {0} at {1}.",
                          c.running, (bin / "node").string()));
    EXPECT_TRUE(text::contains(error->hint().value_or(""), "npm install -g node@22")) << *error->hint();
  }
}

TEST_F(PreflightTest, FailedProvisioningKeepsTheOutputTail) {
  node("18.19.0");
  // 5 + 3000 + 3 bytes: the 2,048-byte cut falls inside a two-byte character.
  fnm("printf start; i=0; while [ $i -lt 1500 ]; do printf '\\303\\251'; i=$((i+1)); done; printf END >&2; exit 1");
  write_text(repo / ".nvmrc", "20.19.0\n");
  std::vector<BuildWarning> warnings;
  auto error = preflight(warnings);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "Couldn't install Node 20.19.0 via fnm");
  EXPECT_EQ(error->detail(), "`fnm install 20.19.0` exited with exit status: 1\n\nThe repo pins Node 20.19.0 (.nvmrc); "
                             "the daemon is running Node 18.19.0.");
  EXPECT_EQ(error->hint(), "Run `fnm install 20.19.0` manually to see the full error (network problem? registry "
                           "mirror?), or edit `.nvmrc` if the pin is over-strict for your use.");
  ASSERT_EQ(error->log_path(), scratch / "node-provision.log");
  const std::string log = read_text(scratch / "node-provision.log");
  // The output is 3,008 bytes, so a 2,048-byte tail would start at byte 960. That is 955 bytes
  // into the accented run, an odd offset, hence the second half of a character. Dropping that byte
  // leaves 2,047: 1,022 characters of two bytes plus the three of END.
  std::string tail;
  for (int i = 0; i < 1022; ++i)
    tail += "\u00e9";
  tail += "END";
  EXPECT_TRUE(log.ends_with("=== output tail ===\n" + tail)) << log.substr(0, 200);
  EXPECT_TRUE(text::contains(log, "manager: fnm\nrequested: Node 20.19.0\n"));
}

TEST(NodePinTail, CutsForwardToACharacterBoundary) {
  EXPECT_EQ(utf8_tail("abc", 5), "abc");
  EXPECT_EQ(utf8_tail("abc\u00e9", 2), "\u00e9");
  EXPECT_EQ(utf8_tail("abc\u00e9", 1), "");
  // The euro sign takes three bytes; the last three bytes of the string hold two of them and `b`,
  // and the partial sign is skipped.
  EXPECT_EQ(utf8_tail("a\u20acb", 3), "b");
}

TEST_F(PreflightTest, HangingProvisioningIsEndedWithItsGroup) {
  node("18.19.0");
  const fs::path pid_file = bin / "sleeper.pid";
  // The shell waits on a background child whose pid it records. Ending only the shell would leave
  // `sleep` running for its 30 seconds, so the child's fate shows whether the whole process group
  // was ended.
  fnm("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  write_text(repo / ".nvmrc", "20.19.0\n");
  std::vector<BuildWarning> warnings;
  auto error = preflight(warnings, {.timeout = 300ms, .kill_grace = 1s});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "Couldn't install Node 20.19.0 via fnm");
  EXPECT_TRUE(error->detail().starts_with("`fnm install 20.19.0` timed out after 0.3s downloading Node 20.19.0\n\n"))
      << error->detail();
  EXPECT_TRUE(read_text(scratch / "node-provision.log").ends_with("=== output tail ===\n"));
  const pid_t sleeper = std::stoi(read_text(pid_file));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 delivers nothing and only tests whether the pid exists. A killed process keeps its
    // pid until it is reaped, so the loop allows up to 100 rounds of 20 ms, about two seconds.
    gone = ::kill(sleeper, 0) != 0;
    if (!gone)
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(provision_timed_out_message("fnm install 20", NodeProvisionTimings{}.timeout, "20"),
            "`fnm install 20` timed out after 300s downloading Node 20");
}

TEST_F(PreflightTest, NvmGetsTheVersionQuoted) {
  TempDir nvm;
  const fs::path args = nvm / "args.log";
  // nvm is a shell function loaded from this script, not a program. The replacement puts each
  // argument in its own brackets, so a version split at its spaces would show up as extra pairs.
  write_text(nvm / "nvm.sh", "nvm() { for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + args.string() + "'; done; }\n");
  ScopedEnv dir("NVM_DIR", nvm.path().string());
  const fs::path marker = scratch / "x";
  // Both forms of command substitution are in the version. If the shell expanded either one,
  // `touch` would create the marker file.
  const std::string version = "20.19.0$(touch " + marker.string() + ")`touch " + marker.string() + "`";
  auto failure = rt.block_on(ensure_pinned_node(VersionManager::Nvm, version, {}));
  EXPECT_EQ(failure.has_value(), false) << (failure ? failure->message : "");
  EXPECT_EQ(read_text(args), "[install][" + version + "]");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(provision_command_name(VersionManager::Nvm, "20"), "nvm install 20");
  EXPECT_EQ(provision_command_name(VersionManager::Volta, "20"), "volta run --node 20 -- node --version");
}

}  // namespace
}  // namespace vellumtide::importer::bundler
