#pragma once
// Native dialogs on GTK: the folder or file picker (GtkFileChooserNative)
// and the parentless question with two buttons (GtkMessageDialog). They are
// shown on the main thread one at a time, in the order asked, and answer
// through a one-shot that the asking task awaits: no thread waits while a
// dialog is open. No GTK header here.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::shell {

class GtkDialogs final : public Dialogs {
 public:
  // A picked folder is recorded in `state`. A test-hook build whose
  // environment names an answers file (VELLUMTIDE_TEST_DIALOG_ANSWERS, a
  // JSON array) answers from it instead, taking the first entry each time:
  // a path or null for a picker, true or false for a message; an empty or
  // unreadable file, or an entry of the other kind, loses the answer.
  explicit GtkDialogs(std::shared_ptr<AppState> state);
  ~GtkDialogs() override;
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  boost::asio::awaitable<std::optional<std::filesystem::path>> pick(PickKind kind, std::string title) override;
  // A lost answer counts as the cancel button.
  boost::asio::awaitable<bool> message(std::string title, std::string text, std::string ok_label,
                                       std::string cancel_label) override;

 private:
  struct Queue;
  const std::shared_ptr<AppState> state_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace vellumtide::tray::shell
