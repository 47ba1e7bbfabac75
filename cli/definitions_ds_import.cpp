// The subcommands of `design-system import`: start, status, publish, refine,
// cancel; the `import` command itself (its texts, and that a subcommand is
// required) is design-system's.
#include <fmt/format.h>

#include "cli/definitions_args.hpp"
#include "cli/definitions.hpp"
#include "core/base/build_settings.hpp"

namespace vellumtide::cli {
namespace {

// Declares the arguments of the design-system import verbs and, once a command line is parsed,
// turns the matches into a typed DsImportCmd. The two halves meet through string ids alone: an id
// given to `.arg` in define_ds_import must be spelled the same in read_ds_import, and a mismatch
// still compiles. The accessor follows the declaration: required arguments are read with `text`,
// ones that may be absent with an `optional_` reader, and switches with `flag`. Small factories
// build the arguments that several verbs share, so their ids and kinds stay equal.
constexpr std::string_view kImportTimeoutHelp = "Override the default 15-minute timeout. `0` = no timeout";

// No default value is declared, so an absent `--timeout` stays distinguishable from `--timeout 0`:
// the first reads as an empty optional, the second as the number 0, which the help text defines as
// no timeout.
Arg timeout() { return {.id = "timeout", .kind = Arg::Kind::U64, .help = std::string(kImportTimeoutHelp)}; }
// Shared by the verbs that act on an existing run; `start` has no use for it because it creates
// the run.
Arg run_id() { return {.id = "run_id", .positional = true, .required = true}; }
// `conflicts` names ids of the same subcommand. `start` passes repo, host and ref because it
// declares them; `publish` and `refine` declare none of these and take the empty default. Both
// parameters are taken by value and moved into the Arg.
Arg folder(std::string help, std::vector<std::string> conflicts = {}) {
  return {.id = "folder", .kind = Arg::Kind::Path, .help = std::move(help), .conflicts_with = std::move(conflicts)};
}

}  // namespace

// Adds to the command it is handed and returns nothing, so the additions reach the tree through
// that handle. In `start`, repo is positional but not required, since `--folder` can stand in for
// it. The conflict list rules out giving both, while nothing declared here demands one of them, so
// the code that receives a DsImportStart has to handle neither being set.
void define_ds_import(Command import) {
  using build_settings::kDefaultGitHost;
  using build_settings::kExampleGitHosts;
  import.subcommand("start", "Start an import run. Parks for your review unless `--publish`")
      .arg({.id = "repo",
            .help = fmt::format("Repository. `owner/name` on {}; with --host, a path on that host (nested groups "
                                "allowed). Omit when using --folder",
                                kDefaultGitHost),
            .positional = true})
      .arg(folder("A checkout on this machine to import instead of a repository. This command serves its files to "
                  "the agent for the whole run, so keep the terminal open. Only a display label reaches Vellumtide "
                  "— never the path",
                  {"repo", "host", "ref"}))
      .arg({.id = "host",
            .help = fmt::format("Git host, when the repo isn't on {} — e.g. `{}` or `{}`. Requires a credential for "
                                "that host, connected under Account → Integrations",
                                kDefaultGitHost, kExampleGitHosts[0], kExampleGitHosts[1])})
      .arg({.id = "workspace",
            .help = "Workspace to publish the design system into — slug or id",
            .required = true,
            .hidden_aliases = {"ws"}})
      .arg({.id = "ref", .help = "Optional branch / ref / SHA. Defaults to the repo's default branch"})
      .arg({.id = "framework",
            .help = "Skip the agent's framework detection and tell it outright. Omit to let it decide from "
                    "package.json + file extensions",
            .possible_values = {"react", "vue"}})
      .arg(flag("publish",
                "Publish as soon as the agent stages a manifest, without stopping for review. Implies --wait. For "
                "scripts and agent runners"))
      .arg(flag("wait", "Block until the run parks for review (or finishes, with --publish)"))
      .arg(flag("json", "Emit a single JSON record at terminal state instead of streaming phase lines on stderr"))
      .arg(timeout());
  import.subcommand("status", "Print a run's status — phase, staged config, curated components")
      .arg(run_id())
      .arg(flag("wait", "Block until the run reaches a terminal state"))
      .arg(flag("json"))
      .arg(timeout());
  import.subcommand("publish", "Publish the staged design system into the workspace")
      .long_about(long_text("Publish the staged design system into the workspace",
                            {"For a folder import this re-serves the folder first, so it must run on a machine that "
                             "has the checkout — pass `--folder` if this is a different terminal from the one that "
                             "started the run."}))
      .arg(run_id())
      .arg(folder("The same folder the run was started with. Only needed for folder imports being published from a "
                  "fresh process"))
      .arg(flag("wait", "Block until the design system is published"))
      .arg(flag("json"))
      .arg(timeout());
  import.subcommand("refine", "Send the agent a follow-up instruction and re-run it")
      .arg(run_id())
      .arg({.id = "text", .help = "What to change, in plain English", .positional = true, .required = true})
      .arg(folder("The same folder the run was started with — a folder import needs serving again for the agent to "
                  "re-read the code"))
      .arg(flag("wait"))
      .arg(flag("json"))
      .arg(timeout());
  import.subcommand("cancel", "Ask a running import to stop. The worker exits at its next turn")
      .arg(run_id())
      .arg(flag("json"));
}

// Each table entry pairs a subcommand name with a lambda that captures nothing, which lets the
// table be a compile-time constant. The explicit return type makes lambdas that build different
// structs share one signature.
DsImportCmd read_ds_import(const Matches& matches) {
  // An entry's name must equal the one registered in define_ds_import; a new verb needs both a
  // registration and an entry here.
  static constexpr SubcommandReader<DsImportCmd> kSubcommands[] = {
      {"start",
       [](const Matches& m) -> DsImportCmd {
         // Flags are copied as typed, without applying what one implies for another: `start
         // --publish` yields publish true and wait false, so the rule that `--publish` implies
         // `--wait` has to be honoured by whoever runs the command. framework stays text even
         // though its declaration lists two values.
         return DsImportStart{.repo = m.optional_text("repo"),
                              .folder = m.optional_path("folder"),
                              .host = m.optional_text("host"),
                              .workspace = m.text("workspace"),
                              .ref = m.optional_text("ref"),
                              .framework = m.optional_text("framework"),
                              .publish = m.flag("publish"),
                              .wait = m.flag("wait"),
                              .json = m.flag("json"),
                              .timeout = m.optional_u64("timeout")};
       }},
      {"status",
       [](const Matches& m) -> DsImportCmd {
         return DsImportStatus{.run_id = m.text("run_id"),
                               .wait = m.flag("wait"),
                               .json = m.flag("json"),
                               .timeout = m.optional_u64("timeout")};
       }},
      {"publish",
       [](const Matches& m) -> DsImportCmd {
         // An empty folder is a normal result here, for instance when the run was started from a
         // repository.
         return DsImportPublish{.run_id = m.text("run_id"),
                                .folder = m.optional_path("folder"),
                                .wait = m.flag("wait"),
                                .json = m.flag("json"),
                                .timeout = m.optional_u64("timeout")};
       }},
      {"refine",
       [](const Matches& m) -> DsImportCmd {
         return DsImportRefine{.run_id = m.text("run_id"),
                               .text = m.text("text"),
                               .folder = m.optional_path("folder"),
                               .wait = m.flag("wait"),
                               .json = m.flag("json"),
                               .timeout = m.optional_u64("timeout")};
       }},
      {"cancel",
       [](const Matches& m) -> DsImportCmd {
         // Reads neither wait nor timeout, because `cancel` declares neither; reading an id that a
         // verb does not declare would break the pairing with define_ds_import.
         return DsImportCancel{.run_id = m.text("run_id"), .json = m.flag("json")};
       }},
  };
  return read_subcommand(matches, kSubcommands);
}

}  // namespace vellumtide::cli
