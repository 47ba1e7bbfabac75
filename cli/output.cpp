#include "cli/output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/base/shown.hpp"

namespace vellumtide::cli {
namespace {

void print_to(std::FILE* stream, std::string_view text) {
  // Messages quote names, slugs and replies from outside: none may move the
  // cursor, retitle the window or clear the screen.
  std::string safe = text::terminal_safe(text);
  // The logger writes through the same FILE, under its lock; one fwrite keeps
  // a message whole.
  std::fwrite(safe.data(), 1, safe.size(), stream);
  std::fflush(stream);
}

// JSON leaves DEL, the C1 controls and the two Unicode line separators raw in
// its strings; as \u escapes they keep the exact value and cannot reach the
// terminal as controls. Outside strings JSON has none of them.
std::string escape_raw_controls(std::string dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const auto b = static_cast<unsigned char>(dumped[i]);
    const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
    const auto third = i + 2 < dumped.size() ? static_cast<unsigned char>(dumped[i + 2]) : 0;
    if (b == 0x7F) {
      out += "\\u007f";
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else if (b == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
      out += third == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

void print_out(std::string_view text) { print_to(stdout, text); }
void print_err(std::string_view text) { print_to(stderr, text); }

std::string json_line(const json::Json& value) {
  return escape_raw_controls(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

std::string json_pretty(const json::Json& value) {
  return escape_raw_controls(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

std::string json_pretty(const json::OrderedJson& value) {
  return escape_raw_controls(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n)
    out += ' ';
  return out;
}

}  // namespace vellumtide::cli
