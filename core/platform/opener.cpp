/*
 * Hands a URL or other target to the desktop's opener as a child process, either awaiting its exit
 * status or detaching at once.
 */
#include "core/platform/opener.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/base/error.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::platform {

namespace asio = boost::asio;

std::string_view opener_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

asio::awaitable<void> open_url(std::string url) {
  Command command{std::string(opener_program())};
  command.arg(std::move(url));
  // With a pipe here, the wait would last until every process the opener left running had closed
  // it.
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  auto executor = co_await asio::this_coro::executor;
  std::optional<AsyncChild> child;
  try {
    child.emplace(AsyncChild::spawn(executor, command));
  } catch (...) {
    with_context("spawning {}", opener_program());
  }
  // With no time-out and no finish callback, this wait yields an output or throws, so the optional
  // is never empty below.
  std::optional<Output> output = co_await child->wait_with_output();
  const ExitStatus& status = output->status;
  if (status.success())
    co_return;
  throw Error(fmt::format("{} exited with {}", opener_program(), format_exit_status(status)));
}

void open_detached(const std::string& target) {
  Command command{std::string(opener_program())};
  command.arg(target);
  try {
    spawn_detached(command);
  } catch (...) {
    with_context("spawning {}", opener_program());
  }
}

}  // namespace vellumtide::platform
