#pragma once
// Whether an inline JavaScript or TypeScript module has a default export, by
// a cheap textual rule over its code with comments and literals blanked.
// Pure; linear in the text, so a hostile manifest source costs little.

#include <string_view>

namespace vellumtide::live_source::export_shape {

// `export default ...`, `export { X as default }`, `export { default } from`,
// `export * as default from` and `export { a, default }` count.
bool has_default_export(std::string_view source);

}  // namespace vellumtide::live_source::export_shape
