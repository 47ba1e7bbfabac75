// `config get|set|unset|list`: the one setting, the sync folder.
#include <system_error>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/local_commands.hpp"
#include "cli/output.hpp"
#include "core/base/error.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/state/settings.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

// Reads, stores, clears and shows a single setting, the sync folder. The commands that take a key
// pass it to check_key before they touch the settings, and any key but the supported one ends the
// command there with exit code 2. The list command takes no key and so skips that check.
void check_key(std::string_view key) {
  if (key == kSyncFolderKey)
    return;
  print_err(fmt::format("unknown setting key '{}'. Supported keys: {}\n", shown_argument(key), kSyncFolderKey));
  throw ExitRequest(2);
}

}  // namespace

asio::awaitable<void> cmd_config_get(ConfigGet command) {
  check_key(command.key);
  auto folder = settings::load_sync_folder();
  // An unset folder ends with status 1 and prints no value, so a script can tell it from a stored
  // path.
  if (!folder) {
    print_err(fmt::format("{} is not set\n", kSyncFolderKey));
    throw ExitRequest(1);
  }
  print_out(folder->string() + "\n");
  co_return;
}

asio::awaitable<void> cmd_config_set(ConfigSet command) {
  check_key(command.key);
  // settings.json holds UTF-8 text: another path would be stored than the
  // one created here.
  if (!text::is_valid_utf8(command.value))
    throw Error(fmt::format("the sync folder `{}` is not valid UTF-8 text, which settings.json cannot hold; pick a "
                            "folder whose path is valid UTF-8",
                            text::shown(command.value)));
  // Resolving and checking both come before saving, so an exception from either leaves the stored
  // setting as it was.
  fs::path folder = resolve_folder(command.value);
  // What `sync` would refuse is not stored for it.
  require_writable_folder(folder);
  settings::save_sync_folder(folder);
  print_out(fmt::format("{} = {}\n", kSyncFolderKey, folder.string()));
  co_return;
}

asio::awaitable<void> cmd_config_unset(ConfigUnset command) {
  check_key(command.key);
  // Whether a folder was set is not checked first, and the message is the same either way.
  settings::clear_sync_folder();
  print_out(fmt::format("{} unset\n", kSyncFolderKey));
  co_return;
}

asio::awaitable<void> cmd_config_list(ConfigList) {
  auto folder = settings::load_sync_folder();
  // Unlike `config get`, an unset folder is an ordinary result here and the command still
  // succeeds.
  print_out(fmt::format("{} = {}\n", kSyncFolderKey, folder ? folder->string() : std::string("(not set)")));
  co_return;
}

void register_config_commands(Registry& registry) {
  registry.add<ConfigGet>(cmd_config_get);
  registry.add<ConfigSet>(cmd_config_set);
  registry.add<ConfigUnset>(cmd_config_unset);
  registry.add<ConfigList>(cmd_config_list);
}

}  // namespace vellumtide::cli
