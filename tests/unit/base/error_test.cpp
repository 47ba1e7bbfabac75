/*
 * Builds chains of errors by catching, adding context and throwing again, then reads them back as
 * text or searches them by type. Context is added from inside a catch block, and each call puts a
 * new outer layer around the exception being handled.
 */
#include "core/base/error.hpp"

#include <system_error>

#include <gtest/gtest.h>

namespace vellumtide {
namespace {

// A type of its own lets the search tell this layer from plain Error layers, both when it is
// present and when it is not.
struct SessionGoneForTest : Error {
  SessionGoneForTest() : Error("the session is no longer valid") {}
};

// Produces three layers: the system error, then "reading settings.json", then "loading settings".
// It never returns because with_context throws in both handlers.
[[noreturn]] void read_settings() {
  try {
    try {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    } catch (...) {
      with_context("reading {}", "settings.json");
    }
  } catch (...) {
    with_context("loading settings");
  }
}

TEST(Error, ChainFormatsOuterToInner) {
  try {
    read_settings();
  } catch (const std::exception& e) {
    EXPECT_EQ(format_chain(e), "loading settings: reading settings.json: No such file or directory");
    // what() gives the outermost layer alone; the causes need format_chain.
    EXPECT_STREQ(e.what(), "loading settings");
    EXPECT_EQ(format_chain(std::current_exception()), format_chain(e));
  }
}

TEST(Error, FindsTypedLayerAnywhereInChain) {
  try {
    try {
      throw SessionGoneForTest();
    } catch (...) {
      with_context("refreshing token");
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(chain_contains<SessionGoneForTest>(e));
    EXPECT_EQ(find_in_chain<std::system_error>(e), nullptr);
    EXPECT_EQ(format_chain(e), "refreshing token: the session is no longer valid");
  }
  // The found layer is the original object, not a copy.
  try {
    read_settings();
  } catch (const std::exception& e) {
    const auto* system = find_in_chain<std::system_error>(e);
    ASSERT_NE(system, nullptr);
    // The error code is still there to compare, which a chain of mere message texts could not
    // offer.
    EXPECT_EQ(system->code(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(chain_contains<SessionGoneForTest>(e));
  }
}

TEST(Error, ContextHelperWrapsOnlyFailures) {
  // On success the callable's own result passes through and the context text goes unused.
  EXPECT_EQ(context("never shown", [] { return 7; }), 7);
  try {
    context("parsing workspaces:list", []() -> int { throw Error("expected array"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e), "parsing workspaces:list: expected array");
  }
}

TEST(Error, EmptyLayersAndForeignExceptionsFormat) {
  try {
    try {
      // An int is no std::exception and has no what(), so this layer has no text to add.
      throw 42;
    } catch (...) {
      with_context("");
    }
  } catch (const Error& e) {
    // A non-std exception at the end of the chain stops the walk.
    EXPECT_EQ(format_chain(e), "");
  }
}

}  // namespace
}  // namespace vellumtide
