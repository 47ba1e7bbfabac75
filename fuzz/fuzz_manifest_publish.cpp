// Publishes arbitrary manifests: the transforms either refuse with an Error
// or give text that reads as YAML and is left as it is when published again.
// Anything else (a crash, a hang, a sanitizer report) is a bug.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/live_source/manifest_reader.hpp"
#include "core/live_source/manifest_text.hpp"

namespace {

namespace manifest = vellumtide::live_source::manifest;

std::optional<std::string> publish(std::string_view text) {
  try {
    return manifest::strip_ci_only_blocks(text);
  } catch (const vellumtide::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A manifest is UTF-8 text.
  if (!vellumtide::text::is_valid_utf8(text))
    return 0;
  if (const std::optional<std::string> published = publish(text)) {
    // Only the original's own byte-order mark is set aside: one further down
    // can reach the start once the lines above it are gone.
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    const std::string_view out = bom ? std::string_view(*published).substr(3) : std::string_view(*published);
    if (!manifest::read_plain_value(out))
      __builtin_trap();  // published text must read
    if (publish(*published) != published)
      __builtin_trap();  // nothing is left to strip
  }
  // The header swap before the strip, as a publish of a live set-up runs.
  publish(manifest::rewrite_import_seed_preamble(text));
  return 0;
}
