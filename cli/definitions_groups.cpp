// The entries of the design-system, component, import and live groups (their
// subcommands' arguments come with those commands): names, hidden aliases,
// order and descriptions; and the readers of these groups and of project.
#include "cli/definitions.hpp"

namespace vellumtide::cli {
namespace {

// Builds the command tree for the design-system, component, import and live groups, and maps
// parsed matches for these groups and for project to typed values. Each reader holds a constant
// table from subcommand name to a small function, and read_subcommand chooses the entry; for
// `design-system preview` and `design-system import` the chosen function repeats this one level
// down. The names in a table must match the registered ones. The tables hold canonical names, not
// aliases, so they rely on an alias having been resolved before the reader runs.
constexpr std::string_view kComponentAbout = "Edit a design system's components as ordinary projects (issue #164)";

// A raw string, so line breaks, indentation and backticks reach the terminal as typed. Text starts
// right after the opening parenthesis to avoid a blank first line. A closing parenthesis directly
// followed by a double quote would end the literal early.
constexpr std::string_view kComponentLongAbout =
    R"(Edit a design system's components as ordinary Vellumtide projects.

A component project is a normal project: it syncs flat at
`<workspace>/component-<name>/`, opens on the canvas and hands off like
anything else. It is a *pending edit* because its frames describe a
component whose real source still says something different; nothing is
committed until a handoff opens a pull request (or, for a folder-imported
design system, writes into the working tree).

WHY THIS IS FREE AND THE APP ISN'T

The expensive part of minting a component project is an agent reading the
source and deciding the variants. Your own terminal agent can do that for
nothing, so this verb only lays down the scaffold: `_component.json` names
the component and the exact file its frames must reconcile with, and the
agent writes `states/*.jsx` from there.

Designers pay for a preview because they cannot run the repository. Here
the daemon rebuilds an edited component in about a second, which is why
there is no `preview build` verb.

EXAMPLES:

  vellumtide component list acme/design-system
  vellumtide component edit acme/design-system Button
  vellumtide component edit acme/design-system Button --source src/Button.tsx
  vellumtide component revert acme/design-system Button
)";

}  // namespace

// `subcommand` hands back the new child, and further children are attached to that handle; this is
// how `preview status` and `import start` end up two levels below `design-system`.
void define_design_system(Command root) {
  Command ds = root.subcommand(
      "design-system",
      "Manage design systems — create stubs, list, rename, delete, and build one from an existing codebase with "
      "the import agent (`import`). `create` is for a DS that targets an npm package, ESM URL or CSS framework, "
      "with no code on the local filesystem; for a working tree you already know how to build, see `live "
      "register`");
  // With this alias and the one on `list`, `vellumtide ds ls` means the same as `vellumtide
  // design-system list`, while help shows just the long names.
  ds.hidden_alias("ds");
  ds.subcommand("create", "");
  ds.subcommand("list", "").hidden_alias("ls");
  ds.subcommand("rename", "");
  ds.subcommand("rm", "").hidden_alias("delete");
  ds.subcommand("connect", "");
  Command preview = ds.subcommand("preview", "");
  preview.subcommand("status", "");
  preview.require_subcommand();
  Command import = ds.subcommand("import", "");
  for (const char* name : {"start", "status", "publish", "refine", "cancel"})
    import.subcommand(name, "");
  import.require_subcommand();
  // The requirement is set per level. This call covers a bare `design-system`; the separate calls
  // on preview and import cover `design-system preview` and `design-system import` typed without a
  // verb.
  ds.require_subcommand();
}

void define_component(Command root) {
  // The one-line text and the long one are set separately, so a change in what the group does has
  // to be made in both. The constants are string views, which do not convert to std::string
  // implicitly, hence the explicit construction.
  Command component = root.subcommand("component", std::string(kComponentAbout));
  component.long_about(std::string(kComponentLongAbout));
  component.subcommand("list", "").hidden_alias("ls");
  component.subcommand("edit", "");
  component.subcommand("revert", "");
  component.require_subcommand();
}

// A top-level command, unrelated to the `import` nested under design-system. It shares its
// argument reader with `live register`, so the two spellings cannot drift apart in what they read.
void define_import(Command root) {
  root.subcommand("import",
                  "Former name of `live register` (issue #247). It keeps working permanently so existing scripts "
                  "do too. Hidden from help so the docs teach one name, and so `import` can mean the agent verb "
                  "(`design-system import`) without two commands claiming the same word")
      .hidden();
}

// The verbs registered here must stay in step with the table in read_live, name for name.
void define_live(Command root) {
  Command live = root.subcommand(
      "live", "Inspect or manage the per-machine registry of `kind: live` design systems on this machine");
  live.subcommand("register", "");
  live.subcommand("list", "");
  live.subcommand("build", "");
  live.subcommand("status", "");
  live.subcommand("rm", "");
  live.require_subcommand();
}

// The wrapping Project holds whichever ProjectCmd alternative the table entry builds, so callers
// branch on that and not on the subcommand's name.
Project read_project(const Matches& matches) {
  static constexpr SubcommandReader<ProjectCmd> kSubcommands[] = {
      {"create",
       [](const Matches& m) -> ProjectCmd {
         return ProjectCreate{.workspace = m.text("workspace"),
                              .name = m.text("name"),
                              .design_system = m.text("design_system"),
                              .goal = m.text("goal"),
                              .description = m.text("description"),
                              .framework = m.optional_text("framework")};
       }},
      {"list", [](const Matches& m) -> ProjectCmd { return ProjectList{.workspace = m.optional_text("workspace")}; }},
      {"update",
       [](const Matches& m) -> ProjectCmd {
         // Only the project is read as mandatory text. The other fields are optionals so that "not
         // given" differs from an empty text: an update that names just a new goal fills goal and
         // leaves name, description and design_system empty.
         return ProjectUpdate{.project = m.text("project"),
                              .name = m.optional_text("name"),
                              .goal = m.optional_text("goal"),
                              .description = m.optional_text("description"),
                              .design_system = m.optional_text("design_system")};
       }},
      {"rm", [](const Matches& m) -> ProjectCmd { return ProjectRm{.project = m.text("project"), .yes = m.flag("yes")}; }},
      {"status",
       [](const Matches& m) -> ProjectCmd {
         // Designated initializers must follow the order in which the struct declares its fields.
         // That is why timeout comes before json here but after it in DsImportStatus; swapping
         // them to look alike would not compile.
         return ProjectStatus{.project = m.text("project"),
                              .state = m.optional_text("state"),
                              .wait = m.flag("wait"),
                              .timeout = m.optional_u64("timeout"),
                              .json = m.flag("json")};
       }},
      {"check",
       [](const Matches& m) -> ProjectCmd { return ProjectCheck{.project = m.text("project"), .json = m.flag("json")}; }},
      {"resync",
       [](const Matches& m) -> ProjectCmd {
         return ProjectResync{.project = m.text("project"), .json = m.flag("json")};
       }},
  };
  return Project{read_subcommand(matches, kSubcommands)};
}

DesignSystem read_design_system(const Matches& matches) {
  // These tables have to be static and stand before kSubcommands. Its lambdas refer to them
  // without a capture, which the language allows for static variables; a capture would stop the
  // lambdas from converting to plain function pointers.
  static constexpr SubcommandReader<DsPreviewCmd> kPreview[] = {
      {"status", [](const Matches&) -> DsPreviewCmd { return DsPreviewStatus{}; }},
  };
  static constexpr SubcommandReader<DsImportCmd> kImport[] = {
      {"start", [](const Matches&) -> DsImportCmd { return DsImportStart{}; }},
      {"status", [](const Matches&) -> DsImportCmd { return DsImportStatus{}; }},
      {"publish", [](const Matches&) -> DsImportCmd { return DsImportPublish{}; }},
      {"refine", [](const Matches&) -> DsImportCmd { return DsImportRefine{}; }},
      {"cancel", [](const Matches&) -> DsImportCmd { return DsImportCancel{}; }},
  };
  // For `design-system import cancel`, the "import" entry runs first and receives the matches of
  // that level. It calls read_subcommand with kImport, which finds "cancel" and builds
  // DsImportCancel; that is wrapped in DsImport, and finally in DesignSystem.
  static constexpr SubcommandReader<DesignSystemCmd> kSubcommands[] = {
      {"create", [](const Matches&) -> DesignSystemCmd { return DsCreate{}; }},
      {"list", [](const Matches&) -> DesignSystemCmd { return DsList{}; }},
      {"rename", [](const Matches&) -> DesignSystemCmd { return DsRename{}; }},
      {"rm", [](const Matches&) -> DesignSystemCmd { return DsRm{}; }},
      {"connect", [](const Matches&) -> DesignSystemCmd { return DsConnect{}; }},
      {"preview", [](const Matches& m) -> DesignSystemCmd { return DsPreview{read_subcommand(m, kPreview)}; }},
      {"import", [](const Matches& m) -> DesignSystemCmd { return DsImport{read_subcommand(m, kImport)}; }},
  };
  return DesignSystem{read_subcommand(matches, kSubcommands)};
}

Component read_component(const Matches& matches) {
  static constexpr SubcommandReader<ComponentCmd> kSubcommands[] = {
      {"list",
       [](const Matches& m) -> ComponentCmd {
         return ComponentList{.design_system = m.text("design_system"), .json = m.flag("json")};
       }},
      {"edit",
       [](const Matches& m) -> ComponentCmd {
         // `component edit acme/design-system Button --source src/Button.tsx` gives design_system
         // "acme/design-system", component "Button" and source "src/Button.tsx", with repo empty.
         // repo is read as a path and source as text, so their declared kinds must differ in the
         // same way.
         return ComponentEdit{.design_system = m.text("design_system"),
                              .component = m.text("component"),
                              .repo = m.optional_path("repo"),
                              .source = m.optional_text("source")};
       }},
      {"revert",
       [](const Matches& m) -> ComponentCmd {
         // Carries a yes flag that edit lacks, so the code running a revert can tell whether it
         // was passed.
         return ComponentRevert{.design_system = m.text("design_system"),
                                .component = m.text("component"),
                                .yes = m.flag("yes")};
       }},
  };
  return Component{read_subcommand(matches, kSubcommands)};
}

// The single point through which both `live register` and the old `import` obtain their arguments.
// Reading done here reaches both commands; reading added to one caller would make them differ.
LiveRegisterArgs read_live_register_args(const Matches&) { return LiveRegisterArgs{}; }

Import read_import(const Matches& matches) { return Import{read_live_register_args(matches)}; }

// `build` and `status` fill the same set of fields but stay separate types, so the chosen verb
// survives in the type of the value.
Live read_live(const Matches& matches) {
  static constexpr SubcommandReader<LiveCmd> kSubcommands[] = {
      {"register", [](const Matches& m) -> LiveCmd { return LiveRegister{read_live_register_args(m)}; }},
      {"list", [](const Matches&) -> LiveCmd { return LiveList{}; }},
      {"build",
       [](const Matches& m) -> LiveCmd {
         // The slug is mandatory while the workspace may be absent; an empty workspace is passed
         // on as such, and no substitute is chosen here.
         return LiveBuild{.slug = m.text("slug"),
                          .workspace = m.optional_text("workspace"),
                          .wait = m.flag("wait"),
                          .timeout = m.optional_u64("timeout"),
                          .json = m.flag("json")};
       }},
      {"status",
       [](const Matches& m) -> LiveCmd {
         return LiveStatus{.slug = m.text("slug"),
                           .workspace = m.optional_text("workspace"),
                           .wait = m.flag("wait"),
                           .timeout = m.optional_u64("timeout"),
                           .json = m.flag("json")};
       }},
      {"rm",
       [](const Matches& m) -> LiveCmd {
         return LiveRm{.slug = m.text("slug"),
                       .workspace = m.optional_text("workspace"),
                       .keep_sidecar = m.flag("keep_sidecar")};
       }},
  };
  return Live{read_subcommand(matches, kSubcommands)};
}

}  // namespace vellumtide::cli
