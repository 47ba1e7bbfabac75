#include "core/sync/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vellumtide::number_format {
namespace {

// The shortest round-trip digits d1 d2 ... dn and the exponent e of
// d1.d2...dn × 10^e, as std::to_chars's shortest scientific form gives them.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Shortest shortest(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every double's shortest form
  Shortest out;
  const char* p = buffer;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.')
      out.digits += *p;
  if (p != end)
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, out.exponent);
  return out;
}

std::string layout_plain(const Shortest& s, bool integral_fraction) {
  std::string out = s.negative ? "-" : "";
  const int n = static_cast<int>(s.digits.size());
  if (s.exponent >= n - 1) {
    out += s.digits;
    out.append(static_cast<std::size_t>(s.exponent - (n - 1)), '0');
    if (integral_fraction)
      out += ".0";
  } else if (s.exponent >= 0) {
    out.append(s.digits, 0, static_cast<std::size_t>(s.exponent + 1));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(s.exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out += s.digits;
  }
  return out;
}

}  // namespace

std::string plain_decimal(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  return layout_plain(shortest(value), false);
}

std::string json_double(double value) {
  Shortest s = shortest(value);
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16))
    return layout_plain(s, true);
  std::string out = s.negative ? "-" : "";
  out += s.digits[0];
  if (s.digits.size() > 1) {
    out += '.';
    out.append(s.digits, 1);
  }
  out += 'e';
  out += std::to_string(s.exponent);
  return out;
}

}  // namespace vellumtide::number_format
