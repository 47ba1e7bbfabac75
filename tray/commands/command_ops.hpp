#pragma once
// The state's longer operations as the commands run them: the record
// start-up makes for the loops and the menu, the state's own until it is
// set. Set once at start-up (tests set their fakes); read from any thread.

#include <memory>

#include "tray/state_ops.hpp"

namespace vellumtide::tray::commands {

void set_state_ops(std::shared_ptr<const StateOps> ops);
std::shared_ptr<const StateOps> command_ops();

}  // namespace vellumtide::tray::commands

#include <boost/asio/awaitable.hpp>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::commands {

// The state the shell handed the commands; an error when it has none.
const std::shared_ptr<AppState>& state_of(const shell::AppHandle& app);

// `rebuild_menu`, whose failure the commands ignore.
boost::asio::awaitable<void> rebuild_menu_quietly(const shell::AppHandle& app);

}  // namespace vellumtide::tray::commands
