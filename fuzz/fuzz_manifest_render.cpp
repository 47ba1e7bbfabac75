// Renders arbitrary values into a manifest: what is written must load back
// and render to the same bytes, and the publish transforms must give text
// that loads (or refuse with an Error). Anything else is a bug.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/manifest/manifest_render.hpp"
#include "core/manifest/manifest_text.hpp"

namespace {

namespace manifest = vellumtide::live_source::manifest;

// The input as NUL-separated values, taken in turn by the fields below.
struct Values {
  std::vector<std::string_view> all;
  std::size_t next = 0;
  std::string take() { return next < all.size() ? std::string(all[next++]) : std::string(); }
  bool more() const { return next < all.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A manifest is UTF-8 text: bytes that are not UTF-8 have no YAML form.
  if (!vellumtide::text::is_valid_utf8(text))
    return 0;
  Values values;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    values.all.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  manifest::ManifestRenderInput in;
  in.name = values.take();
  in.entry = values.take();
  in.frame_source = values.take();
  in.install.install_command = values.take();
  in.aliases.push_back({values.take(), {manifest::ManifestAliasTarget::Kind::Source, values.take()}});
  in.defines.emplace_back(values.take(), values.take());
  while (values.more())
    in.resolve_conditions.push_back(values.take());

  const std::string rendered = manifest::render_manifest_yaml(in);
  manifest::ManifestRaw raw;
  try {
    raw = manifest::read_manifest(rendered, {});
  } catch (const manifest::YamlReadError&) {
    __builtin_trap();  // what we write must load
  }
  manifest::ManifestRenderInput again;
  again.name = raw.name.value_or("");
  again.entry = raw.build ? raw.build->entry.value_or("") : "";
  again.frame_source = raw.build ? raw.build->frame_source : std::nullopt;
  if (raw.install)
    again.install.install_command = raw.install->install_command;
  for (const manifest::AliasRaw& alias : raw.aliases)
    again.aliases.push_back({alias.name, {manifest::ManifestAliasTarget::Kind::Source, alias.source.value_or("")}});
  for (const manifest::DefineRaw& define : raw.defines)
    again.defines.emplace_back(define.key, define.value);
  again.resolve_conditions = raw.resolve_conditions;
  if (manifest::render_manifest_yaml(again) != rendered)
    __builtin_trap();  // it loads back as written

  try {
    const std::string published = manifest::strip_ci_only_blocks(manifest::rewrite_import_seed_preamble(rendered));
    if (!manifest::read_plain_value(published))
      __builtin_trap();
  } catch (const vellumtide::Error&) {
  }
  return 0;
}
