#pragma once
// The text of a workspace's `_design-systems/_status.md`: per design system
// whether its YAML passed validation, whether a live build runs, when its
// bundle was last published, and the half-steps (an empty palette, a bundle
// without CSS) and publishing conflicts that need attention. Values are
// inserted as written, without Markdown escaping. Pure: the same entries and
// the same `now` give the same bytes. Part of the generated documents of
// `agent_docs`.

#include <cstdint>
#include <span>
#include <string>

#include "core/checks/ds_reference_md.hpp"

namespace vellumtide::agent_docs {

// `now_ms` is the wall clock in epoch milliseconds (read before 1970, it
// counts as 0): it measures build times and the 5-minute window of a
// publisher conflict.
std::string ds_status_md(std::span<const DsEntry> entries, std::int64_t now_ms);

}  // namespace vellumtide::agent_docs
