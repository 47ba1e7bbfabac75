/*
 * Builds a command-line interface on CLI11 while replacing its help pages and error texts with its
 * own. Definitions come first: Command::arg() creates a CLI11 option and files the Arg behind it
 * in TreeInfo, the record that the help formatter, the error texts and Matches all read back.
 * CommandTree::parse() then completes the tree through finish(), lets CLI11 read the line and
 * turns its exceptions into a ParseOutcome; values are read through matches() after that.
 * CommandTree owns the CLI11 root and TreeInfo, while the Command, Matches and formatter objects
 * it hands out hold plain pointers, so the tree must outlive them.
 */
#include "cli/command_tree.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/output.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace {

constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// An id stays the lookup key for Matches; only the spelling on the command line changes, so
// "max_size" is typed as "--max-size".
std::string long_name(std::string_view id) {
  std::string name(id);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Only a to z are raised, without regard to locale; underscores stay, so "repo_url" is shown as
// "REPO_URL".
std::string value_name(std::string_view id) {
  std::string name(id);
  for (char& c : name)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// Characters, not bytes: help texts carry em dashes.
std::size_t display_width(std::string_view text) { return char_count(text); }

// Empty text does not count as digits, and a sign, a space or a prefix such as "0x" fails as well.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A long name set on the Arg wins over the one derived from its id.
std::string option_name(const Arg& arg) { return arg.long_name.empty() ? long_name(arg.id) : arg.long_name; }

// How usage errors name an argument: "--alias <ALIASES>", "<FOLDER>".
std::string display_name(const Arg& arg) {
  // A required positional is shown as "<FOLDER>" and an optional one as "[FOLDER]".
  if (arg.positional)
    return (arg.required ? "<" : "[") + value_name(arg.id) + (arg.required ? ">" : "]") +
           (arg.kind == Arg::Kind::List ? "..." : "");
  std::string name = "--" + option_name(arg);
  if (arg.kind != Arg::Kind::Flag)
    name += " <" + value_name(arg.id) + ">";
  return name;
}

// `shown` is the argument's display name, worked out when the argument is defined and captured by
// the validators below.
std::string invalid_value(const std::string& input, const std::string& shown, std::string_view why) {
  return fmt::format("invalid value '{}' for '{}': {}", shown_argument(input), shown, why);
}

// CLI11 reads "-1" into an unsigned number, "010" as octal and "0x10" as
// hexadecimal; the program promises decimal digits in range.
CLI::Validator decimal_validator(std::uint64_t max, std::string shown) {
  // In CLI11 a validator accepts by returning an empty string; other text becomes the message of a
  // ValidationError, which parse_line() prints. The input is passed by non-const reference because
  // CLI11 lets validators rewrite it, which none of these do.
  return CLI::Validator(
      [max, shown](std::string& input) -> std::string {
        unsigned long long value = 0;
        // The digit test comes first so that signs and prefixes never reach the number parser.
        // With a max of 65535, "65535" passes, while "65536", "-1" and "0x10" get the message
        // below.
        if (all_digits(input) && text::parse_u64(input, value) && value <= max)
          return {};
        return invalid_value(input, shown, fmt::format("expected a whole number from 0 to {}", max));
      },
      "", "");
}

CLI::Validator possible_values_validator(std::vector<std::string> values, std::string shown) {
  return CLI::Validator(
      [values, shown](std::string& input) -> std::string {
        if (std::find(values.begin(), values.end(), input) != values.end())
          return {};
        return invalid_value(input, shown, "[possible values: " + text::join(values, ", ") + "]");
      },
      "", "");
}

CLI::Validator utf8_validator(std::string shown) {
  return CLI::Validator(
      [shown](std::string& input) -> std::string {
        if (text::is_valid_utf8(input))
          return {};
        return invalid_value(input, shown, "invalid UTF-8 was detected");
      },
      "", "");
}

CLI::Validator non_empty_validator(std::string shown) {
  return CLI::Validator(
      [shown](std::string& input) -> std::string {
        if (!input.empty())
          return {};
        return fmt::format("a value is required for '{}' but none was supplied", shown);
      },
      "", "");
}

// The check function refuses a value by throwing; the exception's what() becomes the reason shown
// to the user. Returning normally accepts the value.
CLI::Validator checked_validator(void (*check)(const std::string&), std::string shown) {
  return CLI::Validator(
      [check, shown](std::string& input) -> std::string {
        try {
          check(input);
          return {};
        } catch (const std::exception& error) {
          return invalid_value(input, shown, error.what());
        }
      },
      "", "");
}

}  // namespace

struct OptionMeta {
  Arg arg;
};

// Facts about the tree that CLI11 has no place for, keyed by the addresses of its apps and
// options. Those objects live as long as the root app, so the keys stay valid while the tree
// exists.
struct TreeInfo {
  std::string name;
  std::string global_flag;
  std::string global_help;
  // Read only for long help; a command without an entry falls back to its short description.
  std::map<const CLI::App*, std::string> long_about;
  // Holds just the options made through Command::arg(). CLI11's help and version flags and the
  // word list of a `help` command have no entry here.
  std::map<const CLI::Option*, OptionMeta> options;
  // finish() adds one flag per command, since the global flag may be typed at any level of the
  // line.
  std::vector<const CLI::Option*> global_flags;
  // Lets parse_line() tell a `help` command added by finish() from the commands that the program
  // defines.
  std::vector<const CLI::App*> help_commands;
  std::set<std::string> flag_names;  // long names of every flag, without "--"

  // Null means that the option was not made through Command::arg(); callers then fall back to what
  // CLI11 knows about it.
  const OptionMeta* meta(const CLI::Option* option) const {
    auto it = options.find(option);
    return it == options.end() ? nullptr : &it->second;
  }
};

namespace {

// The four spaces before a long option take the place of "-h, ", so that "--folder" lines up under
// "--help". Error texts use the same string and trim the indent off.
std::string option_left_column(const TreeInfo& info, const CLI::Option* option) {
  const OptionMeta* meta = info.meta(option);
  if (meta == nullptr && option->get_positional())
    return "[" + value_name(option->get_name()) + "]...";
  if (meta == nullptr)
    return "    --" + option->get_lnames().front();
  return (meta->arg.positional ? "" : "    ") + display_name(meta->arg);
}

// Long help prefers long_help and sets the bracketed notes apart by blank lines; short help keeps
// them on one line, as in "Output format [possible values: json, text] [default: text]".
std::string option_help(const TreeInfo& info, const CLI::Option* option, bool long_form) {
  const OptionMeta* meta = info.meta(option);
  if (meta == nullptr)
    return option->get_description();
  const Arg& arg = meta->arg;
  std::string help = long_form && !arg.long_help.empty() ? arg.long_help : arg.help;
  std::string_view separator = long_form ? "\n\n" : " ";
  if (!arg.possible_values.empty()) {
    // The separator is added only after existing text, so an argument without help text starts
    // directly with its bracketed note.
    help += help.empty() ? "" : std::string(separator);
    help += "[possible values: " + text::join(arg.possible_values, ", ") + "]";
  }
  if (arg.default_value) {
    help += help.empty() ? "" : std::string(separator);
    help += "[default: " + *arg.default_value + "]";
  }
  return help;
}

// Rows of a help section: "  left  help", the help column aligned; in the
// long form each help text goes below its name, indented, a blank line
// between entries.
void write_rows(std::ostringstream& out, const std::vector<std::pair<std::string, std::string>>& rows,
                bool long_form) {
  // The widest left column sets where the help column starts. This pass has to finish before the
  // first row is written.
  std::size_t width = 0;
  for (const auto& row : rows)
    width = std::max(width, display_width(row.first));
  bool first = true;
  for (const auto& [left, help] : rows) {
    if (long_form) {
      if (!first)
        out << "\n";
      first = false;
      out << "  " << left << "\n";
      // Blank lines inside a help text get no indent, which keeps trailing spaces out of the
      // output.
      for (std::string_view line : text::lines(help))
        out << (line.empty() ? "" : "          ") << line << "\n";
      continue;
    }
    out << "  " << left;
    if (!help.empty()) {
      // With left columns of 3 and 8 characters the width is 8: the shorter row gets 8 - 3 + 2 = 7
      // spaces, the longer one 2. The subtraction cannot wrap, because width is the maximum over
      // these same rows.
      out << std::string(width - display_width(left) + 2, ' ');
      bool first_line = true;
      for (std::string_view line : text::lines(help)) {
        // Continuation lines start under the first one: two leading spaces, the width and a gap of
        // two make width + 4.
        if (!first_line)
          out << "\n" << (line.empty() ? "" : std::string(width + 4, ' '));
        out << line;
        first_line = false;
      }
    }
    out << "\n";
  }
}

std::vector<const CLI::Option*> positionals(const CLI::App* app) {
  return app->get_options([](const CLI::Option* option) { return option->get_positional(); });
}

// CLI11 treats an empty group name as hidden, which is what Command::hidden() sets. Passing a
// filter makes get_subcommands() search the defined commands; without an argument it returns those
// chosen on the parsed line.
std::vector<const CLI::App*> visible_subcommands(const CLI::App* app) {
  return app->get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

// Gives, for example, "tool add [OPTIONS] <FOLDER>". `path` must already hold the full command
// path, as only the parts after it are worked out here.
std::string usage_line(const TreeInfo& info, const CLI::App* app, const std::string& path) {
  std::string usage = path;
  if (!app->get_options([](const CLI::Option* option) { return !option->get_positional(); }).empty())
    usage += " [OPTIONS]";
  for (const CLI::Option* option : positionals(app)) {
    // The word list of a `help` command has no metadata, so its name and whether it is required
    // come from CLI11 itself.
    const OptionMeta* meta = info.meta(option);
    std::string name = meta ? value_name(meta->arg.id) : value_name(option->get_name());
    bool required = meta ? meta->arg.required : option->get_required();
    usage += required ? " <" + name + ">" : " [" + name + "]";
    if (option->get_expected_max() > 1)
      usage += "...";
  }
  // The empty filter counts defined commands, hidden ones too. Angle or square brackets depend on
  // whether require_subcommand() was called.
  if (!app->get_subcommands({}).empty())
    usage += app->get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

// Writes the help pages in place of CLI11's formatter. It keeps a plain pointer to TreeInfo and
// reads it at the time of printing, so arguments added after its construction are shown too.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(const TreeInfo* info) : info_(info) {}

  std::string make_help(const CLI::App* app, std::string path, CLI::AppFormatMode mode) const override {
    // CLI11 passes mode All for --help and Normal for -h, because the constructor of CommandTree
    // registers them as two separate flags.
    bool long_form = mode == CLI::AppFormatMode::All;
    std::ostringstream out;
    std::string about = app->get_description();
    if (long_form) {
      if (auto it = info_->long_about.find(app); it != info_->long_about.end())
        about = it->second;
    }
    if (!about.empty()) {
      out << about;
      // Whether or not the text ends in a newline, exactly one is in place before the next line
      // adds the blank line ahead of "Usage:".
      if (about.back() != '\n')
        out << "\n";
      out << "\n";
    }
    out << "Usage: " << usage_line(*info_, app, path) << "\n";

    if (auto subs = visible_subcommands(app); !subs.empty()) {
      std::vector<std::pair<std::string, std::string>> rows;
      // Command rows use the short description in both forms; the long text appears only on the
      // command's own page.
      for (const CLI::App* sub : subs)
        rows.emplace_back(sub->get_name(), sub->get_description());
      out << "\nCommands:\n";
      write_rows(out, rows, false);
    }

    if (auto args = positionals(app); !args.empty()) {
      std::vector<std::pair<std::string, std::string>> rows;
      for (const CLI::Option* option : args)
        rows.emplace_back(option_left_column(*info_, option), option_help(*info_, option, long_form));
      out << "\nArguments:\n";
      write_rows(out, rows, long_form);
    }

    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option* option : app->get_options()) {
      // CLI11 holds -h and --help as two options. They are skipped here and written by hand below,
      // so that they share one row at the end of the list.
      if (option->get_positional() || option == app->get_help_ptr() || option == app->get_help_all_ptr() ||
          option == app->get_version_ptr())
        continue;
      rows.emplace_back(option_left_column(*info_, option), option_help(*info_, option, long_form));
    }
    rows.emplace_back("-h, --help", long_form ? "Print help (see a summary with '-h')"
                                              : "Print help (see more with '--help')");
    if (app->get_version_ptr() != nullptr)
      rows.emplace_back("-V, --version", "Print version");
    out << "\nOptions:\n";
    write_rows(out, rows, long_form);
    return out.str();
  }

 private:
  const TreeInfo* info_;
};

// Without a filter, get_subcommands() returns what the parse selected, so this walks down to the
// command the user reached. Before a parse, or when no subcommand was given, it returns `app`
// itself.
const CLI::App* deepest_selected(const CLI::App* app) {
  while (!app->get_subcommands().empty())
    app = app->get_subcommands().front();
  return app;
}

// CLI11 lists unexpected arguments joined in reverse; the user's first one,
// named as the other usage errors name things.
std::string extras_text(const std::vector<std::string>& args, const std::string& message) {
  std::size_t colon = message.find(": ");
  if (colon == std::string::npos)
    return message;
  std::vector<std::string_view> listed = text::split(std::string_view(message).substr(colon + 2), " ");
  // Walking the arguments in the order typed finds the user's first stray one: for "add x y" with
  // "y x" listed, this reports 'x'. If none matches, CLI11's message is returned as it is.
  for (const std::string& arg : args) {
    if (std::find(listed.begin(), listed.end(), arg) != listed.end())
      return fmt::format("unexpected argument '{}' found", shown_argument(arg));
  }
  return message;
}

// CLI11's "--name: 1 required TEXT missing" (the type often blank) for an
// option given without its value, and "--name: At Most 1 required but
// received 2" for one given twice.
std::string mismatch_text(const TreeInfo& info, const CLI::App* app, const std::string& message) {
  // These patterns depend on CLI11's English wording; a message that fits neither is passed
  // through unchanged.
  const bool missing = message.find(" required ") != std::string::npos && message.ends_with(" missing");
  const bool repeated = message.find(": At Most ") != std::string::npos;
  if (!missing && !repeated)
    return message;
  std::string name = message.substr(0, message.find(": "));
  for (const CLI::Option* option : app->get_options()) {
    // The name is compared with and without leading dashes. If no option matches, the name from
    // CLI11's message is used.
    if (option->get_name() == name || "--" + option->get_name() == name) {
      name = std::string(text::trim_start(option_left_column(info, option)));
      break;
    }
  }
  if (repeated)
    return fmt::format("the argument '{}' cannot be used multiple times", name);
  return fmt::format("a value is required for '{}' but none was supplied", name);
}

// CLI11's "--folder excludes repo" and "--ref requires --repo", with each
// argument named as help shows it.
std::string relation_text(const TreeInfo& info, const CLI::App* app, const std::string& message,
                          std::string_view relation, std::string_view wording) {
  // Cuts the message in two around the relation word. In "--ref requires --repo" the match is at 5
  // and is 10 characters long, so the names are the first 5 characters and the text from 15 on.
  std::size_t at = message.find(relation);
  if (at == std::string::npos)
    return message;
  auto shown = [&](const std::string& name) {
    for (const CLI::Option* option : app->get_options())
      if (option->get_name() == name)
        return std::string(text::trim_start(option_left_column(info, option)));
    return name;
  };
  // fmt checks literal format strings at compile time; `wording` is a parameter, so it has to go
  // through fmt::runtime. It must hold two placeholders, filled in the order of the message.
  return fmt::format(fmt::runtime(wording), shown(message.substr(0, at)), shown(message.substr(at + relation.size())));
}

// Uses registered names, so a command typed by its alias still appears under its real name in
// usage lines.
std::string selected_path(const CLI::App* root) {
  std::string path = root->get_name();
  const CLI::App* app = root;
  while (!app->get_subcommands().empty()) {
    app = app->get_subcommands().front();
    path += " " + app->get_name();
  }
  return path;
}

}  // namespace

// ---- Command ----

Command Command::subcommand(const std::string& name, const std::string& about) {
  // CLI11 owns the new command, and the returned handle only points to it. Commands have to be
  // added before the first parse, since finish() runs once and would not give a later one its
  // `help` or the global flag.
  CLI::App* sub = app_->add_subcommand(name, about);
  sub->formatter(app_->get_formatter());
  return Command(sub, info_);
}

Command& Command::long_about(std::string text) {
  // A second call replaces the earlier text.
  info_->long_about[app_] = std::move(text);
  return *this;
}

Command& Command::about(const std::string& text) {
  app_->description(text);
  return *this;
}

Command& Command::hidden_alias(const std::string& alias) {
  // CLI11 accepts the alias when parsing, but the help rows print only the registered name, which
  // keeps it out of sight.
  app_->alias(alias);
  return *this;
}

Command& Command::hidden() {
  // visible_subcommands() leaves out commands with an empty group; they can still be run and named
  // to `help`.
  app_->group("");
  return *this;
}

Command& Command::require_subcommand() {
  // Exactly one subcommand must follow. usage_line() reads this minimum to print <COMMAND>, and
  // parse_line() reads it to explain a missing one.
  app_->require_subcommand(1);
  return *this;
}

// Turns an Arg into a CLI11 option with matching checks and files it under that option's address.
// No variable is bound: values stay in CLI11 as strings until Matches reads them.
Command& Command::arg(Arg arg) {
  CLI::Option* option = nullptr;
  std::string names;
  if (arg.positional) {
    // A name without dashes makes CLI11 create a positional argument.
    names = arg.id;
  } else {
    // CLI11 takes all spellings in one comma-separated string: id "max_size" with the hidden alias
    // "limit" gives "--max-size,--limit". Help shows just the first.
    names = "--" + option_name(arg);
    for (const auto& alias : arg.hidden_aliases)
      names += ",--" + alias;
  }
  // Built before `arg` is moved away at the end; the validators keep their own copies.
  const std::string shown = display_name(arg);
  const bool list = arg.kind == Arg::Kind::List || arg.kind == Arg::Kind::PathList;
  // CLI11 takes a non-const string argument for the variable to bind.
  const std::string& help = arg.help;
  if (arg.kind == Arg::Kind::Flag) {
    // parse() uses this set to refuse "--name=value" for flags.
    info_->flag_names.insert(option_name(arg));
    option = app_->add_flag(names, help);
    // A flag given twice is a usage error, as an option is.
    option->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  } else {
    option = app_->add_option(names, help);
    // A positional list takes words while it allows "extra" ones.
    option->allow_extra_args(list && arg.positional);
    // A positional list takes any number of words at once. A list option takes one value each time
    // and is repeated, as in "--alias a --alias b", so it does not swallow the words that follow.
    // Anything else takes one value and refuses a second.
    if (list && arg.positional)
      option->expected(0, CLI::detail::expected_max_vector_size)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    else if (list)
      option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    else
      option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Paths may hold bytes that are not UTF-8, so they are only required to be non-empty. Other
    // values must be valid UTF-8 unless any_bytes is set.
    if (arg.kind == Arg::Kind::Path || arg.kind == Arg::Kind::PathList)
      option->check(non_empty_validator(shown));
    else if (!arg.any_bytes)
      option->check(utf8_validator(shown));
    if (arg.kind == Arg::Kind::U16)
      option->check(decimal_validator(65535, shown));
    if (arg.kind == Arg::Kind::U64)
      option->check(decimal_validator(UINT64_MAX, shown));
    if (!arg.possible_values.empty())
      option->check(possible_values_validator(arg.possible_values, shown));
    if (arg.value_check != nullptr)
      option->check(checked_validator(arg.value_check, shown));
  }
  if (arg.required)
    option->required();
  // Must stay last, because it moves `arg` away. The default value is kept only in this record and
  // never given to CLI11, so the checks above do not run on it.
  info_->options[option] = OptionMeta{std::move(arg)};
  return *this;
}

// Makes the whole subcommand conflict with one option of its parent. The command must have a
// parent, and that option must already be defined there; otherwise this throws, as the definition
// itself is wrong.
Command& Command::excludes_parent_arg(std::string_view id) {
  for (CLI::Option* option : app_->get_parent()->get_options())
    if (const OptionMeta* meta = info_->meta(option); meta != nullptr && meta->arg.id == id) {
      app_->excludes(option);
      return *this;
    }
  throw Error(fmt::format("no argument '{}' on the parent of '{}'", id, app_->get_name()));
}

// ---- Matches ----

std::optional<std::pair<std::string, Matches>> Matches::subcommand() const {
  // Returns the chosen child by its registered name with a Matches for that level, so a caller
  // descends one command at a time.
  auto chosen = app_->get_subcommands();
  if (chosen.empty())
    return std::nullopt;
  return std::make_pair(chosen.front()->get_name(), Matches(chosen.front(), info_));
}

// Searches this command only, not its parents; options without metadata are passed over.
const CLI::Option* Matches::find(std::string_view id) const {
  for (const CLI::Option* option : app_->get_options()) {
    const OptionMeta* meta = info_->meta(option);
    if (meta != nullptr && meta->arg.id == id)
      return option;
  }
  return nullptr;
}

// A typed value wins over the default, and the last one wins if there are several. An unknown id
// and an argument with neither value nor default both give an empty result.
std::optional<std::string> Matches::value(std::string_view id) const {
  const CLI::Option* option = find(id);
  if (option == nullptr)
    return std::nullopt;
  if (option->count() > 0 && !option->results().empty())
    return option->results().back();
  // The metadata cannot be null here, since find() returns only options that have it.
  return info_->meta(option)->arg.default_value;
}

bool Matches::flag(std::string_view id) const {
  // The global flag may stand before or after a subcommand, so it is looked up over all commands
  // instead of this one alone.
  if (id == info_->global_flag)
    return std::any_of(info_->global_flags.begin(), info_->global_flags.end(),
                       [](const CLI::Option* flag) { return flag->count() > 0; });
  // Unlike value(), an id that this command does not define throws.
  const CLI::Option* option = find(id);
  if (option == nullptr)
    missing_argument(id);
  return option->count() > 0;
}

std::optional<std::string> Matches::optional_text(std::string_view id) const { return value(id); }

// For arguments that must have a value: with neither a typed value nor a default it throws.
// missing_argument() does not return, so `found` is set below.
std::string Matches::text(std::string_view id) const {
  auto found = value(id);
  if (!found)
    missing_argument(id);
  return std::move(*found);
}

std::optional<std::filesystem::path> Matches::optional_path(std::string_view id) const {
  auto found = value(id);
  if (!found)
    return std::nullopt;
  return std::filesystem::path(*found);
}

std::filesystem::path Matches::path(std::string_view id) const { return text(id); }

std::optional<std::uint16_t> Matches::optional_u16(std::string_view id) const {
  auto found = optional_u64(id);
  if (!found)
    return std::nullopt;
  // The parser checks this limit only on typed values of kind U16; a default, or an argument
  // defined with another kind, meets it first here.
  if (*found > 65535)
    missing_argument(id);
  return static_cast<std::uint16_t>(*found);
}

// No value and no default gives an empty result; text that is not a decimal number in range throws
// through missing_argument().
std::optional<std::uint64_t> Matches::optional_u64(std::string_view id) const {
  auto found = value(id);
  if (!found)
    return std::nullopt;
  unsigned long long number = 0;
  // The parser checked the digits; a default that is not a number is a
  // definition fault, read as no value.
  if (!all_digits(*found) || !text::parse_u64(*found, number))
    missing_argument(id);
  return number;
}

// Returns the typed values alone. The argument's default is not consulted, and an unknown id gives
// an empty list.
std::vector<std::string> Matches::list(std::string_view id) const {
  const CLI::Option* option = find(id);
  if (option == nullptr)
    return {};
  return option->results();
}

void missing_subcommand() {
  throw ArgumentError(ArgumentError::Kind::MissingSubcommand, "a subcommand is required but one was not provided");
}

void unknown_subcommand(std::string_view name) {
  throw ArgumentError(ArgumentError::Kind::InvalidSubcommand,
                      fmt::format("the subcommand '{}' wasn't recognized", shown_argument(name)));
}

// Always throws, which callers rely on when they use a value right after the test. The message
// carries the id, not the name shown in help.
void missing_argument(std::string_view id) {
  throw ArgumentError(ArgumentError::Kind::MissingRequiredArgument,
                      fmt::format("the following required argument was not provided: {}", id));
}

// ---- CommandTree ----

CommandTree::CommandTree(std::string name, std::string version, std::string global_flag, std::string global_help)
    : info_(std::make_unique<TreeInfo>()), app_(std::make_unique<CLI::App>("", name)) {
  info_->name = name;
  info_->global_flag = std::move(global_flag);
  info_->global_help = std::move(global_help);
  // Set before any command exists, because Command::subcommand() copies the formatter from its
  // parent.
  app_->formatter(std::make_shared<HelpFormatter>(info_.get()));
  // Two flags instead of one "-h,--help", so that CLI11 raises a different exception for each and
  // parse_line() can choose short or long help.
  app_->set_help_flag("-h", "Print help");
  app_->set_help_all_flag("--help", "Print help");
  // The text "name version" comes back as what() of CallForVersion, which parse_line() prints.
  app_->set_version_flag("-V,--version", name + " " + version, "Print version");
}

// Defined here because TreeInfo is complete only in this file, and unique_ptr needs the full type
// to delete it.
CommandTree::~CommandTree() = default;

Command CommandTree::root() { return Command(app_.get(), info_.get()); }

// Settles what CLI11 needs every command to carry once the tree is complete:
// the relations between arguments (which may name a later argument), a
// `help` subcommand on every group and the global flag on every command.
void CommandTree::finish() {
  // Runs once, however often parse() is called; a second pass would try to add `help` to groups
  // that already have it.
  if (finished_)
    return;
  finished_ = true;
  std::vector<CLI::App*> pending{app_.get()};
  while (!pending.empty()) {
    CLI::App* app = pending.back();
    pending.pop_back();
    for (CLI::Option* option : app->get_options()) {
      const OptionMeta* meta = info_->meta(option);
      if (meta == nullptr)
        continue;
      // Looks up an id among the arguments of the same command. An unknown id is a mistake in the
      // definitions, so it throws Error and not a usage error.
      auto sibling = [&](const std::string& id) {
        for (CLI::Option* other : app->get_options())
          if (const OptionMeta* m = info_->meta(other); m != nullptr && m->arg.id == id)
            return other;
        throw Error(fmt::format("argument '{}' names an unknown argument '{}'", meta->arg.id, id));
      };
      // CLI11 records an exclusion on both options, so naming it on one side is enough; a
      // requirement holds in one direction only.
      for (const auto& id : meta->arg.conflicts_with)
        option->excludes(sibling(id));
      for (const auto& id : meta->arg.requires_args)
        option->needs(sibling(id));
    }
    std::vector<CLI::App*> subs = app->get_subcommands({});
    if (!subs.empty()) {
      CLI::App* help = app->add_subcommand(std::string(kHelpCommand), std::string(kHelpCommandAbout));
      help->formatter(app->get_formatter());
      // No words means the help of the group itself; several words name a nested command, one per
      // level.
      help->add_option("command", "The subcommand whose help to print")->expected(0, 64)->allow_extra_args();
      info_->help_commands.push_back(help);
      // Queued with the others so that `help` gets the global flag as well. It has no subcommands,
      // so no further `help` is added below it.
      subs.push_back(help);
    }
    // A command may define the global flag itself, for instance with its own help text; that one
    // is then used instead of a second.
    CLI::Option* own = nullptr;
    for (CLI::Option* option : app->get_options())
      if (const OptionMeta* meta = info_->meta(option); meta != nullptr && meta->arg.id == info_->global_flag)
        own = option;
    if (own == nullptr) {
      // Going through arg() gives the flag its metadata and its entry in flag_names. CLI11 appends
      // new options, so the one just made is the last in the list.
      Arg global{.id = info_->global_flag, .kind = Arg::Kind::Flag, .help = info_->global_help};
      Command(app, info_.get()).arg(global);
      own = app->get_options().back();
    }
    // Saying "no prompts" twice is harmless.
    own->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    info_->global_flags.push_back(own);
    pending.insert(pending.end(), subs.begin(), subs.end());
  }
}

// finish() has to come first, since the scan below depends on flag_names holding the global flag
// too.
ParseOutcome CommandTree::parse(const std::vector<std::string>& args) {
  finish();
  // CLI11 lets a flag take "=true" (and "=false"); the program's flags take
  // no value at all. Said after CLI11 has read the line, so the usage shown
  // is the command's own.
  std::optional<std::string> valued_flag;
  for (const std::string& arg : args) {
    // What follows a bare "--" is positional, so "--force=true" after it is an ordinary word.
    if (arg == "--")
      break;
    std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos)
      continue;
    // For "--force=true" the equals sign is at 7, so the name is the 5 characters from 2 on:
    // "force". Options that take a value are not in flag_names and may use this form.
    std::string name = arg.substr(2, equals - 2);
    if (info_->flag_names.count(name) > 0) {
      valued_flag = fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                shown_argument(arg.substr(equals + 1)), shown_argument(name));
      break;
    }
  }
  ParseOutcome outcome = parse_line(args);
  // A flag with a value outranks whatever parse_line() found, including a request for help; that
  // result is dropped.
  if (valued_flag)
    return {2, format_error(*valued_flag), true};
  return outcome;
}

// Help and version requests give code 0, usage errors code 2 with the last field true, and a line
// with nothing to print gives a default outcome.
ParseOutcome CommandTree::parse_line(const std::vector<std::string>& args) {
  // CLI11 takes arguments from the back of the vector, so it expects them reversed: "add x" goes
  // in as {"x", "add"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The handlers below run from specific to general. ParseError is the base of the others, so
    // its handler must stay last.
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11's help() passes the request down to the selected subcommand, so calling it on the root
    // prints the right page.
    return {0, app_->help("", CLI::AppFormatMode::Normal), false};
  } catch (const CLI::CallForAllHelp&) {
    return {0, app_->help("", CLI::AppFormatMode::All), false};
  } catch (const CLI::CallForVersion& version) {
    return {0, std::string(version.what()) + "\n", false};
  } catch (const CLI::RequiredError& error) {
    const CLI::App* deepest = deepest_selected(app_.get());
    // True when the line stopped at a group that demands a subcommand. Words left over there were
    // not recognized as one and are reported further down.
    bool needs_subcommand = deepest->get_require_subcommand_min() > 0 && deepest->get_subcommands().empty();
    // count_all() counts the named command itself as 1, so a bare group gives 1 and shows its
    // help, while a group with one flag gives 2 and is a usage error.
    if (needs_subcommand && deepest->remaining_size() == 0) {
      // A group given with nothing after it shows its help; with only other
      // arguments it is a plain usage error.
      if (deepest->count_all() <= 1)
        return {2, app_->help("", CLI::AppFormatMode::Normal), true};
      return {2, format_error(fmt::format("'{}' requires a subcommand but one was not provided",
                                          selected_path(app_.get()))),
              true};
    }
    if (needs_subcommand)
      return {2, format_error(fmt::format("unexpected argument '{}' found", shown_argument(deepest->remaining().front()))),
              true};
    // CLI11 stops at the first missing argument; going through the options again lets one message
    // list them all. If none is found, its own text is used.
    std::string missing;
    for (const CLI::Option* option : deepest->get_options())
      if (option->get_required() && option->count() == 0)
        missing += "\n  " + std::string(text::trim_start(option_left_column(*info_, option)));
    if (missing.empty())
      return {2, format_error(error.what()), true};
    return {2, format_error("the following required arguments were not provided:" + missing), true};
  } catch (const CLI::ExtrasError& error) {
    return {2, format_error(extras_text(args, error.what())), true};
  } catch (const CLI::ExcludesError& error) {
    return {2, format_error(relation_text(*info_, deepest_selected(app_.get()), error.what(), " excludes ",
                                          "the argument '{}' cannot be used with '{}'")),
            true};
  } catch (const CLI::RequiresError& error) {
    return {2, format_error(relation_text(*info_, deepest_selected(app_.get()), error.what(), " requires ",
                                          "the argument '{}' requires '{}'")),
            true};
  } catch (const CLI::ValidationError& error) {
    // CLI11 puts the option's name before the validator's own message,
    // which names it already.
    std::string message = error.what();
    // Cuts at the first ": " only, so later colons in the validator's message stay: "--port:
    // invalid value 'x' for ..." becomes "invalid value 'x' for ...".
    std::size_t colon = message.find(": ");
    return {2, format_error(colon == std::string::npos ? message : message.substr(colon + 2)), true};
  } catch (const CLI::ArgumentMismatch& error) {
    return {2, format_error(mismatch_text(*info_, deepest_selected(app_.get()), error.what())), true};
  } catch (const CLI::ParseError& error) {
    return {2, format_error(error.what()), true};
  }

  // The `help` subcommand: the help of the command it names, below the
  // command it was given to.
  const CLI::App* deepest = deepest_selected(app_.get());
  if (std::find(info_->help_commands.begin(), info_->help_commands.end(), deepest) != info_->help_commands.end()) {
    std::vector<std::string> path;
    // Collects the commands between the root and `help`, leaving out both ends because help()
    // starts at the root. "tool repo help add" gives {"repo"}, and the loop below appends "add".
    for (const CLI::App* app = app_.get(); app != deepest; app = app->get_subcommands().front())
      if (app != app_.get())
        path.push_back(app->get_name());
    // `help` has a single positional, added in finish(), so front() is its word list.
    auto named = deepest->get_options([](const CLI::Option* option) { return option->get_positional(); });
    for (const auto& name : named.front()->results())
      path.push_back(name);
    try {
      // Prints the long form, as --help does. An unknown name makes help() throw, which becomes a
      // usage error.
      return {0, help(path, true), false};
    } catch (const ArgumentError& error) {
      return {2, format_error(error.what()), true};
    }
  }
  return {};
}

Matches CommandTree::matches() const { return Matches(app_.get(), info_.get()); }

bool CommandTree::global_flag_given() const {
  return std::any_of(info_->global_flags.begin(), info_->global_flags.end(),
                     [](const CLI::Option* flag) { return flag->count() > 0; });
}

// Works from the defined commands and not from the parsed line. The `help` commands and the global
// flag are listed only once finish() has run.
std::string CommandTree::help(const std::vector<std::string>& path, bool long_form) const {
  const CLI::App* app = app_.get();
  std::string name = app->get_name();
  for (const auto& step : path) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : app->get_subcommands({}))
      if (sub->check_name(step))
        next = sub;
    if (next == nullptr)
      unknown_subcommand(step);
    app = next;
    name += " " + app->get_name();
  }
  // Calls the formatter directly, because CLI11's own help() would follow the subcommands selected
  // by the last parse instead of `path`.
  return app->get_formatter()->make_help(app, name, long_form ? CLI::AppFormatMode::All : CLI::AppFormatMode::Normal);
}

// Drops the program's name: "tool repo add" gives "repo add", and a line without a subcommand
// gives an empty string.
std::string CommandTree::selected_command() const {
  std::string path = selected_path(app_.get());
  std::size_t space = path.find(' ');
  return space == std::string::npos ? std::string() : path.substr(space + 1);
}

// The usage shown is that of the deepest command reached, so this has to be called after CLI11 has
// read the line.
std::string CommandTree::format_error(const std::string& message) const {
  const CLI::App* deepest = deepest_selected(app_.get());
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage_line(*info_, deepest, selected_path(app_.get())));
}

}  // namespace vellumtide::cli
