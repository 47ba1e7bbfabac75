#pragma once
// What a test build of the GTK shell lets a test program do beyond the
// shell interface: see each finished page load, ask a window's close as the
// window manager would, and take a screenshot. Built only with
// VELLUMTIDE_TRAY_TEST_HOOKS; no GTK here.

#include <filesystem>
#include <functional>
#include <string>

#if VELLUMTIDE_TRAY_TEST_HOOKS

namespace vellumtide::tray::shell::test_hooks {

// Called on the main thread for each finished main-frame load. Set before
// run_gtk_app.
void on_load_finished(std::function<void(const std::string& label, const std::string& uri)> listener);

// From any thread, once the app runs. `done` is called on the main thread
// (an empty text when it went through, else why not).
void request_close(std::string label, std::function<void(std::string error)> done);
void snapshot_png(std::string label, std::filesystem::path png, std::function<void(std::string error)> done);

}  // namespace vellumtide::tray::shell::test_hooks

#endif
