#pragma once
// Set-up the desktop app's unit tests share: a log of the calls test
// operations make, a read of the state's record, and the app with its icon
// checking the stand-in product site for updates.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray::test_support {

// The calls test operations note, from any thread, in order.
class CallLog {
 public:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// What `read` takes from the state's record, under its lock, run on `rt`.
template <class Read>
auto read_inner(runtime::Runtime& rt, AppState& state, Read read) {
  return rt.block_on([](AppState& state, Read read) -> boost::asio::awaitable<decltype(read(std::declval<Inner&>()))> {
    auto inner = co_await state.inner.lock();
    co_return read(*inner);
  }(state, std::move(read)));
}

// The app of version 3.7.4 on the headless shell with the menu-bar icon
// "main", its update checker asking the stand-in product site.
struct UpdateSiteTest : ::testing::Test {
  vellumtide::testing::TempHome home;
  vellumtide::testing::FakeBackend site;
  runtime::Runtime rt{2};
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppStateOptions{
      .updater = {.product_site = site.url(), .running_version = "3.7.4", .timeout = std::chrono::seconds(5)}});
  shell::fake::FakeApp app{rt.executor(), state};
  std::shared_ptr<shell::fake::FakeTrayIcon> icon;

  UpdateSiteTest() {
    app.handle.tray_new({.id = "main", .image = base_icon(), .menu = first_menu()});
    icon = app.platform->fake_tray("main");
  }
};

}  // namespace vellumtide::tray::test_support
