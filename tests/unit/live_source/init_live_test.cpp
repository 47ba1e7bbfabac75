/*
 * Runs init_live against a fake backend and a temporary HOME, and checks what it leaves behind on
 * both sides. A test scripts the answers to the list and create calls, runs the registration to
 * its end, and then reads the result, the recorded calls and the three local records: sidecar,
 * registry and folder sources. Answers have to be scripted before the run that uses them. The
 * cases show the order of the work: local checks, the list call, sidecar and registry, the create
 * call, and the folder binding last.
 */
#include "core/live_source/init_live.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/folder_sources.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::init {
namespace {
namespace fs = std::filesystem;
using testing::error_of;
using json::Json;

constexpr const char* kList = "designSystems:listForWorkspace";
constexpr const char* kCreate = "designSystems:create";

// A repository with a manifest, a temporary HOME and the fake backend whose
// two design-system calls answer what a test scripts.
struct InitLiveTest : ::testing::Test {
  // Members are initialised in the order they are declared, so backend has to stay above client,
  // which takes its URL, and scratch above root and manifest, which are built from it.
  runtime::Runtime rt{2};
  testing::FakeBackend backend;
  convex_client::ConvexHttpClient client{backend.url()};
  testing::TempHome home;
  testing::TempDir scratch;
  // Canonical, so the paths compared in the records still match on a system whose temporary
  // directory is reached through a symlink.
  fs::path root = fs::canonical(scratch.path()) / "acme-ui";
  fs::path manifest = root / "vellumtide.yaml";
  FixedClock clock;

  // Signs the client in with the fake backend's session and lays out a small React repository. The
  // manifest is written before its times are set, as a later write would give it a current time
  // again.
  InitLiveTest() {
    Json session = backend.session();
    client.with_token(session["token"].get<std::string>()).with_refresh_token(session["refreshToken"].get<std::string>());
    testing::write_text(root / "src/index.tsx", "export const Button = 1;\n");
    testing::write_text(manifest, "name: Acme\nbuild:\n  framework: react\n  entry: src/index.tsx\n");
    // Sets access and modification time to second 1,000,000, long past, so that any later touch of
    // the manifest shows in bumped().
    const struct timespec old_times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ::utimensat(AT_FDCWD, manifest.c_str(), old_times, 0);
  }

  // Scripts a successful answer for calls that match the path. Failures are scripted by hand in
  // the tests, since they need another status.
  void reply(const char* path, const Json& value) {
    backend.script({{"match", path}, {"json", {{"status", "success"}, {"value", value}}}});
  }
  static Json row(const std::string& slug, const std::string& yaml) {
    return {{"_id", "ds_old"}, {"workspaceId", "ws"}, {"name", "Old"}, {"slug", slug}, {"yaml", yaml}, {"updatedAt", 1}};
  }
  // Blocks until init_live has finished. A refusal comes out as an exception, which the tests turn
  // into text with error_of.
  LiveRegistration run(std::string slug, fs::path repo, ManifestSource source, bool run_install_scripts = false) {
    return rt.block_on(
        init_live(client, "ws", std::move(repo), std::move(slug), std::move(source), run_install_scripts, clock));
  }
  LiveRegistration run(std::string slug = "acme") { return run(std::move(slug), root, ExistingManifest{manifest}); }
  // Gives the argument object of each call to the path, in the order recorded. The body is stored
  // as text and its `args` is an array whose first element is the object; a body of another shape
  // throws and fails the test.
  std::vector<Json> args_of(const char* path) {
    std::vector<Json> out;
    for (const Json& entry : backend.calls_to(path))
      out.push_back(json::parse_strict(entry.at("body").get<std::string>()).at("args").at(0));
    return out;
  }
  // An untouched manifest sits at exactly 1,000,000 and gives false, and so does one that can't be
  // read.
  bool bumped() const {
    struct stat st{};
    return ::stat(manifest.c_str(), &st) == 0 && st.st_mtim.tv_sec > 1'000'000;
  }
};

TEST_F(InitLiveTest, ANewSlugCreatesTheDesignSystemAndItsRecords) {
  reply(kList, Json::array());
  // The server answers with another slug than the one asked for. The result carries `acme-2`,
  // while the sidecar and the registry below keep the requested `acme`.
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme-2"}});
  const LiveRegistration result = run();
  EXPECT_EQ(result, (LiveRegistration{"ds_new", "acme-2", "./vellumtide.yaml", false, false}));

  const std::vector<Json> created = args_of(kCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], (Json{{"workspaceId", "ws"},
                              {"name", "Acme"},
                              {"yaml", "name: Acme\n"},  // without the build block
                              {"slug", "acme"},
                              {"repoSource", {{"kind", "folder"}, {"label", "acme-ui"}}}}))
      << "no framework for react";

  EXPECT_EQ(sidecar::read(root)->design_systems,
            (std::vector<sidecar::SidecarEntry>{{"ws", "acme", "./vellumtide.yaml", 1'700'000'000'000.0}}));
  EXPECT_EQ(registry::read(), (std::vector<registry::RegistryEntry>{{"ws", "acme", root}}));
  const std::vector<folder_sources::FolderSourceEntry> folders = folder_sources::read();
  ASSERT_EQ(folders.size(), 1u);
  // This record is keyed by the server's id `ds_new`, so it can only be written once the create
  // call has answered.
  EXPECT_EQ(folders[0], (folder_sources::FolderSourceEntry{"ws", "ds_new", root, "./vellumtide.yaml", "acme-ui",
                                                           1'700'000'000'000}));
  EXPECT_TRUE(bumped());
  EXPECT_EQ(live_init_result_json(result).dump(),
            R"({"designSystemId":"ds_new","slug":"acme-2","alreadyInitialised":false,)"
            R"("manifestPath":"./vellumtide.yaml","generatedManifest":false})");
}

TEST_F(InitLiveTest, TheInstallScriptChoiceIsKeptInThisMachinesRecordOnly) {
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme"}});
  run("acme", root, ExistingManifest{manifest}, true);
  EXPECT_EQ(registry::read(), (std::vector<registry::RegistryEntry>{{"ws", "acme", root, true}}));
  // The flag went to the registry; the manifest, which is shared with the repository, must not
  // gain it.
  EXPECT_FALSE(testing::has(testing::read_text(manifest), "runInstallScripts"));
  // Registering again without the flag takes the choice back.
  reply(kList, Json::array({row("acme", "source:\n  kind: live\n")}));
  run();
  EXPECT_EQ(registry::read(), (std::vector<registry::RegistryEntry>{{"ws", "acme", root, false}}));
}

TEST_F(InitLiveTest, AVueManifestSendsItsFramework) {
  testing::write_text(manifest, "build:\n  framework: vue\n  entry: src/index.tsx\n");
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme"}});
  run();
  EXPECT_EQ(args_of(kCreate).at(0).value("framework", ""), "vue");
}

TEST_F(InitLiveTest, AnExistingLiveRowOfThisFolderIsRebound) {
  registry::upsert({"ws", "acme", root / "." / ""});  // the same folder, spelt differently
  reply(kList, Json::array({row("acme", "source:\n  kind: live\n")}));
  const LiveRegistration result = run();
  EXPECT_EQ(result, (LiveRegistration{"ds_old", "acme", "./vellumtide.yaml", true, false}));
  EXPECT_TRUE(args_of(kCreate).empty());
  EXPECT_EQ(registry::read(), (std::vector<registry::RegistryEntry>{{"ws", "acme", root}}));
  EXPECT_EQ(sidecar::read(root)->design_systems.size(), 1u);
  EXPECT_TRUE(folder_sources::read().empty()) << "the folder binding is written only on creation";
  EXPECT_TRUE(bumped());
}

TEST_F(InitLiveTest, RefusalsWriteNoRecord) {
  struct {
    std::string_view why;
    Json rows;
    std::optional<fs::path> registered_at;
    std::string error;
  } cases[] = {
      {"a non-live row", Json::array({row("acme", "source:\n  kind: npm\n")}), std::nullopt,
       "Slug `acme` already exists in this workspace as a non-local design system. Either delete it first or choose "
       "a different slug."},
      {"a live row registered to another folder", Json::array({row("acme", "source:\n  live: true\n")}),
       fs::path("/elsewhere/repo"),
       "Slug `acme` is already registered to a different repo at /elsewhere/repo. Run `import` from there, or remove "
       "that registration first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears what an earlier case left under HOME, so the registry count below belongs to this
    // case alone.
    fs::remove_all(home.path() / ".vellumtide");
    if (c.registered_at)
      registry::upsert({"ws", "acme", *c.registered_at});
    reply(kList, c.rows);
    EXPECT_EQ(error_of([&] { run(); }), c.error);
    EXPECT_EQ(sidecar::read(root), std::nullopt);
    // The one entry in the second case is the one planted above; the refused run added none.
    EXPECT_EQ(registry::for_workspace("ws").size(), c.registered_at ? 1u : 0u);
    EXPECT_FALSE(bumped());
  }
  EXPECT_TRUE(args_of(kCreate).empty());
}

TEST_F(InitLiveTest, EarlyFailures) {
  // Two characters are below the minimum of three, so this fails before the backend is asked.
  EXPECT_EQ(error_of([&] { run("ab"); }), "slug must be 3–32 characters (got 2)");
  EXPECT_EQ(error_of([&] { run("acme", root / "gone", ExistingManifest{manifest}); }),
            "resolving repo root " + (root / "gone").string() + ": No such file or directory");
  EXPECT_TRUE(args_of(kList).empty()) << "no backend call before the checks pass";

  // The call itself succeeds but its value is an object instead of a list, so the failure comes
  // from parsing, under the prefix of the listing step.
  reply(kList, Json{{"not", "a list"}});
  const std::string listing = error_of([&] { run(); });
  EXPECT_TRUE(listing.starts_with("listing workspace design systems: parsing listForWorkspace: ")) << listing;
  EXPECT_EQ(sidecar::read(root), std::nullopt);
}

TEST_F(InitLiveTest, AFailedCreateLeavesTheRecords) {
  reply(kList, Json::array());
  backend.script({{"match", kCreate}, {"json", {{"status", "error"}, {"errorMessage", "quota reached"}}}});
  const std::string error = error_of([&] { run(); });
  EXPECT_TRUE(error.starts_with("creating the design system on the server: ")) << error;
  // Sidecar and registry are written before the create call and are not rolled back when it fails.
  // The folder binding comes after creation and so stays empty.
  EXPECT_EQ(sidecar::read(root)->design_systems.size(), 1u);
  EXPECT_EQ(registry::read().size(), 1u);
  EXPECT_TRUE(folder_sources::read().empty());
}

TEST_F(InitLiveTest, AFailedFolderBindingOnlyWarns) {
  // A lone `{` is not valid JSON, so reading the folder sources fails and the binding can't be
  // added.
  testing::write_text(home.path() / ".vellumtide/folder-sources.json", "{");
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme"}});
  logging::ScopedCapture capture;
  EXPECT_EQ(run().design_system_id, "ds_new");
  bool warned = false;
  // Both level and prefix have to match on the same line; the parse error's own wording is left
  // open.
  for (const auto& line : capture.sink().lines())
    warned |= line.level == spdlog::level::warn &&
              line.message.starts_with("live init: could not record the folder binding error=parsing ");
  EXPECT_TRUE(warned);
  EXPECT_TRUE(bumped());
}

}  // namespace
}  // namespace vellumtide::live_source::init
