/*
 * Carries one invocation from its arguments to an exit code. program_main parses first and returns
 * early when the parser has already answered; otherwise it sets up logging and the process, builds
 * the runtime and blocks on start_command, which may provision a session before dispatching. An
 * exception leaves the runtime as an exception_ptr, and finish turns it into a message and a code.
 * The token store is selected before anything else, because the session code works on whichever
 * store is current.
 */
#include "cli/entry.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/definitions.hpp"
#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "core/backend/backend_health.hpp"
#include "core/backend/convex_client.hpp"
#include "core/backend/provision.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"
#include "core/base/text.hpp"
#include "core/node/macos_env.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kSessionExpired = "Session expired. Run `vellumtide login` to re-authenticate.";

void set_up_logging(bool record_output) {
  logging::Options options;
  options.levels = log_levels(std::getenv(logging::kLevelVariable));
  options.console_colours = log_colours(std::getenv("NO_COLOR"));
  options.console_to_stderr = record_output;
  options.targets = true;
  // A wait's status line on a terminal is not written over.
  if (err_is_terminal()) {
    options.before_console_line = hide_err_status;
    options.after_console_line = show_err_status;
  }
  logging::init(options);
}

// ensure_cli_session swallows its own failures, so the command runs even when no session could be
// made and reports the lack itself if it needs one.
asio::awaitable<void> start_command(Cmd command) {
  if (provisions_session(command))
    co_await ensure_cli_session();
  co_await run(std::move(command));
}

// The command's outcome as an exit code, its error reported.
int finish(const std::exception_ptr& failure) {
  if (!failure)
    return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const ExitRequest& exit) {
    // A requested exit passes its code through without printing an error line.
    return exit.code();
  } catch (const std::exception& error) {
    // The request may have been wrapped in context on its way up, so the causes are searched too
    // before this is treated as a failure.
    if (const auto* exit = find_in_chain<ExitRequest>(error))
      return exit->code();
    // A lost session replaces the whole chain with the login hint; other errors are printed with
    // their causes.
    std::string report =
        convex_client::is_session_gone(error) ? std::string(kSessionExpired) : error_report(error);
    print_err(fmt::format("Error: {}\n", report));
  } catch (...) {
    print_err("Error: unknown error\n");
  }
  return 1;
}

}  // namespace

namespace {

// Walks a command record down to its leaf: a leaf prints a record when it
// was asked for JSON, and `publish` always does.
struct PrintsRecord {
  template <class... Commands>
  bool operator()(const std::variant<Commands...>& command) const {
    return std::visit(*this, command);
  }
  // A group whose optional subcommand was not given counts as printing no record.
  template <class Command>
  bool operator()(const std::optional<Command>& command) const {
    return command && (*this)(*command);
  }
  // Preferred over the template below because a non-template overload wins an equal match.
  bool operator()(const Publish&) const { return true; }
  template <class Command>
  bool operator()(const Command& command) const {
    // The fields are looked for at compile time, `command` first so that groups are descended
    // into. A leaf that keeps its flag under another name silently yields false, and its log lines
    // are then not moved to standard error.
    if constexpr (requires { command.command; })
      return (*this)(command.command);
    else if constexpr (requires { command.args.json; })
      return command.args.json;
    else if constexpr (requires { command.json; })
      return command.json;
    else
      return false;
  }
};

}  // namespace

bool prints_record(const Cmd& command) { return PrintsRecord{}(command); }

// Lists the exceptions, so a newly added command gets a session unless it is named here.
bool provisions_session(const Cmd& command) {
  return !std::holds_alternative<Login>(command) && !std::holds_alternative<Logout>(command) &&
         !std::holds_alternative<Auth>(command) && !std::holds_alternative<Publish>(command);
}

std::string log_levels(const char* variable_value) {
  if (variable_value != nullptr && text::is_valid_utf8(variable_value) &&
      logging::is_valid_level_list(variable_value))
    return variable_value;
  return std::string(kDefaultLogLevels);
}

bool log_colours(const char* no_color_value) { return no_color_value == nullptr || *no_color_value == '\0'; }

std::string error_report(const std::exception& error) {
  std::vector<std::string> layers;
  for_each_in_chain(error, [&](const std::exception& layer) { layers.emplace_back(layer.what()); });
  std::string report = layers.front();
  if (layers.size() == 1)
    return report;
  report += "\n\nCaused by:";
  // One cause is only indented; two or more are numbered from 0. Layers "outer", "a", "b" give
  // "outer", a blank line, "Caused by:", "    0: a" and "    1: b". Further lines of a numbered
  // cause are indented seven spaces, the width of the number field plus ": ", so they line up with
  // the text.
  bool numbered = layers.size() > 2;
  for (std::size_t i = 1; i < layers.size(); ++i) {
    bool first_line = true;
    for (std::string_view line : text::lines(layers[i])) {
      if (first_line)
        report += numbered ? fmt::format("\n{:>5}: {}", i - 1, line) : fmt::format("\n    {}", line);
      else
        report += fmt::format("\n{}{}", numbered ? "       " : "    ", line);
      first_line = false;
    }
  }
  return report;
}

asio::awaitable<void> ensure_cli_session() {
  try {
    // Any record is enough, even an expired one. The check reads the current store while
    // provisioning names Store::Cli; they agree because program_main selected Cli beforehand.
    if (auth::load_from(auth::current_store()))
      co_return;
  } catch (const std::exception&) {
    // An unreadable store is replaced by a provisioned one.
  }
  std::exception_ptr failure;
  try {
    co_await auth::provision_from(auth::Store::Tray, auth::Store::Cli);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    logging::get()->debug("[auth] could not provision a CLI session: {}", format_chain(failure));
}

int program_main(int argc, char** argv) {
  auth::select_store(auth::Store::Cli);

  // Help, version and usage errors answer from the parser alone: no
  // threads, no logger, no login shell.
  std::unique_ptr<CommandTree> tree = cli_command();
  // Skips the program name; with argc 0 there is none, and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = tree->parse(args);
  if (parsed.exit_code) {
    (parsed.to_stderr ? print_err : print_out)(parsed.text);
    return *parsed.exit_code;
  }
  Cli cli;
  try {
    cli = read_cli(*tree);
  } catch (const ArgumentError& error) {
    // A command whose arguments are not defined yet cannot be read, and it
    // has no body either: say so rather than name a definition fault.
    if (std::string words = tree->selected_command(); !command_available(words)) {
      print_err(fmt::format("Error: `vellumtide {}` is not available in this build yet\n", words));
      return 1;
    }
    print_err(tree->format_error(error.what()));
    // Usage faults exit with 2, while failures of a running command exit with 1 from finish.
    return 2;
  }
  set_non_interactive(cli.non_interactive);

  // Has to wait until the command is known, since that decides the log stream, and must read
  // cli.command before it is moved into start_command.
  set_up_logging(prints_record(cli.command));
  panic_log::install("cli");
  backend_health::enable();
  macos_env::extend_path_before_first_tool();
  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    // Without a runtime no command can run, so the process aborts here and finish is not reached.
    std::abort();
  }

  std::exception_ptr failure;
  try {
    runtime->block_on(start_command(std::move(cli.command)));
  } catch (...) {
    failure = std::current_exception();
  }
  int code = finish(failure);
  // Destroyed by hand ahead of the flushes, so that output buffered during its teardown is flushed
  // too.
  runtime.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace vellumtide::cli
