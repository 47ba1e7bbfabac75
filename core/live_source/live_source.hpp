#pragma once
// Small questions about design-system YAML texts that the workspace engine
// and the live commands ask. Stateless; safe from any thread.

#include <string_view>

namespace vellumtide::live_source {

// True when a top-level `source:` block holds `kind: live` or `live: true`
// (exact, unquoted values); any other top-level key ends the block. A line
// scan, not a YAML parse: it never fails.
bool yaml_is_live_source(std::string_view yaml);

// The kind of source the top-level `source:` block declares: "live", "none",
// "css", "npm" or "host", from its first entry that says so (`kind: <word>`,
// `live|none|css: true`, or any `npm:` or `host:` entry), else "unknown". The
// same line scan as above.
std::string_view yaml_source_kind(std::string_view yaml);

}  // namespace vellumtide::live_source
