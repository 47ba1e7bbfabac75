/*
 * Puts a WebKitGTK view into a GTK window and connects the page in it to the app's bridge. Signals
 * of the view, the window and the content manager are forwarded to member functions, which vet
 * navigations, ask close listeners and pass page messages on. A load gate ties messages to the
 * document that sent them: it closes when a load starts, and a commit yields a new token for the
 * bridge's script world. Widgets are touched on the main thread, while visibility, address and
 * close listeners sit behind a mutex for other threads.
 */
#include "tray/shell/gtk_window.hpp"

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "tray/shell/bridge_scripts.hpp"

namespace vellumtide::tray::shell::gtk {
namespace {

// Kept as std::string because the WebKit calls want NUL-terminated names.
const std::string kWorld(kBridgeWorld);
const std::string kHandler(kBridgeHandler);

// Schemes whose loads end in a response the response stage sees; any other
// (mailto:, tel:, the app's deep links) is decided when the action comes.
bool loads_in_frame(std::string_view url) {
  for (std::string_view scheme : {"http:", "https:", "vtapp:", "about:", "data:", "blob:", "file:"}) {
    if (url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  }
  return false;
}

// The page's answer, settled on the main thread however late it comes.
class ReplyChannel final : public Responder::Channel {
 public:
  // Takes its own references, since the signal's arguments are not kept for us once the handler
  // returns and the answer may come later.
  ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  // The references go on the main thread, after any answer queued before.
  ~ReplyChannel() override {
    // The pointers are captured by value: this object is gone by the time the queued work runs.
    on_main([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void send(bool ok, std::string compact_json) override {
    // The envelope is built on the calling thread; the JSC value is made on the main thread,
    // inside the context the message came from.
    on_main([reply = reply_, context = context_, envelope = answer_envelope(ok, compact_json)] {
      g_autoptr(JSCValue) value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// A null world means the page's own. Scripts run in the top frame before the document's own ones,
// and the two null lists put no limit on the addresses.
void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  const std::string text(source);
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager holds its own reference.
  webkit_user_script_unref(script);
}

// Carries the arguments of snapshot_png through WebKit's untyped callback pointer.
struct SnapshotJob {
  std::filesystem::path path;
  std::function<void(std::string)> done;
};

}  // namespace

std::string local_page_url(std::string_view path) {
  return fmt::format("{}://{}{}", kLocalScheme, kLocalHost, asset_path(path));
}

GtkShellWindow::GtkShellWindow(ShellCore& core, std::string label, std::uint64_t id)
    : core_(core), label_(std::move(label)), id_(id) {}

// Built in two steps because build calls show and maximize, which need weak_from_this(). Inside
// the constructor that pointer would still be empty and their queued work would be skipped.
std::shared_ptr<GtkShellWindow> GtkShellWindow::create(ShellCore& core, const WindowDefinition& definition,
                                                       std::uint64_t id) {
  std::shared_ptr<GtkShellWindow> window(new GtkShellWindow(core, definition.label, id));
  window->build(definition);
  return window;
}

GtkShellWindow::~GtkShellWindow() {
  if (alive() && shell::is_main_thread())
    destroy();
}

// The order matters: scripts and message handler are in place before the view exists, signals are
// connected before the first load, and alive_ is set before show, which throws on a window that is
// not alive.
void GtkShellWindow::build(const WindowDefinition& d) {
  content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  add_script(content_.get(), page_wrapper_script(), nullptr);
  add_script(content_.get(), bridge_world_script(), kWorld.c_str());
  // Connected before the handler is registered, so no message can arrive without a receiver.
  // Returning TRUE tells WebKit that the reply is taken care of, possibly later.
  g_signal_connect_data(
      content_.get(), ("script-message-with-reply-received::" + kHandler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        static_cast<GtkShellWindow*>(data)->on_script_message(value, reply);
        return TRUE;
      }),
      this, nullptr, GConnectFlags{});
  // Only the bridge's world has the handler: the page's own world and its
  // frames have no entry for it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kHandler.c_str(),
                                                                         kWorld.c_str());

  // Both properties can be set at construction only. The view's floating reference is taken by the
  // window when it is added, so view_ is a borrowed pointer that is good while the window lives.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_.web_context,
                                       "user-content-manager", content_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, VELLUMTIDE_TRAY_TEST_HOOKS != 0);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, !d.javascript_disabled);
  if (d.user_agent)
    webkit_settings_set_user_agent(settings, d.user_agent->c_str());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, d.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(d.width), static_cast<int>(d.height));
  // A missing side counts as 0: with just a minimum width of 400 the hint is 400x0.
  if (d.min_width || d.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(d.min_width.value_or(0));
    geometry.min_height = static_cast<int>(d.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, d.resizable);
  gtk_window_set_decorated(window, d.decorations);
  gtk_window_set_deletable(window, d.closable);
  gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
  gtk_window_set_keep_above(window, d.always_on_top);
  if (const RgbaImage& icon = core_.context->default_window_icon; icon.width > 0) {
    const auto bytes = icon.bytes();
    // Four bytes per pixel and no padding, so a row of a 32 pixel wide icon is 128 bytes.
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width) * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Shows the view inside a window that is still hidden; the window itself waits for show.
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect_data(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                          return static_cast<GtkShellWindow*>(data)->on_delete();
                        }),
                        this, nullptr, GConnectFlags{});
  // Runs when GTK destroys the window itself, as after a close request nobody prevented. The
  // content manager is held by content_ and outlives the view, so its handlers must be cut off
  // here. destroy() disconnects this handler first and does the same clearing itself.
  g_signal_connect_data(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto* self = static_cast<GtkShellWindow*>(data);
                          g_signal_handlers_disconnect_by_data(self->content_.get(), self);
                          self->alive_ = false;
                          self->window_ = nullptr;
                          self->view_ = nullptr;
                          std::lock_guard lock(self->mutex_);
                          self->visible_ = false;
                        }),
                        this, nullptr, GConnectFlags{});
  g_signal_connect_data(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                          static_cast<GtkShellWindow*>(data)->on_load_changed(event);
                        }),
                        this, nullptr, GConnectFlags{});
  // A failure at the started stage means the new document was not committed, so the gate has to
  // hear of it. In later stages the document is already in place. FALSE leaves the error page to
  // WebKit.
  g_signal_connect_data(view_, "load-failed",
                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer data) {
                          if (event == WEBKIT_LOAD_STARTED)
                            static_cast<GtkShellWindow*>(data)->on_load_failed();
                          return FALSE;
                        }),
                        this, nullptr, GConnectFlags{});
  g_signal_connect_data(view_, "decide-policy",
                        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) -> gboolean {
                          return static_cast<GtkShellWindow*>(data)->on_decide_policy(decision, type);
                        }),
                        this, nullptr, GConnectFlags{});
  g_signal_connect_data(view_, "notify::uri", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                          static_cast<GtkShellWindow*>(data)->on_uri_changed();
                        }),
                        this, nullptr, GConnectFlags{});
  // A page never opens a window of its own.
  g_signal_connect_data(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                          return static_cast<GtkWidget*>(nullptr);
                        }),
                        this, nullptr, GConnectFlags{});
  alive_ = true;

  std::string start;
  if (const auto* page = std::get_if<AppPage>(&d.page))
    start = local_page_url(page->path);
  else
    start = std::get<ExternalPage>(d.page).url;
  // Closed before the load begins, in the same order as in navigate.
  gate_.started();
  webkit_web_view_load_uri(view_, start.c_str());
  if (d.visible)
    show();
  if (d.maximized)
    maximize();
}

// Handlers go first so that tearing down the widgets does not call back into this object. The
// pointers are cleared before gtk_widget_destroy, which makes a nested or second call return at
// once.
void GtkShellWindow::destroy() {
  if (window_ == nullptr)
    return;
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  GtkWidget* window = std::exchange(window_, nullptr);
  g_signal_handlers_disconnect_by_data(window, this);
  view_ = nullptr;
  alive_ = false;
  gtk_widget_destroy(window);
  std::lock_guard lock(mutex_);
  visible_ = false;
}

// Checks twice: a window already gone throws to the caller, one that goes while the work is queued
// skips it silently. The weak pointer keeps queued work from prolonging the window's life.
void GtkShellWindow::run_on_main(std::function<void(GtkShellWindow&)> fn) {
  if (!alive())
    throw Error(fmt::format("window {} is gone", label_));
  on_main([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock(); self && self->alive())
      fn(*self);
  });
}

// For a dead window run_on_main throws before visible_ is touched. Otherwise the flag is set
// without waiting for the widget.
void GtkShellWindow::show() {
  run_on_main([](GtkShellWindow& w) { gtk_widget_show(w.window_); });
  std::lock_guard lock(mutex_);
  visible_ = true;
}

void GtkShellWindow::hide() {
  run_on_main([](GtkShellWindow& w) { gtk_widget_hide(w.window_); });
  std::lock_guard lock(mutex_);
  visible_ = false;
}

void GtkShellWindow::set_focus() {
  run_on_main([](GtkShellWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

void GtkShellWindow::maximize() {
  run_on_main([](GtkShellWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
}

// Answers from the flag, not from GTK, so other threads may ask.
bool GtkShellWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

// Reads the copy that on_uri_changed keeps, because the view itself belongs to the main thread.
std::string GtkShellWindow::url() const {
  std::lock_guard lock(mutex_);
  if (uri_.empty())
    throw Error(fmt::format("window {} has no URL", label_));
  return uri_;
}

void GtkShellWindow::navigate(std::string url) {
  run_on_main([url = std::move(url)](GtkShellWindow& w) {
    // The view names the new address at once: no call is taken until it
    // commits.
    w.gate_.started();
    webkit_web_view_load_uri(w.view_, url.c_str());
  });
}

// Runs in the page's own world, unlike events and tokens, which go to the bridge's world.
void GtkShellWindow::eval(std::string script) {
  run_on_main([script = std::move(script)](GtkShellWindow& w) { w.evaluate(script, nullptr); });
}

void GtkShellWindow::on_close_requested(std::function<void(CloseRequest&)> listener) {
  std::lock_guard lock(mutex_);
  close_listeners_.push_back(std::move(listener));
}

// Uses the view directly, so it must be called on the main thread. For a dead window the event is
// dropped.
void GtkShellWindow::deliver_event(std::string_view name, const std::string& payload_json) {
  if (alive())
    evaluate(event_script(name, payload_json), kWorld.c_str());
}

// The length is passed along, so the script needs no terminating NUL. There is no completion
// callback: results and script errors are not reported. view_ must not be null.
void GtkShellWindow::evaluate(std::string_view script, const char* world) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), world, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean GtkShellWindow::on_delete() {
  std::vector<std::function<void(CloseRequest&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Copied so the listeners run unlocked: one that hides the window instead of closing it calls
    // hide(), which locks the same mutex.
    listeners = close_listeners_;
  }
  CloseRequest request;
  // A prevented request still goes to the remaining listeners, and one that throws is logged
  // without stopping the rest.
  for (auto& listener : listeners) {
    try {
      listener(request);
    } catch (const std::exception& e) {
      spdlog::warn("window {}: close listener failed: {}", label_, format_chain(e));
    }
  }
  // TRUE keeps the window; FALSE lets GTK destroy it, which leads to the "destroy" handler set in
  // build.
  return request.prevented() ? TRUE : FALSE;
}

void GtkShellWindow::on_load_changed(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Reached for loads the page starts as well, which do not pass through navigate.
      gate_.started();
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: a new token, and no listener of the old one.
      core_.bridge->routes().clear(id_);
      // The token is set in the bridge's world, where the page's own scripts cannot read it.
      evaluate(set_token_script(gate_.committed()), kWorld.c_str());
      break;
    case WEBKIT_LOAD_FINISHED:
      // WebKit reports a load as finished after a failure too, so this call does not mean success.
      if (core_.on_load_finished) {
        const char* uri = webkit_web_view_get_uri(view_);
        core_.on_load_finished(label_, uri == nullptr ? "" : uri);
      }
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

void GtkShellWindow::on_load_failed() {
  gate_.failed();
}

void GtkShellWindow::on_uri_changed() {
  const char* uri = webkit_web_view_get_uri(view_);
  std::lock_guard lock(mutex_);
  uri_ = uri == nullptr ? "" : uri;
}

// Plugins are asked in order and the first refusal ends it. A check that throws counts as a
// refusal, one without a callback is passed over, and with no plugins the answer is yes.
bool GtkShellWindow::navigation_allowed(const std::string& url) {
  for (const NavigationPlugin& plugin : core_.navigation) {
    try {
      if (plugin.on_navigation && !plugin.on_navigation(*core_.app, Navigation{label_, url}))
        return false;
    } catch (const std::exception& e) {
      spdlog::warn("{}: navigation check failed: {}", plugin.name, format_chain(e));
      return false;
    }
  }
  return true;
}

gboolean GtkShellWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKitGTK does not say whether an action is the main frame's; loads
      // of web schemes are guarded at the response, where it does.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string url = uri == nullptr ? "" : uri;
      if (loads_in_frame(url))
        return FALSE;
      if (navigation_allowed(url))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The result is not used: plugins are told the address, but the new window is refused either
      // way.
      navigation_allowed(uri == nullptr ? "" : uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
        return FALSE;  // subframes are not guarded
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
      if (navigation_allowed(uri == nullptr ? "" : uri))
        return FALSE;  // WebKit shows it (or downloads what it cannot show)
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkShellWindow::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Returning without an answer replies undefined: the page's call stays
  // pending, as for any dropped message.
  if (!jsc_value_is_string(value) || view_ == nullptr)
    return;
  // WebKit hands out a copy, freed on leaving the function.
  g_autofree char* text = jsc_value_to_string(value);
  BridgeMessage message;
  try {
    message = parse_message(text);
  } catch (const std::exception& e) {
    spdlog::debug("window {}: bridge message dropped: {}", label_, format_chain(e));
    return;
  }
  // A message of another load, or one that arrives while the view already
  // names the next page, is never taken for the current page's.
  if (!gate_.admits(message.token))
    return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr)
    return;
  // Made once the message is accepted, as dropped ones need no way to answer. The channel holds
  // its own references, so the bridge may respond after this function has returned.
  auto channel = std::make_shared<ReplyChannel>(reply, jsc_value_get_context(value));
  core_.bridge->handle(*core_.app, *this, uri, std::move(message), Responder(std::move(channel)));
}

void GtkShellWindow::synthesize_close_request() {
  if (window_ == nullptr)
    return;
  // An unrealized window has no GdkWindow, and the event needs one. Freeing the event drops a
  // reference to that window, hence the extra one taken below.
  gtk_widget_realize(window_);
  g_autoptr(GdkEvent) event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
  event->any.send_event = TRUE;
  // Takes the same path as a user's click on the close button, through on_delete, and destroys the
  // window unless a listener prevents it.
  gtk_main_do_event(event);
}

// Calls done once, with an empty string on success and the reason otherwise. Captures the visible
// part of the page.
void GtkShellWindow::snapshot_png(std::filesystem::path path, std::function<void(std::string)> done) {
  if (view_ == nullptr) {
    done("the window is gone");
    return;
  }
  auto* job = new SnapshotJob{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the job back from the raw pointer, so it is freed on both the failing and the
        // normal return.
        std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          job->done(error != nullptr ? error->message : "no snapshot");
          g_clear_error(&error);
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        job->done(status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
      },
      job);
}

}  // namespace vellumtide::tray::shell::gtk
