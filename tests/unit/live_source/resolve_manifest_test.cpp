/*
 * Runs resolve_manifest against a scratch repository on disk, with either an existing manifest to
 * register or options for generating one. An existing manifest is loaded, held to the repository
 * root and left unchanged. For a generated one the options are checked first, then the file is
 * written and loaded back as a check, so a failure can come before or after the write. The tests
 * therefore look at both the error text and what is left on disk. They share a fixture with a
 * small `repo` folder and a sibling `outside` folder that stands for everything beyond the root.
 */
#include "core/live_source/resolve_manifest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/manifest_text.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::init {
namespace {
namespace fs = std::filesystem;

struct ResolveManifestTest : ::testing::Test {
  testing::TempDir scratch;
  // Made canonical because the expected messages hold resolved paths; if the temporary folder were
  // reached through a symlink, the string comparisons would fail. `scratch` has to be declared
  // first, as both paths are built from it.
  fs::path root = fs::canonical(scratch.path()) / "repo";
  fs::path outside = fs::canonical(scratch.path()) / "outside";

  ResolveManifestTest() {
    testing::write_text(root / "src/index.tsx", "export const Button = 1;\n");
    testing::write_text(root / "src/frame.tsx", "export default 1;\n");
    fs::create_directories(outside);
  }

  // The smallest valid request: only the entry is set, as an absolute path. Without `manifest_out`
  // the target is `vellumtide.yaml` in the root.
  GenerateManifest options() const { return {.entry = (root / "src/index.tsx").string()}; }

  // Gives the whole chain of nested causes as one string, or an empty string when nothing was
  // thrown, so an unexpected success fails the comparison with any expected message.
  std::string error_of(ManifestSource source) {
    try {
      resolve_manifest(root, "my-kit", std::move(source));
      return "";
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  }
};

TEST_F(ResolveManifestTest, AnExistingManifestIsRegisteredAsItIs) {
  const std::string text = "name: Acme UI\nbuild:\n  framework: vue\n  entry: src/index.tsx\ninstall:\n  skipInstall: true\n";
  testing::write_text(root / "ui/vellumtide.yaml", text);
  testing::write_text(root / "ui/src/index.tsx", "x\n");
  const ResolvedManifest resolved = resolve_manifest(root, "my-kit", ExistingManifest{root / "ui/vellumtide.yaml"});
  // The name in the file wins over the slug `my-kit`, the relative path starts with `./`, and the
  // YAML kept is the text after strip_ci_only_blocks. The closing false says that the manifest was
  // not generated.
  EXPECT_EQ(resolved, (ResolvedManifest{root / "ui/vellumtide.yaml", "./ui/vellumtide.yaml", "vue", "Acme UI",
                                        manifest::strip_ci_only_blocks(text), false}));
  EXPECT_EQ(testing::read_text(root / "ui/vellumtide.yaml"), text);

  testing::write_text(root / "plain/vellumtide.yaml", "build:\n  framework: react\n  entry: src/index.tsx\n");
  testing::write_text(root / "plain/src/index.tsx", "x\n");
  // With no `name` in the file the display name comes from the slug: `my-kit` becomes `My Kit`.
  EXPECT_EQ(resolve_manifest(root, "my-kit", ExistingManifest{root / "plain/vellumtide.yaml"}).display_name, "My Kit");
}

TEST_F(ResolveManifestTest, AnExistingManifestOutsideTheRepositoryIsRefused) {
  testing::write_text(outside / "vellumtide.yaml", "build:\n  framework: react\n  entry: src/index.tsx\n");
  testing::write_text(outside / "src/index.tsx", "x\n");
  EXPECT_EQ(error_of(ExistingManifest{outside / "vellumtide.yaml"}),
            "manifest `" + (outside / "vellumtide.yaml").string() + "` is outside the repo root `" + root.string() +
                "` — it must be committed inside the repo: prefix not found");
  // A missing file inside the root gets past the location check and fails at loading, so the two
  // errors stay distinct.
  EXPECT_TRUE(error_of(ExistingManifest{root / "missing.yaml"}).starts_with("loading manifest " +
                                                                            (root / "missing.yaml").string() + ": "));
}

// The manifest is the repository's, so a push can change it: what it names
// is held to the same root as the options are.
TEST_F(ResolveManifestTest, AnExistingManifestNamingAFileOutsideIsRefused) {
  // The file really exists, so the refusal can only come from where it lies, not from a failed
  // lookup.
  testing::write_text(outside / "secret.json", "{\"token\": \"x\"}\n");
  const std::string entry = (outside / "secret.json").string();
  testing::write_text(root / "vellumtide.yaml", "build:\n  framework: react\n  entry: " + entry + "\n");
  EXPECT_EQ(error_of(ExistingManifest{root / "vellumtide.yaml"}),
            "loading manifest " + (root / "vellumtide.yaml").string() + ": manifest at " +
                (root / "vellumtide.yaml").string() + ": build.entry `" + entry + "` resolves outside the repo root `" +
                root.string() + "`");
}

TEST_F(ResolveManifestTest, GeneratesAManifestTheLoaderAccepts) {
  GenerateManifest source = options();
  // The name keeps its outer spaces, unlike the install settings below, which are trimmed.
  source.name = "  Spaced Name ";
  source.frame_component = (root / "src/frame.tsx").string();
  // After trimming, `./` means the root itself and is left out of the manifest, so it loads as
  // nullopt. The manager is also lowercased, from ` PNPM ` to `pnpm`.
  source.install = {.install_cwd = " ./ ", .package_manager = " PNPM "};
  source.bundle.resolve_conditions = {"source"};
  const ResolvedManifest resolved = resolve_manifest(root, "my-kit", source);

  const fs::path target = root / "vellumtide.yaml";
  EXPECT_EQ(resolved.manifest_path, target);
  EXPECT_EQ(resolved.manifest_rel, "./vellumtide.yaml");
  EXPECT_EQ(resolved.framework, "react");
  EXPECT_EQ(resolved.display_name, "  Spaced Name ");
  EXPECT_TRUE(resolved.generated);
  const std::string text = testing::read_text(target);
  EXPECT_EQ(resolved.manifest_yaml, manifest::strip_ci_only_blocks(text));

  // The quotes matter: YAML drops the spaces around an unquoted value, so the name would come back
  // changed.
  EXPECT_NE(text.find("name: \"  Spaced Name \"\n"), std::string::npos) << text;
  // Loads the file again on its own, to show that the settings survive in the text on disk and not
  // just in the returned struct. The loader gives the entry and frame back as full paths.
  const manifest::Manifest loaded = manifest::load_manifest(target);
  EXPECT_EQ(loaded.build.entry, root / "src/index.tsx");
  EXPECT_EQ(loaded.build.frame, root / "src/frame.tsx");
  EXPECT_EQ(loaded.install.package_manager, "pnpm");
  EXPECT_EQ(loaded.install.install_cwd, std::nullopt);
  EXPECT_EQ(loaded.resolve_conditions, std::vector<std::string>{"source"});
}

TEST_F(ResolveManifestTest, AnExistingTargetNeedsForceAndIsReplacedWhole) {
  const fs::path target = root / "vellumtide.yaml";
  testing::write_text(target, "# mine\n");
  EXPECT_EQ(error_of(options()),
            "A file already exists at " + target.string() +
                " — pass --force to overwrite it, or point `--manifest <path>` at it to register the existing manifest "
                "instead.");
  EXPECT_EQ(testing::read_text(target), "# mine\n");

  // A write that fails under force keeps the old file whole.
  GenerateManifest forced = options();
  forced.force = true;
  std::string error;
  {
    // The limit lasts only for this block, so the forced write at the end of the test can succeed
    // with the same options. That success also shows that the limit caused the failure.
    testing::ScopedFileSizeLimit limit(64);
    error = error_of(forced);
  }
  EXPECT_TRUE(error.starts_with("writing manifest " + target.string() + ": ")) << error;
  EXPECT_EQ(testing::read_text(target), "# mine\n");

  EXPECT_TRUE(resolve_manifest(root, "my-kit", forced).generated);
  EXPECT_NE(testing::read_text(target), "# mine\n");
}

// The entry is written relative to the root, and the loader reads it
// relative to the manifest's folder: a manifest written into a new folder
// is created there and then fails its check load, and stays for the user to
// fix or register with `--manifest`.
TEST_F(ResolveManifestTest, ManifestOutInAMissingFolderIsCreated) {
  GenerateManifest source = options();
  // The manifest names `src/index.tsx`, which the loader looks for under `config/ds`, where there
  // is no such file.
  source.manifest_out = (root / "config/ds/vellumtide.yaml").string();
  const std::string error = error_of(source);
  EXPECT_TRUE(error.starts_with("validating generated manifest " + *source.manifest_out + ": manifest at ")) << error;
  EXPECT_TRUE(fs::is_regular_file(root / "config/ds/vellumtide.yaml"));
}

TEST_F(ResolveManifestTest, AForcedManifestTheLoaderRefusesPutsTheOldOneBack) {
  const fs::path target = root / "sub/vellumtide.yaml";
  // The folder `sub` has no `src/index.tsx` either, so the check load fails after the new text has
  // replaced the old. Here there was a previous file, and it must come back, whereas a manifest
  // with no predecessor stays in place.
  testing::write_text(target, "# mine\n");
  GenerateManifest source = options();
  source.manifest_out = target.string();
  source.force = true;
  EXPECT_TRUE(error_of(source).starts_with("validating generated manifest " + target.string() + ": "));
  EXPECT_EQ(testing::read_text(target), "# mine\n");
}

TEST_F(ResolveManifestTest, ManifestOutOutsideTheRepositoryWritesNothing) {
  GenerateManifest source = options();
  source.manifest_out = (outside / "new/vellumtide.yaml").string();
  EXPECT_EQ(error_of(source), "manifest `" + (outside / "new/vellumtide.yaml").string() + "` is outside the repo root `" +
                                  root.string() + "` — it must be committed inside the repo: prefix not found");
  // The parent folder is missing too, so the location check has to come before any folder is
  // created.
  EXPECT_FALSE(fs::exists(outside / "new"));

  // By name this target lies under the root, but the link leads outside. The error names the
  // resolved path, which shows that links are followed before the comparison with the root.
  fs::create_symlink(outside, root / "link-out");
  source.manifest_out = (root / "link-out/vellumtide.yaml").string();
  EXPECT_TRUE(error_of(source).starts_with("manifest `" + (outside / "vellumtide.yaml").string() + "` is outside"));
  EXPECT_FALSE(fs::exists(outside / "vellumtide.yaml"));
}

TEST_F(ResolveManifestTest, InstallSettings) {
  struct {
    std::string_view why;
    InstallConfig install;
    bool skip_install;
    std::string error;
  } cases[] = {
      {"an unknown manager", {.package_manager = " Deno "}, false,
       "package manager `deno` is not supported — pick one of npm | pnpm | yarn | bun"},
      {"a missing install cwd", {.install_cwd = "nope"}, false, "install cwd `nope` not found: No such file or directory"},
      {"an install cwd that is a file", {.install_cwd = "src/index.tsx"}, false,
       "install cwd `src/index.tsx` is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    GenerateManifest source = options();
    source.install = c.install;
    source.skip_install = c.skip_install;
    EXPECT_EQ(error_of(source), c.error);
    // Each refusal comes before the write. A leftover file would also make the next case fail with
    // the "already exists" error, since force is not set.
    EXPECT_FALSE(fs::exists(root / "vellumtide.yaml"));
  }

  // ".." lies outside the repository: refused unless it is the workspace
  // that holds it. An install command replaces the manager and the skip.
  GenerateManifest source = options();
  source.install = {.install_cwd = "..", .install_command = " make deps ", .package_manager = "npm"};
  source.skip_install = true;
  EXPECT_EQ(error_of(source), "install cwd `..` resolves outside the repo root");
  EXPECT_FALSE(fs::exists(root / "vellumtide.yaml"));
  // The parent now lists `repo` among its workspaces, so the same `..` that was refused above is
  // accepted, with no other change to the options.
  testing::write_text(root.parent_path() / "package.json", R"({"workspaces": ["repo"]})");
  resolve_manifest(root, "my-kit", source);
  const manifest::Manifest loaded = manifest::load_manifest(root / "vellumtide.yaml");
  EXPECT_EQ(loaded.install.install_cwd, "..");
  EXPECT_EQ(loaded.install.install_command, "make deps");
  // Both values were set in the options, so finding them absent shows that the install command
  // displaced them when the manifest was generated.
  EXPECT_EQ(loaded.install.package_manager, std::nullopt);
  EXPECT_FALSE(loaded.install.skip_install);
}

TEST_F(ResolveManifestTest, ChecksRunBeforeAnythingIsWritten) {
  GenerateManifest source = options();
  source.entry = root.string();
  EXPECT_TRUE(error_of(source).starts_with("entry `" + root.string() + "` is a directory, not a file."));
  // Starts again from valid options; otherwise the directory entry would still be refused and hide
  // the stylesheet error.
  source = options();
  source.bundle.scss_shared = {"nope.scss"};
  EXPECT_EQ(error_of(source), "--scss-shared file `nope.scss` not found: No such file or directory");
  EXPECT_FALSE(fs::exists(root / "vellumtide.yaml"));
}

}  // namespace
}  // namespace vellumtide::live_source::init
