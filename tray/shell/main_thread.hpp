#pragma once
// The main thread as the GTK shell reaches it: the thread that owns GLib's
// default main context (run_gtk_app makes it the process's main thread for
// its whole life). No GLib here.

#include <chrono>
#include <functional>

namespace vellumtide::tray::shell {

// Runs `fn` on the main thread: at once when called there, else queued to
// the main context. Never waits. What `fn` throws is logged.
void run_on_main(std::function<void()> fn);
bool is_main_thread();

// Makes the calling thread the main thread (run_gtk_app does, and tests
// that run no GTK).
void become_main_thread();
// Runs the main thread's queued calls until `done` holds or `wait` passes;
// whether `done` held. Main thread only.
bool run_main_until(const std::function<bool()>& done, std::chrono::milliseconds wait);

}  // namespace vellumtide::tray::shell
