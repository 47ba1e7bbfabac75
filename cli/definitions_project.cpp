/*
 * Registers the `project` command group with the argument parser and, once a command line has been
 * parsed, turns the matches into one typed `Project` value. define_project has to run before
 * parsing and read_project after it; neither performs the work of a command. The two halves are
 * tied together by plain strings: subcommand names and argument ids written in the first are
 * looked up again in the second. A rename or a new option therefore needs an edit on both sides,
 * which the compiler can't check.
 */
#include "cli/definitions.hpp"

namespace vellumtide::cli {
namespace {

constexpr std::string_view kProjectRefHelp = "Project ref — `<workspace-slug>/<project-slug>` or id";
constexpr std::string_view kJsonRecordHelp = "Emit a single JSON record on stdout instead of human output";

// The parser only limits the word to `react` or `vue`, through possible_values on the argument.
// Whether it agrees with the design system can't be told from the command line alone, so
// read_project passes on an omitted flag as absent instead of filling in a default here.
constexpr std::string_view kFrameworkHelp =
    "Authoring framework — `react` or `vue`. Optional: if omitted, the project inherits the framework of "
    "`--design-system`. That is the only workable default, since a Vue project can only bind to a Vue design "
    "system and vice versa. Passing the flag with a value that conflicts with the design system's framework is an "
    "error, because the canvas iframe runtime is framework-specific and the bind would produce a broken project. "
    "Pass it only in scripts that want to fail loudly if the design system is misconfigured";

// Serves as the short description of `status` and as the first argument of long_text for its long
// one, so an edit here changes both. The exit codes are a contract with scripts: 0, 1 and 3 carry
// the same meaning as in `check`, while 124 belongs to waiting.
constexpr std::string_view kStatusAbout =
    "Query per-state render status — daemon Layer 1 parse + DS-scope errors, plus any Layer 2 runtime errors a "
    "browser surfaced. With `--wait`, block until at least one state-row has been observed and report clean / "
    "failed. Exit codes mirror `live status`: 0 = clean, 1 = at least one state has an error, 3 = project not "
    "found, 124 = timeout";

// Zero is a real value meaning no limit, not a way of saying that the flag was left out. The
// reader must keep those two cases apart.
constexpr std::string_view kWaitTimeoutHelp = "Wall-clock timeout in seconds for `--wait`. `0` = forever";

constexpr std::string_view kCheckAbout =
    "Render every state against the design system's locally built bundle and report the ones that throw (issue "
    "#285)";

// Shared by update, rm, status, check and resync, so that they accept the same form of reference.
// The id `project` is the key their readers pass to text(), which is why it has to stay the same
// across them. Being required, it lets those readers fetch it without handling absence.
Arg project_ref() {
  return {.id = "project", .help = std::string(kProjectRefHelp), .positional = true, .required = true};
}

// Shared by status, check and resync. It is a Flag, so it takes no value and is read with flag():
// absent means false.
Arg json_flag() { return {.id = "json", .kind = Arg::Kind::Flag, .help = std::string(kJsonRecordHelp)}; }

}  // namespace

// The command is taken by value and nothing is returned, so this relies on Command acting as a
// handle to the parser's tree. The local `project` is kept for the same reason: the subcommands
// below hang on it, not on root.
void define_project(Command root) {
  Command project = root.subcommand(
      "project",
      "Manage projects — create, list, update, delete. Projects live inside a workspace and contain states, "
      "transitions, snapshots, and comments");

  // Workspace, name and design system are required, whereas goal and description default to an
  // empty string. That default is right for creation, where there is no earlier value to preserve;
  // `update` gives the same two options no default, because there an omitted option means keep
  // what is stored.
  project
      .subcommand("create",
                  "Create a new project inside a workspace. The project starts with one empty `Initial State` "
                  "frame, ready for an agent or designer to fill in JSX")
      .arg({.id = "workspace", .help = "Target workspace — slug or id. Required", .required = true})
      .arg({.id = "name", .help = "Display name for the project. Slug is derived automatically", .required = true})
      .arg({.id = "design_system",
            .help = "Design system to bind the project to — slug (within the workspace) or id. Required: every "
                    "state's JSX is rendered inside this DS's iframe so it has to be set up beforehand. Use "
                    "`vellumtide design-system import …` (agent) or `vellumtide live register …` (you already "
                    "know the build config) to add one",
            .required = true})
      .arg({.id = "goal",
            .help = "Free-text goal — what is this project for? Optional, defaults to empty",
            .default_value = ""})
      .arg({.id = "description",
            .help = "Free-text description — what should the project not do, what must it preserve? Optional, "
                    "defaults to empty",
            .default_value = ""})
      .arg({.id = "framework", .help = std::string(kFrameworkHelp), .possible_values = {"react", "vue"}});

  // Without a workspace the listing spans all of them, so the option has neither a default nor a
  // required mark. The alias `ls` has no row of its own in read_project, which knows this command
  // as `list`.
  project
      .subcommand("list",
                  "List projects. Without `--workspace`, lists every project you can access across all your "
                  "workspaces")
      .hidden_alias("ls")
      .arg({.id = "workspace", .help = "Restrict the listing to a single workspace (slug or id)"});

  // The four options have no help text; an option given empty is present.
  project
      .subcommand("update",
                  "Update a project's metadata. Any combination of `--name`, `--goal`, `--description`, "
                  "`--design-system` can be passed; omitted fields are left untouched. The project body (states + "
                  "transitions) is never modified by this command")
      .arg(project_ref())
      .arg({.id = "name"})
      .arg({.id = "goal"})
      .arg({.id = "description"})
      .arg({.id = "design_system"});

  // The `yes` flag merely records that the question may be skipped; asking it is left to the code
  // that runs the command. As with `ls`, the alias `delete` has to reach read_project under the
  // main name, `rm`.
  project
      .subcommand("rm",
                  "Delete a project. Cascades to its snapshots, comments, presence, and y.js update history. Asks "
                  "for confirmation unless `--yes` is given")
      .hidden_alias("delete")
      .arg(project_ref())
      .arg({.id = "yes", .kind = Arg::Kind::Flag, .help = std::string(kYesHelp)});

  // State, wait and timeout are independent for the parser: `--timeout 30` without `--wait` is
  // accepted. Timeout is declared U64, so its value must be a non-negative whole number, and it
  // has no parser default because its absence has a meaning of its own.
  project.subcommand("status", std::string(kStatusAbout))
      .long_about(long_text(kStatusAbout,
                            {"`--wait` waits for a FRESH report, so on a project nobody is editing it times out "
                             "with nothing wrong. The same static check is in `<project>/_status.md`, written after "
                             "every save. For \"does it actually mount?\" with no browser, use `project check`."}))
      .arg(project_ref())
      .arg({.id = "state",
            .help = "Restrict the wait/snapshot to a single state by its slug (the `_order.json` slug, not the "
                    "display name). Without this, the verb reports the first failing state across the project (or "
                    "\"clean\" if all states pass)"})
      .arg({.id = "wait",
            .kind = Arg::Kind::Flag,
            .help = "Block until the project's state-render status reaches a stable verdict. Without this, the CLI "
                    "prints the current snapshot once and exits"})
      .arg({.id = "timeout",
            .kind = Arg::Kind::U64,
            .help = std::string(kWaitTimeoutHelp),
            .long_help = long_text(kWaitTimeoutHelp,
                                   {"Also governs how long to wait for the daemon to *start* the build. Without "
                                    "this flag that's 60 seconds, which is short for a daemon that has just "
                                    "launched and is still materialising projects. Defaults to 900 (15 min)."})})
      .arg(json_flag());

  // Takes no wait or timeout, unlike `status`, since it renders locally instead of waiting for a
  // browser's report. Exit code 2 keeps a check that could not run apart from code 1, where a
  // state failed to render, so a script need not mistake a missing bundle for a broken project.
  project.subcommand("check", std::string(kCheckAbout))
      .long_about(long_text(
          kCheckAbout,
          {"Answers the question `project status` structurally cannot: a state can parse, resolve every component "
           "name, and still throw the moment it mounts — for want of a context provider, most often. The static "
           "check sees nothing wrong and the runtime check needs a human with the canvas open in a browser, so for "
           "an agent there was no signal at all.",
           "Runs locally in a fake browser, with no network and no canvas. It catches anything that throws while "
           "rendering; it cannot see effects, layout, or a component that quietly renders the wrong thing without "
           "throwing.",
           "Needs the design system built on this machine — the bundle's chunks are read from disk beside it. Run "
           "`vellumtide live build --wait` first if the check reports it cannot find one.",
           "Exit codes: 0 = every state rendered, 1 = at least one did not, 2 = the check could not run (reason on "
           "stderr), 3 = project not found."}))
      .arg(project_ref())
      .arg(json_flag());

  project
      .subcommand("resync",
                  "Force-push this project's local sync-folder state up to the cloud. Use when `_status.md` reports "
                  "**Sync degraded**, or after a daemon crash, to recover local edits that never reached the cloud "
                  "(e.g. a large burst of state changes whose combined update exceeded the per-write size limit). "
                  "Idempotent and safe to re-run: it hydrates a one-shot engine from the cloud, reconciles your "
                  "newer local files on top (local wins), then appends the full doc state as one update. Works "
                  "whether or not the tray daemon is running, but is refused while `vellumtide sync` holds the sync "
                  "folder: stop it first, or it would push the same state again")
      .arg(project_ref())
      .arg(json_flag());

  // Rejects a bare `project` while parsing. read_project has no branch for a missing subcommand,
  // so it depends on this call.
  project.require_subcommand();
}

// Expects the matches of the `project` group, not those of the root. The chosen subcommand's name
// selects a row of the table, and that row's function builds the matching struct.
Project read_project(const Matches& matches) {
  // Each row pairs a subcommand name with a function that captures nothing, which lets the table
  // be a compile-time constant. The explicit ProjectCmd return type is needed because the rows
  // build different structs that must all come back as one type.
  static constexpr SubcommandReader<ProjectCmd> kSubcommands[] = {
      {"create",
       [](const Matches& m) -> ProjectCmd {
         // Goal and description can use text() because their definitions supply an empty default.
         // With `--workspace acme --name Site --design-system base`, both become empty strings and
         // framework stays absent, which leaves room for inheriting it.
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
         // Optional reads separate an omitted field from one set to nothing: `--goal ""` yields a
         // present, empty goal, while leaving out `--goal` yields none. Switching these to text()
         // would lose that difference and could overwrite stored values.
         return ProjectUpdate{.project = m.text("project"),
                              .name = m.optional_text("name"),
                              .goal = m.optional_text("goal"),
                              .description = m.optional_text("description"),
                              .design_system = m.optional_text("design_system")};
       }},
      {"rm", [](const Matches& m) -> ProjectCmd { return ProjectRm{.project = m.text("project"), .yes = m.flag("yes")}; }},
      {"status",
       [](const Matches& m) -> ProjectCmd {
         // An absent timeout must not be turned into 0, which stands for waiting forever. Keeping
         // it optional lets the code that waits apply its own limits.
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

}  // namespace vellumtide::cli
