/*
 * Lower-cases UTF-8 by decoding each character with the C library, mapping it and encoding it
 * again through append_utf8. It needs the C.UTF-8 locale and falls back to ASCII letters where
 * that cannot be had.
 */
#include "core/base/text_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <cwchar>

#include "core/base/text.hpp"

namespace vellumtide::text {

namespace {

// Encodes by size class: U+00E9 is below 0x800 and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// By the C library's Unicode tables; bytes that are not UTF-8 are copied.
std::string unicode_lower(std::string_view text) {
  // Created once, on the first call, and kept for the life of the process.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr))
    return text::ascii_lower(text);
  std::string out;
  std::mbstate_t state{};
  // mbrtowc decodes by the thread's current locale, so this one is installed for the loop and the
  // previous one put back afterwards.
  const locale_t previous = uselocale(utf8);
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    // 0 stands for a NUL character, the other two for invalid or incomplete input. One byte is
    // copied and the state reset, so the next byte is decoded afresh.
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      out += text[i];
      ++i;
      state = {};
      continue;
    }
    // towlower_l can return only one character, and this one needs two.
    if (wc == 0x130)
      out += "i\xCC\x87";  // İ lower-cases to i and a combining dot
    else
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(wc), utf8)));
    i += n;
  }
  uselocale(previous);
  return out;
}

}  // namespace vellumtide::text
