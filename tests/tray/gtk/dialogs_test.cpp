// Dialog answers as the app awaits them, from the answers file a test
// build reads: in the order asked, a picked folder recorded as the user's
// own before the answer arrives, a lost answer reported as such.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/gtk/main_loop.hpp"
#include "tray/shell/gtk_dialogs.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

#if VELLUMTIDE_TRAY_TEST_HOOKS

class ScriptedDialogs : public ::testing::Test {
 protected:
  ScriptedDialogs() : answers_env_("VELLUMTIDE_TEST_DIALOG_ANSWERS", (dir_.path() / "answers.json").string()) {}
  void script(const std::string& json) { vellumtide::testing::write_text(dir_.path() / "answers.json", json); }
  std::string left() const { return vellumtide::testing::read_text(dir_.path() / "answers.json"); }

  vellumtide::testing::TempDir dir_;
  vellumtide::testing::ScopedEnv answers_env_;
  runtime::Runtime rt_{2};
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

// What one call gave: the path or choice, or the error's text.
std::string describe(const std::optional<fs::path>& path) { return path ? path->string() : "none"; }

TEST_F(ScriptedDialogs, AnswersInOrderAndRecordsPickedFoldersBeforeAnswering) {
  script(R"(["/work/picked", null, "/work/a file.txt", true, false, 7, "/not/for/a/message"])");
  GtkDialogs dialogs(state_);
  const auto outcomes = testing::run_with_main_loop(
      rt_, [](GtkDialogs& dialogs, AppState& state) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        const auto folder = co_await dialogs.pick_folder("Choose a folder");
        out.push_back(describe(folder) + (co_await state.is_authorized_import_root("/work/picked") ? " (recorded)" : ""));
        out.push_back(describe(co_await dialogs.pick_folder("Choose a folder")));
        const auto file = co_await dialogs.pick(PickKind::File, "Choose a file");
        // Only folders are the user's import roots.
        out.push_back(describe(file) +
                      (co_await state.is_authorized_import_root("/work/a file.txt") ? " (recorded)" : ""));
        for (int i = 0; i < 4; ++i)
          out.push_back((co_await dialogs.message("Apply?", "Apply changes?", "Apply", "Cancel")) ? "apply"
                                                                                                  : "cancel");
        try {
          co_await dialogs.pick_folder("Choose a folder");
          out.push_back("answered");
        } catch (const std::exception& e) {
          out.push_back(format_chain(e));
        }
        co_return out;
      }(dialogs, *state_));
  // 7 and a path fit no message: lost answers, which a message takes as
  // cancel; an empty queue loses the picker's answer.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"/work/picked (recorded)", "none", "/work/a file.txt", "apply",
                                                "cancel", "cancel", "cancel", "folder picker closed unexpectedly"}));
  EXPECT_EQ(left(), "[]");
}

TEST_F(ScriptedDialogs, RequestsMadeAtOnceAreAnsweredOneAfterTheOtherInTheirOrder) {
  script(R"(["/one", "/two", "/three"])");
  GtkDialogs dialogs(state_);
  // Three tasks ask before the main thread has shown any dialog.
  const auto outcomes = testing::run_with_main_loop(
      rt_, [](GtkDialogs& dialogs, AppState& state) -> asio::awaitable<std::vector<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::string> out;
        auto [one, two, three] =
            co_await (dialogs.pick_folder("first") && dialogs.pick_folder("second") && dialogs.pick_folder("third"));
        for (const auto& answer : {one, two, three})
          out.push_back(describe(answer));
        for (const char* path : {"/one", "/two", "/three"})
          out.push_back(co_await state.is_authorized_import_root(path) ? "recorded" : "missing");
        co_return out;
      }(dialogs, *state_));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"/one", "/two", "/three", "recorded", "recorded", "recorded"}));
}

TEST_F(ScriptedDialogs, AnUnreadableAnswersFileLosesTheAnswer) {
  for (const std::string& broken : {std::string("not json"), std::string(R"({"a": 1})"), std::string(70000, ' ')}) {
    SCOPED_TRACE(broken.substr(0, 20));
    script(broken);
    GtkDialogs dialogs(state_);
    const auto outcome = testing::run_with_main_loop(rt_, [](GtkDialogs& dialogs) -> asio::awaitable<std::string> {
      try {
        co_return describe(co_await dialogs.pick_folder("Choose"));
      } catch (const std::exception& e) {
        co_return format_chain(e);
      }
    }(dialogs));
    EXPECT_EQ(outcome, "folder picker closed unexpectedly");
  }
}

#endif

}  // namespace
}  // namespace vellumtide::tray::shell
