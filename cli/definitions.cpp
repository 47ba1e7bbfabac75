/*
 * Builds the program's command tree and turns its parsed values into one typed record. cli_command
 * creates the tree, hands the root to one define function per entry and returns the tree unparsed;
 * once a parse has succeeded, read_cli takes the global flag from the tree and lets read_cmd pick
 * the reader for the chosen entry by name. Definitions and readers are tied together by those name
 * strings, so a new entry needs both a define call and a table row.
 */
#include "cli/definitions.hpp"

#include "core/base/build_settings.hpp"

namespace vellumtide::cli {
namespace {

constexpr std::string_view kNonInteractiveHelp =
    "Suppress all interactive prompts. Equivalent to setting `VELLUMTIDE_NON_INTERACTIVE=1`. When set, any "
    "command that would otherwise prompt (workspace picker, destructive confirm, install config, login "
    "email/password, repo-root / framework on live register) errors with a message naming the flag you should "
    "pass instead. Terminal prompting is also disabled when stdin is not a TTY, so this flag is only needed in "
    "interactive shells (e.g. ssh sessions where you want to script the daemon)";

}  // namespace

std::string long_text(std::string_view short_text, std::initializer_list<std::string_view> paragraphs) {
  // The full stop is added here, so the short text must come without one: "Rename it" with the
  // paragraph "Slow." gives "Rename it.", a blank line, then "Slow.". Paragraphs keep their own
  // punctuation.
  std::string text = std::string(short_text) + ".";
  for (std::string_view paragraph : paragraphs)
    text += "\n\n" + std::string(paragraph);
  return text;
}

std::unique_ptr<CommandTree> cli_command() {
  auto tree = std::make_unique<CommandTree>(std::string(kProgramName), std::string(build_settings::kVersion),
                                            std::string(kNonInteractiveId), std::string(kNonInteractiveHelp));
  // The define functions take this handle by value, yet what they add lands in the tree that is
  // returned.
  Command root = tree->root();
  define_login(root);
  define_logout(root);
  define_auth(root);
  define_sync(root);
  define_workspace(root);
  define_project(root);
  define_design_system(root);
  define_component(root);
  define_import(root);
  define_live(root);
  define_publish(root);
  define_tokens(root);
  define_journey(root);
  define_propose(root);
  define_export(root);
  define_config(root);
  root.require_subcommand();
  return tree;
}

Cmd read_cmd(const Matches& root) {
  // Each lambda spells out Cmd as its return type because the readers return different records and
  // the table needs one signature.
  static constexpr SubcommandReader<Cmd> kEntries[] = {
      {"login", [](const Matches& m) -> Cmd { return read_login(m); }},
      {"logout", [](const Matches& m) -> Cmd { return read_logout(m); }},
      {"auth", [](const Matches& m) -> Cmd { return read_auth(m); }},
      {"sync", [](const Matches& m) -> Cmd { return read_sync(m); }},
      {"workspace", [](const Matches& m) -> Cmd { return read_workspace(m); }},
      {"project", [](const Matches& m) -> Cmd { return read_project(m); }},
      {"design-system", [](const Matches& m) -> Cmd { return read_design_system(m); }},
      {"component", [](const Matches& m) -> Cmd { return read_component(m); }},
      {"import", [](const Matches& m) -> Cmd { return read_import(m); }},
      {"live", [](const Matches& m) -> Cmd { return read_live(m); }},
      {"publish", [](const Matches& m) -> Cmd { return read_publish(m); }},
      {"tokens", [](const Matches& m) -> Cmd { return read_tokens(m); }},
      {"journey", [](const Matches& m) -> Cmd { return read_journey(m); }},
      {"propose", [](const Matches& m) -> Cmd { return read_propose(m); }},
      {"export", [](const Matches& m) -> Cmd { return read_export(m); }},
      {"config", [](const Matches& m) -> Cmd { return read_config(m); }},
  };
  return read_subcommand(root, kEntries);
}

Cli read_cli(const CommandTree& tree) {
  Cli cli{.non_interactive = tree.global_flag_given(), .command = {}};
  cli.command = read_cmd(tree.matches());
  return cli;
}

}  // namespace vellumtide::cli
