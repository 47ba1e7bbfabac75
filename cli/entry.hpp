#pragma once
// The process entry of `vellumtide`: runtime, token store, logging, panic
// hook, PATH, the command line, a session of its own, the dispatcher, and the
// exit code.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmd.hpp"

namespace vellumtide::cli {

inline constexpr std::string_view kDefaultLogLevels = "info,vellumtide_sync_core=info";

// Runs the whole program; returns the exit code.
int program_main(int argc, char** argv);

// The level list: the variable's value when it parses, else the default.
std::string log_levels(const char* variable_value);
// Colours unless NO_COLOR holds a non-empty value.
bool log_colours(const char* no_color_value);

// "outer", then for causes a blank line, "Caused by:" and one line per
// cause: indented four spaces when there is one, numbered when several.
std::string error_report(const std::exception& error);

// Whether the command needs a session of its own first: all but login,
// logout and auth, which work on the stores themselves, even broken ones,
// and publish, which is authorised by a workspace API token alone.
bool provisions_session(const Cmd& command);

// Whether the command's standard output is a machine-readable record (its
// `--json`, or `publish`, which always prints one): log lines then go to
// standard error, so the output parses on its own.
bool prints_record(const Cmd& command);

// Makes sure this program's store holds a session, minting one from the
// desktop app's when it has none or cannot be read. Never fails: a failure
// is logged at debug level.
boost::asio::awaitable<void> ensure_cli_session();

}  // namespace vellumtide::cli
