#include "core/manifest/js_literal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vellumtide::importer::bundler {

namespace {

using CodePoints = std::pair<std::uint32_t, std::uint32_t>;

// Format characters, separators other than the space, private use and
// non-characters: a reader of the generated file would not see them.
constexpr std::array<CodePoints, 14> kNonPrintable = {{
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x180E, 0x180E},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
}};

// The blocks of combining marks: a mark at the start of a literal would
// draw itself onto the opening quote.
constexpr std::array<CodePoints, 17> kCombining = {{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
}};

template <std::size_t N>
bool in_ranges(const std::array<CodePoints, N>& ranges, std::uint32_t cp) {
  return std::any_of(ranges.begin(), ranges.end(), [cp](const CodePoints& r) { return cp >= r.first && cp <= r.second; });
}

// Length of the UTF-8 sequence starting with `lead` (the text is valid).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead < 0xE0)
    return 2;
  if (lead < 0xF0)
    return 3;
  return 4;
}

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  std::string out = text::from_utf8_lossy(path.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string js_quote(std::string_view input) {
  const std::string valid = text::from_utf8_lossy(input);
  std::string out = "\"";
  out.reserve(valid.size() + 2);
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(valid[i]));
    const std::uint32_t cp = decode(valid, i, n);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        // "\0" then a digit would read as an octal escape, which modules refuse.
        if (i + 1 < valid.size() && valid[i + 1] >= '0' && valid[i + 1] <= '9')
          out += "\\u{0}";
        else
          out += "\\0";
        break;
      default:
        if (in_ranges(kNonPrintable, cp) || in_ranges(kCombining, cp))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(valid, i, n);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace vellumtide::importer::bundler
