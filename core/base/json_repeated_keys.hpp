#pragma once
// The strict reader of json.hpp for texts that are answered rather than
// refused when an object repeats a key (a peer's request that must get its
// "malformed" reply). Kept apart from json.hpp, which nearly every file
// includes, since only the relay frame reader needs it.

#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace vellumtide::json {

// `parse_strict`, except that a repeated key does not fail the read: the
// first value is kept, later ones are read (and bounded) and dropped, and the
// message of the first repeat ("duplicate key \"a\" at line 1, column 10")
// is stored in `repeated_key`, which is left as it was when no key repeats.
Json parse_strict_keeping_first(std::string_view text, std::string& repeated_key, const StrictOptions& options = {});

}  // namespace vellumtide::json
