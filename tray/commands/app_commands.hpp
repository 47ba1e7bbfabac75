#pragma once
// The bodies of the app's own commands: the dispatcher's four, status and
// sign-in, and the editor, folder, sync and update commands. Each reads its
// arguments from what the page sent and throws `vellumtide::Error` whose
// chain is the page's rejection.

#include <boost/asio/awaitable.hpp>

#include "core/base/json.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray::commands {

using Answer = boost::asio::awaitable<json::OrderedJson>;

// The dispatcher's own.
Answer restart_tray(const shell::AppHandle& app, const json::Json& args);
Answer reveal_in_finder(const shell::AppHandle& app, const json::Json& args);
Answer open_external_url(const shell::AppHandle& app, const json::Json& args);
Answer suggest_panda_config_paths(const shell::AppHandle& app, const json::Json& args);

// Status, sign-in and sign-out.
Answer get_status(const shell::AppHandle& app, const json::Json& args);
Answer login(const shell::AppHandle& app, const json::Json& args);
Answer verify_email_code(const shell::AppHandle& app, const json::Json& args);
Answer begin_browser_auth(const shell::AppHandle& app, const json::Json& args);
Answer open_oauth_handoff(const shell::AppHandle& app, const json::Json& args);
Answer begin_daemon_provision(const shell::AppHandle& app, const json::Json& args);
Answer complete_daemon_provision(const shell::AppHandle& app, const json::Json& args);
Answer logout(const shell::AppHandle& app, const json::Json& args);

// The editor, the folder, the manual sync and updates.
Answer load_editor(const shell::AppHandle& app, const json::Json& args);
Answer choose_folder(const shell::AppHandle& app, const json::Json& args);
Answer sync_now(const shell::AppHandle& app, const json::Json& args);
Answer open_folder(const shell::AppHandle& app, const json::Json& args);
Answer check_for_updates(const shell::AppHandle& app, const json::Json& args);
Answer open_update_download(const shell::AppHandle& app, const json::Json& args);

}  // namespace vellumtide::tray::commands
