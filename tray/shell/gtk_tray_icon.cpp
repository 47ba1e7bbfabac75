/*
 * Shows a tray icon and its menu through an AppIndicator while keeping a mutex-guarded mirror of
 * the wanted state that other threads may change. A setter edits the mirror, raises a dirty flag
 * and queues one sync on the main thread; the sync copies the flagged parts out under the lock and
 * applies them to GTK with the lock released. Images reach the indicator as PNG files named by
 * content hash, and a clicked menu item runs the handler with the item's id. The constructor syncs
 * directly, so a fresh icon is already on display when it returns.
 */
#include "tray/shell/gtk_tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/state/state_dir.hpp"
#include "tray/shell/main_thread.hpp"
#include "tray/shell/png.hpp"

namespace vellumtide::tray::shell {

namespace fs = std::filesystem;

fs::path icon_folder() {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or unset variable falls through to the state directory, which is created first
  // because mkdir below makes a single level.
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    dir = fs::path(runtime) / "vellumtide";
  } else {
    const fs::path state = auth::state_dir();
    context(fmt::format("creating {}", state.string()), [&] { auth::create_state_dir(state); });
    dir = state / "run";
  }
  // EEXIST is accepted here whatever the existing entry is; the checks that follow decide whether
  // it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs_util::os_error(fmt::format("creating {}", dir.string()));
  struct stat st {};
  // lstat, not stat, so a symbolic link is seen as a link and fails the directory test instead of
  // being followed.
  if (::lstat(dir.c_str(), &st) != 0)
    throw fs_util::os_error(fmt::format("reading {}", dir.string()));
  if (!S_ISDIR(st.st_mode))
    throw Error(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid())
    throw Error(fmt::format("{} belongs to another user", dir.string()));
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is reset as well as 0755. It
  // also repairs a fresh directory whose mode the umask narrowed.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw fs_util::os_error(fmt::format("making {} private", dir.string()));
  return dir;
}

namespace {

// Covers the pixel bytes alone, not the dimensions; icon_name adds those.
std::string image_hash(const IconImage& image) {
  return crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size()));
}

// The file's name tells images apart by content and size, and icons by id.
std::string icon_name(std::string_view id, const IconImage& image) {
  // The id becomes part of a file name, so a byte outside ASCII letters, digits, '-' and '_' in
  // the C locale turns into '_': "main.tray" gives "main_tray".
  std::string safe;
  for (const char c : id)
    safe += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_') ? c : '_';
  // The size is hashed too because equal bytes can be different pictures: 2x8 and 4x4 both hold 64
  // bytes of RGBA. The name ends in the first 16 hex digits.
  const std::string key = fmt::format("{}x{}:{}", image.width, image.height, image_hash(image));
  return fmt::format("{}-{}", safe.empty() ? "icon" : safe, crypto::sha256_hex(key).substr(0, 16));
}

#if VELLUMTIDE_TRAY_TEST_HOOKS
json::Json menu_json(const Menu& menu) {
  json::Json out = json::Json::array();
  for (const MenuEntry& entry : menu) {
    if (const auto* item = std::get_if<MenuItem>(&entry))
      out.push_back({{"id", item->id}, {"text", item->text}, {"enabled", item->enabled}});
    else
      out.push_back({{"separator", true}});
  }
  return out;
}
#endif

}  // namespace

// Held by shared_ptr so that a queued sync can keep it alive after the GtkTrayIcon has let go.
struct GtkTrayIcon::Impl : std::enable_shared_from_this<Impl> {
  Impl(TrayIconSpec& spec, AppHandle handle, fs::path dir)
      : id(std::move(spec.id)),
        app(std::move(handle)),
        handler(std::move(spec.on_menu_event)),
        folder(std::move(dir)),
        on_left_click(spec.menu_on_left_click) {}

  ~Impl() {
    // Main thread: the last reference goes there (see ~GtkTrayIcon).
    drop_menu();
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (!icon_file.empty()) {
      std::error_code ec;
      fs::remove(icon_file, ec);
    }
  }

  // These five are const after construction, so they are read from other threads without the
  // mutex.
  const std::string id;
  const AppHandle app;
  const MenuHandler handler;
  const fs::path folder;
  const bool on_left_click;

  // The mirror and what the main thread still has to show of it.
  mutable std::mutex mutex;
  TrayModel model;
  IconImage image;
  bool menu_dirty = true;
  bool icon_dirty = true;
  bool title_dirty = true;
  bool sync_queued = false;

  // Main thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // our own reference
  // Item ids with borrowed widgets of the current menu, separators left out. Valid as long as that
  // menu is, hence cleared together with it.
  std::vector<std::pair<std::string, GtkWidget*>> items;
  fs::path icon_file;

  // Owned by the signal closure. A strong pointer here would form a cycle: Impl holds the menu,
  // the menu its closures, and they Impl.
  struct ItemData {
    std::weak_ptr<Impl> icon;
    std::string id;
  };

  void drop_menu() {
    items.clear();
    if (menu != nullptr) {
      // Destroying breaks the menu's links to its children and handlers; our own reference keeps
      // the pointer valid until the unref.
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
  }

  GtkWidget* build_menu(const Menu& entries) {
    GtkWidget* built = gtk_menu_new();
    // A new widget has a floating reference; sinking it makes it ours, to be released by drop_menu
    // or by the swap in sync.
    g_object_ref_sink(built);
    items.clear();
    for (const MenuEntry& entry : entries) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        // A plain label: no mnemonic, no accelerator.
        widget = gtk_menu_item_new_with_label(item->text.c_str());
        gtk_widget_set_sensitive(widget, item->enabled ? TRUE : FALSE);
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              const auto* item_data = static_cast<ItemData*>(data);
              // The locked pointer keeps Impl alive until the handler returns.
              if (auto icon = item_data->icon.lock())
                icon->activated(item_data->id);
            }),
            new ItemData{weak_from_this(), item->id},
            +[](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags{});
        items.emplace_back(item->id, widget);
      } else {
        widget = gtk_separator_menu_item_new();
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(built), widget);
    }
    gtk_widget_show_all(built);
    return built;
  }

  void activated(const std::string& item_id) const {
    if (!handler)
      return;
    // An exception must not unwind through GTK's C frames, so it ends here in the log.
    try {
      handler(app, item_id);
    } catch (...) {
      spdlog::error("tray menu item {} failed: {}", item_id, format_chain(std::current_exception()));
    }
  }

  // Main thread: brings the indicator up to the mirror. Throws what the
  // icon file's write throws; the parts before it are shown by then.
  void sync() {
    std::optional<Menu> new_menu;
    std::optional<IconImage> new_image;
    // The outer optional says whether the title changed, the inner one whether there is a title.
    // After set_title(nullopt) the outer is set and the inner empty, and the label becomes "".
    std::optional<std::optional<std::string>> new_title;
    {
      std::lock_guard lock(mutex);
      // Cleared in the same locked section that takes the flags: a change made after the unlock
      // queues a new sync, and one made before is part of this copy.
      sync_queued = false;
      if (std::exchange(menu_dirty, false))
        new_menu = model.menu;
      if (std::exchange(icon_dirty, false))
        new_image = image;
      if (std::exchange(title_dirty, false))
        new_title = model.title;
    }
    // The indicator exists from the first image on; a later image that
    // cannot be written leaves the one before and still lets the rest show.
    std::exception_ptr image_error;
    if (new_image) {
      try {
        show_image(*new_image);
      } catch (...) {
        if (indicator == nullptr)
          throw;
        image_error = std::current_exception();
      }
    }
    if (new_menu) {
      GtkWidget* built = build_menu(*new_menu);
      // The new menu is handed over before the old one is destroyed, so the indicator is not left
      // on a dead widget. After the swap, built holds the old menu, null the first time.
      app_indicator_set_menu(indicator, GTK_MENU(built));
      std::swap(menu, built);
      if (built != nullptr) {
        gtk_widget_destroy(built);
        g_object_unref(built);
      }
    }
    if (new_title)
      app_indicator_set_label(indicator, new_title->value_or("").c_str(), "");
#if VELLUMTIDE_TRAY_TEST_HOOKS
    write_dump();
#endif
    if (image_error)
      std::rethrow_exception(image_error);
  }

  void show_image(const IconImage& shown) {
    const std::string name = icon_name(id, shown);
    const fs::path file = folder / (name + ".png");
    // Equal names mean equal pixels and size, so setting the same image again writes nothing.
    if (file != icon_file) {
      context(fmt::format("writing {}", file.string()), [&] {
        atomic_file::write_file_atomic(file, encode_png(shown), {.mode = 0600, .sync_directory = false});
      });
    }
    if (indicator == nullptr) {
      indicator = app_indicator_new(id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_icon_theme_path(indicator, folder.c_str());
      app_indicator_set_icon_full(indicator, name.c_str(), id.c_str());
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
      app_indicator_set_icon_full(indicator, name.c_str(), id.c_str());
    }
    // Removed once the indicator has been pointed at the new file. A failed removal is ignored.
    if (!icon_file.empty() && icon_file != file) {
      std::error_code ec;
      fs::remove(icon_file, ec);
    }
    // Assigned last: if the write throws, this still names the file on display.
    icon_file = file;
  }

  // Any thread: applies a change to the mirror, then has the main thread
  // show it; changes made before the main thread gets to it coalesce.
  template <class Change>
  void change(Change&& apply) {
    // The caller that turns sync_queued from false to true does the queueing. Three quick set_menu
    // calls give one sync, which shows the third menu. The change runs under the mutex and so must
    // not lock it.
    bool queue = false;
    {
      std::lock_guard lock(mutex);
      apply();
      queue = !std::exchange(sync_queued, true);
    }
    // Outside the lock, since sync takes the same non-recursive mutex.
    if (queue)
      run_on_main([self = shared_from_this()] { self->sync(); });
  }

#if VELLUMTIDE_TRAY_TEST_HOOKS
  json::Json dump() const {
    json::Json out;
    {
      std::lock_guard lock(mutex);
      out = {{"id", id},
             {"title", model.title ? json::Json(*model.title) : json::Json(nullptr)},
             {"template", model.is_template},
             {"image_sha256", model.image_sha256},
             {"menu", menu_json(model.menu)}};
    }
    json::Json shown_menu = json::Json::array();
    if (menu != nullptr) {
      // The list is ours to free, the widgets in it are not.
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      for (GList* child = children; child != nullptr; child = child->next) {
        auto* widget = static_cast<GtkWidget*>(child->data);
        // Tested first because a separator is itself a GtkMenuItem.
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget))
          shown_menu.push_back({{"separator", true}});
        else
          shown_menu.push_back({{"text", gtk_menu_item_get_label(GTK_MENU_ITEM(widget))},
                                {"enabled", gtk_widget_get_sensitive(widget) != FALSE}});
      }
      g_list_free(children);
    }
    const char* label = indicator != nullptr ? app_indicator_get_label(indicator) : nullptr;
    out["shown"] = {{"icon_file", icon_file.string()},
                    {"label", label != nullptr ? json::Json(label) : json::Json(nullptr)},
                    {"menu", std::move(shown_menu)}};
    return out;
  }

  // The environment names a file that gets the dump after each change.
  void write_dump() const {
    const char* target = std::getenv("VELLUMTIDE_TEST_TRAY_MODEL");
    if (target == nullptr || *target == '\0')
      return;
    try {
      atomic_file::write_file_atomic(target, dump().dump(2) + "\n", {.sync_directory = false});
    } catch (...) {
      spdlog::warn("writing the tray model: {}", format_chain(std::current_exception()));
    }
  }
#endif
};

GtkTrayIcon::GtkTrayIcon(TrayIconSpec spec, AppHandle app, fs::path folder) {
  check_icon_image(spec.image);
  // Impl moves the id and handler out of spec; the remaining fields are taken below, the image
  // after its hash. The shared_ptr must exist before sync, as the menu closures call
  // weak_from_this().
  impl_ = std::make_shared<Impl>(spec, std::move(app), std::move(folder));
  impl_->model.menu = std::move(spec.menu);
  impl_->model.image_sha256 = image_hash(spec.image);
  impl_->model.is_template = spec.is_template;
  impl_->image = std::move(spec.image);
  impl_->sync();
}

GtkTrayIcon::~GtkTrayIcon() {
  // The indicator goes on the main thread, after any change still queued.
  run_on_main([impl = std::move(impl_)]() mutable { impl.reset(); });
}

std::string GtkTrayIcon::id() const { return impl_->id; }

bool GtkTrayIcon::menu_on_left_click() const { return impl_->on_left_click; }

void GtkTrayIcon::set_menu(Menu menu) {
  impl_->change([&] {
    impl_->model.menu = std::move(menu);
    impl_->menu_dirty = true;
  });
}

void GtkTrayIcon::set_icon(IconImage image) {
  check_icon_image(image);
  impl_->change([&] {
    impl_->model.image_sha256 = image_hash(image);
    impl_->image = std::move(image);
    impl_->icon_dirty = true;
  });
}

// Sets no dirty flag, as the indicator has nothing to update.
void GtkTrayIcon::set_icon_as_template(bool is_template) {
  impl_->change([&] { impl_->model.is_template = is_template; });
}

void GtkTrayIcon::set_title(std::optional<std::string> title) {
  impl_->change([&] {
    impl_->model.title = std::move(title);
    impl_->title_dirty = true;
  });
}

// A copy of the mirror, which can be ahead of what the indicator shows.
TrayModel GtkTrayIcon::model() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model;
}

#if VELLUMTIDE_TRAY_TEST_HOOKS
json::Json GtkTrayIcon::dump() const { return impl_->dump(); }

// Returns right after activating, so the loop does not go on if the handler's work replaces the
// items.
bool GtkTrayIcon::activate(std::string_view item_id) {
  for (const auto& [id, widget] : impl_->items) {
    if (id == item_id && gtk_widget_is_sensitive(widget) != FALSE) {
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return true;
    }
  }
  return false;
}
#endif

}  // namespace vellumtide::tray::shell
