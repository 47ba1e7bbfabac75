#pragma once
// Shows a URL in the user's browser, or a file or folder in its
// application, through the system opener: `xdg-open` here, `open` on macOS.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::platform {

// The opener's program name, as messages name it.
std::string_view opener_program();

// Runs the opener with `url` as its only argument, its outputs discarded,
// and waits for it to exit. Errors: "spawning {program}" over the OS reason,
// "{program} exited with {status}".
boost::asio::awaitable<void> open_url(std::string url);

// Starts the opener with `target` as its only argument and lets it go
// (`spawn_detached`: its own session, stdio on /dev/null, nothing to reap),
// for a program that must not wait on what the user's desktop does with it.
// Error: "spawning {program}" over the OS reason, only when it cannot start.
void open_detached(const std::string& target);

}  // namespace vellumtide::platform
