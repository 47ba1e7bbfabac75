// component: the group and its subcommands list, edit and revert.
#include "cli/definitions_args.hpp"
#include "cli/definitions.hpp"

namespace vellumtide::cli {
namespace {

constexpr std::string_view kComponentAbout = "Edit a design system's components as ordinary projects (issue #164)";

// A raw string used as it stands, so its line breaks and indentation are the layout the user sees.
// It does not pass through fmt::format, so a brace in it would need no doubling.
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

// The design-system reference every subcommand takes first.

}  // namespace

// The argument ids given here are the keys read_component looks values up by, and the subcommand
// names are the keys of its table. Both are plain strings, so the compiler does not notice when
// one side is renamed; change them together.
void define_component(Command root) {
  Command component = root.subcommand("component", std::string(kComponentAbout));
  component.long_about(std::string(kComponentLongAbout));
  component.subcommand("list", "List this design system's components and which have pending edits")
      .hidden_alias("ls")
      .arg(design_system_ref())
      .arg({.id = "json", .kind = Arg::Kind::Flag, .help = "Emit JSON instead of the human table"});
  // Used twice, as the one-line help and as the opening sentence of the long help. It has no full
  // stop because long_text adds one.
  constexpr std::string_view kEditAbout = "Start editing a component: create its project and lay down the folder";
  // Only the two positionals are required. Whether `--repo` is needed depends on what this machine
  // has registered, and whether `--source` is needed depends on what the search finds; a parser
  // rule can express neither, so both stay optional here and are left for the command to settle.
  component.subcommand("edit", std::string(kEditAbout))
      .long_about(long_text(kEditAbout, {"Mechanical — no agent, no credits. Re-running it on a component someone is "
                                         "already editing opens that project rather than minting a second one."}))
      .arg(design_system_ref())
      .arg({.id = "component",
            .help = "Component name, exactly as the design system declares it",
            .positional = true,
            .required = true})
      .arg({.id = "repo",
            .kind = Arg::Kind::Path,
            .help = "Local checkout to read the component from. Optional for a design system this machine already "
                    "has registered (`kind: live`, or a folder import); required otherwise"})
      .arg({.id = "source",
            .help = "Repo-relative path to the component's source, when the search can't pick it out — an unusual "
                    "filename, or several candidates"});
  constexpr std::string_view kRevertAbout = "Drop a component's pending edit and return it to Live";
  component.subcommand("revert", std::string(kRevertAbout))
      .long_about(long_text(kRevertAbout, {"Deletes the component project — its frames, its version history and any "
                                           "comments on it — for EVERYONE in the workspace. Pending edits are shared, "
                                           "not personal."}))
      .arg(design_system_ref())
      .arg({.id = "component", .help = "Component name", .positional = true, .required = true})
      .arg({.id = "yes", .kind = Arg::Kind::Flag, .help = std::string(kYesHelp)});
  // read_component turns the chosen subcommand into the record's content, so the group cannot
  // stand on its own.
  component.require_subcommand();
}

Component read_component(const Matches& matches) {
  // The rows carry the full names only; the hidden alias `ls` belongs to the definition and has no
  // row of its own.
  static constexpr SubcommandReader<ComponentCmd> kSubcommands[] = {
      {"list",
       [](const Matches& m) -> ComponentCmd {
         return ComponentList{.design_system = m.text("design_system"), .json = m.flag("json")};
       }},
      {"edit",
       [](const Matches& m) -> ComponentCmd {
         // `component edit acme/design-system Button --source src/Button.tsx` becomes
         // design_system "acme/design-system", component "Button", an empty repo and source
         // "src/Button.tsx". The optional accessors keep "not given" apart from an empty text.
         return ComponentEdit{.design_system = m.text("design_system"),
                              .component = m.text("component"),
                              .repo = m.optional_path("repo"),
                              .source = m.optional_text("source")};
       }},
      {"revert",
       [](const Matches& m) -> ComponentCmd {
         return ComponentRevert{.design_system = m.text("design_system"),
                                .component = m.text("component"),
                                .yes = m.flag("yes")};
       }},
  };
  return Component{read_subcommand(matches, kSubcommands)};
}

}  // namespace vellumtide::cli
