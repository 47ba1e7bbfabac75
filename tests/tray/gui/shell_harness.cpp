// The GTK shell with a stand-in app around it, for the window tests and the
// shell's benchmark: the real context (its window, splash page and access
// table, with the editor origin pointed at the local backend), a command
// handler that answers a few commands the way the tests need, and a line
// protocol on standard input and output.
//
// Environment: VT_EDITOR_ORIGIN ("http://127.0.0.1:<port>"), VT_EDITOR_URL
// (what load_editor answers), VT_EDITOR_NEVER ("1": load_editor is never
// answered), VT_APP_COMMANDS ("1": the app's own command table and state
// answer instead, "handled" lines still said).
//
// Out, one line each: "ready <pid> <image id>", "loaded <label> <uri>",
// "handled <command> <local|remote>", "refused <url>", "closing <label>",
// and one answer per request.
// In: "url", "visible", "close", "emit <name> <json>", "emit-threads <name>
// <n>", "eval <script>", "navigate <url>", "snapshot <png>", "restart",
// "exit <code>".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "tray/commands/dispatcher.hpp"
#include "tray/context/inner.hpp"
#include "tray/shell/shell.hpp"
#include "tray/shell/test_hooks.hpp"
#include "tray/state.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::tray;
using namespace vellumtide::tray::shell;

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

void handle_command(const AppHandle& app, Invoke invoke) {
  say("handled " + invoke.command + (invoke.page.is_local ? " local" : " remote"));
  const std::string& cmd = invoke.command;
  if (cmd == "load_editor") {
    if (env("VT_EDITOR_NEVER") == "1")
      return;  // the page stays in its loading state
    if (const std::string url = env("VT_EDITOR_URL"); url.empty())
      invoke.responder.reject("offline");
    else
      invoke.responder.resolve(url);
  } else if (cmd == "get_status") {
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&invoke.args))
      invoke.responder.resolve(json::Json{{"bytes", bytes->size()}});
    else
      invoke.responder.resolve(json::Json{{"echo", std::get<json::Json>(invoke.args)}});
  } else if (cmd == "list_workspaces") {
    // Answered from a runtime thread.
    app.spawn(
        [](Responder responder) -> boost::asio::awaitable<void> {
          responder.resolve(json::Json::array({"from the runtime"}));
          co_return;
        }(invoke.responder),
        "list_workspaces");
  } else if (cmd == "sync_now") {
    invoke.responder.reject("no folder chosen");
  } else if (cmd == "restart_tray") {
    app.restart();
  } else {
    invoke.responder.reject(not_found_text(cmd));
  }
}

void read_requests(AppHandle app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    auto window = app.get_window("main");
    try {
      if (verb == "url") {
        say("url " + window->url());
      } else if (verb == "visible") {
        say(std::string("visible ") + (window->is_visible() ? "yes" : "no"));
      } else if (verb == "close") {
        test_hooks::request_close("main", [](const std::string& error) { say("close " + error); });
      } else if (verb == "emit") {
        const auto name_end = rest.find(' ');
        app.emit(rest.substr(0, name_end), json::parse_strict(rest.substr(name_end + 1)));
        say("emitted");
      } else if (verb == "emit-threads") {
        // Events from many runtime threads at once, each with its number.
        const auto name_end = rest.find(' ');
        const std::string name = rest.substr(0, name_end);
        const int threads = std::stoi(rest.substr(name_end + 1));
        std::vector<std::thread> senders;
        for (int i = 0; i < threads; ++i)
          senders.emplace_back([&app, name, i] { app.emit(name, i); });
        for (auto& t : senders)
          t.join();
        say("emitted");
      } else if (verb == "eval") {
        window->eval(rest);
        say("evaluated");
      } else if (verb == "navigate") {
        window->navigate(rest);
        say("navigating");
      } else if (verb == "snapshot") {
        test_hooks::snapshot_png("main", rest, [](const std::string& error) { say("snapshot " + error); });
      } else if (verb == "restart") {
        app.restart();
      } else if (verb == "exit") {
        app.exit(std::stoi(rest));
        say("exiting");
      } else {
        say("unknown " + verb);
      }
    } catch (const std::exception& e) {
      say("error " + format_chain(e));
    }
  }
  app.exit(0);
}

}  // namespace

int main() {
  test_hooks::on_load_finished(
      [](const std::string& label, const std::string& uri) { say("loaded " + label + " " + uri); });
  main::ContextSettings settings{"dev.vellumtide.test", env("VT_EDITOR_ORIGIN"), false};
  AppContext context = main::inner(splash_asset_table(), settings);

  AppSetup setup;
  setup.navigation_plugins.push_back({"nav-guard", [](const AppHandle&, const Navigation& nav) {
                                        if (nav.url.find("/refused") == std::string::npos)
                                          return true;
                                        say("refused " + nav.url);
                                        return false;
                                      }});
  setup.commands = handle_command;
  if (env("VT_APP_COMMANDS") == "1") {
    setup.state = std::make_shared<AppState>();
    setup.commands = [dispatch = commands::command_handler()](const AppHandle& app, Invoke invoke) {
      say("handled " + invoke.command + (invoke.page.is_local ? " local" : " remote"));
      dispatch(app, std::move(invoke));
    };
  }
  setup.setup = [](const AppHandle& app) {
    auto window = app.get_window("main");
    window->on_close_requested([app](CloseRequest& request) {
      request.prevent_close();
      say("closing main");
      app.get_window("main")->hide();
    });
    window->show();
    window->set_focus();
  };
  const std::string image = encoding::hex_encode(crypto::random_bytes(8));
  run_gtk_app(std::move(context), std::move(setup), [image](const AppHandle& app, RunEvent event) {
    if (std::holds_alternative<Ready>(event)) {
      say("ready " + std::to_string(::getpid()) + " " + image);
      std::thread(read_requests, app).detach();
    } else if (auto** exit = std::get_if<ExitRequested*>(&event)) {
      say("exit-requested " + std::to_string((*exit)->code()));
    }
  });
}
