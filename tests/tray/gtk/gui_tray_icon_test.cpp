// The menu-bar icon on the real indicator and GtkMenu: the menu shows the
// list as given, a click reaches the handler with the id on the main thread,
// changes from runtime threads arrive without anyone waiting, and each image
// is one content-named file in the icon folder.

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/gtk/main_loop.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/shell/main_thread.hpp"
#include "tray/shell/gtk_tray_icon.hpp"

namespace vellumtide::tray::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

#if VELLUMTIDE_TRAY_TEST_HOOKS

// The tests drive a GtkTrayIcon and compare what it was asked to show, from model() and the top
// level of dump(), with what is on display, under "shown". A setter called on the main thread
// shows in both at once; one called from a runtime thread changes the model first and the display
// when the main loop turns. Images come from solid(), an opaque square with four bytes a pixel, so
// side 4 gives 64 bytes and another red value gives other content.
IconImage solid(std::uint8_t red, std::uint32_t side = 4) {
  IconImage image{.rgba = {}, .width = side, .height = side};
  for (std::uint32_t i = 0; i < side * side; ++i)
    image.rgba.insert(image.rgba.end(), {red, 0, 0, 255});
  return image;
}

// Directory order is unspecified, so the callers compare against at most one file or just count.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out.push_back(entry.path());
  return out;
}

TEST(GuiTrayIcon, ShowsTheMenuAndHandsClicksToTheHandlerOnTheMainThread) {
  if (!testing::gtk_on_display())
    GTEST_SKIP() << "no display: run under xvfb-run";
  become_main_thread();
  runtime::Runtime rt{2};
  fake::FakeApp app(rt.executor(), nullptr);
  vellumtide::testing::TempDir folder;
  struct Click {
    std::string id;
    bool on_main;
  };
  // Declared before the icon, whose handler refers to it, so that it is destroyed after the icon.
  std::vector<Click> clicks;
  const std::thread::id main_thread = std::this_thread::get_id();

  TrayIconSpec spec;
  spec.id = "vellumtide";
  spec.image = solid(200);
  spec.menu = {MenuItem{"open", "Open _Vellumtide", true}, MenuSeparator{}, MenuItem{"sync", "Sync now", false},
               MenuItem{"quit", "Quit", true}};
  spec.on_menu_event = [&](const AppHandle&, std::string_view id) {
    // Two separate checks: the thread the test runs on, and the app's own idea of its main thread.
    clicks.push_back({std::string(id), std::this_thread::get_id() == main_thread && is_main_thread()});
  };
  GtkTrayIcon icon(std::move(spec), app.handle, folder.path());

  const json::Json dump = icon.dump();
  // The requested menu keeps the ids; the shown one below has text and state alone.
  EXPECT_EQ(dump["menu"], json::Json::parse(R"([{"id": "open", "text": "Open _Vellumtide", "enabled": true},
      {"separator": true}, {"id": "sync", "text": "Sync now", "enabled": false},
      {"id": "quit", "text": "Quit", "enabled": true}])"));
  // The underscore is text, not a mnemonic.
  EXPECT_EQ(dump["shown"]["menu"], json::Json::parse(R"([{"text": "Open _Vellumtide", "enabled": true},
      {"separator": true}, {"text": "Sync now", "enabled": false}, {"text": "Quit", "enabled": true}])"));
  EXPECT_EQ(dump["title"], nullptr);

  // The handler has run by the time activate() returns, so clicks can be read without turning the
  // loop. The result tells whether an item was clicked.
  EXPECT_TRUE(icon.activate("quit"));
  EXPECT_TRUE(icon.activate("open"));
  EXPECT_FALSE(icon.activate("sync")) << "a disabled item is not clicked";
  EXPECT_FALSE(icon.activate("missing"));
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].id, "quit");
  EXPECT_EQ(clicks[1].id, "open");
  EXPECT_TRUE(clicks[0].on_main && clicks[1].on_main);

  // From a runtime thread: the model changes at once, the indicator once
  // the main thread turns; the caller returns before that.
  rt.block_on([](GtkTrayIcon& icon) -> asio::awaitable<void> {
    // The main thread is held in block_on here, so a setter that waited for it would never return.
    icon.set_menu({MenuItem{"quit", "Quit Vellumtide", true}});
    icon.set_title("3 syncing");
    icon.set_icon_as_template(true);
    co_return;
  }(icon));
  EXPECT_EQ(icon.model().title, "3 syncing");
  EXPECT_TRUE(icon.model().is_template);
  // Still the old menu: three items and a separator.
  EXPECT_EQ(icon.dump()["shown"]["menu"].size(), 4u) << "the main thread has not turned yet";
  ASSERT_TRUE(testing::turn_until([&] { return icon.dump()["shown"]["menu"].size() == 1; }));
  EXPECT_EQ(icon.dump()["shown"]["label"], "3 syncing");
  EXPECT_TRUE(icon.activate("quit"));
  // This id went with the old menu.
  EXPECT_FALSE(icon.activate("open"));
  EXPECT_EQ(clicks.back().id, "quit");
  // Called on the main thread, so the cleared label is visible without a turn of the loop.
  icon.set_title(std::nullopt);
  EXPECT_EQ(icon.dump()["title"], nullptr);
  EXPECT_EQ(icon.dump()["shown"]["label"], nullptr) << "the label is cleared";
}

TEST(GuiTrayIcon, EachImageIsOneContentNamedFileAndTheOldOneGoes) {
  if (!testing::gtk_on_display())
    GTEST_SKIP() << "no display: run under xvfb-run";
  become_main_thread();
  runtime::Runtime rt{1};
  fake::FakeApp app(rt.executor(), nullptr);
  vellumtide::testing::TempDir folder;
  vellumtide::testing::TempDir out;
  // Kept out of the icon folder, where it would upset the file counts.
  const fs::path model_file = out.path() / "tray.json";
  // Set before the icon is built, so that its first state is written too.
  vellumtide::testing::ScopedEnv dump_to("VELLUMTIDE_TEST_TRAY_MODEL", model_file.string());
  TrayIconSpec spec;
  spec.id = "vellumtide";
  spec.image = solid(10);
  auto icon = std::make_unique<GtkTrayIcon>(std::move(spec), app.handle, folder.path());

  const fs::path first = icon->dump()["shown"]["icon_file"].get<std::string>();
  EXPECT_EQ(files_in(folder.path()), std::vector<fs::path>{first});
  EXPECT_EQ(first.extension(), ".png");

  // A test reads what the icon shows from the file the environment names.
  EXPECT_EQ(json::Json::parse(vellumtide::testing::read_text(model_file)), icon->dump());
  icon->set_icon(solid(20));
  const fs::path second = icon->dump()["shown"]["icon_file"].get<std::string>();
  EXPECT_EQ(json::Json::parse(vellumtide::testing::read_text(model_file))["shown"]["icon_file"], second.string());
  EXPECT_NE(second, first);
  EXPECT_EQ(files_in(folder.path()), std::vector<fs::path>{second});
  EXPECT_EQ(icon->model().image_sha256, icon->dump()["image_sha256"]);

  // The same pixels in another shape are another image.
  icon->set_icon(solid(10, 2));
  // 2×2 and 1×4 both take the same 16 bytes, so the pixels alone cannot tell these images apart.
  // One file must remain after both changes.
  icon->set_icon(IconImage{.rgba = solid(10, 2).rgba, .width = 1, .height = 4});
  EXPECT_EQ(files_in(folder.path()).size(), 1u);
  // Going back to the first image gives the first path again, although that file was removed in
  // between: the name follows from the content, not from a counter.
  icon->set_icon(solid(10));
  EXPECT_EQ(files_in(folder.path()), std::vector<fs::path>{first});

  // One pixel needs four bytes and gets three. The refused image must leave the current file on
  // display.
  EXPECT_THROW(icon->set_icon(IconImage{.rgba = {1, 2, 3}, .width = 1, .height = 1}), Error);
  EXPECT_EQ(icon->dump()["shown"]["icon_file"], first.string());

  // Destroyed while the temporary folder still exists, so the folder can be looked at afterwards.
  icon.reset();
  EXPECT_TRUE(files_in(folder.path()).empty()) << "the icon's file goes with it";
}

#endif

}  // namespace
}  // namespace vellumtide::tray::shell
