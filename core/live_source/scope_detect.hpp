#pragma once
// The names a built bundle exports, read from the one export statement the
// bundler writes at the end of the module. Not a parser: a fixed, linear
// rule over the text. Pure; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::live_source::scope_detect {

// The identifiers of the last complete `export { … }` block, each once, in
// order of first appearance. A renamed binding counts by its exported name;
// `default`, `installFrame` and `frameComponent` are not components and are
// left out. Empty when there is no complete block.
std::vector<std::string> extract_named_exports(std::string_view text);

}  // namespace vellumtide::live_source::scope_detect
