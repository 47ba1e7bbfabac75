#pragma once
// A window of the GTK shell: a GtkWindow holding one WebKitWebView, its
// page bridge and its navigation hook (included by tray/shell/gtk_*.cpp only).
//
// Threads: the widget, the view and the bridge's per-load state are the
// main thread's. The mirror (visibility, URI) and the close listeners are
// read and written under `mutex_` from any thread; every other call from a
// runtime thread is queued to the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/context/app_context.hpp"
#include "tray/shell/bridge.hpp"
#include "tray/shell/gtk_glib.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray::shell::gtk {

// What every window shares; owned by the platform, main thread.
struct ShellCore {
  const AppContext* context = nullptr;
  Bridge* bridge = nullptr;
  std::vector<NavigationPlugin> navigation;
  std::optional<AppHandle> app;  // set before the first window exists
  WebKitWebContext* web_context = nullptr;
  // Test builds: told of each finished main-frame load.
  std::function<void(const std::string& label, const std::string& uri)> on_load_finished;
};

// The address of an app page: "vtapp://localhost/<path>".
std::string local_page_url(std::string_view path);

class GtkShellWindow final : public Window, public PageView, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Main thread. Created hidden unless the definition says visible.
  static std::shared_ptr<GtkShellWindow> create(ShellCore& core, const WindowDefinition& definition,
                                                std::uint64_t id);
  ~GtkShellWindow() override;

  std::string label() const override { return label_; }
  void show() override;
  void hide() override;
  void set_focus() override;
  void maximize() override;
  bool is_visible() const override;
  std::string url() const override;
  void navigate(std::string url) override;
  void eval(std::string script) override;
  void on_close_requested(std::function<void(CloseRequest&)> listener) override;

  std::uint64_t view_id() const override { return id_; }
  std::string window_label() const override { return label_; }
  void deliver_event(std::string_view name, const std::string& payload_json) override;

  // Main thread: disconnects every handler and destroys the widget.
  void destroy();
  // Main thread, test builds: the window manager's close request, as GTK
  // gets it; a PNG of the view's visible part.
  void synthesize_close_request();
  void snapshot_png(std::filesystem::path path, std::function<void(std::string error)> done);

 private:
  GtkShellWindow(ShellCore& core, std::string label, std::uint64_t id);
  void build(const WindowDefinition& definition);
  void run_on_main(std::function<void(GtkShellWindow&)> fn);
  bool alive() const { return alive_.load(); }

  // Signal bodies.
  gboolean on_delete();
  void on_load_changed(WebKitLoadEvent event);
  void on_load_failed();
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_uri_changed();
  bool navigation_allowed(const std::string& url);
  void evaluate(std::string_view script, const char* world);

  ShellCore& core_;
  const std::string label_;
  const std::uint64_t id_;
  std::atomic<bool> alive_{false};

  // Main thread.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GRef<WebKitUserContentManager> content_;
  LoadGate gate_;

  mutable std::mutex mutex_;
  bool visible_ = false;
  std::string uri_;
  std::vector<std::function<void(CloseRequest&)>> close_listeners_;
};

}  // namespace vellumtide::tray::shell::gtk
