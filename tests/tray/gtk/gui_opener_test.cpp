// Revealing an item on a session bus: the file manager's ShowItems gets
// the item's file URI; with no file manager on the bus the item's folder
// is opened instead.

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"
#include "tests/tray/gtk/main_loop.hpp"
#include "tests/tray/gtk/opener_support.hpp"
#include "tray/shell/gtk_opener.hpp"

namespace vellumtide::tray::shell {
namespace {

// One test plays both ends of the D-Bus call: FakeFileManager takes the file manager's bus name
// and records ShowItems calls, while a GtkOpener reveals a path. While the fake lives, the request
// must reach it; once its destructor has given up the name, the same request must show up in
// RecordingOpener with the parent folder. The fake's callbacks run from the main loop, so the test
// has to turn the loop before it can see a result.
constexpr const char* file_manager_xml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// A file manager on the session bus that notes what it was asked to show.
class FakeFileManager {
 public:
  explicit FakeFileManager(GDBusConnection* bus) : bus_(bus) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(file_manager_xml, nullptr);
    // The plus sign turns a lambda without captures into the plain function pointer GLib expects,
    // so the object travels as the data pointer instead.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeFileManager*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          // "as" allocates an iterator that must be freed, while "&s" lends strings owned by
          // parameters, hence the copies into shown.
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          std::vector<std::string> shown;
          for (const gchar* uri = nullptr; g_variant_iter_next(uris, "&s", &uri);)
            shown.emplace_back(uri);
          g_variant_iter_free(uris);
          self->calls.push_back({shown, startup});
          // An empty reply completes the call and gives up the invocation, which must not be used
          // afterwards.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a caller that finds the name also
    // finds the object. The owned flag turns true later, from the main loop.
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeFileManager*>(data)->owned = true; },
        nullptr, this, nullptr);
  }
  // GLib holds this object's address for both registrations, so both must end before it is gone.
  ~FakeFileManager() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
  }

  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };
  std::vector<Call> calls;
  bool owned = false;

 private:
  GDBusConnection* bus_;
  guint object_ = 0;
  guint owner_ = 0;
};

// A failed call or one that passes 5000 ms gives no reply and counts as no owner.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned != FALSE;
}

TEST(GuiGtkOpener, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus: run under dbus-run-session";
  become_main_thread();
  testing::RecordingOpener xdg_open;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GtkOpener opener;
  // The space and the # need escaping in a URI: my%20project/it's%20%231.txt. A bare # would begin
  // a fragment.
  const std::string item = "/home/u/my project/it's #1.txt";
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  const std::string expected_uri = uri;
  g_free(uri);
  {
    FakeFileManager file_manager(bus);
    // Without this wait the request could go out before the name is owned and take the fallback.
    ASSERT_TRUE(testing::turn_until([&] { return file_manager.owned; }));
    opener.reveal(item);
    ASSERT_TRUE(testing::turn_until([&] { return !file_manager.calls.empty(); }));
    EXPECT_EQ(file_manager.calls[0].uris, std::vector<std::string>{expected_uri});
    EXPECT_EQ(file_manager.calls[0].startup_id, "");
  }
  // Asks the bus itself, so the second request starts when the name is really free.
  ASSERT_TRUE(testing::turn_until([&] { return !name_has_owner(bus, "org.freedesktop.FileManager1"); }));
  EXPECT_TRUE(xdg_open.runs().empty()) << "the file manager answered";

  opener.reveal(item);
  ASSERT_TRUE(testing::turn_until([&] { return !xdg_open.runs().empty(); }));
  // The fallback gets a plain path, not a URI.
  EXPECT_EQ(xdg_open.runs(), std::vector<std::string>{"/home/u/my project"});
  g_object_unref(bus);
}

}  // namespace
}  // namespace vellumtide::tray::shell
