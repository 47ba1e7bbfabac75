#pragma once
// Shows a URL in the user's browser through the system opener: `xdg-open`
// here, `open` on macOS.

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

}  // namespace vellumtide::platform
