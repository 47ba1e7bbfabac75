#pragma once
// The caller's file, line and column, taken through a defaulted argument.
// std::source_location where the compiler supports it (g++); clang 14, used
// by the fuzz build, cannot compile libstdc++'s version, but has the older
// builtins.

#include <string>

#include <fmt/format.h>

#if !defined(__clang__)
#include <source_location>
#endif

namespace vellumtide {

struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
#else
  static constexpr SourceLocation current(std::source_location at = std::source_location::current()) noexcept {
    return SourceLocation{at.file_name(), at.line(), at.column()};
  }
#endif
};

// "file:line:col"
inline std::string to_string(const SourceLocation& location) {
  return fmt::format("{}:{}:{}", location.file, location.line, location.column);
}

}  // namespace vellumtide
