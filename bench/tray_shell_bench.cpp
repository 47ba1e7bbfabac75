// The desktop app's GTK shell in a real window (run it under
// `xvfb-run -a dbus-run-session`): the time from the process's start to the
// local page's first finished load (and to the window's first show), the
// bridge's round trip over `calls` invokes made one after the other by the
// stand-in editor page, and the resident memory of the app and its WebKit
// processes after `idle_s` seconds idle. Prints one JSON object.
//
//   tray_shell_bench [calls=1000] [idle_s=60]

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/gui/harness_client.hpp"

using namespace vellumtide;
using namespace vellumtide::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// VmRSS of a process, in MiB; 0 when it is gone.
double rss_mib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:"))
      return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string process_name(int pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// The children of `parent`, by /proc.
std::vector<int> children_of(int parent) {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return pids;
  while (dirent* entry = ::readdir(dir)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0)
      continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values.at(index);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int idle_s = argc > 2 ? std::atoi(argv[2]) : 60;
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "tray_shell_bench: no display; run it under xvfb-run -a dbus-run-session\n";
    return 2;
  }
  FakeBackend backend;
  backend.control("POST", "/_control/editor-script",
                  {{"path", "/bench"}, {"calls", {{{"repeat", "get_status"}, {"count", calls}, {"args", {{"a", 1}}}}}}});
  TempDir home;
  const Clock::time_point start = Clock::now();
  Harness app(VT_SHELL_HARNESS, backend, home.path(), "/bench");
  const std::string shown = app.wait_for("ready ");
  const std::string first = app.wait_for("loaded main vtapp://localhost/");
  if (shown.empty() || first.empty()) {
    std::cerr << "tray_shell_bench: the window never loaded its page\n";
    return 1;
  }
  double ready_ms = 0, first_load_ms = 0;
  const auto lines = app.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == shown && ready_ms == 0)
      ready_ms = ms_between(start, app.arrival(i));
    if (lines[i] == first && first_load_ms == 0)
      first_load_ms = ms_between(start, app.arrival(i));
  }

  std::vector<double> times;
  double total_ms = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (times.empty() && Clock::now() < deadline) {
    for (const json::Json& r : backend.control("GET", "/_control/editor-results")) {
      if (!r.contains("times"))
        continue;
      for (const auto& t : r["times"])
        times.push_back(t.get<double>());
      total_ms = r.value("totalMs", 0.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (times.empty()) {
    std::cerr << "tray_shell_bench: the page posted no round trips\n";
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  json::Json memory = {{"app", rss_mib(app.pid())}};
  // The WebKit processes are the app's children.
  for (int child : children_of(app.pid()))
    memory[process_name(child)] = rss_mib(child);

  const json::Json out = {
      {"window_ready_ms", ready_ms},
      {"first_load_finished_ms", first_load_ms},
      {"round_trip_calls", times.size()},
      // The page's clock is coarse (WebKit rounds it): the mean comes from
      // the whole run.
      {"round_trip_mean_ms", total_ms / static_cast<double>(times.size())},
      {"round_trip_p50_ms", percentile(times, 0.50)},
      {"round_trip_p99_ms", percentile(times, 0.99)},
      {"idle_s", idle_s},
      {"resident_mib", memory},
  };
  std::cout << out.dump(2) << "\n";
  return 0;
}
