// vellumtide-tray: the desktop app. The start-up builds the application
// context on its own thread (a failure there ends the process with code 101
// before any window exists); the shell, its set-up and the loops are
// assembled here as their modules land.
#include "tray/context/context_thread.hpp"
#include "tray/context/inner.hpp"

int main() {
  using namespace vellumtide::tray;
  AppContext context = main::run_context_builder([] { return main::inner(splash_asset_table()); });
  (void)context;
  return 0;
}
