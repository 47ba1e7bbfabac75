// What the program leaves on the user's terminal: the mode after Ctrl-C at a
// prompt, and no control sequence from outside text.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// A shell on a fresh terminal runs the program, then prints its exit code
// and the terminal's mode, as the user's next command would find it.
class ShellOnTerminal {
 public:
  ShellOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::string script = "trap true INT TERM; \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i)
      script += " \"$" + std::to_string(i + 1) + "\"";
    script += "; echo \"exit=$?\"; stty -a";
    std::vector<std::string> argv{"/bin/sh", "-c", script, VELLUMTIDE_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (const auto& [name, value] : env)
      envp.push_back(name + "=" + value);
    std::vector<char*> argv_ptrs, envp_ptrs;
    for (auto& a : argv)
      argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    for (auto& e : envp)
      envp_ptrs.push_back(e.data());
    envp_ptrs.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(argv_ptrs[0], argv_ptrs.data(), envp_ptrs.data());
      ::_exit(127);
    }
  }
  ~ShellOnTerminal() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  ShellOnTerminal(const ShellOnTerminal&) = delete;
  ShellOnTerminal& operator=(const ShellOnTerminal&) = delete;

  // Reads until `text` shows (or the end); everything read so far.
  std::string read_until(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (seen_.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd polled{master_, POLLIN, 0};
      if (::poll(&polled, 1, 200) <= 0)
        continue;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0)
        break;  // the terminal's end reads as EIO
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return seen_;
  }
  void type(std::string_view keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      throw std::runtime_error("typing into the terminal");
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

// The words of `stty -a` that name one local mode flag, on or off ("-echo").
bool mode_on(const std::string& stty, const std::string& flag) {
  for (std::string_view word : text::split_whitespace(stty)) {
    if (word == flag)
      return true;
  }
  return false;
}

TEST(TerminalE2e, CtrlCAtAPromptLeavesTheTerminalAsItWas) {
  CliEnv cli;
  cli.sign_in();
  cli.seed(Json::parse(R"({"workspaces": [{"_id": "ws_team", "name": "Team", "slug": "team", "role": "owner"}]})"));
  struct Case {
    std::string why;
    std::vector<std::string> args;
    std::string prompt;
  };
  for (const Case& c : std::vector<Case>{
           {"password, no echo", {"login", "--email", "you@example.com"}, "Password: "},
           {"yes or no, raw keys", {"workspace", "rm", "team"}, "[y/N] "},
       }) {
    SCOPED_TRACE(c.why);
    ShellOnTerminal shell(c.args, cli.env);
    ASSERT_NE(shell.read_until(c.prompt).find(c.prompt), std::string::npos) << shell.read_until(c.prompt);
    shell.type("\x03");  // Ctrl-C, turned into SIGINT by the terminal
    std::string after = shell.read_until("(the end)");  // stops at the terminal's end
    EXPECT_NE(after.find("exit=130"), std::string::npos) << after;
    EXPECT_TRUE(mode_on(after, "echo")) << after;
    EXPECT_TRUE(mode_on(after, "icanon")) << after;
  }
  EXPECT_TRUE(cli.calls("workspaces:remove").empty());
}

// Waits on work that runs elsewhere, each with a backend that never ends it.
struct EndlessWaits {
  CliEnv cli;

  EndlessWaits() {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Team", "slug": "team", "role": "owner"}],
      "projects": [{"_id": "p_app", "slug": "app", "name": "App", "workspaceId": "ws_team"}],
      "designSystems": [{"_id": "ds_ui", "workspaceId": "ws_team", "name": "UI", "slug": "ui", "yaml": "",
                         "updatedAt": 1}]
    })"));
    cli.backend().control("POST", "/_control/runs/put",
                          {{"table", "journeyImports"},
                           {"runId", "r_slow"},
                           {"steps", Json::array({{{"status", "running"}, {"currentPhase", "building states"},
                                                   {"framework", "react"}, {"hostKind", "server"},
                                                   {"workspaceId", "ws_team"}, {"updatedAt", 1},
                                                   {"repoSource", {{"kind", "github"}, {"repo", "a/b"}}}}})}});
    Json building = {{"_id", "ds_ui"},
                     {"slug", "ui"},
                     {"lastBuild",
                      {{"attemptId", "a1"}, {"startedAtMs", now_ms()}, {"phase", "install"}, {"status", "building"}}}};
    cli.backend().control("POST", "/_control/live-builds/meta",
                          {{"workspaceId", "ws_team"}, {"slug", "ui"}, {"replies", Json::array({building})}});
    cli.backend().control("POST", "/_control/projects/render-rows",
                          {{"projectId", "p_app"}, {"rows", Json::array({{{"stateId", "home"}, {"reportedAt", 5.0}}})}});
  }

  struct Wait {
    std::vector<std::string> args;
    std::string phase;    // on the status line
    std::string message;  // after Ctrl-C
  };
  static std::vector<Wait> all() {
    return {
        {{"journey", "status", "r_slow", "--wait"}, "building states",
         "Interrupted: stopped waiting for run r_slow (the run itself is not cancelled)."},
        {{"live", "status", "--slug", "ui", "--workspace", "team", "--wait"}, "install",
         "Interrupted: stopped watching `ui` (a build under way carries on)."},
        {{"project", "status", "team/app", "--wait"}, "waiting for a render report",
         "Interrupted: stopped waiting for a render report on `team/app`."},
    };
  }
};

// On a terminal a wait keeps one status line, redrawn in place with the
// time waited; Ctrl-C stops it at once with a line saying so and 130.
TEST(TerminalE2e, WaitsRedrawAStatusLineAndStopAtCtrlC) {
  EndlessWaits waits;
  for (const auto& wait : EndlessWaits::all()) {
    SCOPED_TRACE(wait.args.front());
    CliProcess program(wait.args, waits.cli.env, /*terminal=*/true);
    const std::string redrawn = "\r\x1b[2K⠹ " + wait.phase + " (1s)";  // the third redraw, a second in
    std::string seen = program.read_until(redrawn);
    EXPECT_NE(seen.find("\r\x1b[2K⠋ " + wait.phase + " (0s)"), std::string::npos) << seen;
    program.type("\x03");
    const auto pressed = Clock::now();
    CliResult r = program.finish(std::chrono::seconds(20));
    const auto took = Clock::now() - pressed;
    EXPECT_EQ(r.exit_code, 130) << r.out;
    EXPECT_LT(took, std::chrono::seconds(5));  // a wait of 900 s, ended by the key
    EXPECT_NE(r.out.find("\r\x1b[2K" + wait.message + "\r\n"), std::string::npos) << r.out;
  }
}

// A real SIGINT with no terminal: the same stop, and standard output of a
// --json wait stays empty.
TEST(TerminalE2e, SigintStopsAWaitWithoutATerminal) {
  EndlessWaits waits;
  for (auto wait : EndlessWaits::all()) {
    SCOPED_TRACE(wait.args.front());
    wait.args.push_back("--json");
    std::size_t calls_before = waits.cli.called_paths().size();
    CliProcess program(wait.args, waits.cli.env);
    // Waiting: the backend has been read a few times.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (waits.cli.called_paths().size() < calls_before + 4 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    program.signal(SIGINT);
    CliResult r = program.finish(std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, wait.message + "\n");
  }
}

TEST(TerminalE2e, OutsideTextCannotDriveTheTerminal) {
  CliEnv cli;
  cli.sign_in();
  // A name that would retitle the window and clear the screen, a slug with
  // a colour, a project name with a line of its own.
  const std::string hostile_name = "Team\x1b]0;owned\x07\x1b[2J\r";
  cli.seed(Json{
      {"workspaces", Json::array({Json{{"_id", "ws_evil"}, {"name", hostile_name}, {"slug", "ev\x1b[31mil"},
                                       {"role", "owner"}}})},
      {"projects", Json::array({Json{{"_id", "p_x"}, {"slug", "x\xc2\x9b" "2J"}, {"name", "App\nforged line\x7f"},
                                     {"workspaceId", "ws_evil"}}})},
  });
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"workspace", "list"},
           {"project", "list"},
           {"workspace", "rename", "nothing\x1b[2J", "--name", "x"},  // an echoed argument in the error
           {"project", "update", "\x1b]0;t\x07", "--goal", "g"},
           {"nope\x1b[2J"},  // a usage error quoting the word
       }) {
    SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] : ""));
    CliResult r = cli.run(args);
    for (const std::string* stream : {&r.out, &r.err}) {
      for (char c : *stream) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7f)) << "control " << int(b) << " in\n" << *stream;
      }
      EXPECT_EQ(stream->find("\xc2\x9b"), std::string::npos) << *stream;
    }
    EXPECT_NE(r.out.size() + r.err.size(), 0u);
  }
  CliResult list = cli.run({"workspace", "list"});
  EXPECT_NE(list.out.find("Team\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\r"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace vellumtide::testing
