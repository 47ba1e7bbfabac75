// One project syncing both ways: a started engine and its folder, the fake
// backend, and a second editor running the npm yjs package under Node.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/json.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/sync_engine.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::sync_engine {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::milliseconds;
using testing::eventually;

const std::string kProject = "proj_e2e";

// The peer as the hosted editor: rebuilds the document from the log,
// edits, appends (tests/fake-backend/peer.js).
Json peer(const testing::FakeBackend& backend, std::vector<std::string> args) {
  platform::Command command("node");
  command.arg(VELLUMTIDE_SOURCE_DIR "/tests/fake-backend/peer.js").arg(backend.url()).arg(kProject);
  command.append_args(args);
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  const auto out = platform::run_sync(command, {.timeout = std::chrono::seconds(30)});
  if (!out.status.success())
    throw Error("peer failed: " + out.stderr_bytes);
  return json::parse_strict(out.stdout_bytes);
}

// The folder writer moves a replaced state file aside before writing the
// new one, so the file can be missing for a moment.
std::string text_or_empty(const fs::path& path) {
  try {
    return testing::read_text(path);
  } catch (const std::exception&) {
    return {};
  }
}

TEST(ProjectSyncEndToEnd, EditsTravelBetweenTheFolderAndAYjsPeer) {
  runtime::Runtime rt(2);
  testing::FakeBackend backend;
  testing::TempDir home;
  const fs::path project = home / "acme" / "checkout";
  const fs::path cart = project / "states" / "cart.jsx";
  const std::string seeded = "export default function Cart() {\n  return <div>Cart</div>;\n}\n";
  backend.control("POST", "/_control/projects/body",
                  {{"projectId", kProject},
                   {"body",
                    {{"meta", {{"name", "Checkout"}}},
                     {"states", {{{"id", "s1"}, {"name", "Cart"}, {"code", seeded}}}}}}});

  auto engine = rt.block_on(SyncEngine::start({
      .project_id = kProject,
      .project_dir = project,
      .client = convex_client::ConvexHttpClient(backend.url()),
      .session_id = "vellumtide-daemon:e2e",
      .executor = rt.executor(),
      .timings = {.flush_settle = milliseconds(20),
                  .flush_retry_initial = milliseconds(100),
                  .flush_retry_max = milliseconds(400),
                  .pull_initial = milliseconds(50),
                  .pull_max = milliseconds(200),
                  .disk_settle = milliseconds(20),
                  .status_settle = milliseconds(50),
                  .rescan_interval = milliseconds(100)},
  }));
  struct StopAtEnd {
    runtime::Runtime& rt;
    std::shared_ptr<SyncEngine>& engine;
    ~StopAtEnd() { rt.block_on(engine->stop()); }
  } stop_at_end{rt, engine};

  // An empty project is seeded from its body, and start writes it.
  EXPECT_EQ(text_or_empty(cart), seeded);
  EXPECT_EQ(text_or_empty(project / "project.json").find("\"name\": \"Checkout\"") != std::string::npos, true);

  // The peer's edit reaches the file.
  const std::string from_peer = "export default function Cart() {\n  return <div>Cart (peer)</div>;\n}\n";
  peer(backend, {"set-code", "s1", from_peer});
  ASSERT_TRUE(eventually([&] { return text_or_empty(cart) == from_peer; }, milliseconds(10'000)))
      << text_or_empty(cart);

  // An edit of the file reaches the log, and the peer reads what the file
  // holds. The pause keeps the edit's time stamp after the engine's write.
  std::this_thread::sleep_for(milliseconds(20));
  const std::string from_file = "export default function Cart() {\n  return <div>Cart (saved in the editor)</div>;\n}\n";
  testing::write_text(cart, from_file);
  ASSERT_TRUE(eventually(
      [&] {
        const Json doc = backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}}).at("json");
        return doc.at("states").size() == 1 && doc.at("states")[0].value("code", "") == from_file;
      },
      // A saturated machine (the whole suite at once, under the sanitizer)
      // can hold the save past the watcher's first chance; the rescan takes
      // it within 20 s. A lost save never arrives.
      milliseconds(30'000)));
  EXPECT_EQ(peer(backend, {"read", "s1"}).at("code"), testing::read_text(cart));
  EXPECT_EQ(testing::read_text(cart), from_file);
}

}  // namespace
}  // namespace vellumtide::sync_engine
