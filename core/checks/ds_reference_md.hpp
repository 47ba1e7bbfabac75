#pragma once
// The text of a workspace's `_design-systems/_reference.md`: per design
// system where it comes from, its last validation status, its guidelines,
// its tokens as CSS custom properties and its components with tag names,
// snippets and props. The values are inserted as written, without Markdown
// escaping: the catalog is the design system's own text for agents to read.
// Pure: reads no file, never fails, the same input gives the same bytes.
// Part of the generated documents of `agent_docs`.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/backend/convex_records.hpp"
#include "core/checks/ds_doc.hpp"

namespace vellumtide::agent_docs {

// One design system of the workspace's snapshot, borrowed from the caller.
struct DsEntry {
  struct BuildPhase {
    std::string_view phase;
    double started_at_ms = 0;
  };

  std::string_view slug;
  std::string_view yaml;
  const convex_client::DesignSystemStatus* status = nullptr;
  const convex_client::PublishedBundle* bundle = nullptr;
  std::optional<double> foreign_publish_seen_at;  // epoch ms
  std::optional<BuildPhase> build_phase;          // while a live build runs
};

// The whole document for the entries, in their order (by slug).
std::string ds_reference_md(std::span<const DsEntry> entries);

// Appends the section of one design system whose YAML read as `doc`.
void render_ds(std::string& out, std::string_view slug, const DsDoc& doc,
               const convex_client::DesignSystemStatus* status);

// "_unchecked_", "**OK** (local build, 2024-01-01T00:00:00Z)" or
// "**FAIL** — 2 errors via editor at 2024-01-01T00:00:00Z".
std::string short_status_stamp(const convex_client::DesignSystemStatus* status);

// Who wrote a status, as the documents name it: "editor", "CLI import",
// "local build", else the source itself.
std::string writer_label(std::string_view source);

}  // namespace vellumtide::agent_docs
