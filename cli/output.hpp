#pragma once
// Command output: one write per message, so lines from the logger (which
// shares standard output) never split one.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace vellumtide::cli {

// The text as one write to standard output (or error), then flushed.
void print_out(std::string_view text);
void print_err(std::string_view text);
// Redraws the last line of standard error in place: a terminal's status
// line. Empty text clears it.
void redraw_err_status(std::string_view text);
// Around a log line: the status line shown goes before it and comes back
// after it (the logger's console hooks).
void hide_err_status();
void show_err_status();
// Whether standard error is a terminal.
bool err_is_terminal();

// One line of compact JSON and "\n", the form every command's `--json`
// result takes: members in ascending byte order of their names at every
// level (an OrderedJson is sorted too), integers as integers, floating-point
// numbers as json_number writes them; invalid UTF-8 in strings is replaced,
// never thrown on.
std::string json_line(const json::Json& value);
std::string json_line(const json::OrderedJson& value);

// A floating-point number as JSON text: the shortest digits that read back
// to the same value, ".0" on whole values ("12.0", "1024.0"), plain decimals
// from 1e-5 up to 1e17 and an exponent beyond ("1e20", "1.5e-7"),
// non-finite values as "null".
std::string json_number(double value);
// Indented by two spaces, then "\n".
std::string json_pretty(const json::Json& value);
std::string json_pretty(const json::OrderedJson& value);

// How much of a command-line argument an error quotes back: enough to
// recognise it, not the whole of a value pasted by mistake.
inline constexpr std::size_t kArgumentExcerptLimit = 256;
// The argument as an error quotes it: text::error_excerpt at that limit.
std::string shown_argument(std::string_view argument);

// `text` padded with spaces to `width` characters (not bytes); callers whose
// columns are measured in bytes pass byte widths.
std::string pad_right(std::string_view text, std::size_t width);
std::size_t char_count(std::string_view text);

// Ends the process with `code` once the outermost layer has flushed
// standard output and error: how a command reports an outcome that is not
// success or a plain error (a wait that timed out: 124, a failed publish: 1).
// The body prints its result first, then throws this; nothing after it runs,
// and no thread calls std::exit. Not a vellumtide::Error, so no handler
// mistakes it for a failure to report.
class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return ""; }

 private:
  int code_;
};

// Throws ExitRequest(code).
[[noreturn]] void exit_with(int code);
// Prints `value` as json_line on standard output, then exit_with(code).
[[noreturn]] void exit_with_json(const json::Json& value, int code);

}  // namespace vellumtide::cli
