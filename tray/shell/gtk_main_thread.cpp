#include "tray/shell/gtk_main_thread.hpp"

#include <glib.h>

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"

namespace vellumtide::tray::shell {

namespace {

struct Queued {
  std::string what;
  std::function<void()> task;
};

void run_logged(const std::string& what, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    spdlog::error("{} failed: {}", what, format_chain(std::current_exception()));
  }
}

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void run_on_main(std::string_view what, std::function<void()> task) {
  if (on_main_thread()) {
    run_logged(std::string(what), task);
    return;
  }
  queue_on_main(what, std::move(task));
}

void queue_on_main(std::string_view what, std::function<void()> task) {
  // Always through a source: g_main_context_invoke would run the task on
  // this very thread whenever no loop holds the context (before the main
  // loop starts, after it ends), and GTK must only be touched from main.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        const auto* queued = static_cast<Queued*>(data);
        run_logged(queued->what, queued->task);
        return G_SOURCE_REMOVE;
      },
      new Queued{std::string(what), std::move(task)}, +[](gpointer data) { delete static_cast<Queued*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace vellumtide::tray::shell
