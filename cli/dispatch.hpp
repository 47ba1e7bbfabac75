#pragma once
// The dispatcher: `run` routes a parsed `Cmd` to the body registered for its
// leaf record (the command and, for a group, its chosen subcommand). Each
// command file registers its bodies from one function of its own, listed in
// register_all (dispatch.cpp); a leaf without a body fails with a clear error.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cli/cmd.hpp"
#include "cli/output.hpp"
#include "core/base/error.hpp"

namespace vellumtide::cli {

class Registry {
 public:
  template <class Leaf>
  using Body = std::function<boost::asio::awaitable<void>(Leaf)>;

  template <class Leaf>
  void add(Body<Leaf> body) {
    bodies_[std::type_index(typeid(Leaf))] = [body = std::move(body)](void* leaf) {
      return body(std::move(*static_cast<Leaf*>(leaf)));
    };
    names_.insert(std::string(Leaf::kCommand));
  }

  // Whether the command of these words ("component list") has a body.
  bool has_command(std::string_view words) const { return names_.count(std::string(words)) > 0; }

  template <class Leaf>
  bool has() const {
    return bodies_.count(std::type_index(typeid(Leaf))) > 0;
  }

  // Runs the body of `leaf`'s type; without one, fails naming the command.
  template <class Leaf>
  boost::asio::awaitable<void> run(Leaf leaf) const {
    auto it = bodies_.find(std::type_index(typeid(Leaf)));
    if (it == bodies_.end())
      throw Error(std::string("`vellumtide ") + std::string(Leaf::kCommand) + "` is not available in this build yet");
    // The body takes the record by value, so the call moves it into the
    // coroutine frame before the first suspension.
    co_await it->second(&leaf);
  }

 private:
  std::unordered_map<std::type_index, std::function<boost::asio::awaitable<void>(void*)>> bodies_;
  std::set<std::string> names_;
};

// Every command file's registration, in one place.
void register_all(Registry& registry);

// Whether this build has a body for the command of these words.
bool command_available(std::string_view words);

// Registration functions, one per command file.
void register_login_commands(Registry& registry);      // login, logout
void register_auth_status(Registry& registry);         // auth status
void register_sync_commands(Registry& registry);       // sync <folder>
void register_sync_status(Registry& registry);         // sync status
void register_workspace_commands(Registry& registry);  // workspace *
void register_project_commands(Registry& registry);    // project *
void register_project_status(Registry& registry);      // project status
void register_project_check(Registry& registry);       // project check
void register_design_system_commands(Registry& registry);
void register_ds_import_commands(Registry& registry);  // design-system import *
void register_component_commands(Registry& registry);
void register_live_commands(Registry& registry);  // import, live *
void register_live_register_commands(Registry& registry);  // import, live register
void register_publish_command(Registry& registry);
void register_tokens_commands(Registry& registry);
void register_journey_commands(Registry& registry);
void register_run_commands(Registry& registry);  // propose, export
void register_config_commands(Registry& registry);

// Runs the command: `sync` chooses its folder first, every other command
// goes to its registered body.
boost::asio::awaitable<void> run(Cmd command, const Registry& registry);
// With every body registered.
boost::asio::awaitable<void> run(Cmd command);

// The folder `sync` without a subcommand syncs: the one given, else the
// stored one; none is the error that asks for one.
Path choose_sync_folder(const std::optional<Path>& given);

}  // namespace vellumtide::cli
