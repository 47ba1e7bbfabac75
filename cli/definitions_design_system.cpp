// design-system: its subcommands and their arguments; the nested `import`
// group's subcommands come from definitions_ds_import.cpp.
#include <fmt/format.h>

#include "cli/definitions_args.hpp"
#include "cli/definitions.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace {

using build_settings::kDefaultGitHost;


constexpr std::string_view kCreateAbout =
    "Create a new design system in a workspace. Pick one of four starter templates with `--from` and supply the "
    "per-template flags. The editor has no equivalent form, so this is the only from-scratch path; refine the YAML "
    "in the editor or the sync folder afterwards";

// Serves as both the one-line help of `preview status` and the first sentence of its long help,
// where long_text supplies the closing full stop.
constexpr std::string_view kPreviewStatusAbout =
    "Does a preview exist, when was it built, and which components does it cover? Read-only";

constexpr std::string_view kImportAbout =
    "Build a design system from an existing codebase with the import agent (issue #247)";

// Built at run time because the host names come from the build settings. The raw string is also a
// format string: `{esm}`, `{example}` and `{cdn}` are replaced, and a literal brace added to the
// text would have to be doubled. The backslashes are plain characters here and show up as shell
// line continuations in the examples.
std::string create_long_about() {
  using build_settings::kEsmCdnHost;
  // Arguments are passed by name so that `{esm}` can appear more than once and the text can be
  // reordered freely; each name used in braces needs its fmt::arg at the end of the call.
  return fmt::format(
      R"(Create a new design system in a workspace. Use this when you want a DS
that points at an npm package or a CSS framework on the web. Neither
needs code on the local filesystem.

For a real component library: `vellumtide live register` compiles a
checkout you can already build, and `vellumtide design-system import`
hands one to an agent to work out.

STARTER TEMPLATES (--from):

  none   Empty stub — no runtime module. Native HTML tags only.
         Required: --name
         (Default if --from is omitted.)

  npm    Components from an npm-published library, pulled through {esm}.
         Required: --name, --package, --version
         Examples:
           --from npm --package react-bootstrap --version 2.10.0
           --from npm --package '@mui/material' --version '^5.15.0'

  css    CSS-only framework (Bootstrap, Bulma, custom kit). The
         resolver synthesises a tiny wrapper per component you list,
         each rendering its mapped HTML tag with the right class names.
         The wrapper is React or Vue depending on --framework.
         Required: --name, --stylesheet
         Optional, repeatable: --component <PascalName>
         Example:
           --from css --stylesheet https://{example}/kit.min.css \
               --component Button --component Card

EXAMPLES:

  # An empty React stub
  vellumtide design-system create --workspace acme \
      --name 'Acme Tokens' --framework react

  # React Bootstrap from npm, pulled through {esm}
  vellumtide design-system create --workspace acme \
      --name 'React Bootstrap' --framework react \
      --from npm --package react-bootstrap --version 2.10.0

  # A Vue 3 library from npm, at a pinned version
  vellumtide design-system create --workspace acme \
      --name 'Element Plus' --framework vue \
      --from npm --package element-plus --version 2.7.2

  # Bootstrap's stylesheet with three wrapped components
  vellumtide design-system create --workspace acme \
      --name Bootstrap --framework react --from css \
      --stylesheet https://{cdn}/npm/bootstrap@5.3.3/dist/css/bootstrap.min.css \
      --component Button --component Card --component Alert
)",
      fmt::arg("esm", kEsmCdnHost), fmt::arg("example", build_settings::kExampleStylesheetHost),
      fmt::arg("cdn", build_settings::kNpmFileCdnHost));
}

// The two arms described here mirror the argument rules of `connect` in define_design_system,
// where `--folder` and `--repo` exclude each other and the remaining options each depend on one of
// them. A change to those rules has to be made in this text as well.
std::string connect_long_about() {
  return fmt::format(
      R"(Record where a design system's source lives (issue #164/#244).

Component editing reads `repoSource` off the design-system row to decide
whether it can read a component's real source. A row without one is refused
with "no repo on record". That is the state of every design system created
before the column existed, including `kind: live` ones this machine already
builds from on every save.

Until this verb, the only way to set it was the editor's *Connect source*
button, so a headless or agent-driven setup could not enable component editing
at all.

This records a LOCATION. It does not re-read the component catalogue — if the
components themselves are wrong or stale, re-import the design system instead.

TWO ARMS

  --folder <path>   A checkout on this machine. Writes BOTH halves: the row
                    records that a source exists (what the gate reads) and this
                    machine records where it is (what actually serves the
                    files). Only a label ever reaches the server, never the
                    path.

  --repo <path>     A repository: `owner/name` on {host} (needs the Vellumtide
                    GitHub App installed on that owner), or with --host a path
                    on that host (needs a credential for it). Checked at once
                    rather than at the first run, because without access every
                    later action fails.

EXAMPLES:

  vellumtide design-system connect acme/bazaar-ui --folder ~/src/bazaar-ui
  vellumtide design-system connect acme/bazaar-ui \
      --repo acme/bazaar-ui --ref main
)",
      fmt::arg("host", kDefaultGitHost));
}

// The `{other}` example takes the first entry of kExampleGitHosts, the same one the `--host` help
// of `connect` quotes, so both texts show one host. That list must therefore have at least one
// entry. The braces rule of create_long_about holds for this text too.
std::string ds_import_long_about() {
  return fmt::format(
      R"(Build a design system from an existing codebase, using the cloud import agent.

An agent reads the code, works out framework / entry / install location /
Tailwind / CSS engine / frame wrapper, curates the component list, and proves
the configuration with real builds before anything is published. It costs
agent credits and takes minutes.

NOT THE SAME AS `vellumtide live register`

  live register   You already know the answers. It points this machine's
                  daemon at a checkout and rebuilds on every save. Free,
                  instant, local.

  import          You don't. An agent works the answers out and publishes a
                  design system for the whole workspace.

They compose: import once to get a `vellumtide.yaml` you can commit, then
`live register --manifest vellumtide.yaml` for rebuild-on-save.

SOURCES

  <REPO>            `owner/name` on {host}; with --host, a path on that
                    host (nested groups allowed, credential required).

  --folder <path>   A checkout on this machine. This process serves the files
                    to the agent itself, so no git host and no GitHub grant is
                    involved and the path never leaves your machine — but the
                    command must stay running for the whole import.

THE RUN PARKS FOR YOUR REVIEW

The agent stops once it has a configuration it stands behind, and waits: it
does not publish on its own. Review with `import status`, then either
`import publish` or `import refine "<what to change>"`. Pass --publish to
start to skip the review and publish as soon as a manifest is staged.

EXAMPLES:

  vellumtide design-system import start acme/bazaar-ui --workspace acme --wait
  vellumtide design-system import start --folder . --workspace acme --wait
  vellumtide design-system import start platform/web/ui --host {other} --workspace acme
  vellumtide design-system import status <run-id>
  vellumtide design-system import publish <run-id> --wait
)",
      fmt::arg("host", kDefaultGitHost), fmt::arg("other", build_settings::kExampleGitHosts[0]));
}


}  // namespace

// The array is static, so the returned span and the views in it stay valid after the call. The
// order carries meaning twice: the first name becomes the default of `--from`, and the position of
// a name selects its value in parse_ds_template.
std::span<const std::string_view> ds_template_names() {
  static constexpr std::string_view kNames[] = {"none", "npm", "css"};
  return kNames;
}

// Looks the name up by position: "npm" is found at index 1 and yields kValues[1],
// DsTemplateArg::Npm. The match is exact, so "NPM" and an empty text both end in the throw.
DsTemplateArg parse_ds_template(std::string_view name) {
  // Must run parallel to the names in ds_template_names, with one value per name in the same
  // order. A name added there without a value here would index past the end of this array.
  static constexpr DsTemplateArg kValues[] = {DsTemplateArg::None, DsTemplateArg::Npm, DsTemplateArg::Css};
  auto names = ds_template_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name)
      return kValues[i];
  // The possible values are written out by hand in this message, so a new template name has to be
  // added here as well as to the two arrays.
  throw Error(fmt::format("invalid value '{}' for '--from <FROM>' [possible values: none, npm, css]",
                          text::error_excerpt(name)));
}

// Defines the whole `design-system` group, nested groups included. The ids used here are the keys
// read_design_system asks for, and nothing but the matching strings links the two functions, so an
// id or subcommand renamed here must be renamed there too.
void define_design_system(Command root) {
  Command ds = root.subcommand(
      "design-system",
      "Manage design systems — create stubs, list, rename, delete, and build one from an existing codebase with "
      "the import agent (`import`). `create` is for a DS that targets an npm package, ESM URL or CSS framework, "
      "with no code on the local filesystem; for a working tree you already know how to build, see `live "
      "register`");
  ds.hidden_alias("ds");

  // Copies the names into owning strings once, since both the default and the possible values of
  // `--from` need them. Taking the default from front() relies on the list being non-empty and on
  // "none" staying first.
  std::vector<std::string> templates(ds_template_names().begin(), ds_template_names().end());
  // Only `--workspace` and `--name` are required for every template. `--package`, `--version` and
  // `--stylesheet` depend on the value of `--from`, and a missing `--framework` may be prompted
  // for, so the parser accepts a command line without them and they travel on as optionals. The
  // repeatable option is typed `--component` but stored under the id "components", which is the
  // key the reader uses.
  ds.subcommand("create", std::string(kCreateAbout))
      .long_about(create_long_about())
      .arg({.id = "workspace", .help = "Target workspace — slug or id. Required", .required = true})
      .arg({.id = "name", .help = "Display name for the design system. Slug is derived automatically", .required = true})
      .arg({.id = "framework",
            .help = "Authoring framework — `react` or `vue`. Stamped onto the design system's `framework` field "
                    "server-side; Vue projects can only bind to Vue design systems and vice versa, so pick the one "
                    "matching the components your YAML will reference. Required — when omitted on a TTY you'll be "
                    "prompted; off-TTY this errors rather than silently defaulting to `react`",
            .possible_values = {"react", "vue"}})
      .arg({.id = "from",
            .help = "Starter template. Defaults to `none`",
            .default_value = templates.front(),
            .possible_values = templates})
      .arg({.id = "package",
            .help = "npm package name (required for `--from npm`). Quote scoped names: `--package '@mui/material'`"})
      .arg({.id = "version",
            .help = fmt::format("npm version (required for `--from npm`). Anything {} accepts works (`5.15.0`, "
                                "`^5.15.0`, `latest`)",
                                build_settings::kEsmCdnHost)})
      .arg({.id = "stylesheet", .help = "Stylesheet URL for `--from css` (required)"})
      .arg({.id = "components",
            .kind = Arg::Kind::List,
            .long_name = "component",
            .help = "Repeatable: PascalCase component name to scaffold an entry for under `--from css`. Lower-case "
                    "or non-identifier values are silently dropped (matches the UI's behaviour)"});

  // Leaving out `--workspace` is a valid request with its own meaning, all accessible workspaces,
  // which is why it is optional here while `create` requires it.
  ds.subcommand("list",
                "List design systems in a workspace. Without `--workspace`, lists every DS across every workspace you "
                "can access")
      .hidden_alias("ls")
      .arg({.id = "workspace", .help = "Restrict the listing to a single workspace (slug or id)"});

  ds.subcommand("rename",
                "Rename a design system. Slug is recomputed from the new name (matching the editor's behaviour). "
                "Built-in design systems can't be renamed")
      .arg(design_system_ref())
      .arg({.id = "name", .help = "New display name", .required = true});

  ds.subcommand("rm",
                "Delete a design system. Refuses if any project still references it (the server tells you which "
                "projects). Built-in design systems can't be deleted. Asks for confirmation unless `--yes` is given")
      .hidden_alias("delete")
      .arg(design_system_ref())
      .arg({.id = "yes", .kind = Arg::Kind::Flag, .help = std::string(kYesHelp)});

  // The rules between options work together. `--host` and `--ref` need `--repo`, `--manifest`
  // needs `--folder`, and `--folder` conflicts with `--repo`; so `--folder . --ref main` cannot be
  // satisfied, because `--ref` asks for the very option `--folder` excludes. No rule here demands
  // that one of the two sources be given, so the record can have both empty.
  ds.subcommand("connect",
                "Record where a design system's source lives, so its components can be edited and handed off")
      .long_about(connect_long_about())
      .arg(design_system_ref())
      .arg({.id = "folder",
            .kind = Arg::Kind::Path,
            .help = "A checkout on this machine. Mutually exclusive with `--repo`",
            .conflicts_with = {"repo"}})
      .arg({.id = "repo",
            .help = fmt::format("Repository holding these components. `owner/name` on {}; with --host, a path on "
                                "that host. Mutually exclusive with --folder",
                                kDefaultGitHost)})
      .arg({.id = "host",
            .help = fmt::format("Git host, when the repo isn't on {} — e.g. `{}`. Requires a credential for it "
                                "under Account → Integrations",
                                kDefaultGitHost, build_settings::kExampleGitHosts[0]),
            .requires_args = {"repo"}})
      .arg({.id = "ref",
            .help = "Branch or tag to read, when it isn't the repo's default. Only meaningful with `--repo`",
            .requires_args = {"repo"}})
      .arg({.id = "manifest",
            .help = "Repo-relative manifest path, when it isn't at the root. Only meaningful with `--folder`; "
                    "validated to exist before anything is written",
            .requires_args = {"folder"}});

  // The handle is kept because `preview` is a group of its own: `status` is added to it, not to
  // `design-system`, and its reader has a separate table.
  Command preview =
      ds.subcommand("preview", "Read the workspace's component-editing preview for this design system");
  preview.subcommand("status", std::string(kPreviewStatusAbout))
      .long_about(long_text(
          kPreviewStatusAbout,
          {"There is deliberately no `build` or `discard` here. A preview costs a full agent run plus install and "
           "build, and exists so a designer without the repo can see pending edits everywhere they land. If you have "
           "the repo, editing the component in it makes the daemon republish on save, which reaches the same result "
           "in about a second. This verb reports what the workspace is currently seeing, which is the part you "
           "cannot find out locally."}))
      .arg(design_system_ref())
      .arg({.id = "json", .kind = Arg::Kind::Flag, .help = "Emit JSON instead of the human table"});
  // Each level that only groups subcommands sets this for itself, here and below for `import` and
  // `design-system`, because its reader has nothing to return without a chosen subcommand.
  preview.require_subcommand();

  // The group's name and help are set here, while its subcommands are added by define_ds_import
  // and read by read_ds_import, so arguments of the import commands are changed in that pair.
  Command import = ds.subcommand("import", std::string(kImportAbout));
  import.long_about(ds_import_long_about());
  define_ds_import(import);
  import.require_subcommand();
  ds.require_subcommand();
}

// Reads in two steps where the commands nest. `design-system preview status acme/kit --json` picks
// the "preview" row, whose lambda runs kPreview on the inner values and picks "status"; that gives
// a DsPreviewStatus with "acme/kit" and json set, which is wrapped in DsPreview and then in
// DesignSystem.
DesignSystem read_design_system(const Matches& matches) {
  // Static storage lets the "preview" lambda below use this table without capturing it; a
  // capturing lambda would not convert to a plain function pointer.
  static constexpr SubcommandReader<DsPreviewCmd> kPreview[] = {
      {"status",
       [](const Matches& m) -> DsPreviewCmd {
         return DsPreviewStatus{.design_system = m.text("design_system"), .json = m.flag("json")};
       }},
  };
  static constexpr SubcommandReader<DesignSystemCmd> kSubcommands[] = {
      {"create",
       [](const Matches& m) -> DesignSystemCmd {
         // The two required values are set on construction and the others assigned afterwards, so
         // a field added to DsCreate keeps its default until a line for it is added here.
         DsCreate create{.workspace = m.text("workspace"), .name = m.text("name")};
         create.framework = m.optional_text("framework");
         // `--from` is read as a plain text although the user may omit it, because its definition
         // supplies the default "none", which parse_ds_template turns into DsTemplateArg::None.
         create.from = parse_ds_template(m.text("from"));
         create.package = m.optional_text("package");
         create.version = m.optional_text("version");
         create.stylesheet = m.optional_text("stylesheet");
         // `--component Button --component Card` arrives here as one list holding both names. They
         // are passed on as typed, with no check of their spelling at this point.
         create.components = m.list("components");
         return create;
       }},
      {"list", [](const Matches& m) -> DesignSystemCmd { return DsList{.workspace = m.optional_text("workspace")}; }},
      {"rename",
       [](const Matches& m) -> DesignSystemCmd {
         return DsRename{.design_system = m.text("design_system"), .name = m.text("name")};
       }},
      {"rm",
       [](const Matches& m) -> DesignSystemCmd {
         return DsRm{.design_system = m.text("design_system"), .yes = m.flag("yes")};
       }},
      {"connect",
       [](const Matches& m) -> DesignSystemCmd {
         // Only the folder is read as a path, since it names a place on this machine. The
         // repository is a name or a path on a git host, and the manifest is relative to the
         // checkout, so both stay plain text. At most one of folder and repo is set after a
         // successful parse, given the conflict declared in define_design_system.
         return DsConnect{.design_system = m.text("design_system"),
                          .folder = m.optional_path("folder"),
                          .repo = m.optional_text("repo"),
                          .host = m.optional_text("host"),
                          .ref = m.optional_text("ref"),
                          .manifest = m.optional_text("manifest")};
       }},
      {"preview", [](const Matches& m) -> DesignSystemCmd { return DsPreview{read_subcommand(m, kPreview)}; }},
      {"import", [](const Matches& m) -> DesignSystemCmd { return DsImport{read_ds_import(m)}; }},
  };
  return DesignSystem{read_subcommand(matches, kSubcommands)};
}

}  // namespace vellumtide::cli
