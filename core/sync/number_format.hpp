#pragma once
// Text forms of doubles used by the project folder: the display form of a
// number read as text, and the JSON form of the folder's files. Both take the
// shortest digit string that reads back to the same double.

#include <string>

namespace vellumtide::number_format {

// Plain decimal without exponent; no fraction when integral (390, 0.5,
// 100000000000000000000, 0.0000001); NaN, inf, -inf.
std::string plain_decimal(double value);

// The JSON form: plain decimal with ".0" after an integral value when the
// magnitude is 0 or in [1e-5, 1e16) (0.0, 390.0, 0.00001), otherwise exponent
// form with a lower-case e and no plus sign (1e16, 1.5e-7). Non-finite values
// have no JSON form; callers write null.
std::string json_double(double value);

}  // namespace vellumtide::number_format
