/*
 * Hands URLs and paths to platform::open_detached, and reveals an item in two chained asynchronous
 * steps: get the session bus, then call ShowItems on it. One heap-allocated RevealCall passes
 * through both callbacks as their user data. A failure at either step ends in open_parent.
 */
#include "tray/shell/gtk_opener.hpp"

#include <gio/gio.h>

#include <exception>

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/platform/opener.hpp"
#include "tray/shell/main_thread.hpp"

namespace vellumtide::tray::shell {

namespace fs = std::filesystem;

namespace {

// A file manager that has to start first may take a while; nobody waits.
constexpr gint show_items_timeout_ms = 10000;

// Owned by GIO while a step is pending, then by the unique_ptr of the callback that receives it.
struct RevealCall {
  fs::path path;
};

void open_parent(const RevealCall& call, std::string_view why) {
  // "/a/b.txt" opens "/a"; a bare "b.txt" has no parent path, so it is opened itself.
  const fs::path folder = call.path.has_parent_path() ? call.path.parent_path() : call.path;
  spdlog::debug("revealing {}: {}; opening {}", call.path.string(), why, folder.string());
  // Called from GIO callbacks: an exception must not unwind through GLib's C frames.
  try {
    platform::open_detached(folder.string());
  } catch (...) {
    spdlog::warn("revealing {}: {}", call.path.string(), format_chain(std::current_exception()));
  }
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error); reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  open_parent(*call, error->message);
  g_error_free(error);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    open_parent(*call, error->message);
    g_error_free(error);
    return;
  }
  GFile* file = g_file_new_for_path(call->path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  const gchar* uris[] = {uri, nullptr};
  // on_shown frees the released call. The variant copies the strings and the pending call holds
  // its own reference to the connection, so both can be let go right below.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms, nullptr, on_shown, call.release());
  g_free(uri);
  g_object_unref(bus);
}

}  // namespace

void GtkOpener::open_url(const std::string& url) { platform::open_detached(url); }

void GtkOpener::open_path(const fs::path& path) { platform::open_detached(path.string()); }

void GtkOpener::reveal(const fs::path& path) {
  run_on_main([path] {
    // The callbacks run on the main thread: its context is the default one.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new RevealCall{path});
  });
}

}  // namespace vellumtide::tray::shell
