// Started by the panic-report tests: overflows the stack of one kind of
// thread the project starts, with the panic hook installed and the log on
// standard output. Modes: runtime | blocking | watcher <folder> (the folder
// watched, the test's own). Never returns normally. Sanitized builds also build it plain (tests/plain), since the
// sanitizer reports a stack overflow itself.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/asio/post.hpp>

#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"
#include "core/platform/file_watcher.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"

namespace {

volatile int overflow_limit = 1 << 30;

[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > overflow_limit)
    return 0;
  return overflow_stack(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellumtide;
  const bool watcher_mode = argc >= 2 && std::strcmp(argv[1], "watcher") == 0;
  if (argc != (watcher_mode ? 3 : 2)) {
    std::fprintf(stderr, "usage: stack_overflow_helper runtime|blocking|watcher <folder>\n");
    return 2;
  }
  logging::init({.console = true, .levels = "info"});
  panic_log::set_hook([](const panic_log::PanicInfo&) {});  // the log line alone
  panic_log::install("cli");
  runtime::Runtime rt(1);
  auto overflow = [] { overflow_stack(0); };
  std::unique_ptr<file_watcher::DebouncedWatcher> watcher;
  if (std::strcmp(argv[1], "runtime") == 0) {
    boost::asio::post(rt.executor(), overflow);
  } else if (std::strcmp(argv[1], "blocking") == 0) {
    boost::asio::post(runtime::blocking_executor(), overflow);
  } else {
    // The watcher's thread runs the handler: a change makes it overflow.
    const std::filesystem::path folder = argv[2];
    watcher = file_watcher::platform_factory()({}, [](file_watcher::Batch) { overflow_stack(0); });
    watcher->watch(folder, file_watcher::Recursion::NonRecursive);
    std::ofstream(folder / "changed") << "x";
  }
  for (;;)
    ::pause();
}
