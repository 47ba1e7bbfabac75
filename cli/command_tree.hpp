#pragma once
// The command-tree framework: every command definition of `vellumtide` is
// written against `Command` and `Arg`, and every reader against `Matches`.
// CLI11 sits underneath (Debian's 2.1), adapted where it differs from what
// the program promises its users: help texts in a short (`-h`) and a long
// (`--help`) form, hidden aliases that help never shows, one global
// `--non-interactive` switch, a `help` subcommand on every group, flags that
// refuse values and numbers read as plain decimal digits only.
//
// A tree is built once on the main thread and only read afterwards.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vellumtide::cli {

struct TreeInfo;

// One argument of a command. The long option is the id with "_" turned into
// "-" unless `long_name` says otherwise; the value name is the id in upper
// case. Text must be UTF-8; a path may be any bytes but not empty.
struct Arg {
  enum class Kind {
    Flag,      // no value; present means true
    Text,
    Path,
    U16,       // decimal digits only, 0 to 65535
    U64,       // decimal digits only
    List,      // repeatable text; each occurrence appends one value (a
               // positional list takes every remaining word)
    PathList,  // repeatable path
  };

  std::string id;
  Kind kind = Kind::Text;
  // The long option without "--", when it is not derived from the id.
  std::string long_name;
  std::string help;
  // Shown with `--help` instead of `help`.
  std::string long_help;
  bool positional = false;
  bool required = false;
  std::optional<std::string> default_value;
  // When set, the only values accepted (shown in help).
  std::vector<std::string> possible_values;
  // Other long option names, accepted but never shown ("ws" for "--ws").
  std::vector<std::string> hidden_aliases;
  // Ids of arguments of the same command.
  std::vector<std::string> conflicts_with;
  std::vector<std::string> requires_args;
  // Checks each value; a value it refuses makes it throw Error, whose text
  // the usage error quotes.
  void (*value_check)(const std::string& value) = nullptr;
  // Text that may be any bytes: the command reports what it cannot use.
  bool any_bytes = false;
};

// A command under construction. Cheap to copy: it names a node of the tree.
class Command {
 public:
  Command(CLI::App* app, TreeInfo* info) : app_(app), info_(info) {}

  // Appends a subcommand; subcommands are listed in the order they are added.
  Command subcommand(const std::string& name, const std::string& about);
  // The description shown with `--help` (the short one stays for `-h` and
  // for the parent's listing).
  Command& long_about(std::string text);
  Command& about(const std::string& text);
  // Accepted in place of the name and never shown.
  Command& hidden_alias(const std::string& alias);
  // Accepted but not listed in the parent's help.
  Command& hidden();
  // A group: a subcommand is required, and the group given with nothing
  // after it prints its help as a usage error.
  Command& require_subcommand();
  Command& arg(Arg arg);
  // This subcommand and the parent's argument `id` exclude each other.
  Command& excludes_parent_arg(std::string_view id);

  CLI::App* app() const { return app_; }

 private:
  CLI::App* app_;
  TreeInfo* info_;
};

// How a parse ended.
struct ParseOutcome {
  // Set when the process must end now: help or version (0) or a usage
  // error (2), with the text to print and where to print it.
  std::optional<int> exit_code;
  std::string text;
  bool to_stderr = false;
};

// The values of one parsed command, read by argument id.
class Matches {
 public:
  Matches(const CLI::App* app, const TreeInfo* info) : app_(app), info_(info) {}

  // The chosen subcommand under its canonical name; none when none was given.
  std::optional<std::pair<std::string, Matches>> subcommand() const;

  // The global flag's id reads whether it was given at any level.
  bool flag(std::string_view id) const;
  std::optional<std::string> optional_text(std::string_view id) const;
  std::string text(std::string_view id) const;
  std::optional<std::filesystem::path> optional_path(std::string_view id) const;
  std::filesystem::path path(std::string_view id) const;
  std::optional<std::uint16_t> optional_u16(std::string_view id) const;
  std::optional<std::uint64_t> optional_u64(std::string_view id) const;
  // Every value of a repeatable argument, in command-line order.
  std::vector<std::string> list(std::string_view id) const;

 private:
  const CLI::Option* find(std::string_view id) const;
  std::optional<std::string> value(std::string_view id) const;

  const CLI::App* app_;
  const TreeInfo* info_;
};

// A parsed command line that the definitions and the record disagree on.
// Reported like a usage error.
class ArgumentError : public Error {
 public:
  enum class Kind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };
  ArgumentError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

[[noreturn]] void missing_subcommand();
[[noreturn]] void unknown_subcommand(std::string_view name);
[[noreturn]] void missing_argument(std::string_view id);

// A group's reader: the chosen subcommand looked up in a table of readers.
template <class Record>
struct SubcommandReader {
  std::string_view name;
  Record (*read)(const Matches&);
};

template <class Record, std::size_t N>
Record read_subcommand(const Matches& matches, const SubcommandReader<Record> (&table)[N]) {
  auto chosen = matches.subcommand();
  if (!chosen)
    missing_subcommand();
  for (const auto& entry : table)
    if (entry.name == chosen->first)
      return entry.read(chosen->second);
  unknown_subcommand(chosen->first);
}

// A whole command tree: the root command, its help formatter and the side
// tables that CLI11 has no room for.
class CommandTree {
 public:
  // `name` and `version` of the root; version answers `-V` and `--version`
  // on the root only. `global_flag` (with its help) is accepted by every
  // command; a command that defines an argument of that id keeps its own
  // (and its help), which sets the same value.
  CommandTree(std::string name, std::string version, std::string global_flag, std::string global_help);
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  Command root();

  // Parses `args` (without the program name). Adds the `help` subcommands
  // and the global flag to every command on first use.
  ParseOutcome parse(const std::vector<std::string>& args);
  // The root's values after a successful parse.
  Matches matches() const;
  // Whether the global flag appeared anywhere on the command line.
  bool global_flag_given() const;
  // The chosen command's words below the program's name ("component list").
  std::string selected_command() const;

  // The help of the command at `path` (names below the root), short or long.
  std::string help(const std::vector<std::string>& path, bool long_form) const;
  // A reader's error as the parser prints it.
  std::string format_error(const std::string& message) const;

 private:
  void finish();
  // CLI11's reading of the line, its errors in the program's words.
  ParseOutcome parse_line(const std::vector<std::string>& args);

  std::unique_ptr<TreeInfo> info_;
  std::unique_ptr<CLI::App> app_;
  bool finished_ = false;
};

}  // namespace vellumtide::cli
