#pragma once
// The web-view application shell as the app sees it: windows by label, the
// menu-bar icon and its menus, the page-to-app command bridge, app-wide
// events, native dialogs, the system opener, deep links, the navigation
// hook, restart and exit. One interface, two implementations: the GTK3 +
// WebKitGTK + Ayatana one (tray/shell/gtk_*.cpp, the only files that include
// their headers) and a headless fake for unit tests (fake_shell.hpp).
//
// Threads: GTK runs on the main thread only. Every member here may be
// called from any thread unless it says otherwise; a call from a runtime
// thread is queued to the main thread and returns at once (its failure is
// logged), and what a caller reads back (`is_visible`, `url`, the menu
// model) comes from a mirror the main thread keeps. No runtime thread ever
// waits on the main thread, and the main thread never awaits the runtime:
// dialogs answer through awaitables.
//
// Errors are `vellumtide::Error` exceptions, as everywhere in the program.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/json.hpp"
#include "tray/context/access_authority.hpp"
#include "tray/event_sink.hpp"

namespace vellumtide::tray {
class AppState;
}

namespace vellumtide::tray::shell {

// ---- Windows ----

// Handed to a close-request listener; the window stays when it prevents.
class CloseRequest {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;  // presents the window
  virtual void maximize() = 0;
  virtual bool is_visible() const = 0;
  // The view's current URI; an error when the view has none.
  virtual std::string url() const = 0;
  // Loads `url` in the view (the navigation hook still decides).
  virtual void navigate(std::string url) = 0;
  // Runs `script` in the page's main world; an error when it cannot be
  // dispatched (the window is gone).
  virtual void eval(std::string script) = 0;
  // Called on the main thread from the window's close request.
  virtual void on_close_requested(std::function<void(CloseRequest&)> listener) = 0;
};

// ---- Menu-bar icon and menus ----

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct MenuSeparator {};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;
using Menu = std::vector<MenuEntry>;

// 8-bit RGBA, rows top to bottom, width * height * 4 bytes.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class AppHandle;
// Called on the main thread with the activated item's id.
using MenuHandler = std::function<void(const AppHandle&, std::string_view id)>;

struct TrayIconSpec {
  std::string id;
  IconImage image;
  bool is_template = false;
  Menu menu;
  bool menu_on_left_click = true;
  MenuHandler on_menu_event;
};

// What the icon shows now, as the app last set it.
struct TrayModel {
  Menu menu;
  std::string image_sha256;  // hex, of the RGBA bytes
  bool is_template = false;
  std::optional<std::string> title;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual void set_menu(Menu menu) = 0;
  virtual void set_icon(IconImage image) = 0;
  virtual void set_icon_as_template(bool is_template) = 0;
  virtual void set_title(std::optional<std::string> title) = 0;
  virtual TrayModel model() const = 0;
};

// ---- Dialogs, opener, deep links ----

enum class PickKind { Folder, File };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The picked path, none on cancel or close; "folder picker closed
  // unexpectedly" when the answer is lost. A picked folder is recorded in
  // the app state as the user's own pick before this returns.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> pick(PickKind kind, std::string title) = 0;
  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder(std::string title) {
    return pick(PickKind::Folder, std::move(title));
  }
  // True only when the user chose `ok_label`.
  virtual boost::asio::awaitable<bool> message(std::string title, std::string text, std::string ok_label,
                                               std::string cancel_label) = 0;
};

// Starts the system opener detached; an error only when it cannot start.
// Callers check a URL's scheme first.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual void open_url(const std::string& url) = 0;
  virtual void open_path(const std::filesystem::path& path) = 0;
  virtual void reveal(const std::filesystem::path& path) = 0;
};

// The deep-link facility: URLs of the app's scheme that launched this
// instance, and later ones handed over by a second launch.
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // None when the launch carried no URL.
  virtual std::optional<std::vector<std::string>> current() = 0;
  // Called on the main thread with each batch of URLs, in arrival order.
  virtual void on_open_url(std::function<void(std::vector<std::string>)> listener) = 0;
  // Called on the main thread when a second launch carried no URL: the
  // shell then raises Reopen.
  virtual void on_reopen(std::function<void()> listener) { (void)listener; }
  // Called once by the shell before the set-up hook: the runtime the
  // facility may serve on, and how it hands a call to the main thread.
  virtual void attach(boost::asio::any_io_executor executor, std::function<void(std::function<void()>)> post_to_main) {
    (void)executor;
    (void)post_to_main;
  }
  // Lets go of the single-instance channel; the shell calls it on the main
  // thread just before a restart executes the program anew.
  virtual void release() {}
};

// ---- The command bridge ----

// The arguments of a call: the JSON value the page passed, or raw bytes.
using InvokePayload = std::variant<json::Json, std::vector<std::uint8_t>>;

// The one answer of a call. Copies share the call; the first `resolve` or
// `reject` from any thread answers and every later one is ignored. A call
// whose responders are all dropped unanswered stays pending in the page.
class Responder {
 public:
  class Channel {
   public:
    virtual ~Channel() = default;
    virtual void send(bool ok, std::string compact_json) = 0;
  };

  explicit Responder(std::shared_ptr<Channel> channel);
  // The value as compact JSON.
  void resolve(const json::Json& value) const;
  // The same, keys in the record's order.
  void resolve_ordered(const json::OrderedJson& value) const;
  // The page's promise rejects with the plain text.
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A call that passed the access authority, as the dispatcher gets it.
struct Invoke {
  std::string command;
  InvokePayload args;
  std::string window_label;
  CallingPage page;  // read from the view natively when the call arrived
  std::vector<CommandGrant> grants;
  Responder responder;
  // The JSON arguments as the page sent them, when the bridge has the text:
  // the parsed value keeps one of two equal keys, and a few records refuse
  // a repeated field.
  std::string args_text;
};

// Runs on the main thread and must return at once: long work goes to a
// task of the runtime, which answers through the responder. An app command
// it does not know is rejected with "Command {cmd} not found".
using CommandHandler = std::function<void(const AppHandle&, Invoke)>;

// "Command {command} not found".
std::string not_found_text(std::string_view command);

// ---- Navigation ----

struct Navigation {
  std::string window_label;
  std::string url;
};
// Called synchronously on the main thread for main-frame navigations and
// new-window requests; false cancels. A new-window request never opens a
// window whatever the answer. Loads of web and local pages are asked about
// when their response arrives (the first point at which the GTK view tells
// the main frame from a subframe, which is never asked about); addresses
// no frame loads (mailto:, tel:, deep links) when the page asks for them.
using NavigationHandler = std::function<bool(const AppHandle&, const Navigation&)>;

struct NavigationPlugin {
  std::string name;  // "nav-guard"
  NavigationHandler on_navigation;
};

// ---- The application ----

// The platform the handle forwards to: one per process.
class Platform {
 public:
  virtual ~Platform() = default;
  // Null when no window has the label.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Main thread only (the set-up hook); an error when the icon cannot be
  // made. The icon stays registered for the life of the process.
  virtual std::shared_ptr<TrayIcon> tray_new(TrayIconSpec spec) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Opener& opener() = 0;
  // Null when no deep-link facility was registered.
  virtual DeepLinks* deep_links() = 0;
  // To every view whose page listens for `name`; failures are ignored.
  virtual void emit(std::string_view name, const json::Json& payload) = 0;
  // Raises ExitRequested{code}; a run callback that prevents it keeps the
  // app running.
  virtual void exit(int code) = 0;
  // Removes the icon, closes the windows, lets go of the single-instance
  // channel and executes the program anew. Never returns.
  [[noreturn]] virtual void restart() = 0;
  // `<exe dir>/../share/vellumtide-tray` when it exists, else the
  // executable's folder.
  virtual std::filesystem::path resource_dir() const = 0;
  // The app's one Asio runtime.
  virtual boost::asio::any_io_executor executor() = 0;
};

// Copyable and safe from any thread.
class AppHandle final : public EventSink {
 public:
  AppHandle(std::shared_ptr<Platform> platform, std::shared_ptr<AppState> state);

  std::shared_ptr<Window> get_window(std::string_view label) const { return platform_->window(label); }
  std::shared_ptr<TrayIcon> tray_new(TrayIconSpec spec) const { return platform_->tray_new(std::move(spec)); }
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const { return platform_->tray_by_id(id); }
  Dialogs& dialogs() const { return platform_->dialogs(); }
  Opener& opener() const { return platform_->opener(); }
  DeepLinks* deep_links() const { return platform_->deep_links(); }
  void emit(std::string_view name, const json::Json& payload) override { platform_->emit(name, payload); }
  void exit(int code) const { platform_->exit(code); }
  [[noreturn]] void restart() const {
    platform_->restart();
    std::abort();  // a platform's restart does not come back
  }
  std::filesystem::path resource_dir() const { return platform_->resource_dir(); }
  boost::asio::any_io_executor executor() const { return platform_->executor(); }
  // The managed state start-up registered.
  const std::shared_ptr<AppState>& state() const { return state_; }
  // Runs `task` on the runtime, not awaited; what it throws is logged.
  void spawn(boost::asio::awaitable<void> task, std::string_view what) const;

 private:
  friend class WeakAppHandle;
  std::shared_ptr<Platform> platform_;
  std::shared_ptr<AppState> state_;
};

// A handle that does not keep the app alive, for what lives as long as the
// platform (its listeners, the state's handle slot): a copy of AppHandle
// there would close a cycle of shared owners through the platform. Safe
// from any thread.
class WeakAppHandle final : public EventSink {
 public:
  explicit WeakAppHandle(const AppHandle& app) : platform_(app.platform_), state_(app.state_) {}
  // None once the platform or the state is gone.
  std::optional<AppHandle> lock() const;
  // Dropped when the app is gone.
  void emit(std::string_view name, const json::Json& payload) override;

 private:
  std::weak_ptr<Platform> platform_;
  std::weak_ptr<AppState> state_;
};

// The run loop's events, delivered on the main thread.
struct Ready {};
struct Reopen {
  bool has_visible_windows = false;
};
class ExitRequested {
 public:
  explicit ExitRequested(int code) : code_(code) {}
  int code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  int code_;
  bool prevented_ = false;
};
using RunEvent = std::variant<Ready, Reopen, ExitRequested*>;
using RunCallback = std::function<void(const AppHandle&, RunEvent)>;

// What start-up registers, in its order. The dialog, opener and shell
// facilities are the platform's own and need no entry.
struct AppSetup {
  std::shared_ptr<DeepLinks> deep_links;
  std::vector<NavigationPlugin> navigation_plugins;
  std::shared_ptr<AppState> state;
  CommandHandler commands;
  // Runs once on the main thread after the configured windows exist
  // (hidden) and before Ready; what it throws ends the process.
  std::function<void(const AppHandle&)> setup;
};

}  // namespace vellumtide::tray::shell

namespace vellumtide::tray {
struct AppContext;
}

namespace vellumtide::tray::shell {

// The GTK application (tray/shell/gtk_app.cpp, library
// vellumtide_tray_shell, linked into the program only): makes
// the context's windows hidden, runs the set-up hook, delivers Ready, then
// runs the main loop until an exit request goes through. Never returns.
[[noreturn]] void run_gtk_app(AppContext context, AppSetup setup, RunCallback on_event);

}  // namespace vellumtide::tray::shell
