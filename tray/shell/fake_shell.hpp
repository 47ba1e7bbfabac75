#pragma once
// A headless shell for unit tests: windows, icon, dialogs, opener and
// events that record what the app asked of them, with scripted dialog
// answers. Everything runs on the calling thread; the "main thread" is
// whichever thread the test uses.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::shell::fake {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label, std::string url = {});

  std::string label() const override { return label_; }
  void show() override;
  void hide() override;
  void set_focus() override;
  void maximize() override;
  bool is_visible() const override;
  std::string url() const override;
  void navigate(std::string url) override;
  void eval(std::string script) override;
  void on_close_requested(std::function<void(CloseRequest&)> listener) override;

  // The user closes the window; true when it went (no listener prevented).
  bool request_close();
  // What the app did, in order: "show", "hide", "focus", "maximize",
  // "navigate <url>", "eval <script>".
  std::vector<std::string> calls() const;
  // Makes the next call of `op` ("show", "focus", ...) throw.
  void fail_next(std::string op);

 private:
  void note(std::string call, std::string_view op);

  const std::string label_;
  mutable std::mutex mutex_;
  std::string url_;
  bool visible_ = false;
  std::vector<std::string> calls_;
  std::vector<std::string> failing_;
  std::vector<std::function<void(CloseRequest&)>> close_listeners_;
};

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(TrayIconSpec spec);
  std::string id() const override { return id_; }
  void set_menu(Menu menu) override;
  void set_icon(IconImage image) override;
  void set_icon_as_template(bool is_template) override;
  void set_title(std::optional<std::string> title) override;
  TrayModel model() const override;
  IconImage image() const;
  // A click on the item with that id; false when no enabled item has it.
  bool activate(const AppHandle& app, std::string_view item_id);

 private:
  const std::string id_;
  const MenuHandler handler_;
  mutable std::mutex mutex_;
  TrayModel model_;
  IconImage image_;
};

class FakeDialogs final : public Dialogs {
 public:
  explicit FakeDialogs(std::shared_ptr<AppState> state);
  boost::asio::awaitable<std::optional<std::filesystem::path>> pick(PickKind kind, std::string title) override;
  boost::asio::awaitable<bool> message(std::string title, std::string text, std::string ok_label,
                                       std::string cancel_label) override;

  // Answers in order; an empty queue loses the answer ("folder picker
  // closed unexpectedly" for a pick, false for a message).
  void push_pick(std::optional<std::filesystem::path> answer);
  void push_message(bool apply);
  // "pick folder <title>", "pick file <title>", "message <title>: <text>".
  std::vector<std::string> shown() const;

 private:
  const std::shared_ptr<AppState> state_;
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> picks_;
  std::deque<bool> messages_;
  std::vector<std::string> shown_;
};

class FakeOpener final : public Opener {
 public:
  void open_url(const std::string& url) override;
  void open_path(const std::filesystem::path& path) override;
  void reveal(const std::filesystem::path& path) override;
  // "url <u>", "path <p>", "reveal <p>".
  std::vector<std::string> opened() const;
  void fail_all(bool fail);

 private:
  void note(std::string entry);
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

class FakeDeepLinks final : public DeepLinks {
 public:
  explicit FakeDeepLinks(std::optional<std::vector<std::string>> launch = std::nullopt);
  std::optional<std::vector<std::string>> current() override;
  void on_open_url(std::function<void(std::vector<std::string>)> listener) override;
  // A second launch hands these over.
  void deliver(std::vector<std::string> urls);

 private:
  std::mutex mutex_;
  std::optional<std::vector<std::string>> launch_;
  std::vector<std::function<void(std::vector<std::string>)>> listeners_;
};

struct EmittedEvent {
  std::string name;
  json::Json payload;
};

// Thrown by `restart()`, which may not return.
struct RestartRequested {};

class FakePlatform final : public Platform {
 public:
  FakePlatform(boost::asio::any_io_executor executor, std::shared_ptr<AppState> state);

  // A window the app can look up; the first "main" one mirrors the
  // context's main window.
  std::shared_ptr<FakeWindow> add_window(std::string label, std::string url = {});
  void set_deep_links(std::shared_ptr<DeepLinks> links);
  void set_resource_dir(std::filesystem::path dir);

  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<TrayIcon> tray_new(TrayIconSpec spec) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }
  DeepLinks* deep_links() override;
  void emit(std::string_view name, const json::Json& payload) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  std::filesystem::path resource_dir() const override;
  boost::asio::any_io_executor executor() override { return executor_; }

  FakeDialogs& fake_dialogs() { return dialogs_; }
  FakeOpener& fake_opener() { return opener_; }
  std::shared_ptr<FakeTrayIcon> fake_tray(std::string_view id);
  std::vector<EmittedEvent> events() const;
  std::vector<int> exit_requests() const;
  int restarts() const;

 private:
  boost::asio::any_io_executor executor_;
  FakeDialogs dialogs_;
  FakeOpener opener_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>, std::less<>> trays_;
  std::shared_ptr<DeepLinks> deep_links_;
  std::filesystem::path resource_dir_;
  std::vector<EmittedEvent> events_;
  std::vector<int> exit_requests_;
  int restarts_ = 0;
};

// A platform and a handle over it, for tests.
struct FakeApp {
  FakeApp(boost::asio::any_io_executor executor, std::shared_ptr<AppState> state);
  std::shared_ptr<FakePlatform> platform;
  AppHandle handle;
};

}  // namespace vellumtide::tray::shell::fake
