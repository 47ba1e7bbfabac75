// Reads arbitrary bytes as a design system's YAML and renders both workspace
// documents from it. Reading may refuse the input with a YamlReadError; the
// documents never throw. Anything else (a crash, a sanitizer report, another
// exception, a hang) is a bug.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/backend/convex_records.hpp"
#include "core/checks/ds_doc.hpp"
#include "core/checks/ds_reference_md.hpp"
#include "core/checks/ds_status_md.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent_docs = vellumtide::agent_docs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    agent_docs::read_ds_doc(text);
  } catch (const vellumtide::live_source::manifest::YamlReadError& e) {
    if (std::string_view(e.what()).empty())
      __builtin_trap();  // every refusal says why
  }
  vellumtide::convex_client::DesignSystemStatus status;
  vellumtide::convex_client::PublishedBundle bundle;
  bundle.css_bytes = 0;
  const agent_docs::DsEntry entries[] = {
      {.slug = "fuzz", .yaml = text},
      {.slug = "fuzz-checked", .yaml = text, .status = &status, .bundle = &bundle, .foreign_publish_seen_at = 0.0},
  };
  agent_docs::ds_reference_md(entries);
  agent_docs::ds_status_md(entries, 1'700'000'000'000);
  return 0;
}
