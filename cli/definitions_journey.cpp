// journey, propose.
#include <fmt/format.h>

#include "cli/definitions.hpp"
#include "core/base/build_settings.hpp"

namespace vellumtide::cli {
namespace {

constexpr std::string_view kJourneyAbout =
    "Trigger and observe brownfield journey-import runs. The agent itself runs on the cloud journey-worker; these "
    "verbs are a CLI front end to the same Convex mutations the editor uses — start a run, list proposed journeys, "
    "pick which to build, send a refinement. Useful for agents that want to drive imports without going through "
    "the browser";

}  // namespace

// The help of `--host`, whose last sentence names the repository argument.
std::string host_help(std::string_view repo_argument) {
  using build_settings::kExampleGitHosts;
  return fmt::format(
      "Git host, when the repo isn't on {} — e.g. `{}` or `{}`. Requires a credential for that host, connected "
      "under Account → Integrations. With --host, {} is a path on that host and may be a nested group "
      "(`group/subgroup/project`)",
      build_settings::kDefaultGitHost, kExampleGitHosts[0], kExampleGitHosts[1], repo_argument);
}

void define_journey(Command root) {
  Command journey = root.subcommand("journey", std::string(kJourneyAbout));
  for (const char* name : {"import", "survey", "pick", "refine", "status"})
    journey.subcommand(name, "");
  journey.require_subcommand().long_about(long_text(
      kJourneyAbout,
      {"Reads any git host. A GitHub repo needs the Vellumtide GitHub App installed on its owner; `--host` reaches "
       "GitLab, Gitea, Bitbucket or a self-hosted server using a credential you have connected under Account → "
       "Integrations (issue #207)."}));
}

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

Journey read_journey(const Matches& matches) {
  static constexpr SubcommandReader<JourneyCmd> kSubcommands[] = {
      {"import", [](const Matches&) -> JourneyCmd { return JourneyImport{}; }},
      {"survey", [](const Matches&) -> JourneyCmd { return JourneySurvey{}; }},
      {"pick", [](const Matches&) -> JourneyCmd { return JourneyPick{}; }},
      {"refine", [](const Matches&) -> JourneyCmd { return JourneyRefine{}; }},
      {"status", [](const Matches&) -> JourneyCmd { return JourneyStatus{}; }},
  };
  return Journey{read_subcommand(matches, kSubcommands)};
}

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
