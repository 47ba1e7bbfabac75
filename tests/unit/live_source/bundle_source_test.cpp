/*
 * Checks how the local build of a design system is found by following a chain of files. The
 * registry in the home folder leads to a repository, the record in that repository's
 * `.vellumtide/live.json` leads to a manifest, and the manifest decides which folder holds the
 * built `bundle.js`. The lookup returns either that bundle or one line of text saying where the
 * chain broke. Each table case starts from a wiped registry and record and a default manifest,
 * then arranges its own state before the lookup runs.
 */
#include "core/live_source/bundle_source.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::render_check::bundle_source {
namespace {

namespace fs = std::filesystem;
namespace registry = live_source::registry;
namespace sidecar = live_source::sidecar;

// A repository with a design system "kit" whose manifest is ds/vellumtide.yaml.
struct LocateTest : ::testing::Test {
  // The registry lives under the home folder and its calls take no path, so a temporary home keeps
  // the tests away from the real one.
  testing::TempHome home;
  testing::TempDir tmp;
  // Members are initialised in the order they are declared, so `tmp` has to stay above this line.
  fs::path repo = tmp / "repo";

  void SetUp() override {
    testing::write_text(repo / "ds" / "src" / "index.tsx", "export {};\n");
    fs::create_directories(repo / "ds" / "packages" / "web");
    manifest("");
  }
  // `extra` lands after the `build` block at the top level of the YAML, so it must bring its own
  // top-level key. An empty string restores the default manifest.
  void manifest(const std::string& extra) {
    testing::write_text(repo / "ds" / "vellumtide.yaml",
                        "build:\n  framework: react\n  entry: src/index.tsx\n" + extra);
  }
  void record(std::vector<sidecar::SidecarEntry> entries) {
    sidecar::write(repo, sidecar::Sidecar{.design_systems = std::move(entries)});
  }
  static sidecar::SidecarEntry entry(std::string slug, std::string manifest_path = "ds/vellumtide.yaml",
                                     std::optional<std::string> workspace = "ws_1") {
    return {.workspace_id = std::move(workspace), .slug = std::move(slug), .manifest_path = std::move(manifest_path)};
  }
  // Folds both outcomes into one string so that the table can compare them alike; the `bundle `
  // prefix keeps a path from being mistaken for an error text.
  std::string located() {
    const auto found = bundle_source::locate("ws_1", "kit");
    if (const auto* bundle = std::get_if<bundle_source::LocalBundle>(&found)) {
      EXPECT_EQ(bundle->slug, "kit");
      return "bundle " + bundle->bundle_js.string();
    }
    return std::get<std::string>(found);
  }
};

TEST_F(LocateTest, EachMissingLinkOfTheChainInOneLine) {
  const std::string r = repo.string();
  const std::string not_registered =
      "design system `kit` is not registered on this machine, so there is no local build to render against. "
      "`vellumtide live register` points the daemon at its repo.";
  // The registry must match on workspace and slug together: with `ws_2`/`kit` and `ws_1`/`other`
  // each row matches only half, so `kit` counts as not registered.
  struct {
    std::string why;
    std::function<void(LocateTest&)> arrange;
    std::string expected;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {"nothing registered", [](auto&) {}, not_registered},
      {"registered for another workspace only",
       [&](auto&) { registry::write({{"ws_2", "kit", repo}, {"ws_1", "other", repo}}); }, not_registered},
      {"no record in the repository", [&](auto&) { registry::write({{"ws_1", "kit", repo}}); },
       "no `.vellumtide/live.json` in " + r + " — the repo is in the registry but not set up to build."},
      {"a record without the slug",
       [&](auto& t) {
         registry::write({{"ws_1", "kit", repo}});
         t.record({entry("other")});
       },
       "`.vellumtide/live.json` in " + r + " does not carry an entry for `kit`."},
      {"an entry of another workspace is still used",
       [&](auto& t) {
         // The registry row already fixed the workspace, and the record is then searched by slug
         // alone, so `ws_other` does not matter.
         registry::write({{"ws_1", "kit", repo}});
         t.record({entry("kit", "ds/vellumtide.yaml", "ws_other")});
       },
       "bundle " + r + "/ds/.vellumtide-live-build/kit/dist/bundle.js"},
      {"the install folder holds the scratch folder",
       [&](auto& t) {
         registry::write({{"ws_1", "kit", repo}});
         t.record({entry("kit")});
         // installCwd is taken from the manifest's folder: `ds` plus `packages/web` gives
         // `ds/packages/web`.
         t.manifest("install:\n  installCwd: packages/web\n");
       },
       "bundle " + r + "/ds/packages/web/.vellumtide-live-build/kit/dist/bundle.js"},
      {"a missing manifest",
       [&](auto& t) {
         // This path stays inside the repository, so it passes the boundary check and fails only
         // when the manifest is loaded.
         registry::write({{"ws_1", "kit", repo}});
         t.record({entry("kit", "gone/vellumtide.yaml")});
       },
       "loading manifest " + r + "/gone/vellumtide.yaml: …"},
      {"an absolute manifest path",
       [&](auto& t) {
         registry::write({{"ws_1", "kit", repo}});
         t.record({entry("kit", "/etc/vellumtide.yaml")});
       },
       "`.vellumtide/live.json` in " + r + " names a manifest outside the repository: /etc/vellumtide.yaml"},
      {"a manifest path leaving the repository",
       [&](auto& t) {
         registry::write({{"ws_1", "kit", repo}});
         // `ds/..` is back at the repo root and the second `..` climbs above it, so the path ends
         // up outside although it begins with a folder of the repo.
         t.record({entry("kit", "ds/../../elsewhere/vellumtide.yaml")});
       },
       "`.vellumtide/live.json` in " + r +
           " names a manifest outside the repository: ds/../../elsewhere/vellumtide.yaml"},
      {"an unreadable record",
       [&](auto&) {
         registry::write({{"ws_1", "kit", repo}});
         testing::write_text(repo / ".vellumtide" / "live.json", "{");
       },
       "reading `.vellumtide/live.json` in " + r + ": …"},
      {"an unreadable registry", [&](auto&) { testing::write_text(home.path() / ".vellumtide" / "live-sources.json", "[1]"); },
       "reading the local design-system registry: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(home.path() / ".vellumtide");
    fs::remove_all(repo / ".vellumtide");
    // Undoes the installCwd of an earlier case, which would otherwise move the expected bundle
    // path of later ones.
    manifest("");
    c.arrange(*this);
    const std::string got = located();
    if (c.expected.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its own size is cut off and not a single
      // character.
      const std::string prefix = c.expected.substr(0, c.expected.size() - std::string_view("…").size());
      // The length check demands some cause after the prefix; an empty one would not explain the
      // failure.
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace vellumtide::render_check::bundle_source
