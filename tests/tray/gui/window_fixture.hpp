#pragma once
// The window tests' fixture: the local backend serving the stand-in editor
// page, whose script the test sets and whose posted outcomes it reads, and a
// temporary home. Without a display every test skips.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/gui/harness_client.hpp"

namespace vellumtide::testing {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "no display: run the window tests under xvfb-run (ctest -L gui)";
  }

  // The page at `path` runs `calls` when it loads.
  void script(const std::string& path, json::Json calls) {
    backend_.control("POST", "/_control/editor-script", {{"path", path}, {"calls", std::move(calls)}});
  }

  // What the pages posted, once `ready` holds for them (or after the wait).
  json::Json results_when(const std::function<bool(const json::Json&)>& ready,
                          std::chrono::seconds wait = kPageWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    json::Json results;
    do {
      results = backend_.control("GET", "/_control/editor-results");
      if (ready(results))
        return results;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return results;
  }

  static bool has_outcome(const json::Json& results, const std::string& path, const char* key) {
    for (const json::Json& r : results) {
      if (r.value("path", "") == path && r.contains(key))
        return true;
    }
    return false;
  }

  // The outcome of the page's call `step`, less its path, host and step;
  // null when the page posted none.
  static json::Json outcome(const json::Json& results, const std::string& path, int step) {
    for (const json::Json& r : results) {
      if (r.value("path", "") == path && r.value("step", -1) == step) {
        json::Json got = r;
        got.erase("path");
        got.erase("host");
        got.erase("step");
        return got;
      }
    }
    return nullptr;
  }

  FakeBackend backend_;
  TempDir home_;
};

}  // namespace vellumtide::testing
