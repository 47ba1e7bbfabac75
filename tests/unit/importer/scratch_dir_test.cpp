/*
 * Checks where the folder for a bundle build is placed, how it is made and kept out of git, and
 * when an old one is deleted, then the snapshot that restores its generated files and the check
 * for packages an engine expects. The placement cases compare paths only, on a made-up root, while
 * the other tests work on real files in a TempDir. Placement feeds creation: the path from
 * scratch_dir_for is what ensure_local_scratch_dir is given. A snapshot has to be captured while
 * the files are intact, since the later verify rewrites from it. Error texts and log lines are
 * compared too, so rewording one breaks a test here.
 */
#include "core/importer/scratch_dir.hpp"

#include <gtest/gtest.h>

#include "core/backend/build_records.hpp"
#include "core/base/logging.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The install folder is resolved against the manifest folder, and a result outside it falls back
// to the manifest folder. `../other` gives /r/other, so it falls back, while `../pkg/app//` leaves
// and comes back to /r/pkg/app, so it counts. A backslash separates folders like a slash, and
// `/abs/x` is put below the manifest folder, where a plain fs::path join would have replaced it.
TEST(ScratchDir, PlaceFollowsTheInstallFolderOnlyBelowTheManifest) {
  struct {
    // No value means that no install folder was given; it must give the same place as an empty
    // string or `.`.
    std::optional<std::string> install_cwd;
    std::string want;
  } cases[] = {
      {std::nullopt, "/r/pkg/.vellumtide-live-build/ui"},
      {"..", "/r/pkg/.vellumtide-live-build/ui"},
      {".", "/r/pkg/.vellumtide-live-build/ui"},
      {"", "/r/pkg/.vellumtide-live-build/ui"},
      {"app", "/r/pkg/app/.vellumtide-live-build/ui"},
      {"./app/../web", "/r/pkg/web/.vellumtide-live-build/ui"},
      {"app\\web", "/r/pkg/app/web/.vellumtide-live-build/ui"},
      {"/abs/x", "/r/pkg/abs/x/.vellumtide-live-build/ui"},
      {"../..", "/r/pkg/.vellumtide-live-build/ui"},
      {"../pkg/app//", "/r/pkg/app/.vellumtide-live-build/ui"},
      {"../other", "/r/pkg/.vellumtide-live-build/ui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install_cwd.value_or("(none)"));
    EXPECT_EQ(scratch_dir_for("/r/pkg", c.install_cwd, "ui", kLiveBuildFolder), c.want);
  }
  EXPECT_EQ(scratch_dir_for("/r/pkg", std::nullopt, "ui", kCiBuildFolder), "/r/pkg/.vellumtide-ci-build/ui");
}

// Walks the .gitignore through three states: absent, so it is written; holding the older text, so
// it is replaced; holding other text, so it is kept.
TEST(ScratchDir, CreatesTheFolderAndItsGitignoreOnce) {
  TempDir dir;
  const fs::path scratch = dir / ".vellumtide-live-build" / "ui";
  ensure_local_scratch_dir(scratch);
  EXPECT_TRUE(fs::is_directory(scratch));
  EXPECT_EQ(read_text(dir / ".vellumtide-live-build" / ".gitignore"), "*\n");

  // The one earlier builds wrote let git list the folder: it is replaced.
  write_text(dir / ".vellumtide-live-build" / ".gitignore", "*\n!.gitignore\n");
  ensure_local_scratch_dir(scratch);
  EXPECT_EQ(read_text(dir / ".vellumtide-live-build" / ".gitignore"), "*\n");

  // Text of the user's own survives, even when a folder for a second slug is made beside the
  // first.
  write_text(dir / ".vellumtide-live-build" / ".gitignore", "mine\n");
  ensure_local_scratch_dir(dir / ".vellumtide-live-build" / "other");
  EXPECT_EQ(read_text(dir / ".vellumtide-live-build" / ".gitignore"), "mine\n");

  // A plain file in the middle of the path makes creating the folder impossible, and that must
  // surface as Error.
  write_text(dir / "file", "");
  EXPECT_THROW(ensure_local_scratch_dir(dir / "file" / ".vellumtide-live-build" / "ui"), Error);

  // A build-only publish without a slug builds in the folder-name directory.
  const fs::path no_slug = scratch_dir_for(dir / "repo", std::nullopt, "", kCiBuildFolder);
  ensure_local_scratch_dir(no_slug);
  EXPECT_TRUE(fs::is_directory(dir / "repo" / ".vellumtide-ci-build"));
  EXPECT_EQ(read_text(dir / "repo" / ".vellumtide-ci-build" / ".gitignore"), "*\n");
  // With an empty slug the ignore file must not land one level too high: a `*` in the repository
  // root would make git ignore every untracked file there.
  EXPECT_FALSE(fs::exists(dir / "repo" / ".gitignore"));
}

// The scratch folder holds installs, configs and logs: a committed link in
// its place would send them wherever it points.
TEST(ScratchDir, ALinkInTheScratchFolderPlaceIsRefused) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  const fs::path target = dir / "elsewhere";
  fs::create_directories(repo);
  fs::create_directories(target / "ui");
  // The link stands either for the build folder itself or for the slug folder inside it; both
  // levels have to be checked.
  struct {
    fs::path link, at;
  } cases[] = {
      {repo / ".vellumtide-ci-build", target},
      {repo / ".vellumtide-live-build", target},
      {repo / ".vellumtide-live-build" / "ui", target / "ui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    // Clears the link of the previous case, or the third case would create its parent through the
    // second case's link, inside the target. remove_all deletes a link without following it, so
    // `elsewhere/ui` survives.
    fs::remove_all(repo);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.at, c.link);
    // The call is given the slug folder in every case, so in the first two the link is its parent.
    // The message must name the link, not the folder asked for.
    const fs::path scratch = c.link.filename() == "ui" ? c.link : c.link / "ui";
    try {
      ensure_local_scratch_dir(scratch);
      ADD_FAILURE() << "a link was followed";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.link.string() + " is a symbolic link; the build folder must be a folder of its "
                                                       "own inside the repository, so remove the link (it is not "
                                                       "something to commit)");
    }
    // The refusal has to come before the first write: a .gitignore in the target would mean that
    // the link had already been followed.
    EXPECT_FALSE(fs::exists(target / ".gitignore"));
    EXPECT_FALSE(fs::exists(target / "ui" / ".gitignore"));
  }
}

// Lets git itself judge the result. `check-ignore -q` succeeds only for an ignored path, and
// asking about the .gitignore too proves that `*` hides the file that contains it.
TEST(ScratchDir, GitDoesNotListTheScratchFolder) {
  TempDir dir;
  ASSERT_TRUE(testing::git_in(dir.path(), {"init", "-q"}));
  ensure_local_scratch_dir(dir / ".vellumtide-ci-build" / "ui");
  write_text(dir / ".vellumtide-ci-build" / "ui" / "build.log", "x\n");
  EXPECT_TRUE(testing::git_in(dir.path(), {"check-ignore", "-q", ".vellumtide-ci-build/.gitignore"}));
  EXPECT_TRUE(testing::git_in(dir.path(), {"check-ignore", "-q", ".vellumtide-ci-build/ui/build.log"}));
}

// An orphan is the folder at the manifest root that a slug leaves behind once it builds below an
// install folder. It goes only if it holds the toolchain marker as a regular file and is not the
// current scratch folder.
TEST(ScratchDir, RemovesOnlyAMarkedOrphan) {
  TempDir dir;
  const fs::path manifest = dir.path();
  const fs::path old_place = manifest / ".vellumtide-live-build" / "ui";
  const fs::path scratch = manifest / "app" / ".vellumtide-live-build" / "ui";

  write_text(old_place / "package.json", "{}");
  {
    logging::ScopedCapture capture;
    remove_orphaned_root_scratch(manifest, scratch);  // no marker
    EXPECT_TRUE(fs::exists(old_place));
    fs::create_directories(old_place / ".toolchain-pkg-json.cache");  // a folder is no marker
    remove_orphaned_root_scratch(manifest, scratch);
    EXPECT_TRUE(fs::exists(old_place));
    EXPECT_TRUE(capture.messages().empty());
  }
  // The folder must go first, since a file of the same name cannot be written while it is there.
  fs::remove(old_place / ".toolchain-pkg-json.cache");
  write_text(old_place / ".toolchain-pkg-json.cache", "{}");
  // The current scratch folder is never removed, marker or not.
  remove_orphaned_root_scratch(manifest, old_place);
  EXPECT_TRUE(fs::exists(old_place));

  logging::ScopedCapture capture;
  remove_orphaned_root_scratch(manifest, scratch);
  EXPECT_FALSE(fs::exists(old_place));
  // Comparing the whole list also proves that one removal logs exactly one line.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"[bundler] removed the orphaned repo-root scratch at `" +
                                                         old_place.string() + "` — this slug now builds in `" +
                                                         scratch.string() + "`"});
}

// A folder of generated files with known contents. Passing false leaves out postcss.config.js,
// which V3 needs and the other modes do without.
struct Generated {
  TempDir dir;
  explicit Generated(bool with_postcss = true) {
    write_text(dir / "package.json", "{\"a\":1}");
    write_text(dir / "index.css", "@import \"tailwindcss\";\n");
    write_text(dir / "vite.config.mjs", "export default {};\n");
    if (with_postcss)
      write_text(dir / "postcss.config.js", "export default { plugins: [] };\n");
  }
};

// In V3 a missing postcss.config.js is an error; in V4 and None the snapshot just leaves that
// member empty. index.css is required even in None, as the last check shows.
TEST(ScratchDir, SnapshotReadsPostcssOnlyForV3) {
  Generated without(false);
  EXPECT_THROW(capture_scratch_snapshot(without.dir.path(), TailwindMode::V3), Error);
  for (TailwindMode mode : {TailwindMode::V4, TailwindMode::None}) {
    const ScratchSnapshot snapshot = capture_scratch_snapshot(without.dir.path(), mode);
    EXPECT_FALSE(snapshot.postcss_config);
    EXPECT_EQ(snapshot.index_css->text, "@import \"tailwindcss\";\n");
  }
  Generated with;
  EXPECT_EQ(capture_scratch_snapshot(with.dir.path(), TailwindMode::V3).postcss_config->text,
            "export default { plugins: [] };\n");
  fs::remove(with.dir / "index.css");
  EXPECT_THROW(capture_scratch_snapshot(with.dir.path(), TailwindMode::None), Error);
}

TEST(ScratchDir, ReverifyPutsBackWhatChanged) {
  Generated g;
  const ScratchSnapshot snapshot = capture_scratch_snapshot(g.dir.path(), TailwindMode::V3);
  {
    logging::ScopedCapture capture;
    // Files that still match are left without a log line, so a message always points to a real
    // change.
    verify_scratch_snapshot_or_rewrite(snapshot);
    EXPECT_TRUE(capture.messages().empty());
  }
  fs::remove(g.dir / "index.css");
  // Swapping the line feed for a carriage return keeps the length at 19, so only a comparison of
  // the contents can notice it; the log line then shows 19 for both lengths.
  write_text(g.dir / "vite.config.mjs", "export default {};\r");
  logging::ScopedCapture capture;
  verify_scratch_snapshot_or_rewrite(snapshot);
  const auto logs = capture.messages();
  // Stops the test here if a line is missing, because the checks below index into the list.
  ASSERT_EQ(logs.size(), 2u);
  // The reason in brackets comes from the failed read, so only the text around it is compared.
  EXPECT_TRUE(logs[0].starts_with("[bundler] defensive scratch re-verify: index.css at " + (g.dir / "index.css").string() +
                                  " unreadable ("))
      << logs[0];
  EXPECT_TRUE(logs[0].ends_with("), rewriting from snapshot"));
  EXPECT_EQ(logs[1], "[bundler] defensive scratch re-verify: vite.config.mjs at " + (g.dir / "vite.config.mjs").string() +
                         " diverged from post-write snapshot — rewriting (current_len=19, expected_len=19)");
  EXPECT_EQ(read_text(g.dir / "index.css"), "@import \"tailwindcss\";\n");
  EXPECT_EQ(read_text(g.dir / "vite.config.mjs"), "export default {};\n");
}

TEST(ScratchDir, HostPeers) {
  TempDir dir;
  EXPECT_NO_THROW(verify_host_peer_deps(dir.path(), nullptr));
  // Every listed engine passes with no node_modules at all, so the failing cases below need a row
  // made by hand.
  for (std::string_view id : css_engines::engine_ids())
    EXPECT_NO_THROW(verify_host_peer_deps(dir.path(), css_engines::lookup(id)));

  css_engines::CssEngine row{.id = "test-engine", .display_name = "Test"};
  // A peer counts as present when node_modules/<name>/package.json exists; a scoped name is simply
  // one folder deeper.
  row.host_peers = {"@scope/one", "two"};
  write_text(dir / "node_modules" / "@scope" / "one" / "package.json", "{}");
  try {
    verify_host_peer_deps(dir.path(), &row);
    FAIL() << "passed";
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Your demo's install is missing 1 peer for `--css-engine test-engine`");
    EXPECT_NE(e.detail().find("`" + dir.path().string() + "/node_modules/`"), std::string::npos);
    // The colon right before the bullet shows that `two` is the only entry, so the installed
    // `@scope/one` is not reported.
    EXPECT_NE(e.detail().find(":\n\n  • two\n\nThis usually means"), std::string::npos) << e.detail();
    EXPECT_TRUE(e.hint()->starts_with("Add the missing package to your demo's"));
    EXPECT_EQ(e.log_path(), std::nullopt);
  }
  fs::remove_all(dir / "node_modules");
  try {
    verify_host_peer_deps(dir.path(), &row);
    FAIL() << "passed";
  } catch (const ImportError& e) {
    // With both gone the wording turns plural, and the peers are listed in the order of
    // host_peers.
    EXPECT_EQ(e.title(), "Your demo's install is missing 2 peers for `--css-engine test-engine`");
    EXPECT_NE(e.detail().find("  • @scope/one\n  • two\n"), std::string::npos);
    EXPECT_TRUE(e.hint()->starts_with("Add the missing packages to"));
  }
  write_text(dir / "node_modules" / "@scope" / "one" / "package.json", "{}");
  write_text(dir / "node_modules" / "two" / "package.json", "{}");
  EXPECT_NO_THROW(verify_host_peer_deps(dir.path(), &row));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
