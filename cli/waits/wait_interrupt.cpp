#include "cli/waits/wait_interrupt.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/output.hpp"
#include "cli/sync/sync_loop.hpp"
#include "core/runtime/race.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;

asio::awaitable<void> stop_at_interrupt(asio::awaitable<void> wait, std::string message) {
  InterruptListener interrupts(co_await asio::this_coro::executor);
  if (!interrupts.installed()) {
    co_await std::move(wait);
    co_return;
  }
  asio::awaitable<void> interrupted = interrupts.interrupted();
  auto ended = co_await runtime::race(std::move(interrupted), std::move(wait));
  if (ended.index() == 1)
    co_return;
  // The wait is over and its status line gone; the terminal's echo of the
  // key goes too.
  if (err_is_terminal())
    redraw_err_status("");
  print_err(message);
  throw ExitRequest(130);
}

}  // namespace vellumtide::cli
