// One live build against the fake backend and a real engine record, with
// the checker and the bundle build replaced: how each way the run can end
// shows in its result, the backend calls, the engine, the marker and the
// echo window.

#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/importer/live_bundle_spec.hpp"
#include "core/live_source/build_echo.hpp"
#include "core/live_source/build_loop.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "tests/support/temp.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::live_source::build_loop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace wse = workspace_sync_engine;
using namespace std::chrono_literals;
using json::Json;
using wse::kWorkspace;

const std::string kJs = "const A = 1;\nexport { A };\n";
const std::string kCss = ".a{color:red}";
// The scope block is also part of what the server mirrors; the build block is stripped from `yaml`
// but kept in `manifestYaml`.
const std::string kManifest = "name: Kit\nscope:\n  - A\nbuild:\n  framework: react\n  entry: src/index.tsx\n";

// Builds what a bundle build would return. The texts are copied into the assets first and only
// then moved into js and css; the other order would leave the assets empty. bundle.js is always
// asset 0, which a case below relies on.
importer::bundler::BundleArtifacts artifacts(std::string js, std::optional<std::string> css) {
  importer::bundler::BundleArtifacts out;
  out.assets.push_back({"bundle.js", js, "application/javascript"});
  if (css)
    out.assets.push_back({"bundle.css", *css, "text/css"});
  out.js = std::move(js);
  out.css = std::move(css);
  return out;
}

// The record the server holds of an earlier publish. Without CSS the cssHash key is left out
// altogether, which is how a bundle without a stylesheet is told from one whose stylesheet
// changed.
Json published_bundle(const std::string& js, const std::optional<std::string>& css) {
  Json bundle = {{"jsHash", crypto::sha256_hex(js)}, {"publishedAt", 1.0}, {"publishedBy", "self"}};
  if (css)
    bundle["cssHash"] = crypto::sha256_hex(*css);
  return bundle;
}

// Fixture for one registered live source, `kit`, with its repository, server row and engine. Tests
// replace `schema` or `bundle` to steer a run, call build(), and then read the backend's recorded
// calls and the engine's state.
struct LiveBuildTest : wse::WorkspaceEngineTest {
  testing::TempHome home;
  testing::TempDir repo_dir;
  fs::path repo = repo_dir.path();
  // Where the run is expected to keep its work: a directory per slug inside the repository. The
  // fake build checks that it is given this path.
  fs::path scratch = repo / ".vellumtide-live-build/kit";

  // What the seams were given and answer.
  std::function<row_schema_check::SchemaCheck()> schema = [] { return row_schema_check::SchemaCheck{.ok = true}; };
  // The default build carries one warning with code `b1`, so tests can see that build warnings
  // reach the reported status.
  std::function<BuiltBundle()> bundle = [] { return BuiltBundle{artifacts(kJs, kCss), {{"b1", "from the build"}}}; };
  // The phase the engine showed at the moment each fake build ran, one entry per build.
  std::vector<std::optional<std::string>> phases_during_build;
  std::vector<bool> install_scripts;  // what each build was told
  int builds = 0;

  // The order matters: the registry and the sidecar tie the slug to the folder, and the server row
  // has to exist before the engine pulls. A slug without a pulled row fails as not yet
  // acknowledged.
  void SetUp() override {
    testing::write_text(repo / "src/index.tsx", "export const A = 1;\n");
    testing::write_text(repo / "vellumtide.yaml", kManifest);
    registry::upsert({kWorkspace, "kit", repo});
    sidecar::upsert_entry(repo, kWorkspace, {.slug = "kit", .manifest_path = "vellumtide.yaml", .created_at = 1});
    put_row(wse::ds_row("d1", "kit", 100, "name: Kit\n"));
    make_engine();
    ASSERT_TRUE(pull());
  }

  // Gives nullopt both when the engine has no `kit` row and when the row has no build phase, so it
  // can also be asked after the row was removed.
  std::optional<std::string> phase_now() {
    for (const auto& row : engine->ds_snapshot())
      if (row.slug == "kit" && row.build_phase)
        return row.build_phase->phase;
    return std::nullopt;
  }

  // Starts from the real seams and replaces only the checker and the bundle build. The
  // replacements read `schema` and `bundle` when they are called, so a test may change those
  // fields between builds.
  LiveBuildSeams seams() {
    LiveBuildSeams out = default_live_build_seams();
    out.check_schema = [this](std::string) -> asio::awaitable<row_schema_check::SchemaCheck> { co_return schema(); };
    out.build_bundle = [this](importer::bundler::LiveBundleSpec spec,
                              std::shared_ptr<process_registry::BuildProcessRegistry> registry,
                              bool run_install_scripts, importer::bundler::BuildGate gate) -> asio::awaitable<BuiltBundle> {
      // As a real build does before the repository's install.
      co_await importer::bundler::pass(gate);
      // Counted after the gate, so `builds` tells how many runs got as far as the repository's own
      // commands. A run refused by the schema check leaves it unchanged.
      ++builds;
      install_scripts.push_back(run_install_scripts);
      EXPECT_EQ(spec.scratch_dir, scratch);
      // The run has to hand over the engine's own registry; one of its own would be out of reach
      // when the engine shuts its processes down.
      EXPECT_EQ(registry, engine->build_registry);
      phases_during_build.push_back(phase_now());
      co_return bundle();
    };
    return out;
  }

  wse::BuildOutcome build() { return run(run_live_build(engine, "kit", seams(), clock)); }
  // The error's display, or "(no error)".
  std::string build_error(LiveBuildError::Kind expected) {
    // Only LiveBuildError is caught; another exception leaves the helper and fails the test. A
    // wrong kind is recorded as a failure, but the message is still returned for the caller to
    // compare.
    try {
      build();
    } catch (const LiveBuildError& e) {
      EXPECT_EQ(e.kind(), expected);
      return e.what();
    }
    return "(no error)";
  }
  // Lists the kinds in the order the calls reached the backend. The list covers all calls since
  // the last reset, not just those of the latest build.
  std::vector<std::string> build_state_kinds() {
    std::vector<std::string> kinds;
    for (const Json& args : args_of("designSystems:recordBuildState"))
      kinds.push_back(args["update"]["kind"]);
    return kinds;
  }
  // True only if a window was opened for the slug and has been given an end. A missing record
  // gives false, so this also proves that the run opened one. The lock is held while the record is
  // read.
  bool window_closed() {
    auto records = locks::lock_recover(build_echo::state().records);
    auto it = records->find({kWorkspace, "kit"});
    return it != records->end() && it->second.finished_at.has_value();
  }
  std::vector<Json> published() { return args_of("designSystems:publishLiveBundle"); }
  std::vector<Json> mirrors() { return args_of("designSystems:pushLiveManifest"); }
  // Holds only in tests that have had no successful start before, as it compares totals with zero.
  void expect_nothing_reported() {
    EXPECT_EQ(backend.calls_to("designSystems:recordBuildState").size(), 0u);
    EXPECT_EQ(backend.calls_to("designSystems:updateStatus").size(), 0u);
    EXPECT_EQ(builds, 0);
  }
};

// Breaks one precondition per case and expects the same outcome each time: a Setup error, no
// backend report, no build, no phase left over, and an echo window that was opened and closed
// again.
TEST_F(LiveBuildTest, SetupFailuresReportNothingAndBuildNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string display;
  };
  const Case cases[] = {
      {"not registered", [&] { registry::remove(kWorkspace, "kit"); },
       "setup error: slug `kit` isn't in the live-sources registry — was init-live run on this machine?"},
      {"manifest broken", [&] { testing::write_text(repo / "vellumtide.yaml", "name: Kit\n"); },
       "setup error: loading manifest `vellumtide.yaml` (pointed at by the sidecar): manifest at "},
      {"not acknowledged", [&] { remove_row("d1"); },
       "setup error: slug `kit` is registered locally but the server hasn't acknowledged it yet — retrying on the "
       "next sync"},
      {"built-in row",
       [&] {
         Json row = wse::ds_row("d1", "kit", 200, "name: Kit\n");
         // This key alone marks the row as built-in; the slug and manifest are the same as in the
         // healthy case.
         row["builtinKey"] = "shadcn";
         put_row(row);
       },
       "setup error: refusing to publish a bundle to a built-in design system row"},
      {"schema rejected",
       [&] {
         schema = [] {
           return row_schema_check::SchemaCheck{.ok = false,
                                                .summary = "Validation failed (phase: schema).\n  - a: bad\n"};
         };
       },
       "setup error: manifest `vellumtide.yaml` does not match the design-system schema the canvas enforces, so "
       "publishing it would blank every frame in this workspace.\n\nValidation failed (phase: schema).\n  - a: bad\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new engine and a pull make the changed server row count, and keep what the previous engine
    // knew out of this case.
    finish_engine();
    make_engine();
    pull();
    const std::string display = build_error(LiveBuildError::Kind::Setup);
    // rfind with position 0 returns 0 only if the text starts with the expected part. A prefix is
    // enough because the manifest case goes on with a temporary path.
    EXPECT_EQ(display.rfind(c.display, 0), 0u) << display;
    expect_nothing_reported();
    EXPECT_EQ(phase_now(), std::nullopt);
    EXPECT_TRUE(window_closed());
    // Back to a healthy registration for the next case.
    registry::upsert({kWorkspace, "kit", repo});
    testing::write_text(repo / "vellumtide.yaml", kManifest);
    put_row(wse::ds_row("d1", "kit", 100, "name: Kit\n"));
    schema = [] { return row_schema_check::SchemaCheck{.ok = true}; };
  }
}

// Builds twice with identical output. The first run uploads and publishes; the second finds both
// hashes unchanged and only sends the manifest.
TEST_F(LiveBuildTest, AChangedBundleIsPublishedAndTheSameBundleNextIsANoOp) {
  logging::ScopedCapture capture;
  const auto first = build();
  ASSERT_TRUE(std::holds_alternative<wse::BuildPublished>(first));
  const auto& result = std::get<wse::BuildPublished>(first);
  // The content hash is the SHA-256 of the JS alone; the CSS has its own hash in the publish call.
  EXPECT_EQ(result.content_hash, crypto::sha256_hex(kJs));
  EXPECT_EQ(result.js_bytes, kJs.size());
  EXPECT_EQ(result.css_bytes, kCss.size());
  EXPECT_EQ(phases_during_build, std::vector<std::optional<std::string>>{"build"});
  ASSERT_EQ(published().size(), 1u);
  const Json publish = published()[0];
  EXPECT_EQ(publish["designSystemId"], "d1");
  EXPECT_EQ(publish["jsHash"], crypto::sha256_hex(kJs));
  EXPECT_EQ(publish["cssHash"], crypto::sha256_hex(kCss));
  EXPECT_EQ(publish["bundleExports"], Json::array({"A"}));
  // The publish call carries the manifest text as it stands on disk, build block included.
  EXPECT_EQ(publish["manifestYaml"], kManifest);
  EXPECT_EQ(publish["hasFrame"], false);
  EXPECT_EQ(backend.calls_to("designSystems:generateBundleUploadUrls").size(), 1u);
  // The `phase` update marks the step from building to publishing, so it appears only when there
  // is something to publish.
  EXPECT_EQ(build_state_kinds(), (std::vector<std::string>{"starting", "phase", "ok"}));
  const Json starting = args_of("designSystems:recordBuildState")[0]["update"];
  EXPECT_EQ(starting["phase"], "build");
  EXPECT_EQ(starting["publisherKind"], "desktop");
  const Json status = args_of("designSystems:updateStatus").at(0)["status"];
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["warnings"][0]["code"], "b1");
  EXPECT_EQ(phase_now(), std::nullopt);
  EXPECT_TRUE(testing::read_text(scratch / "last-built.json").starts_with(R"({"maxMtimeMs":")"));
  // Read without another pull: the engine notes its own publish straight away, and the second
  // build below compares against this note.
  const auto known = engine->known_for_slug("kit");
  ASSERT_TRUE(known && known->published_bundle);
  EXPECT_EQ(known->published_bundle->published_by, "self");
  EXPECT_EQ(known->published_bundle->publisher_kind, "desktop");
  EXPECT_EQ(known->published_bundle->css_bytes, static_cast<double>(kCss.size()));
  EXPECT_TRUE(wse::has_line(capture.messages(),
                            fmt::format("[ws:ws_1] local build published: slug=kit hash={} js={}B css={}B",
                                        crypto::sha256_hex(kJs), kJs.size(), kCss.size())));

  // No pull in between: the engine's own record of the publish decides.
  fs::remove(scratch / "last-built.json");
  const auto second = build();
  ASSERT_TRUE(std::holds_alternative<wse::BuildUnchanged>(second));
  EXPECT_EQ(std::get<wse::BuildUnchanged>(second).content_hash, crypto::sha256_hex(kJs));
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(backend.calls_to("designSystems:generateBundleUploadUrls").size(), 1u) << "nothing uploaded when unchanged";
  // The list is cumulative. The first three entries are from the first build; the second adds only
  // `starting` and `ok`, with no `phase` in between.
  EXPECT_EQ(build_state_kinds(), (std::vector<std::string>{"starting", "phase", "ok", "starting", "ok"}));
  ASSERT_EQ(mirrors().size(), 1u);
  // Even with an unchanged bundle the manifest may have been edited, so it is still sent: once
  // stripped for the canvas row and once in full.
  EXPECT_EQ(mirrors()[0], Json({{"designSystemId", "d1"},
                                {"yaml", "name: Kit\nscope:\n  - A\n"},  // without the build-only blocks
                                {"bundleExports", {"A"}},
                                {"hasFrame", false},
                                {"manifestYaml", kManifest},
                                {"manifestPath", "vellumtide.yaml"}}));
  // The marker was deleted before the second build, so finding it again shows that an unchanged
  // run writes it as well.
  EXPECT_TRUE(fs::exists(scratch / "last-built.json"));
  EXPECT_EQ(args_of("designSystems:updateStatus").back()["status"]["ok"], true);
  EXPECT_EQ(phase_now(), std::nullopt);
  EXPECT_TRUE(window_closed());
}

// The waits of `live register --wait` and `live status --wait` read the
// attempt the build loop reports back from the backend: the local backend
// keeps it, and answers it with the last publish.
TEST_F(LiveBuildTest, TheBackendAnswersTheBuildWaitsWithTheLastAttempt) {
  // Before any build the row exists but has no attempt, which a waiting caller has to tell apart
  // from a finished one.
  const auto before = run(client.get_design_system_meta_by_slug(kWorkspace, "kit"));
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->last_build.has_value());
  ASSERT_TRUE(std::holds_alternative<wse::BuildPublished>(build()));
  const auto first = run(client.get_design_system_meta_by_slug(kWorkspace, "kit"));
  ASSERT_TRUE(first && first->last_build);
  EXPECT_EQ(first->last_build->status, "ok");
  EXPECT_EQ(first->last_build->publisher_kind, "desktop");
  EXPECT_TRUE(first->last_build->completed_at_ms.has_value());
  EXPECT_TRUE(first->published_at.has_value());
  EXPECT_EQ(first->publisher_kind, "desktop");

  bundle = []() -> BuiltBundle { throw importer::ImportError("Vite build failed", "Vite exited with code 1."); };
  EXPECT_THROW(build(), LiveBuildError);
  const auto failed = run(client.get_design_system_meta_by_slug(kWorkspace, "kit"));
  ASSERT_TRUE(failed && failed->last_build);
  // The failure is a new attempt with its own id. A caller waiting for the next build can compare
  // ids and won't take the earlier `ok` for its answer.
  EXPECT_NE(failed->last_build->attempt_id, first->last_build->attempt_id);
  EXPECT_EQ(failed->last_build->status, "failed");
  ASSERT_TRUE(failed->last_build->error.has_value());
  EXPECT_EQ(failed->last_build->error->title, "Vite build failed");
}

// A push can change the manifest: it neither turns install scripts on nor
// makes the build read a file outside the repository.
TEST_F(LiveBuildTest, TheManifestNeitherRunsInstallScriptsNorReachesOutside) {
  // The manifest asks for install scripts while the registry entry from SetUp does not. The
  // registry decides, and the request turns into a warning that names the command to use.
  testing::write_text(repo / "vellumtide.yaml", kManifest + "install:\n  runInstallScripts: true\n");
  ASSERT_TRUE(std::holds_alternative<wse::BuildPublished>(build()));
  EXPECT_EQ(install_scripts, std::vector<bool>{false});
  const Json warnings = args_of("designSystems:updateStatus").back()["status"]["warnings"];
  ASSERT_TRUE(warnings.is_array());
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w["code"] == "install_scripts_not_registered" &&
           testing::has(w["message"].get<std::string>(), "vellumtide live register --run-install-scripts");
  })) << warnings.dump();

  // The same manifest builds with scripts on once this machine's registration allows them.
  registry::upsert({kWorkspace, "kit", repo, /*run_install_scripts=*/true});
  build();
  EXPECT_EQ(install_scripts, (std::vector<bool>{false, true}));

  testing::TempDir outside;
  testing::write_text(outside / "secret.json", "{\"token\": \"x\"}\n");
  // The entry is an absolute path to an existing file, so the refusal comes from where it points
  // and not from a missing file.
  testing::write_text(repo / "vellumtide.yaml", "name: Kit\nbuild:\n  framework: react\n  entry: " +
                                                    (outside / "secret.json").string() + "\n");
  EXPECT_TRUE(testing::has(build_error(LiveBuildError::Kind::Setup), "resolves outside the repo root"));
  // Still the two builds from above: the path is refused during setup, before the build is called.
  EXPECT_EQ(builds, 2);
}

// Compares a built bundle with the one on record. A changed JS or CSS hash, or CSS that appears or
// vanishes, leads to a publish; otherwise only the manifest is mirrored.
TEST_F(LiveBuildTest, OnlyTheJsAndCssHashesDecideWhetherTheBundleChanged) {
  struct Case {
    const char* name;
    Json published;  // null: no published bundle
    BuiltBundle built;
    bool changed;
  };
  BuiltBundle split{artifacts(kJs, kCss), {}};
  // An extra chunk with different bytes changes neither the JS nor the CSS hash, so the last case
  // counts as unchanged.
  split.artifacts.assets.push_back({"chunk-1.js", "other bytes", "application/javascript"});
  const Case cases[] = {
      {"nothing published yet", nullptr, {artifacts(kJs, kCss), {}}, true},
      {"same JS and CSS", published_bundle(kJs, kCss), {artifacts(kJs, kCss), {}}, false},
      {"same JS, neither has CSS", published_bundle(kJs, std::nullopt), {artifacts(kJs, std::nullopt), {}}, false},
      {"CSS vanished", published_bundle(kJs, kCss), {artifacts(kJs, std::nullopt), {}}, true},
      {"CSS appeared", published_bundle(kJs, std::nullopt), {artifacts(kJs, kCss), {}}, true},
      {"JS changed", published_bundle(kJs, kCss), {artifacts(kJs + "//", kCss), {}}, true},
      {"a code-split bundle with the same JS and CSS", published_bundle(kJs, kCss), split, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json row = wse::ds_row("d1", "kit", 100, "name: Kit\n");
    // A null case leaves the key off the row, as for a design system that was never published.
    if (!c.published.is_null())
      row["publishedBundle"] = c.published;
    put_row(row);
    finish_engine();
    make_engine();
    pull();
    // The backend keeps its calls across cases, so each case is judged by the difference to the
    // counts taken here.
    const std::size_t published_before = published().size();
    const std::size_t mirrored_before = mirrors().size();
    // Holds a reference to the current case, which is fine as build() finishes within the same
    // loop pass; every pass sets it anew.
    bundle = [&c] { return c.built; };
    const auto outcome = build();
    EXPECT_EQ(std::holds_alternative<wse::BuildPublished>(outcome), c.changed);
    EXPECT_EQ(published().size() - published_before, c.changed ? 1u : 0u);
    // Together with the line above: each run makes exactly one of the two calls, publish or
    // mirror.
    EXPECT_EQ(mirrors().size() - mirrored_before, c.changed ? 0u : 1u);
  }
}

// Each case fails at a different point after the start. The recorded states show how far it got:
// without `phase` it failed while building, with `phase` it had already moved on to publishing.
TEST_F(LiveBuildTest, FailuresAfterTheStartAreReportedWithTheirDetails) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    LiveBuildError::Kind kind;
    std::string display;
    std::string message;  // of the status error
    std::vector<std::string> states;
  };
  // The oversized JS has 31'457'281 bytes, one more than 30 * 1024 * 1024 = 31'457'280. It is
  // refused before the `phase` update, so nothing of it is uploaded. The display and message
  // columns are prefixes, since some errors go on with details that vary.
  const Case cases[] = {
      {"bundle build",
       [&] {
         bundle = []() -> BuiltBundle {
           throw importer::ImportError("Install failed", "npm exited 1", "Run npm ci", "/r/install.log");
         };
       },
       LiveBuildError::Kind::Build, "build failed: Install failed: npm exited 1 — Run npm ci",
       "Install failed\nnpm exited 1\n\nFull log: /r/install.log", {"starting", "failed"}},
      {"over the size limit",
       [&] { bundle = [] { return BuiltBundle{artifacts(std::string(31'457'281, 'x'), std::nullopt), {}}; }; },
       LiveBuildError::Kind::Build, "build failed: Bundle too large: ", "Bundle too large\n", {"starting", "failed"}},
      {"CSS upload",
       [&] {
         // `after` 1 lets the first matching upload through and fails the next. The JS goes up
         // first, so the failure hits bundle.css.
         backend.script(
             {{"match", "/api/storage/upload"}, {"after", 1}, {"status", 500}, {"body", "disk full"}});
       },
       LiveBuildError::Kind::Publish, "publish failed: PUT bundle.css",
       "Bundle upload failed\nPUT bundle.css failed: upload failed: HTTP 500 Internal Server Error: disk full",
       {"starting", "phase", "failed"}},
      {"entry missing",
       [&] {
         bundle = [] {
           BuiltBundle split{artifacts(kJs, kCss), {}};
           // Asset 0 is bundle.js, so renaming it leaves a bundle that has JS text but no entry
           // file among its assets. This is noticed only in the publish step, hence the `phase`
           // state, though the error is still of kind Build.
           split.artifacts.assets[0].path = "chunk-1.js";
           return split;
         };
       },
       LiveBuildError::Kind::Build,
       "build failed: Bundle entry missing: The code-split build produced no bundle.js entry.",
       "Bundle entry missing\nThe code-split build produced no bundle.js entry.", {"starting", "phase", "failed"}},
      {"publish refused",
       [&] { backend.script({{"match", "designSystems:publishLiveBundle"}, {"status", 500}, {"body", "read-only"}}); },
       LiveBuildError::Kind::Publish, "publish failed: publishLocalBundle",
       "Bundle publish rejected\npublishLiveBundle returned an error: ", {"starting", "phase", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the recorded calls and scripts of the previous case, so `.at(0)` and the full state
    // list below belong to this one. The rows are seeded again afterwards.
    backend.control("POST", "/_control/reset");
    seed_rows();
    // The default comes before arrange(), which may replace it. Likewise arrange() has to follow
    // the reset, or its script would be lost.
    bundle = [] { return BuiltBundle{artifacts(kJs, kCss), {}}; };
    c.arrange();
    const std::string display = build_error(c.kind);
    EXPECT_EQ(display.rfind(c.display, 0), 0u) << display;
    EXPECT_EQ(build_state_kinds(), c.states);
    const Json status = args_of("designSystems:updateStatus").at(0)["status"];
    EXPECT_EQ(status["ok"], false);
    EXPECT_EQ(status["errors"][0]["message"].get<std::string>().rfind(c.message, 0), 0u) << status;
    EXPECT_FALSE(fs::exists(scratch / "last-built.json")) << "a failed build writes no marker";
    // A failed run must clean up just like a successful one, or the slug would keep showing a
    // build in progress and its echo window would stay open.
    EXPECT_EQ(phase_now(), std::nullopt);
    EXPECT_TRUE(window_closed());
  }
}

TEST_F(LiveBuildTest, AnUnavailableCheckerAddsOneWarningAndTheBuildGoesOn) {
  // A checker that can't run throws, while one that rejects the manifest returns ok = false. Only
  // the second stops the build.
  schema = []() -> row_schema_check::SchemaCheck { throw Error("node: not found"); };
  ASSERT_TRUE(std::holds_alternative<wse::BuildPublished>(build()));
  const Json warnings = args_of("designSystems:updateStatus").at(0)["status"]["warnings"];
  // The skipped check is listed first, followed by the build's own `b1`.
  ASSERT_EQ(warnings.size(), 2u) << warnings;
  EXPECT_EQ(warnings[0]["code"], "row_schema_check_skipped");
  EXPECT_NE(warnings[0]["message"].get<std::string>().find("node: not found"), std::string::npos);
  EXPECT_EQ(warnings[1]["code"], "b1");
}

TEST_F(LiveBuildTest, ABuildCutShortByTheShutdownIsCancelledAndReportsNoEnd) {
  // The build registry is shut down before the run starts. The same ImportError that would
  // otherwise be reported as a failed build is then read as a result of the shutdown.
  run(process_registry::BuildProcessRegistry::shutdown_all(engine->build_registry, 0ms));
  bundle = []() -> BuiltBundle { throw importer::ImportError("Build failed", "killed"); };
  logging::ScopedCapture capture;
  const auto outcome = build();
  ASSERT_TRUE(std::holds_alternative<wse::BuildCancelled>(outcome));
  EXPECT_TRUE(std::get<wse::BuildCancelled>(outcome).by_shutdown);
  EXPECT_TRUE(wse::has_line(capture.messages(), "[ws:ws_1] live build cancelled by tray shutdown: slug=kit"));
  // `starting` had already been sent; no `failed` follows it, as the build was stopped and did not
  // fail by itself.
  EXPECT_EQ(build_state_kinds(), std::vector<std::string>{"starting"});
  EXPECT_EQ(backend.calls_to("designSystems:updateStatus").size(), 0u);
  EXPECT_EQ(phase_now(), std::nullopt);
  EXPECT_TRUE(window_closed());
}

TEST_F(LiveBuildTest, ADroppedRunClosesItsWindowAndClearsItsPhase) {
  // Atomic because the build and the waiting coroutine may run on different threads of the
  // runtime.
  std::atomic<bool> entered{false};
  LiveBuildSeams hanging = seams();
  hanging.build_bundle = [&](importer::bundler::LiveBundleSpec, std::shared_ptr<process_registry::BuildProcessRegistry>,
                             bool, importer::bundler::BuildGate gate) -> asio::awaitable<BuiltBundle> {
    co_await importer::bundler::pass(gate);
    phases_during_build.push_back(phase_now());
    entered = true;
    // Long enough that the build can't finish by itself, so only the race can end the run.
    co_await runtime::sleep_for(1h);
    co_return BuiltBundle{};
  };
  // Dropped once it is inside the bundle build, as the engine's deadline
  // or stop drops it.
  auto until_entered = [&]() -> asio::awaitable<void> {
    while (!entered)
      co_await runtime::sleep_for(5ms);
  };
  // The race drops the side that loses. Index 1 means until_entered() finished first, so the run
  // was dropped in the middle of its build.
  auto raced = run(runtime::race(run_live_build(engine, "kit", hanging, clock), until_entered()));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_EQ(phases_during_build, std::vector<std::optional<std::string>>{"build"});
  // The run never reached its own end, so clearing the phase and closing the window must happen as
  // its frame is destroyed.
  EXPECT_EQ(phase_now(), std::nullopt);
  EXPECT_TRUE(window_closed());
  EXPECT_EQ(backend.calls_to("designSystems:updateStatus").size(), 0u);
}

// The schema check runs beside the bundle build. Each fake side waits for the
// other, so both are running at once: the check answers once the build has
// started, and the build's own commands wait for the check. A refusal of the
// check wins over whatever the build did meanwhile and leaves nothing
// reported; a failed build (a load check's refusal, say) is still reported
// and publishes nothing.
TEST_F(LiveBuildTest, TheSchemaCheckBesideTheBuildStillRefusesAndNothingPublishesBeforeIt) {
  struct Case {
    const char* name;
    bool check_ok;
    bool build_fails;  // before its gate, while the check still runs
    // Empty when the run is expected to publish. The count checks below derive their numbers from
    // this.
    std::optional<LiveBuildError::Kind> error;
    std::vector<std::string> states;
  };
  const Case cases[] = {
      {"both pass", true, false, std::nullopt, {"starting", "phase", "ok"}},
      {"the check refuses a build waiting at its gate", false, false, LiveBuildError::Kind::Setup, {}},
      {"the build fails, then the check passes", true, true, LiveBuildError::Kind::Build, {"starting", "failed"}},
      {"the build fails, then the check refuses", false, true, LiveBuildError::Kind::Setup, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend is not reset between cases, so the totals taken here are subtracted later.
    const std::size_t states_before = build_state_kinds().size();
    const std::size_t published_before = published().size();
    const std::size_t uploads_before = backend.calls_to("designSystems:generateBundleUploadUrls").size();
    const std::size_t statuses_before = backend.calls_to("designSystems:updateStatus").size();
    builds = 0;
    phases_during_build.clear();
    std::atomic<bool> build_started{false};
    bool overlapped = false;
    LiveBuildSeams side_by_side = seams();
    side_by_side.check_schema = [&](std::string) -> asio::awaitable<row_schema_check::SchemaCheck> {
      // Bounded: a build that starts only after the check answers is the
      // fault shown.
      for (int waited = 0; !build_started && waited < 10'000; ++waited)
        co_await runtime::sleep_for(1ms);
      // Stays false if the loop gave up after 10'000 waits of one millisecond, which is what
      // happens if the build is started only after the check has answered.
      overlapped = build_started;
      co_return row_schema_check::SchemaCheck{.ok = c.check_ok, .summary = "Validation failed (phase: schema).\n"};
    };
    side_by_side.build_bundle = [&](importer::bundler::LiveBundleSpec, std::shared_ptr<process_registry::BuildProcessRegistry>,
                                    bool, importer::bundler::BuildGate gate) -> asio::awaitable<BuiltBundle> {
      build_started = true;
      // Thrown before the gate, so this failure doesn't depend on the check. The run still has to
      // wait for the check's answer to know which of the two errors to give.
      if (c.build_fails)
        throw importer::ImportError("Bundle can't load in the canvas", "reads `process` at module scope");
      co_await importer::bundler::pass(gate);
      ++builds;
      phases_during_build.push_back(phase_now());
      co_return bundle();
    };
    // Remains empty when the run returns normally, so it compares directly with the expected value
    // of the case.
    std::optional<LiveBuildError::Kind> error;
    std::string display;
    try {
      run(run_live_build(engine, "kit", side_by_side, clock));
    } catch (const LiveBuildError& e) {
      error = e.kind();
      display = e.what();
    }
    EXPECT_TRUE(overlapped) << "the check answered before the build started";
    EXPECT_EQ(error, c.error) << display;
    const std::vector<std::string> states = build_state_kinds();
    // Compares only the states added by this case. They are empty after a refusal: even `starting`
    // is held back until the check has passed.
    EXPECT_EQ(std::vector<std::string>(states.begin() + static_cast<std::ptrdiff_t>(states_before), states.end()),
              c.states);
    EXPECT_EQ(published().size() - published_before, c.error ? 0u : 1u);
    EXPECT_EQ(backend.calls_to("designSystems:generateBundleUploadUrls").size() - uploads_before, c.error ? 0u : 1u);
    // Only the first case gets past the gate. A refused check keeps it shut, and a failing build
    // throws before reaching it.
    EXPECT_EQ(builds, c.check_ok && !c.build_fails ? 1 : 0) << "the repository's commands ran";
    if (builds == 1) {
      EXPECT_EQ(phases_during_build, std::vector<std::optional<std::string>>{"build"});
    }
    if (error == LiveBuildError::Kind::Setup) {
      EXPECT_TRUE(testing::has(display, "does not match the design-system schema")) << display;
      // A Setup error adds no status call, even in the case where the build had failed as well.
      EXPECT_EQ(backend.calls_to("designSystems:updateStatus").size(), statuses_before);
    }
    if (error == LiveBuildError::Kind::Build) {
      EXPECT_TRUE(testing::has(args_of("designSystems:updateStatus").back()["status"]["errors"][0]["message"].get<std::string>(),
                               "Bundle can't load in the canvas"));
    }
    EXPECT_EQ(phase_now(), std::nullopt);
    EXPECT_TRUE(window_closed());
  }
}

// A save dropped while the check and the build both run (the engine stops):
// both sides end with the run, and nothing is uploaded, published or
// reported.
TEST_F(LiveBuildTest, ARunDroppedWhileTheCheckAndTheBuildRunLeavesNothingBehind) {
  std::atomic<bool> check_started{false};
  std::atomic<bool> build_started{false};
  std::atomic<int> sides_ended{0};
  // Counts in its destructor, so a side is counted even when its coroutine is destroyed in the
  // middle of the sleep and never returns.
  struct Ends {
    std::atomic<int>& count;
    ~Ends() { ++count; }
  };
  LiveBuildSeams hanging = seams();
  hanging.check_schema = [&](std::string) -> asio::awaitable<row_schema_check::SchemaCheck> {
    Ends ends{sides_ended};
    check_started = true;
    co_await runtime::sleep_for(1h);
    co_return row_schema_check::SchemaCheck{.ok = true};
  };
  // Does not wait at its gate, since the check never answers and the build would be stuck there
  // instead of in the sleep.
  hanging.build_bundle = [&](importer::bundler::LiveBundleSpec, std::shared_ptr<process_registry::BuildProcessRegistry>,
                             bool, importer::bundler::BuildGate) -> asio::awaitable<BuiltBundle> {
    Ends ends{sides_ended};
    build_started = true;
    co_await runtime::sleep_for(1h);
    co_return bundle();
  };
  auto until_both_run = [&]() -> asio::awaitable<void> {
    // Bounded in the same way as above: if one side never starts, the race still ends and the
    // check on both flags below reports it.
    for (int waited = 0; (!check_started || !build_started) && waited < 10'000; ++waited)
      co_await runtime::sleep_for(1ms);
  };
  auto raced = run(runtime::race(run_live_build(engine, "kit", hanging, clock), until_both_run()));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_TRUE(check_started && build_started) << "the check and the build did not run at once";
  // Both frames are already gone when the race returns, so neither the check nor the build goes on
  // running behind a dropped run.
  EXPECT_EQ(sides_ended, 2);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(backend.calls_to("designSystems:generateBundleUploadUrls").size(), 0u);
  // Unlike a run dropped after the check has passed, not even `starting` was sent here.
  EXPECT_EQ(backend.calls_to("designSystems:recordBuildState").size(), 0u);
  EXPECT_EQ(backend.calls_to("designSystems:updateStatus").size(), 0u);
  EXPECT_EQ(phase_now(), std::nullopt);
  EXPECT_TRUE(window_closed());
}

}  // namespace
}  // namespace vellumtide::live_source::build_loop
