/*
 * Turns a call from the page into one run of a command body and at most one answer. The handler
 * looks the name up in a static table, `read_args` checks the declared arguments, and `dispatch`
 * then runs the body either on a private loop before it returns or as a task on the app's
 * executor. Both ways go through `run_body`, which sends the value or the error chain to the
 * responder. The responder is moved along this path, so whoever holds it last has to answer.
 */
#include "tray/commands/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "tray/commands/app_commands.hpp"
#include "tray/commands/cli_install.hpp"
#include "tray/commands/ds_folder_commands.hpp"
#include "tray/commands/import_commands.hpp"
#include "tray/commands/live_commands.hpp"

namespace vellumtide::tray::commands {

namespace asio = boost::asio;

namespace {

// These helpers keep the table readable: each pairs a key with the kind that `check` later tests
// it against.
constexpr ArgSpec text_arg(std::string_view key) { return {key, ArgKind::text}; }
constexpr ArgSpec secret_arg(std::string_view key) { return {key, ArgKind::secret_text}; }
constexpr ArgSpec optional_text_arg(std::string_view key) { return {key, ArgKind::optional_text}; }
constexpr ArgSpec optional_bool_arg(std::string_view key) { return {key, ArgKind::optional_bool}; }
constexpr ArgSpec optional_texts_arg(std::string_view key) { return {key, ArgKind::optional_texts}; }
constexpr ArgSpec optional_aliases_arg(std::string_view key) { return {key, ArgKind::optional_aliases}; }

// Built on the first call and not changed afterwards, so a pointer to a row stays good while tasks
// that outlive their `dispatch` call still use it.
const std::vector<CommandRow>& command_rows() {
  // The order of arguments within a row decides which bad one is reported first.
  // `cli_install_status` is overloaded, so its cast picks the form that takes arguments. The
  // trailing `false` on `restart_tray` sets `answers`, which the other rows leave at true.
  static const std::vector<CommandRow> rows{
      {"uninstall_cli", {}, Runs::task, uninstall_cli},
      {"install_cli", {}, Runs::task, install_cli},
      {"cli_install_status", {}, Runs::at_once, static_cast<Answer (*)(const shell::AppHandle&, const json::Json&)>(
                                                     cli_install_status)},
      {"restart_tray", {}, Runs::at_once, restart_tray, false},
      {"reveal_in_finder", {text_arg("path")}, Runs::at_once, reveal_in_finder},
      {"open_external_url", {text_arg("url")}, Runs::at_once, open_external_url},
      {"trigger_live_build", {text_arg("workspaceId"), text_arg("slug")}, Runs::at_once, trigger_live_build},
      {"unregister_live_source",
       {text_arg("workspaceId"), text_arg("slug"), optional_bool_arg("keepSidecar")},
       Runs::task,
       unregister_live_source},
      {"list_live_design_systems", {}, Runs::task, list_live_design_systems},
      {"register_live_manifest",
       {text_arg("repoRoot"), text_arg("workspaceId"), text_arg("slug"), text_arg("manifestPath")},
       Runs::task,
       register_live_manifest},
      {"init_live",
       {text_arg("repoRoot"),
        text_arg("workspaceId"),
        text_arg("slug"),
        text_arg("entry"),
        optional_text_arg("frameComponent"),
        optional_text_arg("name"),
        text_arg("framework"),
        optional_text_arg("installCwd"),
        optional_text_arg("installCommand"),
        optional_text_arg("packageManager"),
        optional_bool_arg("skipInstall"),
        optional_bool_arg("runInstallScripts"),
        optional_text_arg("workspaceBuildCommand"),
        optional_texts_arg("scssShared"),
        optional_texts_arg("scssLoadPaths"),
        optional_aliases_arg("aliases"),
        optional_text_arg("tailwindMode"),
        optional_texts_arg("tailwindGlobalsCss"),
        optional_text_arg("tailwindConfig"),
        optional_text_arg("cssEngine"),
        optional_text_arg("pandaConfig")},
       Runs::task,
       init_live},
      {"list_workspaces", {}, Runs::task, list_workspaces},
      {"start_component_apply", {text_arg("designSystemId"), text_arg("runId")}, Runs::task, start_component_apply},
      {"serve_folder_for_design_system",
       {text_arg("designSystemId"), text_arg("runId"), text_arg("runKind")},
       Runs::task,
       serve_folder_for_design_system},
      {"resolve_design_system_folder", {text_arg("designSystemId")}, Runs::task, resolve_design_system_folder},
      {"bind_design_system_folder",
       {text_arg("workspaceId"), text_arg("designSystemId"), optional_text_arg("manifestPath"),
        optional_text_arg("runId"), optional_text_arg("path")},
       Runs::task,
       bind_design_system_folder},
      {"resume_folder_import_serve", {text_arg("runId"), optional_text_arg("runKind")}, Runs::task, resume_folder_import_serve},
      {"start_folder_import_serve",
       {text_arg("runId"), optional_text_arg("runKind"), text_arg("path")},
       Runs::task,
       start_folder_import_serve},
      {"pick_import_folder", {}, Runs::task, pick_import_folder},
      {"open_folder", {text_arg("path")}, Runs::at_once, open_folder},
      {"suggest_panda_config_paths", {text_arg("repoRoot")}, Runs::at_once, suggest_panda_config_paths},
      {"suggest_tailwind_paths", {text_arg("repoRoot")}, Runs::at_once, suggest_tailwind_paths},
      {"sync_now", {}, Runs::task, sync_now},
      {"choose_folder", {text_arg("path")}, Runs::task, choose_folder},
      {"open_update_download", {}, Runs::task, open_update_download},
      {"check_for_updates", {}, Runs::task, check_for_updates},
      {"logout", {}, Runs::task, logout},
      {"complete_daemon_provision", {secret_arg("ticket")}, Runs::task, complete_daemon_provision},
      {"begin_daemon_provision", {}, Runs::task, begin_daemon_provision},
      {"open_oauth_handoff", {text_arg("state"), text_arg("challenge")}, Runs::task, open_oauth_handoff},
      {"begin_browser_auth", {}, Runs::task, begin_browser_auth},
      {"verify_email_code",
       {text_arg("deploymentUrl"), text_arg("email"), secret_arg("code")},
       Runs::task,
       verify_email_code},
      {"login", {text_arg("deploymentUrl"), text_arg("email"), secret_arg("password")}, Runs::task, login},
      {"load_editor", {}, Runs::task, load_editor},
      {"get_status", {}, Runs::task, get_status},
  };
  return rows;
}

// The key goes in twice and the command twice, as the format's argument order shows: key, command,
// command, key.
std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call "
      "used a bytes payload",
      key, command, command, key);
}

// Lets `read_args` skip the scan of the raw argument text for rows that take no aliases.
bool reads_aliases(const CommandRow& row) {
  return std::any_of(row.args.begin(), row.args.end(),
                     [](const ArgSpec& spec) { return spec.kind == ArgKind::optional_aliases; });
}

// Runs the body to its end and answers once; a row that does not answer
// drops whatever comes back.
asio::awaitable<void> run_body(const CommandRow* row, shell::AppHandle app, json::Json args,
                               shell::Responder responder) {
  try {
    // The body takes `app` and `args` by reference and may suspend, so both are parameters by
    // value here: they live in this coroutine's frame until the body ends, long after the `Invoke`
    // they came from is gone.
    json::OrderedJson value = co_await row->body(app, args);
    if (row->answers)
      responder.resolve_ordered(value);
  } catch (...) {
    // The coroutine is spawned detached, so an exception that left it would be dropped and the
    // page would wait for an answer that never comes. Catching everything here turns it into a
    // rejection.
    if (row->answers)
      responder.reject(format_chain(std::current_exception()));
  }
}

}  // namespace

std::span<const CommandRow> command_table() { return command_rows(); }

const CommandRow* find_command(std::string_view name) {
  const auto& rows = command_rows();
  // A linear search in which the first match wins, so a second row with the same name would never
  // be reached.
  auto it = std::find_if(rows.begin(), rows.end(), [name](const CommandRow& row) { return row.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

std::string invalid_args_text(std::string_view command, const ArgError& error) {
  // A missing `slug` for `trigger_live_build` reads "invalid args `slug` for command
  // `trigger_live_build`: command trigger_live_build missing required key slug". Other errors put
  // their own text after the colon.
  const std::string reason = error.missing() ? fmt::format("command {} missing required key {}", command, error.key())
                                             : std::string(error.what());
  return fmt::format("invalid args `{}` for command `{}`: {}", error.key(), command, reason);
}

std::optional<std::string> read_args(const CommandRow& row, const shell::InvokePayload& payload,
                                     std::string_view args_text) {
  // A command without arguments accepts any payload, a bytes one included; this has to come before
  // the payload check, which names the row's first key and would have none to name.
  if (row.args.empty())
    return std::nullopt;
  const auto* args = std::get_if<json::Json>(&payload);
  // Bytes cannot be looked up by key, so the first declared argument is reported, even if that one
  // is optional.
  if (args == nullptr)
    return bytes_payload_text(row.name, row.args.front().key);
  // Stays empty for rows without aliases. The scan needs the page's own text, because a parsed
  // JSON object no longer shows that a field was repeated.
  AliasRepeats repeats;
  if (reads_aliases(row))
    repeats = alias_repeats(args_text);
  try {
    // `check` throws at the first argument it cannot read, which ends the loop, so the page hears
    // of one problem at a time. Only `ArgError` becomes a rejection text; another exception would
    // pass on to the caller of `dispatch`.
    for (const ArgSpec& spec : row.args)
      check(*args, spec, &repeats);
  } catch (const ArgError& e) {
    return invalid_args_text(row.name, e);
  }
  return std::nullopt;
}

bool dispatch(const shell::AppHandle& app, shell::Invoke invoke) {
  const CommandRow* row = find_command(invoke.command);
  if (row == nullptr)
    return false;
  // A rejected call counts as handled: the responder has been used, so the result is true and the
  // body never starts.
  if (auto rejection = read_args(*row, invoke.args, invoke.args_text)) {
    invoke.responder.reject(std::move(*rejection));
    return true;
  }
  // Stays null when the payload is bytes, which gets this far only for a row without arguments.
  json::Json args;
  if (auto* value = std::get_if<json::Json>(&invoke.args))
    args = std::move(*value);
  if (row->runs == Runs::at_once) {
    // The body never waits, so a loop of its own on this thread runs it
    // to its end before the call returns.
    asio::io_context here;
    asio::co_spawn(here, run_body(row, app, std::move(args), std::move(invoke.responder)), asio::detached);
    // Returns when `run_body` has ended, so the answer is sent before `dispatch` returns. A body
    // that did wait would hold up the calling thread for that whole time, which is why such a
    // command belongs under `Runs::task`.
    here.run();
  } else {
    // Returns at once; the coroutine owns its handle, arguments and responder, so nothing of this
    // call's frame is needed later.
    asio::co_spawn(app.executor(), run_body(row, app, std::move(args), std::move(invoke.responder)), asio::detached);
  }
  return true;
}

shell::CommandHandler command_handler() {
  // No copy of the responder stays here: the last one goes where the
  // answer is sent from.
  return [](const shell::AppHandle& app, shell::Invoke invoke) {
    // The name is looked up before `dispatch` because that call takes the invoke by value: once it
    // is moved in, a false result would leave no responder here to reject with.
    if (find_command(invoke.command) == nullptr) {
      invoke.responder.reject(shell::not_found_text(invoke.command));
      return;
    }
    dispatch(app, std::move(invoke));
  };
}

}  // namespace vellumtide::tray::commands
