// The design-system side of `vellumtide sync` end to end: the built program
// against the local backend, its real watcher and the embedded validator
// under Node, the sync folder edited as a user or an agent edits it.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

struct DsSyncE2e : ::testing::Test {
  CliEnv cli;
  fs::path root = cli.home() / "sync";

  void SetUp() override {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"}],
      "projects": [],
      "designSystems": [
        {"_id": "ds_core", "workspaceId": "ws_team", "name": "Core", "slug": "core", "yaml": "name: Core\n",
         "updatedAt": 1}
      ]
    })"));
  }

  fs::path ds_dir() { return root / "team" / "_design-systems"; }

  // The backend's row of the design system with this id.
  Json row(const std::string& id) {
    const Json directory = cli.directory();
    for (const Json& ds : directory.at("designSystems"))
      if (ds.at("_id") == id)
        return ds;
    return nullptr;
  }
};

// Polls `done` every 50 ms (a request to the backend each time) until it
// holds or the limit passes.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred&& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(DsSyncE2e, AnEditedDesignSystemIsValidatedAndSyncRunsOn) {
  CliProcess sync({"sync", root.string()}, cli.env);
  sync.read_until("Press Ctrl+C to stop.", std::chrono::seconds(60));
  const fs::path yaml = ds_dir() / "core.yaml";
  ASSERT_EQ(read_text(yaml), "name: Core\n");

  // What an agent does: one line appended to the file.
  const std::string edited = "name: Core\ndescription: edited in the sync folder\n";
  write_text(yaml, edited);

  // The edit goes up, the checker runs ~3 s later, and its verdict reaches
  // the backend and the folder's status document.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    const std::string status_md = read_text(ds_dir() / "_status.md");
    if (status_md.find("checked by local build") == std::string::npos)
      return false;
    const Json ds = row("ds_core");
    return ds.at("yaml") == edited && ds.contains("status") && ds.at("status").at("source") == "daemon-watcher";
  })) << read_text(ds_dir() / "_status.md") << "\n"
      << row("ds_core").dump();

  // Still running: a second, later edit is checked too.
  const std::string again = edited + "# and again\n";
  write_text(yaml, again);
  const double first_check = row("ds_core").at("status").at("checkedAt").get<double>();
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    const Json ds = row("ds_core");
    return ds.at("yaml") == again && ds.at("status").at("checkedAt").get<double>() > first_check;
  })) << row("ds_core").dump();

  sync.signal(SIGINT);
  CliResult r = sync.finish();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("free()"), std::string::npos) << r.err;
}

TEST_F(DsSyncE2e, ADesignSystemCreatedWhileSyncRunsAppearsAtTheNextPull) {
  CliProcess sync({"sync", root.string()}, cli.env);
  sync.read_until("Press Ctrl+C to stop.", std::chrono::seconds(60));
  CliResult created =
      cli.run({"design-system", "create", "--workspace", "team", "--name", "Fresh Kit", "--framework", "react"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto asked = std::chrono::steady_clock::now();
  // The pull runs every 2 s while the workspace is active; allow for a busy
  // machine, not for a backed-off poll.
  EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(ds_dir() / "fresh-kit.yaml"); }));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  sync.signal(SIGINT);
  CliResult r = sync.finish();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  RecordProperty("appeared_after_s", std::to_string(waited));
}

// A workspace quiet for a while polls every 16 s and later every 90 s: the
// program's own create asks the running sync for a pass at once.
TEST_F(DsSyncE2e, ADesignSystemCreatedWhileThePollIsBackedOffAppearsAtOnce) {
  cli.env["VELLUMTIDE_LOG"] = "info,vellumtide_sync_core::workspace_sync_engine=debug";
  CliProcess sync({"sync", root.string()}, cli.env);
  sync.read_until("Press Ctrl+C to stop.", std::chrono::seconds(60));
  // Three quiet passes 2 s apart, then 4 s, then 8 s: the next comes 16 s
  // after this line.
  sync.read_until("[ws:ws_team] idle, backing off poll 8000ms → 16000ms", std::chrono::seconds(90));
  CliResult created =
      cli.run({"design-system", "create", "--workspace", "team", "--name", "Fresh Kit", "--framework", "react"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(within(std::chrono::seconds(8), [&] { return fs::exists(ds_dir() / "fresh-kit.yaml"); }));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_NE(read_text(ds_dir() / "fresh-kit.yaml").find("Fresh Kit"), std::string::npos);
  sync.signal(SIGINT);
  CliResult r = sync.finish();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  RecordProperty("appeared_after_s", std::to_string(waited));
}

}  // namespace
}  // namespace vellumtide::testing
