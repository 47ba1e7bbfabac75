// `vellumtide sync` as a user runs it: the built program against the fake
// backend holding `projects` projects of `states` states in `workspaces`
// workspaces. Measures the time from start until every project folder holds
// all its state files, then the program's resident memory and CPU share (of
// one core) over an idle window, then Ctrl-C. Prints one JSON object.
//
//   sync_command_bench [projects=200] [states=20] [workspaces=5] [window_s=60] [settle_s=5]
//
// settle_s: the wait between the last folder written and the idle window;
// the engines' pulls back off from 2 s to 90 s over the first minutes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;
using json::Json;
using Steady = std::chrono::steady_clock;

// Every paragraph carries the project, state and line numbers, so no two states share the same
// text. Project 0, state 0 comes to 1,113 bytes.
std::string state_code(int project, int state) {
  std::string code = "<div>\n";
  for (int line = 0; line < 30; ++line)
    code += "  <p>Project " + std::to_string(project) + ", state " + std::to_string(state) + ", line " +
            std::to_string(line) + "</p>\n";
  return code + "</div>\n";
}

// utime + stime of the process in seconds, and its VmRSS in MB.
double cpu_seconds_of(pid_t pid) {
  // The second field of the stat line is the program name in parentheses, which may itself hold
  // spaces or a ')'. Cutting two characters past the last ')' makes field 3 the first one read, so
  // `i` follows the numbering of proc(5).
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15)
      ticks += std::stod(field);
  }
  // The kernel counts both times in clock ticks: at 100 ticks per second, 250 ticks give 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The line reads like "VmRSS:   51200 kB"; stod skips the blanks and stops at the unit, so this
// gives 50. Without such a line the result is 0.
double rss_mb_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Counts files by extension and does not look inside them. A folder that does not exist yet sets
// `ec` and counts as 0, so main can poll before the program has created anything.
std::size_t state_files(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder / "states", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".jsx")
      ++n;
  }
  return n;
}

// `env` is the child's whole environment; nothing is inherited from the bench. The pointer arrays
// borrow from `args` and `env`, and are built before the fork so that the child only has to make
// plain system calls.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  // _exit leaves without running the parent's exit handlers or flushing its copied stdio buffers;
  // 127 is the shell's code for a command that could not be run.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::stoi(argv[i]) : fallback; };
  const int projects = arg(1, 200);
  const int states = arg(2, 20);
  const int workspaces = arg(3, 5);
  const int window_s = arg(4, 60);
  const int settle_s = arg(5, 5);

  testing::FakeBackend backend;
  testing::TempDir home;
  const fs::path root = home / "sync";

  Json directory = {{"workspaces", Json::array()}, {"projects", Json::array()}};
  for (int w = 0; w < workspaces; ++w)
    directory["workspaces"].push_back(
        {{"_id", "ws_" + std::to_string(w)}, {"name", "W" + std::to_string(w)}, {"slug", "w" + std::to_string(w)}});
  // Projects are dealt out in turn: with 5 workspaces, project 7 belongs to ws_2 and is looked for
  // in w2/p7. The polling loop below repeats this formula, so the two must change together.
  for (int p = 0; p < projects; ++p) {
    directory["projects"].push_back({{"_id", "proj_" + std::to_string(p)},
                                     {"slug", "p" + std::to_string(p)},
                                     {"name", "Project " + std::to_string(p)},
                                     {"workspaceId", "ws_" + std::to_string(p % workspaces)}});
    Json list = Json::array();
    for (int s = 0; s < states; ++s)
      list.push_back({{"id", "s" + std::to_string(s)}, {"name", "State " + std::to_string(s)}, {"code", state_code(p, s)}});
    backend.control("POST", "/_control/projects/body",
                    {{"projectId", "proj_" + std::to_string(p)}, {"body", {{"meta", {{"name", "Project"}}}, {"states", list}}}});
  }
  backend.control("POST", "/_control/directory", directory);
  // The session file has to be in place before the spawn, which passes this folder as HOME.
  Json session = backend.session();
  testing::write_text(home / ".vellumtide" / "cli-auth.json",
                      Json{{"deploymentUrl", backend.url()}, {"token", session.at("token")},
                           {"refreshToken", session.at("refreshToken")}}
                          .dump(2));

  // Taken before the fork, so the program's own start-up counts towards the written time.
  const auto start = Steady::now();
  const pid_t pid = spawn({VELLUMTIDE_CLI_BINARY, "sync", root.string()},
                          {"HOME=" + home.path().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"});
  // Stays -1 in the report if the program ends or five minutes pass before all folders are full.
  double written_s = -1;
  for (;;) {
    int done = 0;
    for (int p = 0; p < projects; ++p) {
      if (state_files(root / ("w" + std::to_string(p % workspaces)) / ("p" + std::to_string(p))) ==
          static_cast<std::size_t>(states))
        ++done;
    }
    if (done == projects) {
      written_s = std::chrono::duration<double>(Steady::now() - start).count();
      break;
    }
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
    if (::waitpid(pid, nullptr, WNOHANG) == pid || Steady::now() - start > std::chrono::minutes(5))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double rss_written = rss_mb_of(pid);

  // Idle: let the start-up settle, then measure a window.
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  const double cpu0 = cpu_seconds_of(pid);
  const auto t0 = Steady::now();
  double rss_max = 0;
  // Memory is sampled once a second, so a shorter peak can go unseen.
  for (int i = 0; i < window_s; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_max = std::max(rss_max, rss_mb_of(pid));
  }
  // The measured time is the divisor, not window_s, because the sleeps overrun and the sampling
  // takes time too. For example, 0.6 CPU seconds over 60 s print as 1.000 percent.
  const double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  const double cpu_share = (cpu_seconds_of(pid) - cpu0) / elapsed;
  const double rss_end = rss_mb_of(pid);

  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of -1 means the program did not exit by itself, for instance because the signal
  // killed it.
  std::printf(
      "{\"projects\":%d,\"states_per_project\":%d,\"workspaces\":%d,\"all_written_s\":%.2f,\"rss_mb_when_written\":%.1f,"
      "\"settle_s\":%d,\"idle_window_s\":%d,\"idle_cpu_percent_of_one_core\":%.3f,\"idle_rss_mb_end\":%.1f,\"idle_rss_mb_max\":%.1f,"
      "\"exit_code\":%d}\n",
      projects, states, workspaces, written_s, rss_written, settle_s, window_s, cpu_share * 100, rss_end, rss_max,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}
