#pragma once
// Runs the shell harness (tests/tray/gui/shell_harness.cpp) for the window
// tests and the shell's benchmark: a temporary HOME and XDG_RUNTIME_DIR and
// the editor origin pointed at the local backend; every line it writes is
// kept.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_backend.hpp"
#include "tests/tray/gui/line_client.hpp"

namespace vellumtide::testing {

// Real-time waits stay short, but a loaded machine running the sanitized
// WebKit processes needs a few seconds for a first page.
inline constexpr std::chrono::seconds kPageWait{30};

class Harness : public LineClient {
 public:
  // `editor_path`: what load_editor answers, on the backend; empty: it
  // answers "offline". An `extra_env` entry ("NAME=value") replaces one of
  // the same name or is added. At the end its input is closed (the harness
  // then exits), and it is killed after 10 s.
  Harness(const std::filesystem::path& program, const FakeBackend& backend, const std::filesystem::path& home,
          const std::string& editor_path, const std::vector<std::string>& extra_env = {});
};

}  // namespace vellumtide::testing
