#include "tray/setup.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/daemon_status.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;

namespace {

auto setup_log() { return logging::get("vellumtide_tray::main"); }

// Each of the window's steps is tried on its own: a window that cannot be
// maximised is still shown.
template <class Step>
void attempt(Step step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> stop_builds(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                  std::chrono::milliseconds grace) {
  try {
    co_await ops->shutdown_in_flight_builds(state, grace);
  } catch (const std::exception& e) {
    setup_log()->debug("exit: stopping build tools failed: {}", format_chain(e));
  }
}

// The final rescan and push of every engine: a save still in a watcher's
// debounce or an engine's queue reaches collaborators now, not at the next
// start. Bounded by the same grace as the builds.
asio::awaitable<void> flush_engines(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                    std::chrono::milliseconds grace) {
  try {
    auto outcome = co_await runtime::race(ops->stop_engines(state), runtime::sleep_for(grace));
    if (outcome.index() == 1)
      setup_log()->warn("exit: the engines' final pushes did not end within {} ms", grace.count());
  } catch (const std::exception& e) {
    setup_log()->debug("exit: stopping the engines failed: {}", format_chain(e));
  }
}

}  // namespace

void commands::show_main_window_inner(const shell::AppHandle& app) {
  std::shared_ptr<shell::Window> window = app.get_window(kMainWindow);
  if (!window)
    return;
  window->show();
  window->set_focus();
}

void run_setup(const shell::AppHandle& app, const SetupOptions& options) {
  const shell::WeakAppHandle weak(app);

  if (shell::DeepLinks* links = app.deep_links(); links != nullptr && options.handle_deep_link) {
    links->on_open_url([weak, handle = options.handle_deep_link](std::vector<std::string> urls) {
      if (std::optional<shell::AppHandle> live = weak.lock()) {
        for (const std::string& url : urls)
          handle(*live, url);
      }
    });
    // The links that launched the app go first, before the window shows.
    std::optional<std::vector<std::string>> launch;
    attempt([&] { launch = links->current(); });
    for (const std::string& url : launch.value_or(std::vector<std::string>{}))
      options.handle_deep_link(app, url);
  }

  if (std::shared_ptr<shell::Window> window = app.get_window(kMainWindow)) {
    std::weak_ptr<shell::Window> weak_window = window;
    window->on_close_requested([weak_window](shell::CloseRequest& request) {
      // The app lives on in the menu bar: closing only hides the window.
      request.prevent_close();
      if (std::shared_ptr<shell::Window> main = weak_window.lock())
        attempt([&] { main->hide(); });
    });
    attempt([&] { window->maximize(); });
    attempt([&] { window->show(); });
    attempt([&] { window->set_focus(); });
  }

  app.tray_new(shell::TrayIconSpec{
      .id = std::string(kTrayIconId),
      .image = base_icon(),
      .is_template = true,
      .menu = first_menu(),
      .menu_on_left_click = true,
      .on_menu_event = menu_handler({.ops = options.ops, .product_site = options.product_site}),
  });

  const std::shared_ptr<AppState>& state = app.state();
  app.spawn(run_bootstrap(app, options.ops), "session bootstrap");
  app.spawn(run_discovery_loop(state, options.ops, options.timings), "discovery loop");
  app.spawn(run_health_loop(state, options.ops, options.timings), "health loop");
  app.spawn(run_update_check_loop(state, app, options.timings), "update check loop");
}

asio::awaitable<void> exit_task(shell::AppHandle app, ExitOptions options) {
  const std::shared_ptr<AppState> state = app.state();
  {
    runtime::TaskGroup stopping(co_await asio::this_coro::executor);
    stopping.spawn(stop_builds(state, options.ops, options.grace));
    stopping.spawn(flush_engines(state, options.ops, options.grace));
    co_await stopping.wait();
  }
  // The shell ends the process without running exit handlers: what the
  // exit logged reaches the file first.
  logging::drain_file_sink(std::chrono::seconds(1));
  app.exit(0);
}

shell::RunCallback make_run_callback(ExitOptions options) {
  auto exit_requested = std::make_shared<std::atomic<bool>>(false);
  return [exit_requested, options = std::move(options)](const shell::AppHandle& app, shell::RunEvent event) {
    if (const auto* reopen = std::get_if<shell::Reopen>(&event)) {
      if (!reopen->has_visible_windows)
        attempt([&] { commands::show_main_window_inner(app); });
      return;
    }
    auto* const* request = std::get_if<shell::ExitRequested*>(&event);
    if (request == nullptr || *request == nullptr)
      return;
    if (exit_requested->exchange(true))
      return;  // a later request, the exit task's own among them: let it go
    daemon_status::clear();
    (*request)->prevent_exit();
    app.spawn(exit_task(app, options), "exit");
  };
}

}  // namespace vellumtide::tray
