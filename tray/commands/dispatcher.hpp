#pragma once
// The page's commands: one table of the 35 names with their arguments, how
// each runs and its body, and the handler the shell calls with every call
// the access authority let through.
//
// A body reads its arguments with the readers of args.hpp and throws
// `vellumtide::Error` whose chain is the page's rejection. Bodies that run at
// once run on the main thread before the handler returns and never wait;
// the rest run as tasks on the app's runtime and answer when they end.

#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/json.hpp"
#include "tray/commands/args.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray::commands {

using Body = std::function<boost::asio::awaitable<json::OrderedJson>(const shell::AppHandle&, const json::Json&)>;

enum class Runs { at_once, task };

struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;  // in reading order
  Runs runs;
  Body body;
  // False for the one command whose call ends the process.
  bool answers = true;
};

// A body of the other shape, `awaitable<json::Json>`, as a table body.
template <class Fn>
Body body_of(Fn fn) {
  return [fn](const shell::AppHandle& app, const json::Json& args) -> boost::asio::awaitable<json::OrderedJson> {
    co_return json::OrderedJson(co_await fn(app, args));
  };
}

// The table, in the order the page's documentation lists it.
std::span<const CommandRow> command_table();
// The row for `name` compared byte for byte; null for any other name.
const CommandRow* find_command(std::string_view name);

// The rejection of the first argument of `row` that cannot be read from
// `payload` (in the row's order), or none; `args_text` is the page's text
// of the arguments, which only the repeated-field check reads.
std::optional<std::string> read_args(const CommandRow& row, const shell::InvokePayload& payload,
                                     std::string_view args_text = {});

// Answers `invoke` through its responder (at once, or from a task it
// spawns); false, with nothing answered, for a name not in the table.
bool dispatch(const shell::AppHandle& app, shell::Invoke invoke);

// `dispatch`, rejecting a name it does not know with "Command {cmd} not
// found": the handler start-up registers with the shell.
shell::CommandHandler command_handler();

// The rejection of an argument that could not be read.
std::string invalid_args_text(std::string_view command, const ArgError& error);

}  // namespace vellumtide::tray::commands
