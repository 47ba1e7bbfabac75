/*
 * Starts the shell harness as a LineClient whose environment points it at the local backend and a
 * temporary home.
 */
#include "tests/tray/gui/harness_client.hpp"

namespace vellumtide::testing {

namespace {

std::vector<std::string> harness_environment(const FakeBackend& backend, const std::filesystem::path& home,
                                             const std::string& editor_path, const std::vector<std::string>& extra) {
  // VT_ entries of the calling shell are dropped so that they cannot steer the harness; the
  // caller's extras go in last and therefore win over the two set here.
  std::vector<std::string> env = child_environment(home, {"VT_"});
  env.push_back("VT_EDITOR_ORIGIN=" + backend.url());
  env.push_back("VT_EDITOR_URL=" + (editor_path.empty() ? "" : backend.url() + editor_path));
  set_entries(env, extra);
  return env;
}

}  // namespace

// No marker is given, so every output line is kept.
Harness::Harness(const std::filesystem::path& program, const FakeBackend& backend, const std::filesystem::path& home,
                 const std::string& editor_path, const std::vector<std::string>& extra_env)
    : LineClient(program, harness_environment(backend, home, editor_path, extra_env),
                 {.line_wait = kPageWait, .ask_wait = std::chrono::seconds(10), .exit_grace = std::chrono::seconds(10)}) {}

}  // namespace vellumtide::testing
