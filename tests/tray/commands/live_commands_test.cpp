// The live design-system commands: registration only of a repository the
// user picked (or already registered there), the core's records and errors
// passed through, and the listing's join of engines, registry, sidecars and
// manifests.

#include "tray/commands/live_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/sync/host_services.hpp"
#include "tests/support/errors.hpp"
#include "tests/tray/commands/command_fixture.hpp"
#include "tray/commands/import_commands.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;
namespace registry = live_source::registry;
namespace sidecar = live_source::sidecar;
using json::Json;
using json::OrderedJson;
using workspace_sync_engine::DsRowSnapshot;

// A component repository two levels below a temporary folder.
struct LiveCommandsTest : CommandTest {
  // Members are built in order of declaration, and repo's initialiser writes into this folder, so
  // it has to come first.
  vellumtide::testing::TempDir scratch;
  fs::path repo = make_repo("work/acme-ui");

  // Lays out the files that full_settings names: the entry, the frame component, the shared SCSS
  // and the Tailwind stylesheet, along with a package.json. The resolved path is returned because
  // the registry and the answers are compared with it.
  fs::path make_repo(const std::string& rel) {
    vellumtide::testing::write_text(scratch / rel / "package.json", R"({"name":"acme-ui","version":"1.0.0"})");
    vellumtide::testing::write_text(scratch / rel / "src/index.tsx", "export const Button = () => null;\n");
    vellumtide::testing::write_text(scratch / rel / "src/Frame.tsx", "export default ({children}) => children;\n");
    vellumtide::testing::write_text(scratch / rel / "src/styles.scss", "$c: red;\n");
    vellumtide::testing::write_text(scratch / rel / "src/globals.css", "@tailwind base;\n");
    return fs::canonical(scratch / rel);
  }
  // Gives the local backend one workspace, ws_1, and an empty list of design systems, so the first
  // registration in a test has to create its own.
  void seed_workspace() {
    local_backend().control("POST", "/_control/directory",
                            {{"workspaces", Json::array({{{"_id", "ws_1"}, {"slug", "acme"}, {"name", "Acme"}, {"role", "owner"}}})},
                             {"designSystems", Json::array()}});
  }
  // Every page setting of `init_live`.
  Json full_settings(const fs::path& root) {
    // The paths are relative to the root. Null marks a setting the page leaves open, and
    // runInstallScripts is true so that it differs from the default and can be traced into the
    // registry.
    return {{"repoRoot", root.string()},
            {"workspaceId", "ws_1"},
            {"slug", "acme-kit"},
            {"entry", "src/index.tsx"},
            {"frameComponent", "src/Frame.tsx"},
            {"name", "Acme Kit"},
            {"framework", "react"},
            {"installCwd", nullptr},
            {"installCommand", "npm ci --ignore-scripts"},
            {"packageManager", nullptr},
            {"skipInstall", nullptr},
            {"runInstallScripts", true},
            {"workspaceBuildCommand", nullptr},
            {"scssShared", Json::array({"src/styles.scss"})},
            {"scssLoadPaths", Json::array({"src"})},
            {"aliases", Json::array({{{"name", "@ui"}, {"path", "src"}}})},
            {"tailwindMode", "v4"},
            {"tailwindGlobalsCss", Json::array({"src/globals.css"})},
            {"tailwindConfig", nullptr},
            {"cssEngine", nullptr},
            {"pandaConfig", nullptr}};
  }
  // Counts from the start of the test, so expected numbers add up over successive calls.
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& event : app.platform->events())
      n += event.name == name ? 1 : 0;
    return n;
  }
};

// The manifest the full settings render: every page setting lands in its
// key, the relative entry and frame joined to the picked root.
constexpr std::string_view kGoldenManifest = R"(# Local design system. Continuously rebuilt from your repo on every save.
#
# Vellumtide bundles your entry file with Vite on every save and uploads
# the bundle to the server. Collaborators fetch it from there — they don't
# need your repo or a running daemon.
#
# This file is the single source of truth for building — the desktop daemon
# reads it on every rebuild and `vellumtide publish` reads it from CI. Edit
# it and save and the daemon rebuilds. As you expose new components from the
# entry, add them to `scope:` so the canvas can reference them by name.

name: Acme Kit
source:
  live: true

scope: []

build:
  framework: react
  entry: ./src/index.tsx
  frame: ./src/Frame.tsx
install:
  installCommand: npm ci --ignore-scripts
tailwind:
  build:
    mode: v4
    globalsCss:
      - src/globals.css
aliases:
  - name: "@ui"
    path: src
scssShared: src/styles.scss
scssLoadPaths:
  - src
)";

TEST_F(LiveCommandsTest, TheTableRunsTheseBodies) {
  // Each row expects an answer reached before any real work. Unregistering and listing do so
  // without a sign-in: the one reports a missing registry entry, the other finds no engines.
  struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"init_live", full_settings(repo), "Not signed in"},
      {"register_live_manifest",
       {{"repoRoot", repo.string()}, {"workspaceId", "w"}, {"slug", "s"}, {"manifestPath", "m"}},
       "Not signed in"},
      {"unregister_live_source", {{"workspaceId", "w"}, {"slug", "s"}}, "No registry entry for slug `s` in workspace `w`."},
      {"list_live_design_systems", {}, "[]"},
      {"list_workspaces", {}, "Not signed in"},
      {"suggest_tailwind_paths", {{"repoRoot", "relative"}}, "repoRoot must be an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(through_table(c.command, c.args), c.answer);
  }
  // The wording of this error is not pinned down; it is enough that the table gives the same one
  // as a direct call.
  EXPECT_EQ(through_table("trigger_live_build", {{"workspaceId", "w"}, {"slug", "s"}}),
            rejection(trigger_live_build, {{"workspaceId", "w"}, {"slug", "s"}}));
}

TEST_F(LiveCommandsTest, InitLiveRegistersAPickedRepository) {
  EXPECT_EQ(rejection(init_live, full_settings(repo)), "Not signed in");
  // The refusal for want of a sign-in has to come before anything is written into the repository.
  EXPECT_FALSE(fs::exists(repo / "vellumtide.yaml"));
  sign_in();
  seed_workspace();
  dialogs().push_pick(repo);  // the editor's set-up has the user pick it first
  // Both sides are dumped to text because the command answers an ordered JSON value and the
  // expectation is a plain one.
  ASSERT_EQ(call(pick_import_folder).dump(), Json(repo.string()).dump());
  vellumtide::testing::write_text(repo / "vellumtide.yaml", "name: stale\n");  // replaced: the overwrite flag is set

  const OrderedJson result = call(init_live, full_settings(repo));
  EXPECT_EQ(result.at("slug"), "acme-kit");
  EXPECT_EQ(result.at("alreadyInitialised"), false);
  EXPECT_EQ(result.at("manifestPath"), "./vellumtide.yaml");
  EXPECT_EQ(result.at("generatedManifest"), true);
  // The id is made up by the backend, so the test reads the created row back and builds the
  // expected answer around it.
  const Json created = local_backend().control("GET", "/_control/directory").at("designSystems");
  ASSERT_EQ(created.size(), 1u);
  // Comparing the dump also fixes the order of the keys, which at() would not notice. Doubled
  // braces are literal ones to fmt.
  EXPECT_EQ(result.dump(), fmt::format(R"({{"designSystemId":"{}","slug":"acme-kit","alreadyInitialised":false,)"
                                       R"("manifestPath":"./vellumtide.yaml","generatedManifest":true}})",
                                       created[0].at("_id").get<std::string>()));
  EXPECT_EQ(vellumtide::testing::read_text(repo / "vellumtide.yaml"), kGoldenManifest);
  // The last field is the permission to run install scripts, true here because the page asked for
  // it. It is kept in this machine's registry; the expected manifest has no line for it.
  EXPECT_EQ(registry::read(), (std::vector<registry::RegistryEntry>{{"ws_1", "acme-kit", repo, true}}));
  ASSERT_TRUE(sidecar::read(repo));
  EXPECT_EQ(sidecar::read(repo)->design_systems.at(0).slug, "acme-kit");
}

TEST_F(LiveCommandsTest, AbsentAndNullSettingsRegisterAlike) {
  sign_in();
  seed_workspace();
  authorise(repo);
  // The entry is given as an absolute path this time, unlike in full_settings, so both forms are
  // accepted.
  Json minimal{{"repoRoot", repo.string()}, {"workspaceId", "ws_1"}, {"slug", "kit"},
               {"entry", (repo / "src/index.tsx").string()}, {"framework", "react"}};
  call(init_live, minimal);
  const std::string absent = vellumtide::testing::read_text(repo / "vellumtide.yaml");
  // The same request is sent again with these keys present but null; aliases is then set to an
  // empty list, which must count as absent as well. Identical manifest text proves that neither
  // form leaves a trace.
  for (const char* key : {"skipInstall", "runInstallScripts", "aliases", "scssShared", "tailwindGlobalsCss", "name"})
    minimal[key] = nullptr;
  minimal["aliases"] = Json::array();
  call(init_live, minimal);
  EXPECT_EQ(vellumtide::testing::read_text(repo / "vellumtide.yaml"), absent);
  // Install scripts stay off unless the page turns them on, whether the key is missing or null.
  EXPECT_EQ(registry::read().at(0).run_install_scripts, false);
}

TEST_F(LiveCommandsTest, PandaWithoutImportsFailsAsTheRegistrationSays) {
  sign_in();
  seed_workspace();
  authorise(repo);
  // Panda is selected without naming an import, and the Tailwind settings are cleared so that it
  // is the one CSS engine in the request.
  Json settings = full_settings(repo);
  settings["cssEngine"] = "panda";
  settings["tailwindMode"] = nullptr;
  settings["tailwindGlobalsCss"] = nullptr;
  const std::string error = rejection(init_live, settings);
  // The message is searched for rather than compared whole, leaving room for context around it.
  // The missing manifest below shows that the settings are checked before the file is written.
  EXPECT_NE(error.find("--css-engine panda requires at least one --css-engine-import"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(repo / "vellumtide.yaml"));
}

// A page names folders; only one the user picked (or one already
// registered for that workspace and slug) is written into or registered.
TEST_F(LiveCommandsTest, ARepositoryThatWasNotPickedIsNeverTouched) {
  sign_in();
  seed_workspace();
  // A complete repository that already has its own manifest, so any stray write would show up in
  // the comparison of the whole tree.
  const fs::path other = make_repo("work/other-ui");
  authorise(repo);
  vellumtide::testing::write_text(other / "vellumtide.yaml", "name: Theirs\nbuild:\n  framework: react\n  entry: src/index.tsx\n");
  const auto before = tree_of(other);
  // The missing folder gets the same answer as the others, so a page cannot learn from it which
  // folders exist. A subfolder of the picked repository is not covered by that pick either.
  struct {
    const char* why;
    std::string root;
  } cases[] = {
      {"never picked", other.string()},
      {"inside a picked folder", (repo / "src").string()},
      {"missing", (scratch / "work/missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rejection(init_live, full_settings(c.root)), kNotPicked);
    // The manifest path is a real file in the other repository in every round, so the refusal
    // rests on the root and not on an unreadable manifest.
    Json manifest_args{{"repoRoot", c.root}, {"workspaceId", "ws_1"}, {"slug", "acme-kit"},
                       {"manifestPath", (other / "vellumtide.yaml").string()}};
    EXPECT_EQ(rejection(register_live_manifest, manifest_args), kNotPicked);
  }
  EXPECT_EQ(tree_of(other), before) << "byte for byte";
  EXPECT_TRUE(registry::read().empty());
  // No create request went out, so the pick is checked before the backend is contacted.
  EXPECT_EQ(local_backend().calls_to("designSystems:create").size(), 0u);
}

TEST_F(LiveCommandsTest, RegisterLiveManifestLoadsTheGivenFileAsItIs) {
  sign_in();
  seed_workspace();
  authorise(repo);
  // The file lies in the ui folder and its entry is relative to that folder, not to the root:
  // src/index.tsx means ui/src/index.tsx, which is written just below. The manifest path in the
  // answer is relative to the root instead.
  const std::string manifest = "name: Acme\nsource:\n  live: true\nbuild:\n  framework: react\n  entry: src/index.tsx\n";
  vellumtide::testing::write_text(repo / "ui/vellumtide.yaml", manifest);
  vellumtide::testing::write_text(repo / "ui/src/index.tsx", "export const Button = () => null;\n");
  Json args{{"repoRoot", repo.string()}, {"workspaceId", "ws_1"}, {"slug", "acme"},
            {"manifestPath", (repo / "ui/vellumtide.yaml").string()}};
  const OrderedJson first = call(register_live_manifest, args);
  EXPECT_EQ(first.at("manifestPath"), "./ui/vellumtide.yaml");
  EXPECT_EQ(first.at("generatedManifest"), false);
  EXPECT_EQ(vellumtide::testing::read_text(repo / "ui/vellumtide.yaml"), manifest) << "not rewritten";

  // A new run of the app knows no pick, but the registered root of this
  // workspace and slug may register again (and is rebound).
  auto fresh = std::make_shared<AppState>();
  shell::fake::FakeApp next{rt.executor(), fresh};
  run_task(fresh->set_auth(session));
  const OrderedJson again = rt.block_on(register_live_manifest(next.handle, args));
  EXPECT_EQ(again.at("alreadyInitialised"), true);
  // The same id comes back, so registering again binds to the existing design system instead of
  // creating a second one.
  EXPECT_EQ(again.at("designSystemId"), first.at("designSystemId"));
  // Same root, same workspace, different slug: the registry entry does not match, and without a
  // pick the call is refused.
  args["slug"] = "other-slug";
  EXPECT_EQ(vellumtide::testing::error_of([&] { rt.block_on(register_live_manifest(next.handle, args)); }), kNotPicked)
      << "registered for another slug only";
}

TEST_F(LiveCommandsTest, UnregisteringALiveSource) {
  EXPECT_EQ(rejection(unregister_live_source, {{"workspaceId", "ws_1"}, {"slug", "kit"}}),
            "No registry entry for slug `kit` in workspace `ws_1`.");
  // A call that removed nothing must not tell the page to reload its list.
  EXPECT_EQ(events_named("live-sources-changed"), 0u);

  const sidecar::SidecarEntry entry{"ws_1", "kit", "./vellumtide.yaml", 5};
  // Puts registry and sidecar back into the same starting state. It is needed before each round
  // because every successful call removes the registry entry.
  auto register_kit = [&] {
    registry::write({{"ws_1", "kit", repo}});
    sidecar::write(repo, {2, {entry}});
  };
  register_kit();
  const std::string sidecar_text = vellumtide::testing::read_text(sidecar::sidecar_path(repo));
  // With keepSidecar the registry entry goes but the file stays as it was. The answer still names
  // the sidecar's path, and the null error tells this apart from a failed attempt to strip it.
  EXPECT_EQ(call(unregister_live_source, {{"workspaceId", "ws_1"}, {"slug", "kit"}, {"keepSidecar", true}}).dump(),
            fmt::format(R"({{"registryRemoved":true,"sidecarStripped":false,"sidecarError":null,"sidecarPath":"{}",)"
                        R"("repoRoot":"{}"}})",
                        sidecar::sidecar_path(repo).string(), repo.string()));
  EXPECT_EQ(vellumtide::testing::read_text(sidecar::sidecar_path(repo)), sidecar_text);
  EXPECT_EQ(events_named("live-sources-changed"), 1u);

  register_kit();
  const OrderedJson stripped = call(unregister_live_source, {{"workspaceId", "ws_1"}, {"slug", "kit"}});
  EXPECT_EQ(stripped.at("sidecarStripped"), true) << "keepSidecar defaults to false";
  // Stripping takes the entry out of the file; the sidecar itself remains and can still be read.
  EXPECT_TRUE(sidecar::read(repo)->design_systems.empty());

  // A sidecar that cannot be read, so not rewritten: the registry entry
  // still goes, and the answer says why the sidecar stayed.
  register_kit();
  // The text breaks off inside a list, so parsing fails.
  vellumtide::testing::write_text(sidecar::sidecar_path(repo), "{\"version\": 2, \"designSystems\": [");
  const OrderedJson failed = call(unregister_live_source, {{"workspaceId", "ws_1"}, {"slug", "kit"}});
  EXPECT_EQ(failed.at("registryRemoved"), true);
  EXPECT_EQ(failed.at("sidecarStripped"), false);
  const std::string why = failed.at("sidecarError").get<std::string>();
  EXPECT_EQ(why.rfind("reading sidecar at " + sidecar::sidecar_path(repo).string() + ": ", 0), 0u) << why;
  EXPECT_TRUE(registry::read().empty());
  // One event for each of the three removals, including the one whose sidecar could not be
  // stripped, because the registry changed there too.
  EXPECT_EQ(events_named("live-sources-changed"), 3u);
}

TEST_F(LiveCommandsTest, ListingWorkspacesKeepsTheBackendsOrder) {
  EXPECT_EQ(rejection(list_workspaces), "Not signed in");
  sign_in();
  local_backend().control("POST", "/_control/directory", {{"workspaces", Json::array()}});
  EXPECT_EQ(call(list_workspaces).dump(), "[]");
  // Zed comes before Acme, which is neither sorted by name nor by id, so any sorting in the
  // command would show up.
  local_backend().control(
      "POST", "/_control/directory",
      {{"workspaces", Json::array({{{"_id", "w2"}, {"slug", "zed"}, {"name", "Zed"}, {"role", "member"}},
                                   {{"_id", "w1"}, {"slug", "acme"}, {"name", "Acme"}, {"role", "owner"}}})}});
  EXPECT_EQ(call(list_workspaces).dump(),
            R"([{"id":"w2","slug":"zed","name":"Zed","role":"member"},{"id":"w1","slug":"acme","name":"Acme","role":"owner"}])");
}

TEST_F(LiveCommandsTest, TriggeringABuildAnswersTheManifestPath) {
  // Nothing is registered yet, so some error is expected; its wording is left open.
  const std::string error = rejection(trigger_live_build, {{"workspaceId", "ws_1"}, {"slug", "kit"}});
  EXPECT_NE(error, "");
  vellumtide::testing::write_text(repo / "ui/vellumtide.yaml", "name: Kit\n");
  // The registry supplies the repository root and the sidecar the manifest path relative to it, so
  // the answer needs both: repo joined with "./ui/vellumtide.yaml".
  registry::write({{"ws_1", "kit", repo}});
  sidecar::write(repo, {2, {{"ws_1", "kit", "./ui/vellumtide.yaml", 5}}});
  const OrderedJson path = call(trigger_live_build, {{"workspaceId", "ws_1"}, {"slug", "kit"}});
  ASSERT_TRUE(path.is_string());
  // Both sides are resolved before comparing, as the joined path may still contain the "./" from
  // the sidecar.
  EXPECT_EQ(fs::canonical(path.get<std::string>()), fs::canonical(repo / "ui/vellumtide.yaml"));
  EXPECT_TRUE(fs::path(path.get<std::string>()).is_absolute());
}

TEST_F(LiveCommandsTest, SuggestingTailwindFiles) {
  // The .ts file is written first, yet the answer lists .js first: the order is that of the
  // conventions, not of the folder.
  vellumtide::testing::write_text(repo / "tailwind.config.ts", "x");
  vellumtide::testing::write_text(repo / "tailwind.config.js", "x");
  fs::create_directories(repo / "src/index.css");  // a folder of that name is no stylesheet
  vellumtide::testing::write_text(repo / "app/globals.css", "x");
  // The conventions are returned in full whether or not a file was found, so both answers below
  // share this text.
  const std::string conventions = R"("globalsConventions":["src/index.css","src/styles/globals.css",)"
                                  R"("src/app/globals.css","app/globals.css","styles/globals.css"],)"
                                  R"("configConventions":["tailwind.config.js","tailwind.config.ts",)"
                                  R"("tailwind.config.mjs","tailwind.config.cjs","tailwind.config.mts","tailwind.config.cts"])";
  EXPECT_EQ(call(suggest_tailwind_paths, {{"repoRoot", repo.string()}}).dump(),
            R"({"globals":["app/globals.css"],"config":["tailwind.config.js","tailwind.config.ts"],)" + conventions + "}");
  // A root that does not exist gives empty suggestions rather than an error. Only a relative root
  // is refused.
  EXPECT_EQ(call(suggest_tailwind_paths, {{"repoRoot", (scratch / "missing").string()}}).dump(),
            R"({"globals":[],"config":[],)" + conventions + "}");
  EXPECT_EQ(rejection(suggest_tailwind_paths, {{"repoRoot", "work/acme-ui"}}), "repoRoot must be an absolute path");
}

// ---- The listing ----

DsRowSnapshot ds(std::string id, std::string slug, bool live, std::string_view kind = "live") {
  DsRowSnapshot row;
  row.design_system_id = std::move(id);
  // Copied, not moved, because the next line still reads slug.
  row.slug = slug;
  row.display_name = "Name of " + slug;
  row.source_kind = kind;
  row.is_live = live;
  row.updated_at = 42;
  return row;
}

LiveEngineView view(std::string workspace_id, fs::path ds_dir, std::vector<DsRowSnapshot> rows) {
  // The third field is a function that returns the rows. The closure owns them and hands out a
  // copy per call, so a view can be asked more than once.
  return {std::move(workspace_id), std::move(ds_dir), [rows = std::move(rows)] { return rows; }};
}

WorkspaceStatus workspace_row(std::string id, std::string slug) {
  // Built before slug is moved from in the next statement.
  std::string name = "WS " + slug;
  return {.id = std::move(id), .slug = std::move(slug), .name = std::move(name)};
}

// The values differ from the defaults where that matters, such as vue in place of react. The
// second alias carries inline source instead of a path, and scssShared is written as a list, where
// the generated manifest above has a single value.
constexpr std::string_view kFullManifest =
    "name: Kit\n"
    "build:\n"
    "  framework: vue\n"
    "  entry: src/index.tsx\n"
    "  frame: src/Frame.tsx\n"
    "install:\n"
    "  installCommand: pnpm i\n"
    "scssShared:\n  - src/styles.scss\n"
    "scssLoadPaths:\n  - src\n"
    "aliases:\n"
    "  - name: '@ui'\n    path: src\n"
    "  - name: virtual:theme\n    source: export default {}\n"
    "tailwind:\n"
    "  build:\n"
    "    mode: v4\n"
    "    globalsCss:\n      - src/globals.css\n";

TEST_F(LiveCommandsTest, TheListingJoinsEnginesWithThisMachinesRecords) {
  const fs::path full = repo;
  const fs::path no_sidecar = make_repo("work/no-sidecar");
  const fs::path no_workspace_id = make_repo("work/old-sidecar");
  // Registered below but never created on disk, so its row must report a missing root.
  const fs::path deleted = scratch / "work/deleted";
  vellumtide::testing::write_text(full / "vellumtide.yaml", std::string(kFullManifest));
  sidecar::write(full, {2, {{"w_b", "alpha", "./vellumtide.yaml", 1700}}});
  // This sidecar entry has no workspace id. The slug matches, but that alone must not lend its
  // creation time to the row.
  sidecar::write(no_workspace_id, {2, {{std::nullopt, "old", "./vellumtide.yaml", 9}}});
  // The slug "kit" is left out on purpose: it is live in workspace w_a but has no entry here,
  // which makes it a design system built on another machine.
  registry::write({{"w_b", "alpha", full},
                   {"w_a", "gone", deleted},
                   {"w_a", "nosc", no_sidecar},
                   {"w_a", "old", no_workspace_id}});

  // Setting builtin_key is what keeps this row out of the listing. "zeta" has the same npm source
  // and no key, and is listed.
  DsRowSnapshot builtin = ds("d0", "core", false, "npm");
  builtin.builtin_key = "core";
  DsRowSnapshot alpha = ds("d1", "alpha", true);
  alpha.status = convex_client::DesignSystemStatus{.ok = true, .phase = "bundle", .checked_at = 5, .source = "daemon-watcher"};
  alpha.published_bundle = convex_client::PublishedBundle{.js_hash = "js1", .published_at = 7, .published_by = "me"};
  alpha.build_phase = workspace_sync_engine::BuildPhaseInfo{"bundling", 11};
  alpha.foreign_publish_observed_at = 3;
  // Neither the engines nor their rows are in the expected order, so the listing has to sort
  // across engines. The row of w_x cannot be shown because no workspace row gives its slug and
  // name.
  const std::vector<LiveEngineView> engines = {
      view("w_b", "/sync/beta/_design-systems", {alpha, builtin, ds("d2", "zeta", false, "npm")}),
      view("w_a", "/sync/acme/_design-systems",
           {ds("d3", "gone", true), ds("d4", "kit", true), ds("d5", "nosc", true), ds("d6", "old", true)}),
      view("w_z", "/sync/Zeta/_design-systems", {ds("d7", "ext", false, "css")}),
      view("w_x", "/sync/unknown/_design-systems", {ds("d8", "lost", true)}),  // no workspace row
  };
  const std::vector<WorkspaceStatus> workspaces = {workspace_row("w_a", "acme"), workspace_row("w_b", "beta"),
                                                   workspace_row("w_z", "Zeta")};
  const OrderedJson rows = live_design_system_rows(engines, workspaces);

  std::vector<std::string> order;
  for (const auto& row : rows)
    order.push_back(row.at("workspaceSlug").get<std::string>() + "/" + row.at("slug").get<std::string>());
  // Bytewise order puts the capital Z of "Zeta" (0x5A) before the small a of "acme" (0x61). Of the
  // nine rows put in, the built-in "core" and the orphaned "lost" are dropped, which leaves seven.
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta/ext", "acme/gone", "acme/kit", "acme/nosc", "acme/old",
                                             "beta/alpha", "beta/zeta"}))
      << "bytewise by workspace slug, then slug; built-ins and rowless engines left out";

  // What a locally registered row shows when no manifest can be read: lists are empty and switches
  // false, not null, so the page can use them directly.
  const std::string defaults =
      R"({"installCwd":null,"installCommand":null,"packageManager":null,"skipInstall":false,)"
      R"("runInstallScripts":false,"workspaceBuildCommand":null,"scssShared":[],"scssLoadPaths":[],"aliases":[],)"
      R"("tailwindMode":null,"tailwindGlobalsCss":[],"tailwindConfig":null})";
  // The return type is spelled out so that a reference into rows is returned; plain deduction
  // would copy the row. An unknown slug throws, which ends the test with that slug as the message.
  auto find = [&](std::string_view slug) -> const OrderedJson& {
    for (const auto& row : rows)
      if (row.at("slug") == slug)
        return row;
    throw Error(std::string(slug));
  };

  // An external row knows nothing about a repository, so the fields taken from the registry, the
  // sidecar and the build are null. The two file paths come from the engine's folder, and the time
  // 42 appears as 42.0 because it is a floating-point number.
  EXPECT_EQ(find("ext").dump(),
            R"({"designSystemId":"d7","workspaceId":"w_z","workspaceSlug":"Zeta","workspaceName":"WS Zeta","slug":"ext",)"
            R"("displayName":"Name of ext","category":"external","sourceKind":"css","framework":null,"repoRoot":null,)"
            R"("repoRootExists":null,"entry":null,"frameComponent":null,"install":null,"status":null,"publishedBundle":null,)"
            R"("foreignPublishObservedAt":null,"buildPhase":null,"yamlPath":"/sync/Zeta/_design-systems/ext.yaml",)"
            R"("statusMdPath":"/sync/Zeta/_design-systems/_status.md","sidecarPath":null,"createdAt":null,"updatedAt":42.0})");
  EXPECT_EQ(find("kit").at("category"), "liveBuiltElsewhere");
  EXPECT_EQ(find("kit").at("repoRoot"), nullptr);
  EXPECT_EQ(find("kit").at("install"), nullptr);

  // Three different gaps lead to the same result: the repository is gone, the sidecar is missing,
  // or its entry has no workspace id. The rows still count as local because the registry names
  // them, and the framework falls back to react.
  for (const char* slug : {"gone", "nosc", "old"}) {
    SCOPED_TRACE(slug);
    const OrderedJson& row = find(slug);
    EXPECT_EQ(row.at("category"), "liveOnThisMachine");
    EXPECT_EQ(row.at("framework"), "react");
    EXPECT_EQ(row.at("entry"), nullptr);
    EXPECT_EQ(row.at("install").dump(), defaults);
    EXPECT_EQ(row.at("createdAt"), nullptr) << "a sidecar entry without a workspace id matches nothing";
    // The path is worked out from the root and is given even when no sidecar exists there.
    EXPECT_EQ(row.at("sidecarPath"), (fs::path(row.at("repoRoot").get<std::string>()) / ".vellumtide/live.json").string());
  }
  EXPECT_EQ(find("gone").at("repoRootExists"), false);
  EXPECT_EQ(find("nosc").at("repoRootExists"), true);

  const OrderedJson& full_row = find("alpha");
  EXPECT_EQ(full_row.at("category"), "liveOnThisMachine");
  EXPECT_EQ(full_row.at("framework"), "vue");
  // Paths from the manifest are joined to its folder, so the page receives absolute ones for the
  // entry and the frame. The creation time comes from the sidecar, whose entry matches in
  // workspace and slug.
  EXPECT_EQ(full_row.at("entry"), (full / "src/index.tsx").string());
  EXPECT_EQ(full_row.at("frameComponent"), (full / "src/Frame.tsx").string());
  EXPECT_EQ(full_row.at("createdAt"), 1700);
  // The SCSS paths stay as written while the Tailwind stylesheet is made absolute. An alias with
  // inline source shows a placeholder in place of a path, so the source text itself is not sent.
  EXPECT_EQ(full_row.at("install").dump(),
            R"({"installCwd":null,"installCommand":"pnpm i","packageManager":null,"skipInstall":false,)"
            R"("runInstallScripts":false,"workspaceBuildCommand":null,"scssShared":["src/styles.scss"],)"
            R"("scssLoadPaths":["src"],"aliases":[{"name":"@ui","path":"src"},{"name":"virtual:theme","path":"<inline source>"}],)"
            R"("tailwindMode":"v4","tailwindGlobalsCss":[")" + (full / "src/globals.css").string() +
                R"("],"tailwindConfig":null})");
  EXPECT_EQ(full_row.at("status").at("phase"), "bundle");
  EXPECT_EQ(full_row.at("publishedBundle").dump(), R"({"jsHash":"js1","publishedAt":7.0,"publishedBy":"me"})");
  EXPECT_EQ(full_row.at("buildPhase").dump(), R"({"phase":"bundling","startedAtMs":11.0})");
  EXPECT_EQ(full_row.at("foreignPublishObservedAt"), 3);
}

TEST_F(LiveCommandsTest, AnUnreadableRegistryFailsTheListingOnlyWhenItIsNeeded) {
  // Cut-off JSON, so any attempt to read the registry must fail.
  vellumtide::testing::write_text(home.path() / ".vellumtide/live-sources.json", "[{");
  const std::vector<LiveEngineView> orphan = {view("w_x", "/sync/x/_design-systems", {ds("d1", "a", true)})};
  // With no engines, or with engines whose workspace is unknown, no row needs the registry, so the
  // damaged file goes unnoticed. Once w_x has a workspace row its live design system must be
  // looked up, and the error comes out.
  EXPECT_EQ(live_design_system_rows({}, {}), OrderedJson::array());
  EXPECT_EQ(live_design_system_rows(orphan, {workspace_row("w_a", "acme")}), OrderedJson::array());
  const std::string error =
      vellumtide::testing::error_of([&] { live_design_system_rows(orphan, {workspace_row("w_x", "x")}); });
  EXPECT_EQ(error.rfind("reading registry: ", 0), 0u) << error;
}

// The command itself, over a real workspace engine that pulled its rows
// from the local backend.
TEST_F(LiveCommandsTest, TheListingReadsTheStatesEngines) {
  EXPECT_EQ(call(list_live_design_systems).dump(), "[]") << "no engines";
  sign_in();
  vellumtide::testing::TempDir sync_root;
  // The two rows differ in their YAML: "kit" declares a live source and "ext" an npm package. The
  // engine has to derive the kind from that text.
  local_backend().control(
      "POST", "/_control/directory",
      {{"designSystems",
        Json::array({{{"_id", "d1"}, {"workspaceId", "w1"}, {"name", "Kit"}, {"slug", "kit"},
                      {"yaml", "name: Kit\nsource:\n  kind: live\n"}, {"updatedAt", 10}},
                     {{"_id", "d2"}, {"workspaceId", "w1"}, {"name", "Ext"}, {"slug", "ext"},
                      {"yaml", "name: Ext\nsource:\n  npm:\n    package: ext\n"}, {"updatedAt", 20}}})}});
  // Built after the sign-in, from the state, so the engine talks to the local backend as the
  // signed-in user.
  auto client = run_task(state->build_client());
  auto engine = workspace_sync_engine::WorkspaceSyncEngine::create(
      {.sync_root = sync_root.path(),
       .workspace = {.id = "w1", .name = "Acme", .slug = "acme", .role = "owner"},
       .client = *client,
       .session_id = "s",
       .services = host_services::workspace_services(),
       .executor = rt.executor()});
  // The rows must be pulled before the listing is called, because the command reads what the
  // engine holds.
  ASSERT_TRUE(run_task(engine->pull_and_apply()));
  registry::write({{"w1", "kit", repo}});
  // Engine and workspace row are added under one lock, since the listing drops an engine without a
  // matching row. The engine is passed by value, so the coroutine keeps its own reference while it
  // waits.
  run_task([](AppState& s, std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine> e) -> boost::asio::awaitable<void> {
    auto inner = co_await s.inner.lock();
    inner->ws_engines.push_back(std::move(e));
    inner->workspaces.push_back({.id = "w1", .slug = "acme", .name = "Acme"});
  }(*state, engine));
  const OrderedJson rows = call(list_live_design_systems);
  // An assertion that ends the test here, because the lines below index into both rows.
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // The backend listed "kit" first; sorting by slug puts "ext" ahead of it.
  EXPECT_EQ(rows[0].at("slug"), "ext");
  EXPECT_EQ(rows[0].at("category"), "external");
  EXPECT_EQ(rows[1].at("slug"), "kit");
  EXPECT_EQ(rows[1].at("category"), "liveOnThisMachine");
  EXPECT_EQ(rows[1].at("yamlPath"), (engine->ds_dir / "kit.yaml").string());
  EXPECT_EQ(rows[1].at("updatedAt"), 10);
  // The state holds another reference to the engine, so leaving the test body would not end it; it
  // is stopped here, while its sync folder still exists.
  engine->stop();
}

}  // namespace
}  // namespace vellumtide::tray::commands
