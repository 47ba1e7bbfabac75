// The GTK application: the main loop, the app's windows, its local pages
// (the `vtapp` scheme), the page bridge, app-wide events, exit on the
// termination signals, and restart.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/panic_log.hpp"
#include "core/runtime/runtime.hpp"
#include "tray/context/app_context.hpp"
#include "tray/shell/bridge.hpp"
#include "tray/shell/gtk_dialogs.hpp"
#include "tray/shell/gtk_glib.hpp"
#include "tray/shell/gtk_opener.hpp"
#include "tray/shell/gtk_tray_icon.hpp"
#include "tray/shell/gtk_window.hpp"
#include "tray/shell/main_thread.hpp"
#include "tray/shell/shell.hpp"
#include "tray/shell/test_hooks.hpp"

namespace vellumtide::tray::shell {

namespace {

using gtk::GtkShellWindow;
using gtk::on_main;

// A link that cannot be read gives an empty path, not an exception.
std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// This process's arguments, for the restart.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a NUL byte, so `tray\0--x\0` splits into "tray" and "--x",
  // and an empty argument survives as an empty string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next argument is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  // The restart needs at least a program name as its first argument.
  if (args.empty())
    args.push_back("vellumtide-tray");
  return args;
}

class GtkPlatform;
GtkPlatform* g_test_platform = nullptr;  // test builds: what the hooks reach
// The platform's constructor copies this once, so a listener set after that has no effect.
std::function<void(const std::string&, const std::string&)> g_load_listener;

class GtkPlatform final : public Platform, public std::enable_shared_from_this<GtkPlatform> {
 public:
  // Members are initialised in declaration order, so `context_` and `setup_` are ready when the
  // dialogs and the bridge read them. `core_` keeps raw pointers to `context_` and `bridge_`,
  // which ties it to this object's address.
  GtkPlatform(AppContext context, AppSetup setup, RunCallback on_event)
      : context_(std::move(context)),
        setup_(std::move(setup)),
        on_event_(std::move(on_event)),
        dialogs_(setup_.state),
        bridge_(context_.authority, setup_.commands, [this] { return page_views(); }),
        arguments_(own_arguments()) {
    core_.context = &context_;
    core_.bridge = &bridge_;
    core_.navigation = setup_.navigation_plugins;
    core_.on_load_finished = g_load_listener;
  }

  // Main thread: the web context, the windows (hidden), the set-up hook,
  // then Ready.
  void start() {
    // `shared_from_this` works only once a `shared_ptr` owns the object, which is why this happens
    // here and not in the constructor. Everything that dereferences `handle_` relies on it.
    handle_.emplace(shared_from_this(), setup_.state);
    core_.app = *handle_;
    // This also fills `core_.web_context`, so it has to come before windows are created from
    // `core_`.
    register_local_scheme();
    // GLib runs these callbacks from the main loop and not in signal context, so they may run
    // ordinary code such as the run callback.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add_full(
          G_PRIORITY_HIGH, sig,
          +[](gpointer data) -> gboolean {
            static_cast<GtkPlatform*>(data)->request_exit(0);
            // The source stays installed, so if the run callback prevents one exit, the next
            // signal asks again.
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
    }
    std::uint64_t next_id = 1;
    for (const WindowDefinition& definition : context_.config.app.windows) {
      if (!definition.create)
        continue;
      // Ids count only the windows really created: of three definitions with the second skipped,
      // the others get 1 and 2. The lock is taken after creation, so lookups made while a window
      // is being built do not deadlock.
      auto window = GtkShellWindow::create(core_, definition, next_id++);
      std::lock_guard lock(mutex_);
      windows_.emplace(definition.label, std::move(window));
    }
    if (setup_.deep_links) {
      // A later launch without links asks for the window again.
      setup_.deep_links->on_reopen([this] { deliver(Reopen{any_window_visible()}); });
      setup_.deep_links->attach(executor(), [](std::function<void()> call) { on_main(std::move(call)); });
    }
    if (setup_.setup) {
      try {
        setup_.setup(*handle_);
      } catch (const std::exception& e) {
        // A failed set-up ends the program, whereas an exception from the run callback is only
        // logged in `deliver`.
        panic_log::panic(fmt::format("set-up failed: {}", format_chain(e)));
      }
    }
    // Comes last, so the callback finds the windows in place and the set-up hook finished.
    deliver(Ready{});
  }

  int exit_code() const { return exit_code_; }

  bool any_window_visible() {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_)
      if (window->is_visible())
        return true;
    return false;
  }

  std::shared_ptr<Window> window(std::string_view label) override { return shell_window(label); }

  // Returns the concrete type, which the test hooks need for calls that `Window` does not offer.
  std::shared_ptr<GtkShellWindow> shell_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::shared_ptr<TrayIcon> tray_new(TrayIconSpec spec) override {
    // Built before the lock is taken, so the icon's constructor is free to use the platform's
    // lookups.
    auto icon = std::make_shared<GtkTrayIcon>(std::move(spec), *handle_, icon_folder());
    std::lock_guard lock(mutex_);
    trays_[icon->id()] = icon;
    return icon;
  }

  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
  }

  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }
  DeepLinks* deep_links() override { return setup_.deep_links.get(); }

  void emit(std::string_view name, const json::Json& payload) override {
    // The name and payload are copied because the caller's views may be gone when the main thread
    // runs this. Capturing `this` is enough, since `run_gtk_app` holds the platform until the
    // process ends.
    on_main([this, name = std::string(name), payload] { bridge_.deliver(name, payload); });
  }

  void exit(int code) override {
    on_main([this, code] { request_exit(code); });
  }

  [[noreturn]] void restart() override {
    // The main thread must restart directly: if it waited in the loop below, nothing would be left
    // to run the posted call.
    if (is_main_thread())
      restart_now();
    on_main([this] { restart_now(); });
    // The process image is replaced within moments; this thread never
    // comes back.
    for (;;)
      pause();
  }

  std::filesystem::path resource_dir() const override {
    const std::filesystem::path exe_dir = executable_path().parent_path();
    std::error_code ec;
    // A binary at `/usr/bin/tray` gives `/usr/share/vellumtide-tray`; if that directory is
    // missing, the executable's own folder is used. The error-code overload turns a failed check
    // into false instead of an exception.
    if (auto share = exe_dir / ".." / "share" / "vellumtide-tray"; std::filesystem::is_directory(share, ec))
      return share.lexically_normal();
    return exe_dir;
  }

  boost::asio::any_io_executor executor() override { return runtime_.executor(); }

 private:
  void deliver(RunEvent event) {
    // Catching here keeps an exception from unwinding through the GTK and GLib C frames that lead
    // to this call.
    try {
      on_event_(*handle_, event);
    } catch (const std::exception& e) {
      spdlog::error("shell: run callback failed: {}", format_chain(e));
    }
  }

  void request_exit(int code) {
    // The request lives on this stack frame and is passed by pointer so the callback can prevent
    // the exit; the callback must not keep the pointer. If it throws without preventing, the exit
    // goes ahead.
    ExitRequested request(code);
    if (on_event_)
      deliver(&request);
    if (request.prevented())
      return;
    // Stored before the loop is told to stop, because `run_gtk_app` reads it once `gtk_main`
    // returns.
    exit_code_ = code;
    gtk_main_quit();
  }

  // A successful `execv` replaces the process without running destructors, so icons, windows and
  // deep links are let go by hand first.
  [[noreturn]] void restart_now() {
    {
      std::lock_guard lock(mutex_);
      trays_.clear();
    }
    // The lock is not held here, so a callback triggered by `destroy` can still look up windows.
    // The map itself is changed only in `start`, on this same thread.
    for (auto& [label, window] : windows_)
      window->destroy();
    if (setup_.deep_links)
      setup_.deep_links->release();
    spdlog::default_logger()->flush();
    std::vector<char*> argv;
    // These pointers reach into `arguments_`, which must stay unchanged until the call; `execv`
    // also needs the closing null pointer.
    for (std::string& arg : arguments_)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only on failure, since a successful `execv` does not return.
    panic_log::panic(fmt::format("restart: executing /proc/self/exe failed: {}", std::strerror(errno)));
  }

  // The bridge gets a snapshot of shared pointers, so it can work through the pages without
  // holding the lock and each window stays alive meanwhile.
  std::vector<std::shared_ptr<PageView>> page_views() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<PageView>> views;
    for (auto& [label, window] : windows_)
      views.push_back(window);
    return views;
  }

  void register_local_scheme() {
    WebKitWebContext* web = webkit_web_context_get_default();
    core_.web_context = web;
    const std::string scheme(kLocalScheme);
    webkit_web_context_register_uri_scheme(
        web, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
          static_cast<GtkPlatform*>(data)->serve_local(request);
        },
        this, nullptr);
    // Secure, so the page is a secure context; CORS-enabled, so its
    // `<script type=module crossorigin>` loads.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  void serve_local(WebKitURISchemeRequest* request) {
    LocalResponse local;
    // An exception must not escape into WebKit's C code, so a broken asset is reported as a failed
    // load.
    try {
      local = local_response(*context_.assets, webkit_uri_scheme_request_get_uri(request));
    } catch (const std::exception& e) {
      spdlog::error("shell: serving {}: {}", webkit_uri_scheme_request_get_uri(request), format_chain(e));
      g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "broken asset");
      webkit_uri_scheme_request_finish_error(request, error);
      return;
    }
    // `g_bytes_new` copies the body, which matters because `local` is gone by the time WebKit
    // reads the stream.
    g_autoptr(GBytes) bytes = g_bytes_new(local.body.data(), local.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(local.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(local.status),
                                          local.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, local.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", local.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
  }

  AppContext context_;
  AppSetup setup_;
  RunCallback on_event_;
  runtime::Runtime runtime_;
  GtkDialogs dialogs_;
  GtkOpener opener_;
  Bridge bridge_;
  gtk::ShellCore core_;
  std::vector<std::string> arguments_;
  std::optional<AppHandle> handle_;
  int exit_code_ = 0;

  // Guards the two maps below, which callers on other threads may look up while the main thread
  // works with them.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays_;
};

}  // namespace

// Does not return: it leaves through `_Exit` with the code that `request_exit` stored, or through
// a panic when there is no display.
void run_gtk_app(AppContext context, AppSetup setup, RunCallback on_event) {
  if (!gtk_init_check(nullptr, nullptr))
    panic_log::panic("error building Vellumtide tray: no display to open a window on");
  become_main_thread();
  auto platform = std::make_shared<GtkPlatform>(std::move(context), std::move(setup), std::move(on_event));
  if (VELLUMTIDE_TRAY_TEST_HOOKS)
    g_test_platform = platform.get();
  platform->start();
  gtk_main();
  const int code = platform->exit_code();
  // `_Exit` skips exit handlers and static destructors, so buffered log lines would be lost
  // without this flush.
  spdlog::default_logger()->flush();
  // The runtime's tasks and the engines end with the process: nothing is
  // stopped one by one.
  std::_Exit(code);
}

#if VELLUMTIDE_TRAY_TEST_HOOKS
namespace test_hooks {

// Must be called before `run_gtk_app`, whose platform copies the listener when it is constructed.
void on_load_finished(std::function<void(const std::string&, const std::string&)> listener) {
  g_load_listener = std::move(listener);
}

void request_close(std::string label, std::function<void(std::string)> done) {
  on_main([label = std::move(label), done = std::move(done)] {
    auto window = g_test_platform == nullptr ? nullptr : g_test_platform->shell_window(label);
    if (!window) {
      done("no such window");
      return;
    }
    window->synthesize_close_request();
    // An empty string means the close request was sent, not that the window closed; a listener may
    // still have prevented it.
    done("");
  });
}

void snapshot_png(std::string label, std::filesystem::path png, std::function<void(std::string)> done) {
  // The lambda is `mutable` so that the captured path and callback can be moved on to the window,
  // which then takes over reporting through `done`.
  on_main([label = std::move(label), png = std::move(png), done = std::move(done)]() mutable {
    auto window = g_test_platform == nullptr ? nullptr : g_test_platform->shell_window(label);
    if (!window) {
      done("no such window");
      return;
    }
    window->snapshot_png(std::move(png), std::move(done));
  });
}

}  // namespace test_hooks
#endif

}  // namespace vellumtide::tray::shell
