/*
 * Turns version text into three numbers plus two lists of dot-separated identifiers, writes it
 * back, and orders versions. Parsing cuts the tail pieces off first, then reads the numeric core,
 * and throws Error at the first rule broken. Identifiers stay as text, so their digits may exceed
 * any integer type and still compare by value. The comparison goes from numbers to pre-release to
 * build metadata and stops at the first difference.
 */
#include "core/base/semver.hpp"

#include <charconv>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::semver {
namespace {

bool is_numeric_id(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// The digit check comes first, so overflow is the only way left for from_chars to fail:
// 18446744073709551615 passes, one more is out of range. A single "0" is accepted, "01" is not.
std::uint64_t parse_number(std::string_view text, std::string_view what) {
  if (!is_numeric_id(text))
    throw Error(fmt::format("invalid {} number", what));
  if (text.size() > 1 && text[0] == '0')
    throw Error(fmt::format("leading zero in {} number", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw Error(fmt::format("{} number out of range", what));
  return value;
}

std::vector<std::string> parse_identifiers(std::string_view text, std::string_view what, bool no_leading_zeros) {
  std::vector<std::string> ids;
  for (std::string_view id : text::split(text, ".")) {
    if (id.empty())
      throw Error(fmt::format("empty identifier in {}", what));
    if (id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") != std::string_view::npos)
      throw Error(fmt::format("invalid character in {}", what));
    // Only all-digit identifiers are held to this: "01" is refused, while "0" and "01a" pass.
    if (no_leading_zeros && is_numeric_id(id) && id.size() > 1 && id[0] == '0')
      throw Error(fmt::format("leading zero in {} identifier", what));
    ids.emplace_back(id);
  }
  return ids;
}

// All zeros give an empty view, which ranks below every non-zero number by its length alone.
std::string_view without_leading_zeros(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// Identifier lists dot by dot: numeric ones by value (of any length) and
// below alphanumeric ones, which compare in ASCII order; equal values with
// fewer leading zeros first (only build metadata has them); a list that is a
// prefix of the other ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = is_numeric_id(a[i]), bn = is_numeric_id(b[i]);
    if (an != bn)
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    if (an) {
      std::string_view x = without_leading_zeros(a[i]), y = without_leading_zeros(b[i]);
      // With zeros stripped, more digits means a larger number: "9" against "10" is 1 < 2. At
      // equal length, text order is numeric order, so nothing is converted and nothing can
      // overflow.
      if (auto c = x.size() <=> y.size(); c != 0)
        return c;
      if (auto c = x <=> y; c != 0)
        return c;
      if (auto c = a[i].size() <=> b[i].size(); c != 0)
        return c;
      continue;
    }
    if (auto c = a[i] <=> b[i]; c != 0)
      return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

Version parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The plus must be cut before the hyphen is sought, because build metadata may contain hyphens:
  // "1.0.0+a-b" has build "a-b" and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = parse_identifiers(core.substr(plus + 1), "build metadata", false);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = parse_identifiers(core.substr(dash + 1), "pre-release", true);
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> parts = text::split(core, ".");
  if (parts.size() != 3)
    throw Error("expected three dot-separated numbers");
  v.major = parse_number(parts[0], "major");
  v.minor = parse_number(parts[1], "minor");
  v.patch = parse_number(parts[2], "patch");
  return v;
}

// Identifiers are written as stored, so "1.0.0-rc.1+001" comes back unchanged after parsing.
std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty())
    out += fmt::format("-{}", fmt::join(pre, "."));
  if (!build.empty())
    out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0)
    return c;
  // No build metadata ranks below any.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  // Build metadata decides last, unlike in SemVer precedence, which ignores it: 1.0.0+1 ranks
  // below 1.0.0+2.
  return compare_identifiers(a.build, b.build);
}

}  // namespace vellumtide::semver
