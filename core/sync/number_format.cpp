/*
 * Prints doubles in two layouts over the same shortest digits: both functions share layout_plain,
 * and json_double leaves it for exponent form when the magnitude is very small or very large.
 */
#include "core/sync/number_format.hpp"

#include <cmath>

#include "core/ycrdt/any_json.hpp"

namespace vellumtide::number_format {
namespace {

// The folder's layouts over the CRDT module's shortest round-trip digits
// (the same digits JavaScript prints).
using ycrdt::ShortestDecimal;

std::string layout_plain(const ShortestDecimal& d, bool integral_fraction) {
  std::string out;
  ycrdt::append_plain_decimal(out, d);
  if (integral_fraction && d.integral())
    out += ".0";
  return out;
}

}  // namespace

std::string plain_decimal(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  return layout_plain(ycrdt::shortest_decimal(value), false);
}

std::string json_double(double value) {
  const ShortestDecimal d = ycrdt::shortest_decimal(value);
  const double magnitude = std::fabs(value);
  // Zero needs its own test because it lies below the lower bound; 1e-5 itself still prints plain,
  // while 2.5e-6 and 1e16 take the exponent form.
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16))
    return layout_plain(d, true);
  std::string out;
  ycrdt::append_exponent_decimal(out, d, false);
  return out;
}

}  // namespace vellumtide::number_format
