/*
 * Takes a parsed command down to its leaf record and awaits the body registered for that leaf's
 * type. run visits the outer variant, run_record descends through group records, and Registry::run
 * makes the final call. Records are moved at each step into the next coroutine's own parameter,
 * while the registry is passed by reference and has to outlive the awaited command.
 */
#include "cli/dispatch.hpp"

#include <type_traits>
#include <variant>

#include "core/state/settings.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace {

template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

// A group record carries its chosen subcommand in `command`.
template <class T>
concept GroupRecord = requires(T record) { record.command; } && is_variant<decltype(T::command)>::value;

template <class Record>
asio::awaitable<void> run_record(Record record, const Registry& registry);

// Being no template, this overload wins for Sync. The general version would not descend into it,
// because its `command` is an optional around a variant and so fails GroupRecord.
asio::awaitable<void> run_record(Sync sync, const Registry& registry) {
  if (sync.command) {
    // SyncStatus is the one alternative expected; with any other held, std::get would throw
    // std::bad_variant_access.
    co_await registry.run(std::get<SyncStatus>(std::move(*sync.command)));
    co_return;
  }
  // Named first: g++ 12 destroys a braced temporary of a co_await
  // expression twice.
  SyncFolder chosen{choose_sync_folder(sync.folder)};
  co_await registry.run(std::move(chosen));
}

template <class Record>
asio::awaitable<void> run_record(Record record, const Registry& registry) {
  if constexpr (GroupRecord<Record>) {
    // The lambda is not a coroutine itself. It returns an awaitable that already owns the moved
    // record, so nothing depends on the lambda once the visit is over.
    co_await std::visit(
        [&registry](auto& chosen) { return run_record(std::move(chosen), registry); }, record.command);
  } else {
    co_await registry.run(std::move(record));
  }
}

}  // namespace

Path choose_sync_folder(const std::optional<Path>& given) {
  if (given)
    return *given;
  if (auto stored = settings::load_sync_folder())
    return *stored;
  throw Error(
      "no sync folder configured — pass one (`vellumtide sync <folder>`) or set it with `vellumtide config set "
      "sync-folder <folder>`");
}

asio::awaitable<void> run(Cmd command, const Registry& registry) {
  co_await std::visit([&registry](auto& record) { return run_record(std::move(record), registry); }, command);
}

asio::awaitable<void> run(Cmd command) {
  Registry registry;
  register_all(registry);
  // The registry lives in this coroutine's frame, which keeps the reference valid until the
  // command has finished.
  co_await run(std::move(command), registry);
}

bool command_available(std::string_view words) {
  Registry registry;
  register_all(registry);
  return registry.has_command(words);
}

// Registry::add stores bodies by leaf type, so if two of these functions register the same record,
// the later call replaces the earlier body.
void register_all(Registry& registry) {
  register_login_commands(registry);
  register_auth_status(registry);
  register_sync_commands(registry);
  register_sync_status(registry);
  register_workspace_commands(registry);
  register_project_commands(registry);
  register_project_status(registry);
  register_project_check(registry);
  register_design_system_commands(registry);
  register_ds_import_commands(registry);
  register_component_commands(registry);
  register_live_commands(registry);
  register_live_register_commands(registry);
  register_publish_command(registry);
  register_tokens_commands(registry);
  register_journey_commands(registry);
  register_run_commands(registry);
  register_config_commands(registry);
}

}  // namespace vellumtide::cli
