#pragma once
// Keeps the marker attributes of a state source unique before it enters the
// document: an element id (`data-pid`) used by another state, or twice in the
// source, gets a fresh value; a repeated `data-transition` is removed.
//
// A byte scanner over tags, not a parser, so sources that do not compile are
// handled the same way; malformed markup only yields fewer matches. One
// linear pass per call, and its result is a fixed point: sanitizing it again
// changes nothing.

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace vellumtide::jsx_sanitize {

using PidSet = std::set<std::string, std::less<>>;

// Adds the value of every `data-pid` attribute the scanner finds.
void collect_pids(std::string_view source, PidSet& pids);

// The source with duplicate element ids renumbered (12 random lower-case hex
// digits) and repeated transition attributes dropped, with the blanks before
// them. `other_pids` holds the ids of the project's other states.
std::string sanitize_state_jsx(std::string_view source, const PidSet& other_pids);
// The same, with `used_elsewhere` telling whether another state holds an id:
// callers that keep an index of the project's ids ask it instead of copying
// every id into a set per call.
std::string sanitize_state_jsx_against(std::string_view source,
                                       const std::function<bool(std::string_view)>& used_elsewhere);

}  // namespace vellumtide::jsx_sanitize
