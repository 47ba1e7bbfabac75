#include "cli/output.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/base/shown.hpp"
#include "core/base/text.hpp"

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

template <class J>
std::string escaped_string(const std::string& text) {
  return J(text).dump(-1, ' ', false, J::error_handler_t::replace);
}

// Values this program builds, or outside ones read with the depth limit of
// parse_strict, so the recursion is bounded.
template <class J>
void write_compact(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::object: {
      std::vector<const typename J::object_t::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.template get_ref<const typename J::object_t&>())
        members.push_back(&member);
      // std::string compares its chars as unsigned: byte order.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
          out += ',';
        out += escaped_string<J>(members[i]->first);
        out += ':';
        write_compact(out, members[i]->second);
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first)
          out += ',';
        first = false;
        write_compact(out, element);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      out += escaped_string<J>(value.template get_ref<const std::string&>());
      return;
    case J::value_t::number_float:
      out += json_number(value.template get<double>());
      return;
    default:
      // null, booleans, integers: nlohmann's own forms.
      out += value.dump();
      return;
  }
}

}  // namespace

std::string json_number(double value) {
  if (!std::isfinite(value))
    return "null";
  // The shortest round-trip digits, then laid out here: to_chars alone
  // writes 100000.0 as "1e+05" and whole values without ".0".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.')
      digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int count = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent < 17) {
    if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  if (exponent < 0 && exponent >= -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  out += digits.substr(0, 1);
  if (count > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}", exponent);
  return out;
}

void print_out(std::string_view text) { print_to(stdout, text); }
void print_err(std::string_view text) { print_to(stderr, text); }

namespace {

// The status line on standard error now, drawn or not; log lines from any
// thread take it down and put it back.
struct ShownStatus {
  std::mutex mutex;
  std::string text;  // escaped; empty: none shown
};
ShownStatus& shown_status() {
  static ShownStatus* status = new ShownStatus;
  return *status;
}

constexpr std::string_view kEraseLine = "\r\x1b[2K";

void write_err(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void redraw_err_status(std::string_view text) {
  // Our own controls around the escaped text: back to the line's start,
  // erase it, write the new status without a line feed.
  ShownStatus& status = shown_status();
  std::lock_guard lock(status.mutex);
  status.text = text::terminal_safe(text);
  write_err(std::string(kEraseLine) + status.text);
}

void hide_err_status() {
  ShownStatus& status = shown_status();
  std::lock_guard lock(status.mutex);
  if (!status.text.empty())
    write_err(kEraseLine);
}

void show_err_status() {
  ShownStatus& status = shown_status();
  std::lock_guard lock(status.mutex);
  if (!status.text.empty())
    write_err(status.text);
}

bool err_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string json_line(const json::Json& value) {
  std::string out;
  write_compact(out, value);
  return escape_raw_controls(std::move(out)) + "\n";
}

std::string json_line(const json::OrderedJson& value) {
  std::string out;
  write_compact(out, value);
  return escape_raw_controls(std::move(out)) + "\n";
}

std::string json_pretty(const json::Json& value) {
  return escape_raw_controls(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

std::string json_pretty(const json::OrderedJson& value) {
  return escape_raw_controls(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

void exit_with(int code) { throw ExitRequest(code); }

void exit_with_json(const json::Json& value, int code) {
  print_out(json_line(value));
  exit_with(code);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  return count;
}

std::string shown_argument(std::string_view argument) {
  return text::error_excerpt(argument, kArgumentExcerptLimit);
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n)
    out += ' ';
  return out;
}

}  // namespace vellumtide::cli
