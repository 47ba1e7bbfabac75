#include <glib.h>

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "tray/shell/main_thread.hpp"

namespace vellumtide::tray::shell {
namespace {

void run_logged(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::warn("shell: main-thread call failed: {}", format_chain(e));
  }
}

}  // namespace

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void become_main_thread() { g_main_context_acquire(g_main_context_default()); }

void run_on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    run_logged(fn);
    return;
  }
  // The main thread holds the context for the life of the process, so
  // GLib never runs this on the calling thread.
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        run_logged(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool run_main_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // Wakes for queued calls; the short timeout lets the deadline be seen.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, g_main_context_default());
    g_main_context_iteration(g_main_context_default(), TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace vellumtide::tray::shell
