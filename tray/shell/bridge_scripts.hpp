#pragma once
// The two scripts the shell puts into the top frame of every page, at
// document start:
//
// - the page's wrapper `window.__VELLUMTIDE__` (`invoke`, `listen`,
//   `unlisten`, `emit`), in the page's own world. It holds no authority: it
//   only posts DOM events on the top document and settles its promises from
//   the answers.
// - the bridge, in the isolated script world "vellumtide-bridge", the only
//   world with the message handler. It takes the wrapper's calls from those
//   DOM events, tags each with the token the shell handed this load, and
//   posts it; an answer settles the call, and a call the shell never answers
//   stays pending.
//
// Cross-origin frames get neither script and cannot reach the top document.

#include <string>
#include <string_view>

namespace vellumtide::tray::shell {

std::string_view page_wrapper_script();
std::string_view bridge_world_script();

// Evaluated in the bridge's world when a load commits.
std::string set_token_script(std::string_view token);
// Evaluated in the bridge's world to hand an event to the page's listeners.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace vellumtide::tray::shell
