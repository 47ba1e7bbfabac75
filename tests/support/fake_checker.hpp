#pragma once
// The text of a fake embedded checker script for the runners' tests.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vellumtide::testing {

// An ES module whose `body` runs once standard input has been read into
// `input`; `writeFileSync` is imported for bodies that record what they saw
// (where the run allows it), `writeSync` for a report on a descriptor.
inline std::string fake_checker(std::string_view body) {
  return fmt::format(
      "import {{ writeFileSync, writeSync }} from 'node:fs';\n"
      "let input = '';\n"
      "process.stdin.on('data', (c) => (input += c));\n"
      "process.stdin.on('end', () => {{\n{}\n}});\n",
      body);
}

}  // namespace vellumtide::testing
