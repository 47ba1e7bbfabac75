// Real dialogs driven by the keyboard through xdotool: a message's Return
// takes the ok button, Escape does not, and of two dialogs asked for at
// once only one is on screen at a time; the folder picker closed gives no
// folder.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/gtk/main_loop.hpp"
#include "tray/commands/ds_folder_commands.hpp"
#include "tray/shell/gtk_dialogs.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// xdotool's standard output, trimmed; empty when it failed or timed out.
// The main thread waits meanwhile: the X server answers, not the app.
std::string xdotool(std::vector<std::string> args) {
  platform::Command command("xdotool");
  command.append_args(args);
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Null;
  try {
    const platform::Output out = platform::run_sync(command, {.timeout = std::chrono::seconds(5)});
    return out.status.success() ? std::string(text::trim(out.stdout_bytes)) : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The visible window with exactly this title, once it shows.
std::string wait_for_window(const std::string& title) {
  std::string id;
  testing::turn_until(
      [&] {
        testing::turn_until([] { return false; }, std::chrono::milliseconds(100));
        id = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
        return !id.empty();
      },
      std::chrono::seconds(15));
  return id;
}

void save_screenshot(const fs::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
  std::cout << "screenshot: " << file.string() << "\n";
}

// A screenshot of the whole display as `name` in the screenshots' folder.
void save_shot(const std::string& name) {
  const char* shots = std::getenv("VT_SCREENSHOT_DIR");
  save_screenshot((shots != nullptr ? fs::path(shots) : fs::current_path() / "screenshots") / name);
}

// Focuses the window, or says why the test cannot go on.
std::optional<std::string> focus(const std::string& window) {
  xdotool({"windowfocus", "--sync", window});
  if (xdotool({"getwindowfocus"}) != window)
    return "the dialog cannot get the keyboard focus without a window manager here";
  return std::nullopt;
}

// Asks the message dialog on the runtime; `answer` turns 1 for the ok
// button, 0 for the other, 2 for an error.
void ask(runtime::Runtime& rt, GtkDialogs& dialogs, std::string title, std::string message, std::atomic<int>& answer) {
  asio::co_spawn(rt.executor(), dialogs.message(std::move(title), std::move(message), "Apply", "Cancel"),
                 [&answer](std::exception_ptr error, bool apply) {
                   answer = error ? 2 : (apply ? 1 : 0);
                   g_main_context_wakeup(nullptr);
                 });
}

// The real dialogs on the display, not the test hook's answers, with this
// thread as the main thread and one runtime thread, so that questions are
// asked in order.
struct RealDialogs : ::testing::Test {
  void SetUp() override {
    if (!testing::gtk_on_display())
      GTEST_SKIP() << "no display: run under xvfb-run";
    if (xdotool({"version"}).empty())
      GTEST_SKIP() << "xdotool is not installed";
    real_dialogs.emplace("VELLUMTIDE_TEST_DIALOG_ANSWERS", std::nullopt);
    become_main_thread();
  }

  std::optional<vellumtide::testing::ScopedEnv> real_dialogs;
  runtime::Runtime rt{1};
};

using GuiMessageDialog = RealDialogs;
using GuiApplyConfirmation = RealDialogs;
using GuiFolderPicker = RealDialogs;

TEST_F(GuiMessageDialog, ReturnAppliesEscapeCancelsAndOnlyOneIsOpenAtATime) {
  GtkDialogs dialogs(nullptr);

  // -1 while unanswered, then 0 or 1.
  std::atomic<int> first{-1};
  std::atomic<int> second{-1};
  // Asked in this order: the runtime has one thread.
  ask(rt, dialogs, "First question", "Apply changes to your repository?", first);
  ask(rt, dialogs, "Second question", "Apply changes to your repository?", second);

  const std::string first_window = wait_for_window("First question");
  ASSERT_FALSE(first_window.empty()) << "the first dialog never showed";
  EXPECT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^Second question$"}).empty())
      << "the second dialog is shown only once the first has answered";
  if (auto why = focus(first_window))
    GTEST_SKIP() << *why;
  testing::turn_until([] { return false; }, std::chrono::milliseconds(300));  // drawn before the picture
  save_shot("message-dialog.png");

  xdotool({"key", "Return"});
  ASSERT_TRUE(testing::turn_until([&] { return first != -1; }));
  EXPECT_EQ(first, 1) << "Return takes Apply";
  EXPECT_EQ(second, -1);

  const std::string second_window = wait_for_window("Second question");
  ASSERT_FALSE(second_window.empty()) << "the second dialog never showed";
  EXPECT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^First question$"}).empty());
  ASSERT_EQ(focus(second_window), std::nullopt);
  xdotool({"key", "Escape"});
  ASSERT_TRUE(testing::turn_until([&] { return second != -1; }));
  EXPECT_EQ(second, 0) << "Escape is not Apply";
}

// The confirmation a component edit's write plan shows, for a person to
// read in the screenshot: fifteen names and a count, every name plain text
// (the markup shown as typed, the override spelled out), Escape declining.
TEST_F(GuiApplyConfirmation, ShowsThePlanAsPlainText) {
  GtkDialogs dialogs(nullptr);

  std::vector<folder_apply::PlannedFile> plan;
  plan.push_back({.rel = "src/components/<b>Bold</b>.tsx"});
  plan.push_back({.rel = "src/evil\xE2\x80\xAEst.ts"});
  for (int i = 0; i < 15; ++i)
    plan.push_back({.rel = fmt::format("src/components/Button{:02}.tsx", i)});
  std::atomic<int> answer{-1};
  ask(rt, dialogs, std::string(commands::kApplyTitle), commands::apply_confirmation_message("acme-ui", plan), answer);

  const std::string window = wait_for_window("Apply changes to your repository\\?");
  ASSERT_FALSE(window.empty()) << "the confirmation never showed";
  if (auto why = focus(window))
    GTEST_SKIP() << *why;
  testing::turn_until([] { return false; }, std::chrono::milliseconds(300));  // drawn before the picture
  save_shot("apply-confirmation.png");
  xdotool({"key", "Escape"});
  ASSERT_TRUE(testing::turn_until([&] { return answer != -1; }));
  EXPECT_EQ(answer, 0) << "Escape declines the plan";
}

TEST_F(GuiFolderPicker, ClosingTheRealPickerAnswersNone) {
  GtkDialogs dialogs(std::make_shared<AppState>());
  std::atomic<bool> done{false};
  std::string outcome;
  asio::co_spawn(rt.executor(), dialogs.pick_folder("Choose your design system"),
                 [&](std::exception_ptr error, std::optional<fs::path> path) {
                   outcome = error ? "error" : path ? path->string() : "none";
                   done = true;
                   g_main_context_wakeup(nullptr);
                 });
  const std::string window = wait_for_window("Choose your design system");
  ASSERT_FALSE(window.empty()) << "the picker never showed";
  if (auto why = focus(window))
    GTEST_SKIP() << *why;
  xdotool({"key", "Escape"});
  ASSERT_TRUE(testing::turn_until([&] { return done.load(); }));
  EXPECT_EQ(outcome, "none");
}

}  // namespace
}  // namespace vellumtide::tray::shell
