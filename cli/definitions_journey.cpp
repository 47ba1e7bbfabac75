// journey, propose.
#include <fmt/format.h>

#include "cli/definitions.hpp"
#include "core/base/build_settings.hpp"

namespace vellumtide::cli {
namespace {

// Declares the `journey` and `propose` commands, including their long help, and reads parsed
// matches back into Journey and Propose values. define_journey prepares a few argument templates
// that its subcommands share, and copies one where a verb needs its own help text. The readers
// look arguments up by the same string ids, using `text` for required or defaulted ones and
// optional reads for the rest. host_help also serves `export`, which is why it sits outside the
// anonymous namespace.
constexpr std::string_view kJourneyAbout =
    "Trigger and observe brownfield journey-import runs. The agent itself runs on the cloud journey-worker; these "
    "verbs are a CLI front end to the same Convex mutations the editor uses — start a run, list proposed journeys, "
    "pick which to build, send a refinement. Useful for agents that want to drive imports without going through "
    "the browser";

// The long description of `journey import`: columns and line breaks as
// written.
std::string journey_import_long_about() {
  // The raw string doubles as a format string: its one `{}` receives the default git host, and a
  // literal brace added to the text would have to be doubled. The backslashes ending the example
  // lines are printed, since line joining does not apply inside a raw string. The inserted host
  // changes the width of its own line alone, so the columns below keep their alignment.
  return fmt::format(
      R"(Start a targeted journey-import run. A cloud agent reads the codebase and
rebuilds one named user flow as a project on the canvas, expressed in your
design system.

SOURCES

  <REPO>            `owner/name` on {}; with --host, a path on that
                    host (nested groups allowed, credential required).

  --folder <path>   A checkout on this machine. This process serves the files
                    to the agent itself, so no git host and no GitHub grant is
                    involved and the path never leaves your machine — but the
                    command must stay running for the whole import, so pass
                    --wait with it. Private repos work here with no access
                    grant at all.

`journey survey` has no --folder arm: `journey pick` spawns a child build run
per journey, and each of those needs the folder served, which means holding
the serve across a decision you have not made yet.

NOT THE ONLY WAY TO GET A PROJECT

  journey import   You want a flow reconstructed from code you have not read.
                   Costs agent credits and takes minutes.

  project create   You are going to author the frames yourself. Free and
                   instant: `vellumtide project create --workspace <ws>
                   --name "<name>" --design-system <ds>`, then write state
                   files into the sync folder. No clone, no agent.

EXAMPLES:

  vellumtide journey import acme/app --workspace acme --design-system acme-ui \
    --journey "Custom domain setup" --summary "..." --wait
  vellumtide journey import --folder . --workspace acme --design-system acme-ui \
    --journey "Custom domain setup" --summary "..." --wait
)",
      build_settings::kDefaultGitHost);
}

}  // namespace

// The help of `--host`, whose last sentence names the repository argument.
std::string host_help(std::string_view repo_argument) {
  using build_settings::kExampleGitHosts;
  // The arguments fill the placeholders in order: default host, two example hosts, then the
  // repository wording. host_help("--repo") thus closes with "With --host, --repo is a path on
  // that host and may be a nested group". The wording must read well in mid-sentence, and
  // kExampleGitHosts needs at least two entries.
  return fmt::format(
      "Git host, when the repo isn't on {} — e.g. `{}` or `{}`. Requires a credential for that host, connected "
      "under Account → Integrations. With --host, {} is a path on that host and may be a nested group "
      "(`group/subgroup/project`)",
      build_settings::kDefaultGitHost, kExampleGitHosts[0], kExampleGitHosts[1], repo_argument);
}

// Verbs are attached to the `journey` handle one by one. Those that start a run take a repository,
// a workspace and a design system, while the later ones identify an existing run by its id.
void define_journey(Command root) {
  using build_settings::kDefaultGitHost;
  Command journey = root.subcommand("journey", std::string(kJourneyAbout));
  journey.long_about(long_text(
      kJourneyAbout,
      {"Reads any git host. A GitHub repo needs the Vellumtide GitHub App installed on its owner; `--host` reaches "
       "GitLab, Gitea, Bitbucket or a self-hosted server using a credential you have connected under Account → "
       "Integrations (issue #207)."}));
  // Templates for arguments that recur below. They are const, so a verb that wants a different
  // help text must change a copy; this keeps the id, the required mark and the hidden alias the
  // same wherever the template is used.
  const Arg workspace{.id = "workspace", .required = true, .hidden_aliases = {"ws"}};
  const Arg design_system{.id = "design_system", .required = true, .hidden_aliases = {"ds"}};
  const Arg wait{.id = "wait", .kind = Arg::Kind::Flag};
  const Arg json{.id = "json", .kind = Arg::Kind::Flag};
  // Has no closing full stop on purpose: `import` appends ". Omit when using --folder", while
  // `survey`, which has no folder option, uses the text as it is.
  const std::string repo_help =
      fmt::format("Repository. `owner/name` on {}; with --host, a path on that host (nested groups allowed)",
                  kDefaultGitHost);

  // The help is set on copies because `survey` later takes the untouched templates, and "the
  // resulting project" would not fit a run that just lists candidates.
  Arg import_workspace = workspace;
  import_workspace.help = "Workspace slug to mint the resulting project in";
  Arg import_design_system = design_system;
  import_design_system.help = "Design-system slug to ground the agent's JSX/template in";
  // repo is not marked required since `--folder` can replace it, and folder conflicts with repo,
  // host and ref because those describe a remote source. Giving neither source is not ruled out by
  // these declarations, so a JourneyImport can arrive with both repo and folder empty.
  journey
      .subcommand("import",
                  "Start a targeted journey-import run: name a specific journey and the agent extracts it directly "
                  "without going through survey mode. Lands in `idle` (refinement-ready) on success")
      .long_about(journey_import_long_about())
      .arg({.id = "repo", .help = repo_help + ". Omit when using --folder", .positional = true})
      .arg({.id = "folder",
            .kind = Arg::Kind::Path,
            .help = "A checkout on this machine to read instead of a repository. This command serves its files to "
                    "the agent for the whole run, so keep the terminal open and pass --wait. Only a display label "
                    "reaches Vellumtide — never the path",
            .conflicts_with = {"repo", "host", "ref"}})
      .arg({.id = "host", .help = host_help("the repo argument")})
      .arg(import_workspace)
      .arg(import_design_system)
      .arg({.id = "journey", .help = "Short journey name (e.g. \"Custom domain setup\")", .required = true})
      .arg({.id = "summary", .help = "One- to four-sentence description of the user flow", .required = true})
      .arg({.id = "ref", .help = "Optional branch / ref / SHA. Defaults to the repo's default branch"})
      .arg({.id = "wait",
            .kind = Arg::Kind::Flag,
            .help = "Block until the run reaches a terminal state (idle / done / failed). Adaptive polling cadence"})
      .arg({.id = "json",
            .kind = Arg::Kind::Flag,
            .help = "Emit a single JSON record at terminal state instead of streaming phase lines on stderr"});

  // A copy again, since a survey stops at `awaiting_pick`, whereas `refine` and `status` use the
  // plain wait template.
  Arg survey_wait = wait;
  survey_wait.help = "Block until the run reaches `awaiting_pick` or a terminal state";
  // Here repo is required, unlike in `import`, because no folder can take its place; the reader
  // accordingly uses `text` and not an optional.
  journey
      .subcommand("survey",
                  "Start a survey-mode run: the agent enumerates candidate journeys in the repo and lands in "
                  "`awaiting_pick`. Use `journey pick` to spawn child builds for the journeys you want")
      .arg({.id = "repo", .help = repo_help, .positional = true, .required = true})
      .arg({.id = "host", .help = host_help("the repo argument")})
      .arg(workspace)
      .arg(design_system)
      .arg({.id = "ref"})
      .arg(survey_wait)
      .arg(json);

  // The id of the survey comes first and the list after it, so the single value is not taken for a
  // list item: `journey pick run1 a b` means parent "run1" with picks "a" and "b". The list is not
  // marked required, so the command must cope with no picks at all.
  journey
      .subcommand("pick",
                  "Pick journeys from a finished survey. Each pick spawns a child build run that runs in parallel on "
                  "the worker")
      .arg({.id = "parent_run_id",
            .help = "Survey parent run id (from `journey survey` output)",
            .positional = true,
            .required = true})
      .arg({.id = "journey_ids",
            .kind = Arg::Kind::List,
            .help = "Journey ids to pick (from the survey row's `journeys[]`)",
            .positional = true})
      .arg(json);

  // The instruction is a single positional value and not a list, so a sentence has to be quoted in
  // the shell: `journey refine run1 "use a darker header"`. Unquoted, its words would be separate
  // arguments.
  journey
      .subcommand("refine",
                  "Submit a refinement to a previously-built run. The run must be in `idle` (a prior build "
                  "completed). Worker re-claims on its next poll")
      .arg({.id = "run_id", .positional = true, .required = true})
      .arg({.id = "text", .help = "Refinement instruction in plain English", .positional = true, .required = true})
      .arg(wait)
      .arg(json);

  // The one journey verb that declares a timeout. A verb that gains one needs the declaration here
  // as well as a field and a read in read_journey.
  journey.subcommand("status", "Print a run's status. With `--wait`, blocks until terminal state")
      .arg({.id = "run_id", .positional = true, .required = true})
      .arg(wait)
      .arg(json)
      .arg({.id = "timeout", .kind = Arg::Kind::U64, .help = std::string(kRunTimeoutHelp)});

  // Makes a bare `journey` an error of usage, as read_journey has no entry for a missing verb.
  journey.require_subcommand();
}

// Several options depend on another one: state on `--unit state`, team on `--destination linear`,
// parent on `--destination notion`. The help texts state this, but the arguments are declared as
// independent optionals, so the combinations are left for the command to judge. Unlike in
// `export`, base has no default value, which keeps "not given" visible, and unit starts as
// "project" instead of "feature".
void define_propose(Command root) {
  root.subcommand("propose",
                  "Publish a Vellumtide project as an implementation plan — a GitHub **issue** (issue #208). An "
                  "agent reads the project out of its Y.Doc, clones the target repo read-only for conventions, and "
                  "opens an issue with a grounded plan. Server-only; requires the Vellumtide GitHub App installed "
                  "on the repo owner")
      .arg({.id = "project", .help = "Project slug (within --workspace) to read OUT", .required = true})
      .arg({.id = "workspace",
            .help = "Workspace slug the project lives in",
            .required = true,
            .hidden_aliases = {"ws"}})
      .arg({.id = "repo",
            .help = fmt::format("Repository, cloned read-only to ground the plan; for --destination github-issue "
                                "it's also where the issue is opened. `owner/name` on {}, or a path on the host "
                                "given by --host",
                                build_settings::kDefaultGitHost),
            .required = true})
      .arg({.id = "host", .help = host_help("--repo")})
      .arg({.id = "base",
            .help = "Optional branch / ref to clone for context. Defaults to the repo's default branch"})
      .arg({.id = "unit",
            .help = "Export unit: `project` (whole project) or `state` (one state)",
            .default_value = "project"})
      .arg({.id = "state", .help = "State id — required when --unit state"})
      .arg({.id = "destination",
            .help = "Where the plan lands: `github-issue` (open/update an issue), `markdown` (a "
                    "copyable/downloadable plan for any tool), `linear` (needs --team) or `notion` (needs --parent)",
            .default_value = "github-issue"})
      .arg({.id = "team", .help = "Linear team id — required with, and only valid for, `--destination linear`"})
      .arg({.id = "parent",
            .help = "Notion parent page/database id — required with, and only valid for, `--destination notion`"})
      .arg({.id = "message", .help = std::string(kRunMessageHelp)})
      .arg({.id = "out",
            .help = "With --wait, write the produced plan Markdown to this file when the run reaches a terminal "
                    "state. Works for either destination"})
      .arg({.id = "wait", .kind = Arg::Kind::Flag, .help = std::string(kRunWaitHelp)})
      .arg({.id = "timeout", .kind = Arg::Kind::U64, .help = std::string(kRunTimeoutHelp)})
      .arg({.id = "json", .kind = Arg::Kind::Flag, .help = std::string(kRunJsonHelp)});
}

// Same scheme as the other groups: the name selects an entry, its lambda builds the matching
// struct, and the result is wrapped in Journey. The lambdas capture nothing, so the table can be
// built at compile time.
Journey read_journey(const Matches& matches) {
  static constexpr SubcommandReader<JourneyCmd> kSubcommands[] = {
      {"import",
       [](const Matches& m) -> JourneyCmd {
         // repo and folder are both optional and are passed on side by side; which of them is set
         // tells the command whether to read a remote repository or serve a local checkout. No
         // timeout is read because `import` declares none.
         return JourneyImport{.repo = m.optional_text("repo"),
                              .folder = m.optional_path("folder"),
                              .host = m.optional_text("host"),
                              .workspace = m.text("workspace"),
                              .design_system = m.text("design_system"),
                              .journey = m.text("journey"),
                              .summary = m.text("summary"),
                              .ref = m.optional_text("ref"),
                              .wait = m.flag("wait"),
                              .json = m.flag("json")};
       }},
      {"survey",
       [](const Matches& m) -> JourneyCmd {
         return JourneySurvey{.repo = m.text("repo"),
                              .host = m.optional_text("host"),
                              .workspace = m.text("workspace"),
                              .design_system = m.text("design_system"),
                              .ref = m.optional_text("ref"),
                              .wait = m.flag("wait"),
                              .json = m.flag("json")};
       }},
      {"pick",
       [](const Matches& m) -> JourneyCmd {
         // `list` is the accessor that goes with Arg::Kind::List. Changing the declared kind of
         // journey_ids means changing this call too.
         return JourneyPick{.parent_run_id = m.text("parent_run_id"),
                            .journey_ids = m.list("journey_ids"),
                            .json = m.flag("json")};
       }},
      {"refine",
       [](const Matches& m) -> JourneyCmd {
         // text is handed over exactly as matched; nothing here checks for an empty instruction.
         return JourneyRefine{
             .run_id = m.text("run_id"), .text = m.text("text"), .wait = m.flag("wait"), .json = m.flag("json")};
       }},
      {"status",
       [](const Matches& m) -> JourneyCmd {
         // wait and timeout are independent: `--timeout` without `--wait` is read without
         // complaint, giving a timeout value and wait false.
         return JourneyStatus{.run_id = m.text("run_id"),
                              .wait = m.flag("wait"),
                              .json = m.flag("json"),
                              .timeout = m.optional_u64("timeout")};
       }},
  };
  return Journey{read_subcommand(matches, kSubcommands)};
}

// With just project, workspace and repo given, unit is "project" and destination "github-issue"
// from their defaults, while base, state, team, parent and out are empty. out is read as text, not
// as a path, because it is declared without the Path kind that the folder options use.
Propose read_propose(const Matches& m) {
  return Propose{
      .project = m.text("project"),
      .workspace = m.text("workspace"),
      .repo = m.text("repo"),
      .host = m.optional_text("host"),
      .base = m.optional_text("base"),
      .unit = m.text("unit"),
      .state = m.optional_text("state"),
      .destination = m.text("destination"),
      .team = m.optional_text("team"),
      .parent = m.optional_text("parent"),
      .message = m.optional_text("message"),
      .out = m.optional_text("out"),
      .wait = m.flag("wait"),
      .timeout = m.optional_u64("timeout"),
      .json = m.flag("json"),
  };
}

}  // namespace vellumtide::cli
