// Reads arbitrary bytes as a manifest, and as a plain YAML value. Reading may refuse the input with a
// YamlReadError; anything else (a crash, a sanitizer report, another
// exception, a hang) is a bug.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/manifest/manifest_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace manifest = vellumtide::live_source::manifest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t recorded = 0;
  try {
    manifest::read_manifest(text, [&](const std::string& path) { recorded += path.size() + 1; });
  } catch (const manifest::YamlReadError& e) {
    if (std::string_view(e.what()).empty())
      __builtin_trap();  // every refusal says why
  }
  manifest::read_plain_value(text);  // the loader's second, plain reading: never throws
  return 0;
}
