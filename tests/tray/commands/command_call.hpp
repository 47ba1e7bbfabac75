#pragma once
// A page call as the shell hands it to the dispatcher, with a responder
// that records its answers, for the command tests.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/commands/dispatcher.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray::commands::testing {

struct Answer {
  bool ok = false;
  std::string body;  // compact JSON: the value, or the rejection as a string
  bool operator==(const Answer&) const = default;
};

class RecordingChannel final : public shell::Responder::Channel {
 public:
  void send(bool ok, std::string body) override {
    std::lock_guard lock(mutex_);
    answers_.push_back({ok, std::move(body)});
    changed_.notify_all();
  }
  // The first answer, waiting up to `limit` for it.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !answers_.empty(); });
    if (answers_.empty())
      return std::nullopt;
    return answers_.front();
  }
  std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

struct Call {
  std::shared_ptr<RecordingChannel> channel;
  shell::Invoke invoke;
};

inline Call make_call(std::string command, shell::InvokePayload args, std::string args_text = {}) {
  auto channel = std::make_shared<RecordingChannel>();
  return {channel, shell::Invoke{std::move(command), std::move(args), "main", CallingPage::local(), {},
                                 shell::Responder(channel), std::move(args_text)}};
}

// Through the handler the shell registers: the channel, answered or not.
inline std::shared_ptr<RecordingChannel> invoke(const shell::AppHandle& app, std::string command,
                                                shell::InvokePayload args, std::string args_text = {}) {
  Call call = make_call(std::move(command), std::move(args), std::move(args_text));
  command_handler()(app, std::move(call.invoke));
  return call.channel;
}

// A rejection's text as the page sees it (the JSON string's content).
inline std::string rejection_text(const Answer& answer) { return json::Json::parse(answer.body).get<std::string>(); }

}  // namespace vellumtide::tray::commands::testing

#include <atomic>
#include <filesystem>
#include <functional>

#include "core/base/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tray/commands/command_ops.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray::commands::testing {

// A temporary home, the app's state on a fixed clock, the headless shell
// with the menu-bar icon, and state operations that note their calls.
struct CommandFixture {
  vellumtide::testing::TempHome home;
  runtime::Runtime rt{3};
  FixedClock clock;
  std::shared_ptr<AppState> state;
  shell::fake::FakeApp app;
  std::shared_ptr<shell::fake::FakeTrayIcon> icon;
  std::atomic<int> reconciles{0};
  std::atomic<int> syncs{0};
  std::mutex started_mutex;
  std::vector<std::filesystem::path> started;  // folders start_engines was asked for
  std::function<void()> start_failure;         // throws to make start_engines fail
  std::function<void()> reconcile_failure;
  std::function<void()> sync_failure;

  explicit CommandFixture(updater::Options updater = {})
      : state(std::make_shared<AppState>(AppStateOptions{.clock = &clock, .updater = std::move(updater)})),
        app(rt.executor(), state) {
    app.handle.tray_new({.id = std::string(kTrayIconId), .image = base_icon(), .menu = first_menu()});
    icon = app.platform->fake_tray(kTrayIconId);
    auto ops = std::make_shared<StateOps>(*state_ops());
    ops->start_engines = [this](std::shared_ptr<AppState>, std::filesystem::path folder) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(started_mutex);
        started.push_back(folder);
      }
      if (start_failure)
        start_failure();
      co_return;
    };
    ops->reconcile_projects = [this](std::shared_ptr<AppState>) -> boost::asio::awaitable<void> {
      ++reconciles;
      if (reconcile_failure)
        reconcile_failure();
      co_return;
    };
    ops->sync_now = [this](std::shared_ptr<AppState>) -> boost::asio::awaitable<void> {
      ++syncs;
      if (sync_failure)
        sync_failure();
      co_return;
    };
    set_state_ops(std::move(ops));
    forget_menu();
  }
  ~CommandFixture() { set_state_ops(nullptr); }

  // Empties the icon's menu, so that a rebuild shows.
  void forget_menu() { icon->set_menu({}); }
  bool menu_rebuilt() { return !icon->model().menu.empty(); }

  // One call through the handler, waited for.
  Answer call(std::string command, shell::InvokePayload args = json::Json::object()) {
    auto channel = invoke(app.handle, std::move(command), std::move(args));
    auto answer = channel->wait();
    if (!answer)
      return {false, "\"no answer\""};
    return *answer;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
};

}  // namespace vellumtide::tray::commands::testing
