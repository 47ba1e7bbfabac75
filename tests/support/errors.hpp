#pragma once
// What a call throws, as the one-line chain a user would read.

#include <exception>
#include <functional>
#include <string>

#include "core/base/error.hpp"

namespace vellumtide::testing {

// The formatted chain of what `fn` throws; empty when it throws nothing.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const std::exception& e) {
    return format_chain(e);
  }
}

}  // namespace vellumtide::testing
