#pragma once
// The fixture of the command bodies' tests: a temporary HOME, the app state
// with a headless shell over a runtime of its own, and, for the commands
// that call the backend, the local backend on a loopback port.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/commands/command_call.hpp"
#include "tests/tray/tray_test_support.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::commands {

using BodyFn = boost::asio::awaitable<json::OrderedJson> (*)(const shell::AppHandle&, const json::Json&);

struct CommandTest : ::testing::Test {
  vellumtide::testing::TempHome home;
  std::optional<vellumtide::testing::FakeBackend> backend;  // started by `sign_in`
  // Declared after the backend: its tasks end before the backend goes.
  runtime::Runtime rt{3};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::optional<auth::StoredAuth> session;  // what `sign_in` installed
  shell::fake::FakeApp app{rt.executor(), state};

  ~CommandTest() override {
    // Lending started by a test ends with it.
    run_task(state->abort_folder_serves());
  }

  template <class T>
  T run_task(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  json::OrderedJson call(BodyFn body, json::Json args = json::Json::object()) {
    return rt.block_on(body(app.handle, args));
  }
  // The page's rejection text; empty when the call answered.
  std::string rejection(BodyFn body, json::Json args = json::Json::object()) {
    try {
      call(body, std::move(args));
      return "";
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  }
  // One call through the command table, as the page makes it: the
  // rejection text, or the answer's compact JSON.
  std::string through_table(std::string command, json::Json args = json::Json::object()) {
    auto channel = testing::invoke(app.handle, std::move(command), std::move(args));
    std::optional<testing::Answer> answer = channel->wait();
    if (!answer)
      return "no answer";
    return answer->ok ? answer->body : testing::rejection_text(*answer);
  }
  shell::fake::FakeDialogs& dialogs() { return app.platform->fake_dialogs(); }

  vellumtide::testing::FakeBackend& local_backend() {
    if (!backend)
      backend.emplace();
    return *backend;
  }
  // A session of the local backend held by the app (and in its token file).
  void sign_in() {
    session = test_support::sign_in(rt, *state, local_backend(), auth::Store::Tray);
  }
  void authorise(const std::filesystem::path& root) { run_task(state->record_import_root(root)); }
  bool authorised(const std::filesystem::path& root) { return run_task(state->is_authorized_import_root(root)); }
  // The grants the backend handed out: {path, runId}, oldest first.
  json::Json grants() { return local_backend().control("GET", "/_control/relay").at("authorizations"); }
};

// Waits (polling, up to `limit`) until `done` holds.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every file under `root` with its bytes: a folder's whole content, to
// show that nothing in it changed.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), root).string()] = vellumtide::testing::read_text(entry.path());
  }
  return files;
}

}  // namespace vellumtide::tray::commands
