// The desktop app's start-up as a user waits for it: from the program's
// start to the main window shown (the set-up hook has run) and to the splash
// page loaded, the median of five runs with a fresh home each. Needs a
// display: run as `xvfb-run -a dbus-run-session -- build/bench/tray_app_bench`.
// Prints one JSON object.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/json.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/gui/app_client.hpp"

namespace {

using namespace std::chrono_literals;
using vellumtide::json::Json;

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::puts(R"({"skipped":"no display: run under xvfb-run"})");
    return 0;
  }
  constexpr int kRuns = 5;
  std::vector<double> shown, loaded, quit;
  for (int run = 0; run < kRuns; ++run) {
    vellumtide::testing::TempDir home;
    vellumtide::testing::AppProcess app(VELLUMTIDE_TRAY_PROGRAM, vellumtide::testing::app_environment(home.path()));
    if (app.wait_for("loaded main ").empty()) {
      std::fprintf(stderr, "run %d: the splash page never loaded\n%s", run, app.output().c_str());
      return 1;
    }
    shown.push_back(ms_between(app.started(), app.arrival("setup-done")));
    loaded.push_back(ms_between(app.started(), app.arrival("loaded main ")));
    const auto asked = std::chrono::steady_clock::now();
    app.terminate();
    if (app.wait_exit(30s) != 0) {
      std::fprintf(stderr, "run %d: the app did not exit with 0\n", run);
      return 1;
    }
    quit.push_back(ms_between(asked, std::chrono::steady_clock::now()));
  }
  const Json out = {
      {"runs", kRuns},
      {"start_to_window_shown_ms_median", median_ms(shown)},
      {"start_to_splash_loaded_ms_median", median_ms(loaded)},
      {"sigterm_to_exit_ms_median", median_ms(quit)},
      {"start_to_window_shown_ms", shown},
      {"start_to_splash_loaded_ms", loaded},
  };
  std::puts(out.dump().c_str());
  return 0;
}
