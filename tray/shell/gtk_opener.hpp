#pragma once
// The system opener for the app: URLs and paths go to `xdg-open`, started
// detached; revealing an item asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems) and opens the item's folder when
// no file manager answers. No GLib header here.

#include <filesystem>
#include <string>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::shell {

class GtkOpener final : public Opener {
 public:
  // Errors: "spawning xdg-open" over the OS reason, only when it cannot
  // start. Callers check a URL's scheme first.
  void open_url(const std::string& url) override;
  void open_path(const std::filesystem::path& path) override;
  // Returns at once; the bus call and its fallback run on the main thread,
  // and their failures are logged.
  void reveal(const std::filesystem::path& path) override;
};

}  // namespace vellumtide::tray::shell
