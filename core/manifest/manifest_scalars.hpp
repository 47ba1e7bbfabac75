#pragma once
// Scalar resolution of the manifest reader: how a plain YAML scalar reads
// (null, boolean, integer, float or string), and the texts that error
// messages show for values. Internal to the reader; pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide::live_source::manifest {

inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// A text in double quotes with quotes, backslashes and control characters
// escaped, as every message shows a string; cut to 200 characters and "…".
std::string quote(std::string_view text);

// The shortest digits that read back as the same double, written out without
// an exponent, ".0" added to whole numbers: 1000.0, 0.5, inf, -inf, NaN.
std::string format_float(double value);

bool is_null_word(std::string_view text);
// The empty text or a null word.
bool is_null_form(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);
// The float forms alone (".inf", "1e3", "+2.5"); no leading-zero rule.
std::optional<double> parse_float(std::string_view text);

// A scalar after resolution. `Big` is an integer that needs 128 bits, which
// no value can hold; `big` then describes it.
struct Resolved {
  enum class Kind { Null, Bool, UInt, Int, Float, Big, String };
  Kind kind = Kind::String;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  std::string big;
};

// The integer forms, or none.
std::optional<Resolved> resolve_int(std::string_view text);

// An untagged plain scalar: null, boolean, integer, float, else string.
Resolved resolve_plain(std::string_view text);

// The same by the YAML 1.2 core schema alone: decimal integers with any
// leading zeros ("007" is 7), 0o and 0x but no 0b; a decimal integer past
// 64 bits is a float, a hexadecimal or octal one `Big`.
Resolved resolve_core(std::string_view text);

bool is_integer(Resolved::Kind kind);

}  // namespace vellumtide::live_source::manifest
