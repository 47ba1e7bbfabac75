/*
 * Checks run_context_builder, which runs a callable on a thread of its own, with a set name and a
 * minimum stack, and hands the result back to the caller. One test gathers facts from inside that
 * thread; the other makes the builder fail and expects the whole process to exit.
 */
#include "tray/context/context_thread.hpp"

#include <pthread.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/base/panic_log.hpp"

namespace vellumtide::tray::main {
namespace {

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  struct Seen {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
  };
  pthread_t caller = pthread_self();
  Seen seen = run_context_builder([&] {
    Seen s;
    // Linux limits a thread name to 15 characters and a terminating null, so 16 bytes hold any
    // name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s.name = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s.stack);
    pthread_attr_destroy(&attr);
    s.other_thread = !pthread_equal(caller, pthread_self());
    return s;
  });
  EXPECT_EQ(seen.name, "vt-context");
  // At least, not exactly: the system may give more than was asked for.
  EXPECT_GE(seen.stack, kContextThreadStackBytes);
  EXPECT_TRUE(seen.other_thread);
}

TEST(ContextThreadDeathTest, AFailingBuilderPrintsOneLineAndExits101) {
  // This style runs the test binary afresh for the child instead of just forking, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<int()> builder;
    const char* reason;
  } cases[] = {
      {"a panic", [] { return panic_log::panic("bad origin pattern\nsecond line"), 0; }, "bad origin pattern second line"},
      {"an exception", []() -> int { throw std::runtime_error("version text did not parse"); }, "version text did not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The runner's line comes last (after the panic hook's report), with the
    // reason's own line breaks folded into it.
    EXPECT_EXIT(run_context_builder(c.builder), ::testing::ExitedWithCode(kContextPanicExitCode),
                std::string("vellumtide-tray: the generated application context panicked during its creation: ") +
                    c.reason + "\n$");
  }
}

}  // namespace
}  // namespace vellumtide::tray::main
