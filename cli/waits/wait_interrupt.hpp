#pragma once
// Ctrl-C during a wait on work that runs elsewhere (a build, a run, a
// render report): the wait stops at once, the terminal's line is cleared,
// one line says what stopped, and the process ends with 130 as an
// interrupted command does. Only the watching stops; the work goes on.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::cli {

// Awaits `wait`; at an interrupt it cancels it, prints `message` (with its
// line break) on standard error and throws ExitRequest(130). What the wait
// throws passes through.
boost::asio::awaitable<void> stop_at_interrupt(boost::asio::awaitable<void> wait, std::string message);

}  // namespace vellumtide::cli
