/*
 * Brings state files into the document when neither it nor the last folder write knows their
 * slugs. The first function gathers the document's slugs and the folder listing, and the second
 * filters them, reads each remaining file and applies it, returning what was taken.
 */
#include "core/sync/orphan_adoption.hpp"

#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/sync/disk_apply.hpp"
#include "core/sync/folder_detail.hpp"
#include "core/sync/written_files.hpp"

namespace vellumtide::serializer {
namespace fs = std::filesystem;

namespace {
using detail::log;
}  // namespace

std::vector<Adopted> adopt_orphans_from_disk(ycrdt::Doc& doc, const fs::path& folder, StatePids* pids) {
  const std::set<std::string> known = doc_source_slugs(doc);
  const auto slugs = scan_source_slugs(folder / "states");
  if (!slugs) {
    log()->warn("[serializer] cannot list {}; no state adopted", (folder / "states").string());
    return {};
  }
  return adopt_orphans(doc, folder, *slugs, known, pids);
}

std::vector<Adopted> adopt_orphans(ycrdt::Doc& doc, const fs::path& folder, const std::vector<std::string>& slugs,
                                   const std::set<std::string>& known, StatePids* pids) {
  std::vector<const std::string*> unknown;
  for (const auto& slug : slugs)
    if (!known.contains(slug))
      unknown.push_back(&slug);
  if (unknown.empty())
    return {};  // the usual case: no need to read the last folder write
  StatePids own_pids;
  if (pids == nullptr)
    pids = &own_pids;  // one index for every adoption of the pass
  const auto manifest = read_sync_state_manifest(folder);
  // Without a manifest the set is empty, so every unknown slug is tried.
  const std::set<std::string> last_written =
      manifest ? std::set<std::string>(manifest->state_slugs.begin(), manifest->state_slugs.end())
               : std::set<std::string>();
  const detail::Extensions exts = detail::extensions_of(doc);
  std::vector<Adopted> adopted;
  for (const std::string* slug : unknown) {
    // The last write produced this slug's file but the document no longer has the state, so the
    // file is a leftover; adopting it would bring a deleted state back.
    if (last_written.contains(*slug))
      continue;
    const auto path = detail::state_source_path(folder, *slug, exts);
    if (!path)
      continue;
    const OnDisk disk = read_back(*path);
    if (!disk.readable)
      continue;
    log()->info("[serializer] adopting unsynced state '{}' from disk (issue #178)", *slug);
    // The text returned is the one that was applied, not a second read, so a save in between is
    // not mistaken for adopted content.
    if (apply_state_code(doc, folder, *slug, disk.bytes, std::nullopt, pids))
      adopted.push_back({*path, disk.bytes});
  }
  return adopted;
}

}  // namespace vellumtide::serializer
