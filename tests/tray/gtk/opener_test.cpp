// The app's opener: one argument to a detached xdg-open, and revealing an
// item opens its folder when there is no session bus to ask.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"
#include "tests/tray/gtk/main_loop.hpp"
#include "tests/tray/gtk/opener_support.hpp"
#include "tray/shell/gtk_opener.hpp"

namespace vellumtide::tray::shell {
namespace {

TEST(GtkOpener, OpensUrlsAndPathsAndRevealsThroughTheFolderWithoutABus) {
  testing::RecordingOpener xdg_open;
  vellumtide::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vellumtide-bus");
  vellumtide::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  become_main_thread();
  GtkOpener opener;
  opener.open_url("https://x.example/a b?c=\"d\"&e=$(f)");
  opener.open_path("/home/u/it's here");
  opener.reveal("/home/u/project/file name.txt");
  ASSERT_TRUE(testing::turn_until([&] { return xdg_open.runs().size() == 3; }));
  // Detached runs finish in any order.
  auto runs = xdg_open.runs();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"/home/u/it's here", "/home/u/project",
                                            "https://x.example/a b?c=\"d\"&e=$(f)"}));
}

}  // namespace
}  // namespace vellumtide::tray::shell
