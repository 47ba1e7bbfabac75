#pragma once
// Line-based edits of a manifest's text before it is published: the build
// blocks stripped, a header seeded by a live set-up swapped for the CI one.
// The edits are line-based, so the comments and layout of every kept line
// survive byte for byte; the stripped text is then checked with the reader.
// Pure.

#include <string>
#include <string_view>

namespace vellumtide::live_source::manifest {

// The header a published CI manifest carries (437 bytes).
extern const std::string_view kCiManifestHeader;

// Removes the first top-level block of `key`: its line and the empty or
// indented lines after it (for `build`, also a comment run above it that
// holds the ejection marker).
std::string strip_top_level_block(std::string_view text, std::string_view key);

// The manifest without the blocks only the build reads. Throws Error when
// the result would not load as YAML or still holds a build-only block (one
// written in flow style, with a quoted key, or as `build :`).
std::string strip_ci_only_blocks(std::string_view text);

// The text with a header seeded by a live set-up replaced by the CI header;
// any other text unchanged.
std::string rewrite_import_seed_preamble(std::string_view text);

}  // namespace vellumtide::live_source::manifest
