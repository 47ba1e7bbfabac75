/*
 * Declares the single `publish` command and converts its parsed arguments into a `Publish` value;
 * no build or upload happens here. define_publish adds the command to the root before parsing, and
 * read_publish later looks up the same argument ids, using the accessor that suits each one's
 * kind. The arguments describe three modes: a manifest check with `dry_run`, a build without
 * upload with `build_only`, and a real publish when neither is set. Rules that hold in every mode
 * are declared to the parser, while those that depend on the mode are left to the code that
 * receives the value.
 */
#include "cli/definitions.hpp"

namespace vellumtide::cli {
namespace {

// Used as the short help and again as the first argument of long_text for the long help, so the
// two can't drift apart. The adjacent literals are joined with nothing between them, hence the
// space that ends each piece but the last.
constexpr std::string_view kDryRunHelp =
    "Validate the manifest: load it, schema-check it, exit. No install, no build, no Convex roundtrip, and it "
    "takes milliseconds. Use it during authoring or in a pre-commit hook to check the shape of a "
    "`vellumtide.yaml` cheaply";

// Choosing this file also chooses how the row is made. Suppose the manifest holds `build` and
// `scope`: with the option unset, `build` is stripped and `scope` is uploaded. With it set, the
// named file goes up as it stands, so a `build` block inside it would not be removed. Such a file
// must already fit the editor's schema.
constexpr std::string_view kYamlForRowHelp =
    "Alternative yaml file for the row's `yaml` field. When set, the CLI uploads this file's contents to Convex "
    "as the row's authoritative yaml, skipping the strip-CI-only-blocks pass it normally runs on `--manifest`";

// The short text doesn't show how far this reaches. The long help adds that the clearing covers
// the whole design system, including other people's unfinished edits, and deletes their component
// projects. Keep that warning in step with the behaviour, and keep the flag off by default.
constexpr std::string_view kClearPendingEditsHelp =
    "After a successful publish, clear this design system's pending component edits (issue #164, decision 11)";

}  // namespace

// Manifest is the one argument marked required, because all three modes read it. Slug and token
// are needed for a real publish but not for a dry run, so marking them required would break
// `publish --manifest ui/vellumtide.yaml --dry-run`. The price is that the same line without
// `--dry-run` also parses, with both values absent, and their presence has to be checked when the
// command runs.
void define_publish(Command root) {
  // The links between options name argument ids such as `build_only`, not the dashed spelling.
  // `dry_run` and `build_only` exclude each other, and the pair is declared on both sides. The two
  // emit options require `build_only`, since they save output that a build-only run would discard.
  // Together these rules mean that `--emit-css out.css` alone is refused, and adding `--dry-run`
  // can't rescue it: the option still needs `build_only`, which conflicts with `dry_run`.
  root.subcommand("publish",
                  "Publish a `kind: live` design-system bundle to Vellumtide from CI. One-shot, non-interactive — "
                  "pairs with `vellumtide tokens create` for the workspace-scoped bearer. First publish into a "
                  "workspace at this slug bootstraps the row from the manifest; subsequent publishes rotate the "
                  "bundle. The manifest in the repo is the source of truth")
      .arg({.id = "slug",
            .help = "Stable slug of the `kind: live` design system to publish. If no row at this slug exists in "
                    "the token's workspace yet, the first publish creates one (framework + name taken from the "
                    "manifest; rename in the editor later if desired). Optional when `--dry-run` is set, since "
                    "dry-run never touches Convex"})
      .arg({.id = "manifest",
            .kind = Arg::Kind::Path,
            .help = "Path to the manifest file — usually `<dir-of-entry>/vellumtide.yaml`. The manifest carries the "
                    "YAML body uploaded to Convex plus the `build:` block (entry / framework / frame). Must be "
                    "committed to the repo",
            .required = true})
      .arg({.id = "token",
            .help = "Workspace-scoped API token. Required for real publishes. Read from `--token` or the "
                    "`VELLUMTIDE_TOKEN` env var. Create with `vellumtide tokens create`. Ignored when `--dry-run` "
                    "is set (dry-run never auths against Convex)"})
      .arg({.id = "dry_run",
            .kind = Arg::Kind::Flag,
            .help = std::string(kDryRunHelp),
            .long_help = long_text(kDryRunHelp,
                                   {"The semantics changed in 2026-05. Before that, `--dry-run` did what "
                                    "`--build-only` does now; the rename separated the cheap shape check from the "
                                    "expensive build verifier the agent calls in a loop."}),
            .conflicts_with = {"build_only"}})
      .arg({.id = "build_only",
            .kind = Arg::Kind::Flag,
            .help = "Build only: run the manifest's build pipeline (install, bundle, classify errors) but skip "
                    "slug-resolve, upload, and the Convex publish mutation. Takes minutes per call. Emits the same "
                    "structured JSON status as a real publish, with `buildOnly: true`, so external runners can gate "
                    "on the build outcome. This is what `--dry-run` did before 2026-05. The DS-import worker's "
                    "`try_build` tool uses it to verify a proposed config without using Convex storage or adding "
                    "rows to the workspace",
            .conflicts_with = {"dry_run"}})
      .arg({.id = "yaml_for_row",
            .kind = Arg::Kind::Path,
            .help = std::string(kYamlForRowHelp),
            .long_help = long_text(
                kYamlForRowHelp,
                {"Leave it unset for the typical CI flow: the CLI takes `--manifest`, strips every CI-only block "
                 "(`build`, `install`, `cssEngine`, `pandaConfig`, `resolveConditions` and the `tailwind.build:` "
                 "sub-block; `tailwind.render:` survives because it is the editor's concern) so that the row parses "
                 "cleanly against the editor's schema `DesignSystemYamlZ`, and uploads the rest. One "
                 "`vellumtide.yaml` carrying both the build configuration and the editor-facing fields (`scope`, "
                 "`components`, `fallbackProps`, …) is the recommended shape.",
                 "Set it for the design-system import worker's flow: when the agent renders a separate row YAML "
                 "beside the manifest, that file is uploaded verbatim, with no strip pass. Both paths produce the "
                 "same row schema; the choice is between maintaining one file or two."})})
      .arg({.id = "url",
            .help = "Convex deployment URL. Defaults to `VITE_CONVEX_URL` env or the CLI's compiled-in default"})
      .arg({.id = "strict_scope",
            .kind = Arg::Kind::Flag,
            .help = "Fail the publish if the bundle exports any name not declared in the manifest's `scope:` block. "
                    "Default behaviour is to warn and publish anyway. Use this in CI to catch \"added a new "
                    "component, forgot to add it to the manifest\" PR slips"})
      .arg({.id = "skip_install",
            .kind = Arg::Kind::Flag,
            .help = "Skip dependency install. This is the only build override left on `publish` (issue #49), "
                    "because CI commonly runs `npm ci` or `pnpm install` in a prior step. Everything else "
                    "(install-cwd, package-manager, tailwind, cssEngine, aliases, defines, …) comes from the "
                    "manifest's `install:` and `build:` blocks; edit the committed `vellumtide.yaml` rather than "
                    "passing flags"})
      .arg({.id = "status_file",
            .kind = Arg::Kind::Path,
            .help = "Write the structured JSON result to <path> in addition to stdout (where it always goes). "
                    "Useful as a GitHub Actions artifact"})
      .arg({.id = "emit_bundle",
            .kind = Arg::Kind::Path,
            .help = "`--build-only` only: write the built JS bundle to <path> before exiting (the build normally "
                    "discards the bytes after measuring them). The DS-import worker uses this to load the bundle "
                    "into a headless render harness and verify components actually mount",
            .requires_args = {"build_only"}})
      .arg({.id = "emit_css",
            .kind = Arg::Kind::Path,
            .help = "`--build-only` only: write the built CSS bundle to <path>. Companion to `--emit-bundle`; only "
                    "written when the build produced CSS",
            .requires_args = {"build_only"}})
      .arg({.id = "clear_pending_edits",
            .kind = Arg::Kind::Flag,
            .help = std::string(kClearPendingEditsHelp),
            .long_help = long_text(
                kClearPendingEditsHelp,
                {"Vellumtide does not track pull requests. It represents what `vellumtide.yaml` points at, and "
                 "publish is the moment that becomes true, so publish is where an edit that has landed in the "
                 "repository stops being pending.",
                 "This clears ALL of the design system's pending edits, not only those this publish contained. "
                 "Edits are workspace-wide: a publish triggered by one person's merged change also clears another "
                 "person's edit in progress. Clearing deletes those component projects outright, with their "
                 "frames, version history and comments. For both reasons it is off by default and belongs in a "
                 "workflow, set once the merge is real.",
                 "Never set it on the desktop daemon's continuous publish, which republishes on every save."})});
}

// Expects the matches of `publish` itself. The command has no subcommands, so one struct is filled
// directly, without the reader table used for command groups.
Publish read_publish(const Matches& m) {
  // Manifest is read with path() because the parser guarantees it; the other paths may be missing
  // and stay optional. An absent token or url doesn't mean that none is configured: their
  // definitions tell the parser nothing about the environment variables named in the help, so that
  // fallback has to come later. Both mode flags can be false, which is a real publish, but they
  // can't both be true after a successful parse. Fields are named in the struct's declaration
  // order, as designated initializers require.
  return Publish{
      .slug = m.optional_text("slug"),
      .manifest = m.path("manifest"),
      .token = m.optional_text("token"),
      .dry_run = m.flag("dry_run"),
      .build_only = m.flag("build_only"),
      .yaml_for_row = m.optional_path("yaml_for_row"),
      .url = m.optional_text("url"),
      .strict_scope = m.flag("strict_scope"),
      .skip_install = m.flag("skip_install"),
      .status_file = m.optional_path("status_file"),
      .emit_bundle = m.optional_path("emit_bundle"),
      .emit_css = m.optional_path("emit_css"),
      .clear_pending_edits = m.flag("clear_pending_edits"),
  };
}

}  // namespace vellumtide::cli
