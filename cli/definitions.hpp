#pragma once
// The command definitions of `vellumtide` and their readers. Each definition
// takes the command its caller created, adds its arguments or subcommands
// and returns it; each reader takes that command's parsed values and returns
// its record, or throws ArgumentError.
//
// One file per entry family: definitions_session.cpp (login, logout, auth,
// sync), definitions_workspace.cpp, definitions_project.cpp,
// definitions_design_system.cpp (with definitions_ds_import.cpp for its
// `import` group), definitions_component.cpp, definitions_live.cpp (live and
// the hidden import), definitions_publish.cpp, definitions_tokens.cpp,
// definitions_journey.cpp (journey, propose), definitions_export.cpp
// (export, config).

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd.hpp"
#include "cli/command_tree.hpp"

namespace vellumtide::cli {

inline constexpr std::string_view kProgramName = "vellumtide";
inline constexpr std::string_view kNonInteractiveId = "non_interactive";

// The root command with every top-level entry, in listing order.
std::unique_ptr<CommandTree> cli_command();

// Reads the root's values (after a successful parse of `tree`).
Cli read_cli(const CommandTree& tree);
Cmd read_cmd(const Matches& root);

// Entries, appended to `root` in listing order by cli_command.
void define_login(Command root);
void define_logout(Command root);
void define_auth(Command root);
void define_sync(Command root);
void define_workspace(Command root);
void define_project(Command root);
void define_design_system(Command root);
void define_component(Command root);
void define_import(Command root);
void define_live(Command root);
void define_publish(Command root);
void define_tokens(Command root);
void define_journey(Command root);
void define_propose(Command root);
void define_export(Command root);
void define_config(Command root);

Login read_login(const Matches& matches);
Logout read_logout(const Matches& matches);
Auth read_auth(const Matches& matches);
Sync read_sync(const Matches& matches);
Workspace read_workspace(const Matches& matches);
Project read_project(const Matches& matches);
DesignSystem read_design_system(const Matches& matches);
Component read_component(const Matches& matches);
Import read_import(const Matches& matches);
Live read_live(const Matches& matches);
Publish read_publish(const Matches& matches);
Tokens read_tokens(const Matches& matches);
Journey read_journey(const Matches& matches);
Propose read_propose(const Matches& matches);
Export read_export(const Matches& matches);
Config read_config(const Matches& matches);

// The subcommands of `design-system import`, added to the command
// design-system made, and their reader.
void define_ds_import(Command import);
DsImportCmd read_ds_import(const Matches& matches);

// The names of `--from`'s templates, in order ("none" first, the default);
// a name to its value (throws Error for any other text).
std::span<const std::string_view> ds_template_names();
DsTemplateArg parse_ds_template(std::string_view name);

// The options of a live registration (`live register`, `import`) and their
// reader.
void define_live_register_args(Command command);
LiveRegisterArgs read_live_register_args(const Matches& matches);

// The values of `--alias name=path` and `--define KEY=VALUE`. Both split at
// the first "="; an alias trims both halves, a define only its key. Throw
// Error with the message a usage error quotes.
FlagPair parse_alias_flag(std::string_view value);
FlagPair parse_define_flag(std::string_view value);

// Help texts shared by several definitions.
inline constexpr std::string_view kJsonHelp = "Emit JSON instead of a table";
inline constexpr std::string_view kYesHelp = "Skip the interactive confirmation prompt";
inline constexpr std::string_view kWorkspaceRefHelp = "Workspace ref — slug or id";
inline constexpr std::string_view kRunMessageHelp =
    "Optional context for the agent about what this handoff is, for example \"these frames update the existing "
    "OrderCard rather than adding a new page\". Max 4000 chars";
inline constexpr std::string_view kRunWaitHelp =
    "Block until the run reaches a terminal state (idle / done / failed)";
inline constexpr std::string_view kRunTimeoutHelp = "Override the default 15-minute timeout. `0` = no timeout";
inline constexpr std::string_view kRunJsonHelp =
    "Emit a single JSON record at terminal state instead of phase lines";

// A long text: the short one with a full stop, then each further paragraph
// after a blank line.
std::string long_text(std::string_view short_text, std::initializer_list<std::string_view> paragraphs);

// The help of `--host` of the run commands; the last sentence names the
// repository argument ("--repo", "the repo argument").
std::string host_help(std::string_view repo_argument);

}  // namespace vellumtide::cli
