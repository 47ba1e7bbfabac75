#include "cli/output.hpp"

#include <cstdio>

namespace vellumtide::cli {
namespace {

void print_to(std::FILE* stream, std::string_view text) {
  // The logger writes through the same FILE, under its lock; one fwrite keeps
  // a message whole.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_out(std::string_view text) { print_to(stdout, text); }
void print_err(std::string_view text) { print_to(stderr, text); }

std::string json_line(const json::Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string json_pretty(const json::Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string json_pretty(const json::OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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
