#pragma once
// Set-up the desktop app's unit tests share: the app on the headless shell,
// a log of the calls test operations make, an engine of the root watcher's route map, a session of
// the local backend, a read of the state's record, and the app with its
// icon checking the stand-in product site for updates.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"
#include "core/sync/watcher.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray::test_support {

// A temporary home, the app's state and the headless shell over a runtime
// of its own.
struct AppRig {
  vellumtide::testing::TempHome home;
  runtime::Runtime rt;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  shell::fake::FakeApp app;

  explicit AppRig(std::size_t threads = 2) : rt(threads), app(rt.executor(), state) {}
};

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

// A project engine in the root watcher's route map that records the
// applies it is asked for.
class RoutedEngine final : public watcher::WatchedEngine {
 public:
  explicit RoutedEngine(std::filesystem::path dir, std::string id = "p1") : dir_(std::move(dir)), id_(std::move(id)) {}
  std::string project_id() const override { return id_; }
  std::filesystem::path project_dir() const override { return dir_; }
  bool is_suppressed(const std::filesystem::path&) override { return false; }
  void rescan_disk_inner(bool) override {}
  void apply_from_disk(const watcher::DiskApply& apply) override {
    std::lock_guard lock(mutex_);
    applies_.push_back(apply);
  }
  std::vector<watcher::DiskApply> applies() {
    std::lock_guard lock(mutex_);
    return applies_;
  }

 private:
  std::filesystem::path dir_;
  std::string id_;
  std::mutex mutex_;
  std::vector<watcher::DiskApply> applies_;
};

// A fresh session of the local backend, as the app keeps it.
inline auth::StoredAuth backend_session(vellumtide::testing::FakeBackend& backend) {
  const json::Json tokens = backend.session();
  return {.deployment_url = backend.url(),
          .token = tokens.at("token").get<std::string>(),
          .refresh_token = tokens.at("refreshToken").get<std::string>()};
}

// Signs the app in with a fresh session of the local backend, kept in
// `store` too.
inline auth::StoredAuth sign_in(runtime::Runtime& rt, AppState& state, vellumtide::testing::FakeBackend& backend,
                                auth::Store store) {
  auth::StoredAuth session = backend_session(backend);
  auth::save_to(store, session);
  rt.block_on(state.set_auth(session));
  return session;
}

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
