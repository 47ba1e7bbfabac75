#pragma once
// Runs vellumtide-tray of a test build with its control channel
// (VELLUMTIDE_TRAY_TEST_CONTROL): its lines are the "@@ " answers. For the
// app's window tests and its start-up benchmark.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/tray/gui/line_client.hpp"

namespace vellumtide::testing {

// The environment of a launch: child_environment's without UBSAN_OPTIONS
// and VELLUMTIDE*, then NO_COLOR, the control channel, no update check
// leaving the machine, and WebKit's known sanitizer report suppressed; an
// `extra` entry ("NAME=value") replaces one of the same name or is added.
std::vector<std::string> app_environment(const std::filesystem::path& home, const std::vector<std::string>& extra = {});

class AppProcess : public LineClient {
 public:
  // Starts `program` at once with exactly `env`; killed at once when it
  // still runs at the end.
  AppProcess(const std::filesystem::path& program, std::vector<std::string> env)
      : LineClient(program, std::move(env),
                   {.marker = "@@ ", .line_wait = std::chrono::seconds(60), .ask_wait = std::chrono::seconds(20)}) {}
};

}  // namespace vellumtide::testing
