// Publishes arbitrary manifests: the transforms either refuse with an Error
// or give text that reads as YAML, keeps the original's lines in their order
// (only whole lines are removed) and is left as it is when published again.
// Anything else (a crash, a hang, a sanitizer report) is a bug.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/manifest/manifest_text.hpp"

namespace {

namespace manifest = vellumtide::live_source::manifest;

std::optional<std::string> publish(std::string_view text) {
  try {
    return manifest::strip_ci_only_blocks(text);
  } catch (const vellumtide::Error&) {
    return std::nullopt;
  }
}

// A line without the carriage returns that end it: each removal of a block
// ends every line with a bare line feed, taking one carriage return off.
std::string_view without_returns(std::string_view line) {
  while (line.ends_with('\r'))
    line.remove_suffix(1);
  return line;
}

// Every line of `out` is a line of `original`, in the same order.
bool lines_kept_in_order(std::string_view original, std::string_view out) {
  const std::vector<std::string_view> from = vellumtide::text::lines(original);
  std::size_t at = 0;
  for (std::string_view line : vellumtide::text::lines(out)) {
    while (at < from.size() && without_returns(from[at]) != without_returns(line))
      ++at;
    if (at == from.size())
      return false;
    ++at;
  }
  return true;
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
    if (!lines_kept_in_order(bom ? text.substr(3) : text, out))
      __builtin_trap();  // a kept line was changed or moved
    if (publish(*published) != published)
      __builtin_trap();  // nothing is left to strip
  }
  // The header swap before the strip, as a publish of a live set-up runs.
  publish(manifest::rewrite_import_seed_preamble(text));
  return 0;
}
