/*
 * Checks how a PATH for finding Node is joined from the login shell's answer, fixed install
 * folders, version manager folders and the inherited PATH, and how that shell is asked. The
 * joining tests pass a canned answer in place of the probe, so they start no shell. The probe
 * tests run small scripts as the shell under a time limit. The last test joins both halves in a
 * child process, because it changes the environment.
 */
#include "core/node/macos_env.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::macos_env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

void make_node(const fs::path& bin) {
  fs::create_directories(bin);
  write_text(bin / "node", "");
}

fs::path executable(const fs::path& path, const std::string& body) {
  write_text(path, body);
  // The probe starts this file directly, so it needs the execute bit for its `#!` line to take
  // effect.
  fs::permissions(path, fs::perms(0755));
  return path;
}

LoginShellProbe answers(std::optional<fs::path> dir) {
  // The shell's name is ignored, and dir is captured by value because the returned function
  // outlives this call.
  return [dir](const std::string&) { return dir; };
}

TEST(ToolingPath, EntriesInOrder) {
  TempDir home;
  // nvm: default alias 20.11.1 and four installed versions.
  for (const char* v : {"v18.19.0", "v20.9.0", "v20.11.1", "system"})
    make_node(home / ".nvm/versions/node" / v / "bin");
  // The alias has no `v` and ends in a line break, yet it has to lead to the folder `v20.11.1`.
  write_text(home / ".nvm/alias/default", "20.11.1\n");
  make_node(home / ".local/share/fnm/aliases/default/bin");
  const std::string h = home.path().string();
  const std::string fixed = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin";
  const std::string nvm = h + "/.nvm/versions/node/";
  // v20.11.1 stands twice: once for the default alias, once as an installed version, and repeats
  // are not dropped. Installed versions run from newest to oldest by number, so 20.11.1 precedes
  // 20.9.0, which a text sort would reverse; `system` is no version and comes last. The .volta and
  // .bun folders are listed although this test does not create them.
  const std::string managers = nvm + "v20.11.1/bin:" + nvm + "v20.11.1/bin:" + nvm + "v20.9.0/bin:" + nvm +
                               "v18.19.0/bin:" + nvm + "system/bin:" + h + "/.local/share/fnm/aliases/default/bin:" +
                               h + "/.volta/bin:" + h + "/.bun/bin";

  struct Case {
    const char* why;
    // The four values are, in order, the shell, HOME, NVM_DIR and the inherited PATH.
    PathInputs inputs;
    std::optional<fs::path> shell_dir;
    std::string expected;
  } cases[] = {
      {"all steps", {"/bin/zsh", h, std::nullopt, "/usr/bin:/bin"}, "/login/bin",
       "/login/bin:" + fixed + ":" + managers + ":/usr/bin:/bin"},
      {"no login-shell answer", {std::nullopt, h, std::nullopt, "/usr/bin"}, std::nullopt,
       fixed + ":" + managers + ":/usr/bin"},
      {"HOME unset skips the managers even with NVM_DIR", {std::nullopt, std::nullopt, h + "/.nvm", "/bin"},
       "/login/bin", "/login/bin:" + fixed + ":/bin"},
      {"empty PATH leaves no trailing colon", {std::nullopt, std::nullopt, std::nullopt, ""}, std::nullopt, fixed},
      {"PATH unset", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(build_tooling_path(c.inputs, answers(c.shell_dir)), c.expected);
  }
}

// Started from a shell, the program runs the user's Node: the PATH it
// inherited goes before the login shell's answer (here a Node 18 that an
// older profile still puts first).
TEST(ToolingPath, AnInheritedPathGoesFirstForTheCommandLine) {
  const std::string fixed = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin";
  const PathInputs inputs{"/bin/bash", std::nullopt, std::nullopt, "/home/u/node22/bin:/usr/bin"};
  // /usr/bin appears twice because the inherited entry and the login shell's answer are both kept.
  EXPECT_EQ(build_tooling_path(inputs, answers("/usr/bin"), PathOrder::InheritedFirst),
            "/home/u/node22/bin:/usr/bin:/usr/bin:" + fixed);
  EXPECT_EQ(build_tooling_path(inputs, answers("/usr/bin"), PathOrder::LoginShellFirst),
            "/usr/bin:" + fixed + ":/home/u/node22/bin:/usr/bin");
  // An empty inherited PATH must not leave a leading colon, since an empty entry in PATH means the
  // current directory.
  EXPECT_EQ(build_tooling_path({"/bin/bash", std::nullopt, std::nullopt, ""}, answers("/usr/bin"),
                               PathOrder::InheritedFirst),
            "/usr/bin:" + fixed);
}

TEST(ToolingPath, ShellDefaultsToBash) {
  std::string seen;
  // Empty inputs leave the shell unset, so the name passed to the probe is the default; the
  // returned PATH is of no interest here.
  build_tooling_path({}, [&](const std::string& shell) {
    seen = shell;
    return std::nullopt;
  });
  EXPECT_EQ(seen, "/bin/bash");
}

TEST(ToolingPath, NvmAliasNamingAMajorOnlyAddsNothing) {
  TempDir home;
  make_node(home / "nvm/versions/node/v20.11.1/bin");
  // No folder is called `v20`, and the alias is not widened to the newest 20.x. A full version
  // here would have put its folder in the list twice.
  write_text(home / "nvm/alias/default", "20");
  auto dirs = version_manager_node_dirs(home.path(), (home / "nvm").string());
  ASSERT_EQ(dirs.size(), 1u);  // only the installed version
  EXPECT_EQ(dirs[0], (home / "nvm/versions/node/v20.11.1/bin").string());
}

TEST(ToolingPath, AnNvmAliasThatIsNoFileIsNoAlias) {
  TempDir home;
  make_node(home / "nvm/versions/node/v20.11.1/bin");
  // A folder where the alias file belongs cannot be read as text; the result must be the same as
  // with no alias, not an exception.
  fs::create_directories(home / "nvm/alias/default");
  const auto dirs = version_manager_node_dirs(home.path(), (home / "nvm").string());
  EXPECT_EQ(dirs, std::vector<std::string>{(home / "nvm/versions/node/v20.11.1/bin").string()});
}

// A profile that leaves a child holding the shell's output: the answer the
// shell printed is kept, and the child is ended with the shell's group.
TEST(LoginShellProbe, AnswerIsKeptWhenAChildHoldsTheOutput) {
  TempDir dir;
  const fs::path pid_file = dir / "child.pid";
  // The background `sleep` inherits the shell's output, so the pipe stays open after the shell has
  // exited. Waiting for its end would use up the 10 s limit. `$!` is the child's process id, saved
  // so that the test can look for it afterwards.
  auto shell = executable(dir / "shell", "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() +
                                             "'\necho /opt/node/bin/node\n");
  EXPECT_EQ(login_shell_node_dir_with(shell.string(), 10s), fs::path("/opt/node/bin"));
  const pid_t child = std::stoi(testing::read_text(pid_file));
  bool gone = false;
  // Polls for at most 300 * 10 ms = 3 s, since a killed process may stay visible for a moment.
  // That is far less than the child's 30 s sleep, so it cannot simply have finished by itself.
  for (int i = 0; i < 300 && !gone; ++i) {
    // Signal 0 delivers nothing and just tests for the process; ESRCH means it no longer exists.
    gone = ::kill(child, 0) != 0 && errno == ESRCH;
    if (!gone)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the profile's child was left running";
}

TEST(LoginShellProbe, RealBashFindsTheMachinesNode) {
  // Depends on the machine: bash has to find Node in /usr/bin.
  EXPECT_EQ(login_shell_node_dir_with("/bin/bash", 10s), fs::path("/usr/bin"));
}

TEST(LoginShellProbe, SilentOrFailingShellsGiveNoDirAndNoLog) {
  TempDir dir;
  // An absolute path does not count when the shell exits with 1. A bare `node`, which `command -v`
  // prints for a shell function, names no folder.
  struct Case {
    const char* why;
    std::string body;
  } cases[] = {
      {"prints nothing", "#!/bin/sh\nexit 0\n"},
      {"exits 1", "#!/bin/sh\necho /somewhere/node\nexit 1\n"},
      {"prints a bare name", "#!/bin/sh\necho node\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logging::ScopedCapture capture;
    auto shell = executable(dir / "shell", c.body);
    EXPECT_EQ(login_shell_node_dir_with(shell.string(), 10s), std::nullopt);
    EXPECT_TRUE(capture.messages().empty());
  }
  // A shell that cannot be started gives the same empty answer; the log is not checked here, as
  // the captures ended with the loop.
  EXPECT_EQ(login_shell_node_dir_with((dir / "missing").string(), 10s), std::nullopt);
}

TEST(LoginShellProbe, SlowShellIsKilledAtTheTimeOut) {
  TempDir dir;
  auto shell = executable(dir / "shell", "#!/bin/sh\nsleep 30\necho /x/node\n");
  logging::ScopedCapture capture;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(login_shell_node_dir_with(shell.string(), 300ms), std::nullopt);
  // 5 s leaves room for a slow machine above the 300 ms limit, yet stays far below the script's 30
  // s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("[macos-env] login shell did not answer `command -v node` in time; using the "
                                      "well-known Node install locations instead"));
  EXPECT_NE(messages[0].find("shell=" + shell.string()), std::string::npos);
  // The limit is logged in whole seconds, so 300 ms shows as 0.
  EXPECT_NE(messages[0].find("timeout_secs=0"), std::string::npos);
}

TEST(EnsurePathForTooling, WritesPathOnceAndStartsOneShell) {
  TempDir dir;
  auto count = dir / "count";
  // Each start of this shell adds one `x` line, so the file counts the starts.
  auto shell = executable(dir / "shell", "#!/bin/sh\necho x >> " + count.string() + "\necho /from/shell/node\n");
  int failures = testing::failures_in_child([&] {
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::unsetenv("HOME");
    ensure_path_for_tooling();
    // A second rebuild would start from the PATH just written and repeat its entries.
    ensure_path_for_tooling();
    // Failed comparisons are added up as 0 or 1 and returned, so the parent can do the EXPECT.
    // With HOME unset, the expected PATH has no version manager folders.
    int bad = 0;
    const std::string expected =
        "/from/shell:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin";
    bad += std::string(std::getenv("PATH")) != expected;
    bad += testing::read_text(count) != "x\n";
    return bad;
  });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vellumtide::macos_env
