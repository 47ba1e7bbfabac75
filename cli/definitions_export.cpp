// export, config.
#include <fmt/format.h>

#include "cli/definitions.hpp"
#include "core/base/build_settings.hpp"

namespace vellumtide::cli {
namespace {

// Declares the `export` and `config` commands and converts their parsed matches into Export and
// Config values. `export` has no subcommands, so its reader fills one struct directly, while
// `config` picks a reader from a table by subcommand name. Definitions and readers agree through
// string ids, so renaming an id means changing both sides. Some rules stand in the help texts
// without being declared on the argument, and these reach the command unchecked by anything here.
constexpr std::string_view kExportAbout =
    "Export a Vellumtide project to a real repo as a change request: a pull request on GitHub, a merge request on "
    "GitLab (issues #186, #207). An agent writes production code matching the repo's conventions, verifies it "
    "against the repo's own typecheck and lint, and opens the request. It only ever opens a request and never "
    "touches the base branch";

}  // namespace

// base and unit carry default values and are therefore read as plain text later. state is needed
// with `--unit single` according to its help, but is declared as an ordinary optional argument:
// `--unit single` without `--state` still yields an Export, with state empty. unit itself lists no
// possible values, so its text is passed on as given.
void define_export(Command root) {
  // kExportAbout ends without a full stop because the long text adds one and a blank line after
  // it. The text goes in as a format argument, not as part of the format string, so braces in it
  // would be printed as they are.
  root.subcommand("export", std::string(kExportAbout))
      .long_about(fmt::format(
          "{}.\n\nThe export runs on the server only. On {} it needs the Vellumtide GitHub App installed with write "
          "access; with --host it needs a credential for that host connected under Account → Integrations. Hosts "
          "other than GitHub and GitLab are refused when the run is created: cloning works with any host, but "
          "opening a change request needs that host's REST API, and there is no generic one.",
          kExportAbout, build_settings::kDefaultGitHost))
      .arg({.id = "project", .help = "Project slug (within --workspace) to export", .required = true})
      .arg({.id = "workspace",
            .help = "Workspace slug the project lives in",
            .required = true,
            .hidden_aliases = {"ws"}})
      .arg({.id = "repo",
            .help = fmt::format("Repository. `owner/name` on {}; with --host, a path on that host (nested groups "
                                "allowed)",
                                build_settings::kDefaultGitHost),
            .required = true})
      .arg({.id = "host", .help = host_help("the repo argument")})
      .arg({.id = "base", .help = "Base branch the change request targets. Defaults to `main`", .default_value = "main"})
      .arg({.id = "unit",
            .help = "Export unit: `feature` (assemble all states into a route) or `single` (one state as one "
                    "component file)",
            .default_value = "feature"})
      .arg({.id = "state", .help = "State id — required when --unit single"})
      .arg({.id = "verify_cmd",
            .help = "Optional verify command override (e.g. \"npm run typecheck\"). Auto-discovered from "
                    "package.json when omitted"})
      .arg({.id = "allow_dependency_changes",
            .kind = Arg::Kind::Flag,
            .help = "Allow the agent to edit package.json / lockfiles (off by default)"})
      .arg({.id = "message", .help = std::string(kRunMessageHelp)})
      .arg({.id = "wait", .kind = Arg::Kind::Flag, .help = std::string(kRunWaitHelp)})
      .arg({.id = "timeout", .kind = Arg::Kind::U64, .help = std::string(kRunTimeoutHelp)})
      .arg({.id = "json", .kind = Arg::Kind::Flag, .help = std::string(kRunJsonHelp)});
}

// `get`, `set` and `unset` take the setting name as a free positional text with no list of
// possible values, so the declaration does not restrict it to `sync-folder`. `list` takes no
// arguments.
void define_config(Command root) {
  // The description is left empty here and supplied by `about` at the end; the handle is kept so
  // that the subcommands can be attached to it first.
  Command config = root.subcommand("config", "");
  config
      .subcommand("get",
                  "Print the value of a setting. Exits 1 if the key is recognized but unset (so scripts can `if "
                  "vellumtide config get sync-folder; then`), 2 if the key is unknown")
      .arg({.id = "key",
            .help = "Setting name. Today only `sync-folder` is supported",
            .positional = true,
            .required = true});
  config
      .subcommand("set",
                  "Set a setting to a value. For `sync-folder`, the path is canonicalized and created on disk if it "
                  "doesn't exist (matching `vellumtide sync`)")
      .arg({.id = "key", .help = "Setting name", .positional = true, .required = true})
      // A sync folder the settings file cannot hold is the command's to refuse.
      .arg({.id = "value", .help = "New value", .positional = true, .required = true, .any_bytes = true});
  config.subcommand("unset", "Remove a setting. Idempotent — unsetting an already-unset key succeeds")
      .arg({.id = "key", .help = "Setting name", .positional = true, .required = true});
  config.subcommand("list",
                    "Print every known setting, one `key = value` per line. Keys that aren't currently set render as "
                    "`key = (not set)`");
  // Without require_subcommand a bare `config` would get through to read_config, whose table has
  // no entry for that case.
  config.require_subcommand().about(
      "Get or set per-machine settings. Currently the only key is `sync-folder` — the root the daemon (CLI `sync` "
      "or the macOS tray) materializes projects into. Mirrors the tray's \"Choose folder…\" settings.json write so "
      "headless / Linux / CI users have a surface");
}

// With just `--project p --workspace w --repo o/r`, base becomes "main" and unit "feature" from
// their defaults, host, state, verify_cmd, message and timeout stay empty, and the three flags are
// false. Dropping a default value in define_export would mean changing the matching field from
// `text` to an optional read.
Export read_export(const Matches& m) {
  return Export{
      .project = m.text("project"),
      .workspace = m.text("workspace"),
      .repo = m.text("repo"),
      .host = m.optional_text("host"),
      .base = m.text("base"),
      .unit = m.text("unit"),
      .state = m.optional_text("state"),
      .verify_cmd = m.optional_text("verify_cmd"),
      .allow_dependency_changes = m.flag("allow_dependency_changes"),
      .message = m.optional_text("message"),
      .wait = m.flag("wait"),
      .timeout = m.optional_u64("timeout"),
      .json = m.flag("json"),
  };
}

// `config set sync-folder /tmp/x` selects the "set" entry, which builds ConfigSet with key
// "sync-folder" and value "/tmp/x"; the result is then wrapped in Config. The "list" reader
// ignores its matches, as that verb has nothing to read.
Config read_config(const Matches& matches) {
  static constexpr SubcommandReader<ConfigCmd> kSubcommands[] = {
      {"get", [](const Matches& m) -> ConfigCmd { return ConfigGet{.key = m.text("key")}; }},
      {"set", [](const Matches& m) -> ConfigCmd { return ConfigSet{.key = m.text("key"), .value = m.text("value")}; }},
      {"unset", [](const Matches& m) -> ConfigCmd { return ConfigUnset{.key = m.text("key")}; }},
      {"list", [](const Matches&) -> ConfigCmd { return ConfigList{}; }},
  };
  return Config{read_subcommand(matches, kSubcommands)};
}

}  // namespace vellumtide::cli
