#pragma once
// The one way work reaches the GTK main thread. No GTK header here.

#include <functional>
#include <string_view>

namespace vellumtide::tray::shell {

// True on the thread that owns GLib's default main context (the one running
// the GTK main loop).
bool on_main_thread();

// Runs `task` on the main thread: at once when the caller is on it, else
// queued to the default main context; the caller never waits. What `task`
// throws is logged with `what`.
void run_on_main(std::string_view what, std::function<void()> task);

// Queues `task` to the main thread even from the main thread itself: for
// work that must not run inside the callback at hand.
void queue_on_main(std::string_view what, std::function<void()> task);

}  // namespace vellumtide::tray::shell
