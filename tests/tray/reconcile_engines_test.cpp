// The desktop app's reconcile pass with the real engines against the local
// backend: folders written, a save through the real inotify watcher reaching
// the backend's yjs document, and a removal archived.

#include "tray/reconcile.hpp"

#include <chrono>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/tray_test_support.hpp"

namespace vellumtide::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Seeds the backend with three workspaces and ten projects, signs in and sets the sync folder, so
// that a test only has to run the pass and look at the disk, the app state and the backend's
// document. The first test follows a file save outwards to the backend; the second drops a project
// from the listing and follows its folder into the archive. The destructor stops the engines while
// the runtime and backend they use still exist.
struct ReconcileEnginesTest : ::testing::Test {
  testing::TempHome home;
  testing::FakeBackend backend;
  runtime::Runtime rt{4};
  AppState state{{.stop_deadline = 3s}};
  fs::path root = home.path() / "Vellumtide";
  Json workspaces = Json::array();
  Json projects = Json::array();

  ReconcileEnginesTest() {
    for (int w = 1; w <= 3; ++w)
      workspaces.push_back(
          {{"_id", fmt::format("w{}", w)}, {"slug", fmt::format("ws{}", w)}, {"name", fmt::format("Ws {}", w)},
           {"role", "owner"}});
    for (int p = 1; p <= 10; ++p) {
      // p % 3 spreads the projects: p01 goes to 1 + 1 = ws2, p03 to ws1, p05 to ws3. A project's
      // number is therefore not its workspace's number.
      const int w = 1 + p % 3;
      const std::string id = fmt::format("p{:02}", p);
      projects.push_back({{"_id", id}, {"slug", fmt::format("app{}", p)}, {"name", fmt::format("App {}", p)},
                          {"workspaceId", fmt::format("w{}", w)}, {"workspaceSlug", fmt::format("ws{}", w)}});
      // Gives each project one state, so its folder gets a source file that a test can edit.
      Json body_state = {{"id", id + "_s1"}, {"name", "Cart"}, {"code", "<div>Cart</div>"}};
      backend.control("POST", "/_control/projects/body",
                      {{"projectId", id}, {"body", {{"meta", {{"name", id}}}, {"states", Json::array({body_state})}}}});
    }
    backend.control("POST", "/_control/directory", {{"workspaces", workspaces}, {"projects", projects}});
    test_support::sign_in(rt, state, backend, auth::current_store());
    rt.block_on(state.set_folder(root));
  }
  ~ReconcileEnginesTest() override { rt.block_on(state.stop_all()); }
};

TEST_F(ReconcileEnginesTest, APassWritesEveryFolderAndASaveReachesTheBackend) {
  rt.block_on(reconcile_projects(state));
  for (const Json& project : projects) {
    const fs::path folder = root / project.at("workspaceSlug").get<std::string>() / project.at("slug").get<std::string>();
    SCOPED_TRACE(folder.string());
    EXPECT_TRUE(fs::exists(folder / "project.json"));
    EXPECT_TRUE(fs::exists(folder / "states" / "_order.json"));
  }
  for (int w = 1; w <= 3; ++w)
    EXPECT_TRUE(fs::is_directory(root / fmt::format("ws{}", w) / "_design-systems"));

  // The pass started the root watcher, which routes saves to the engines it
  // registered.
  EXPECT_TRUE(rt.block_on([](AppState& state) -> asio::awaitable<bool> {
    auto inner = co_await state.inner.lock();
    co_return inner->root_watcher.has_value();
  }(state)));
  // p01 has the slug app1 and lies in workspace 1 + 1 % 3 = 2.
  const fs::path states = root / "ws2" / "app1" / "states";
  fs::path source;
  // The source file is found by its extension, which also passes over _order.json.
  for (const auto& entry : fs::directory_iterator(states))
    if (entry.path().extension() == ".jsx")
      source = entry.path();
  ASSERT_FALSE(source.empty());
  testing::write_text(source, "<div>Cart, saved in the folder</div>");
  // The save passes through the watcher and an engine in the background, so the backend is polled,
  // for up to 20 seconds.
  EXPECT_TRUE(testing::eventually(
      [&] {
        const Json doc = backend.control("POST", "/_control/yjs/doc", {{"projectId", "p01"}}).at("json");
        return doc.dump().find("Cart, saved in the folder") != std::string::npos;
      },
      20s))
      << "the save never reached the backend's document";
}

TEST_F(ReconcileEnginesTest, APassAfterAProjectLeftArchivesItsFolder) {
  rt.block_on(reconcile_projects(state));
  // projects[4] is p05, in ws3. Its folder must exist first, or its absence later would prove
  // nothing.
  ASSERT_TRUE(fs::exists(root / projects[4].at("workspaceSlug").get<std::string>() / "app5" / "project.json"));
  Json fewer = Json::array();
  for (const Json& project : projects)
    if (project.at("_id") != "p05")
      fewer.push_back(project);
  // ws3 keeps p02 and p08 in the new list, so a single project leaves and not a whole workspace.
  backend.control("POST", "/_control/directory", {{"projects", fewer}});
  rt.block_on(reconcile_projects(state));
  const std::string gone = projects[4].at("workspaceSlug").get<std::string>();
  EXPECT_FALSE(fs::exists(root / gone / "app5"));
  bool archived = false;
  // The rest of the name after "app5-" is not known here, so the entry is found by prefix. The
  // directory check comes first because the iterator throws on a missing path.
  if (fs::is_directory(root / "_archived" / gone))
    for (const auto& entry : fs::directory_iterator(root / "_archived" / gone))
      archived = archived || (entry.path().filename().string().rfind("app5-", 0) == 0 &&
                              fs::exists(entry.path() / "project.json"));
  EXPECT_TRUE(archived);
  // The state comes in as a parameter because a coroutine keeps its parameters in its own frame,
  // but not its lambda's captures.
  auto engines = rt.block_on([](AppState& state) -> asio::awaitable<std::size_t> {
    auto inner = co_await state.inner.lock();
    co_return inner->engines.size();
  }(state));
  EXPECT_EQ(engines, 9u);
}

}  // namespace
}  // namespace vellumtide::tray
