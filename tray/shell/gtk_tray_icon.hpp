#pragma once
// The menu-bar icon on Ayatana AppIndicator. The indicator takes icon files
// by name, so each image is written as PNG into a private folder under a
// name of its content (the indicator caches by name), and the file of the
// image before is removed. No GTK header here.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray::shell {

// The private folder of the icon files: `vellumtide` under
// $XDG_RUNTIME_DIR when that is an absolute path, else `run` in the state
// directory. Made 0700 (an existing one is set to 0700); refused when it is
// a link or not a directory of this user.
std::filesystem::path icon_folder();

class GtkTrayIcon final : public TrayIcon {
 public:
  // Main thread only. Errors: the image's shape (check_icon_image), the
  // icon file that cannot be written.
  GtkTrayIcon(TrayIconSpec spec, AppHandle app, std::filesystem::path folder);
  // Lets go of the indicator on the main thread and removes the icon file.
  ~GtkTrayIcon() override;
  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

  std::string id() const override;
  // Any thread: the model changes at once, the indicator on the main
  // thread. A malformed image is refused here.
  void set_menu(Menu menu) override;
  void set_icon(IconImage image) override;
  void set_icon_as_template(bool is_template) override;  // kept; no look of its own here
  void set_title(std::optional<std::string> title) override;
  TrayModel model() const override;
  bool menu_on_left_click() const;

#if VELLUMTIDE_TRAY_TEST_HOOKS
  // Main thread. The model, and what the indicator and its menu show:
  // {"id", "title", "template", "image_sha256", "menu": [...],
  //  "shown": {"icon_file", "label", "menu": [...]}}, a menu entry being
  // {"id", "text", "enabled"} or {"separator": true} (shown entries carry
  // the widget's label and sensitivity instead of an id).
  json::Json dump() const;
  // Main thread: activates the shown menu item with that id as a click
  // does; false when no sensitive item has it.
  bool activate(std::string_view item_id);
#endif

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellumtide::tray::shell
