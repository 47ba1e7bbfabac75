// The main job's live loop with a real build: `vellumtide sync` runs against
// the local backend, `live register --wait` returns once the first build is
// published, a save rebuilds, and `live status --wait` and `live status`
// read the attempt back. Real npm and Vite: label npm.

#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"
#include "tests/npm/real_build_tools.hpp"

extern char** environ;

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kSyncBanner = "Press Ctrl+C to stop.\n";

// A command that waits for a real build: a first one installs for minutes
// on a loaded machine.
CliResult run_waiting(CliEnv& cli, const std::vector<std::string>& args) {
  CliProcess process(args, cli.env);
  return process.finish(std::chrono::minutes(12));
}

TEST(LiveRealBuildE2e, RegisterSaveAndStatusWaitAgainstTheLocalBackend) {
  if (const auto missing = missing_real_build_tools())
    GTEST_SKIP() << *missing;
  CliEnv cli;
  cli.env["VELLUMTIDE_LOG"] = "warn";  // the running sync's output is not read while the test waits
  // npm's settings and shared cache of the test run reach the builds.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const std::size_t eq = pair.find('=');
    const std::string name(pair.substr(0, eq));
    if (eq != std::string_view::npos && (name.starts_with("npm_config_") || name.starts_with("COREPACK_")))
      cli.env[name] = std::string(pair.substr(eq + 1));
  }
  cli.sign_in();
  cli.seed(Json::parse(R"({"workspaces": [{"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"}]})"));
  const fs::path repo = cli.home() / "src" / "ui";
  fs::create_directories(repo.parent_path());
  fs::copy(fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/ds-react-tw4", repo, fs::copy_options::recursive);
  write_text(repo / "vellumtide.yaml",
             "name: UI\nsource:\n  live: true\nscope:\n  - Button\n  - Card\nbuild:\n  framework: react\n"
             "  entry: src/index.ts\n");

  CliProcess sync({"sync", (cli.home() / "Vellumtide").string()}, cli.env);
  sync.read_until(std::string(kSyncBanner), std::chrono::seconds(60));

  const CliResult registered = run_waiting(cli, {"live", "register", "--repo-root", repo.string(), "--manifest",
                                        "vellumtide.yaml", "--slug", "acme-ui", "--workspace", "team", "--wait",
                                        "--timeout", "600", "--non-interactive"});
  const fs::path scratch = repo / ".vellumtide-live-build" / "acme-ui";
  const auto logs = [&] {
    std::string out;
    for (const char* name : {"install.log", "build.log"})
      if (fs::exists(scratch / name))
        out += read_text(scratch / name);
    return out;
  };
  EXPECT_EQ(registered.exit_code, 0) << registered.out << registered.err << logs();

  write_text(repo / "src/Card.tsx", "export function Card() { return <div className=\"p-2\">saved</div>; }\n");
  const CliResult waited = run_waiting(cli, {"live", "status", "--slug", "acme-ui", "--workspace", "team", "--wait", "--timeout",
                                    "600"});
  EXPECT_EQ(waited.exit_code, 0) << waited.out << waited.err;
  EXPECT_TRUE(waited.out.starts_with("`acme-ui`: ok")) << waited.out;

  const CliResult snapshot = cli.run({"live", "status", "--slug", "acme-ui", "--workspace", "team"});
  EXPECT_EQ(snapshot.exit_code, 0) << snapshot.err;
  EXPECT_FALSE(has(snapshot.out, "no build observed yet")) << snapshot.out;
  EXPECT_GE(cli.calls("designSystems:publishLiveBundle").size(), 1u);

  sync.signal(SIGINT);
  const CliResult stopped = sync.finish(std::chrono::seconds(120));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
}

}  // namespace
}  // namespace vellumtide::testing
