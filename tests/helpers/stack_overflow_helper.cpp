// Started by the panic-report tests: overflows the stack of one kind of
// thread the project starts, with the panic hook installed and the log on
// standard output. Modes: runtime | blocking. Never returns normally.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <boost/asio/post.hpp>

#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: stack_overflow_helper runtime|blocking\n");
    return 2;
  }
  logging::init({.console = true, .levels = "info"});
  panic_log::set_hook([](const panic_log::PanicInfo&) {});  // the log line alone
  panic_log::install("cli");
  runtime::Runtime rt(1);
  auto overflow = [] { overflow_stack(0); };
  if (std::strcmp(argv[1], "runtime") == 0)
    boost::asio::post(rt.executor(), overflow);
  else
    boost::asio::post(runtime::blocking_executor(), overflow);
  for (;;)
    ::pause();
}
