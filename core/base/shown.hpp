#pragma once
// Values from outside, as an error or a warning quotes them.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumtide::text {

// At most `max_chars` characters, then "…"; control characters, line and
// paragraph separators and invalid bytes shown escaped ("\n", "\u{1b}",
// "\x{ff}"), so a quoted value can neither flood a message nor break its lines.
std::string shown(std::string_view value, std::size_t max_chars = 200);

// A name from outside shown whole as the basis of the user's decision (a
// file a remote agent wants to write): escaped as `shown` does, and with
// the bidirectional controls and zero-width characters spelled out too
// ("\u{202e}"), so one name cannot pose as another.
std::string shown_name(std::string_view value);

// `shown` in double quotes: a backend slug or name as a log line quotes it.
inline std::string shown_quoted(std::string_view value) {
  std::string quoted = "\"";
  quoted += shown(value);
  quoted += '"';
  return quoted;
}

// In double quotes with backslash escapes (`"`, `\`, line breaks, tabs, NUL,
// other controls as "\u{1b}"), cut as error_excerpt cuts: the debug form
// error texts quote a value in.
std::string debug_quoted(std::string_view text);

// A whole message bound for a terminal or a log, escaped as `shown` does
// but whole, its line feeds and tabs kept: whatever outside value it quotes,
// no escape sequence, carriage return or other control reaches the screen.
// Every write of the command-line program to its standard output and error
// goes through it; JSON is unchanged by it (its strings escape controls).
std::string terminal_safe(std::string_view text);

}  // namespace vellumtide::text
