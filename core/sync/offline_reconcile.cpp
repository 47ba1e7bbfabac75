/*
 * Compares the slugs of the last folder write, the source files on disk and the entries of
 * states/_order.json, then rewrites the order file without the states whose files have vanished.
 */
#include "core/sync/offline_reconcile.hpp"

#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/sync/folder_detail.hpp"

namespace vellumtide::serializer {
namespace fs = std::filesystem;

namespace {
using detail::log;
}  // namespace

std::size_t reconcile_offline_deletions(const fs::path& folder) {
  const auto manifest = read_sync_state_manifest(folder);
  if (!manifest)
    return 0;
  const fs::path order_path = folder / "states" / "_order.json";
  if (!detail::has_metadata(order_path))
    return 0;
  const auto scanned = scan_source_slugs(folder / "states");
  if (!scanned) {
    // Taking an unlistable folder for an empty one would drop every state.
    log()->warn("[serializer] cannot list {}; offline deletions not reconciled", (folder / "states").string());
    return 0;
  }
  const std::set<std::string> on_disk(scanned->begin(), scanned->end());
  const std::set<std::string> last_written(manifest->state_slugs.begin(), manifest->state_slugs.end());
  // An order file that yields no list counts as empty here, so nothing is dropped and the file is
  // not rewritten.
  const std::vector<StateOrderEntry> entries = read_state_order(order_path).value_or(std::vector<StateOrderEntry>{});
  OrderedJson kept = OrderedJson::array();
  // With a, b and c in the order, a and b last written and only a on disk, b goes; c stays because
  // the last write did not produce it, so its missing file is no sign of a deletion.
  for (const auto& entry : entries)
    if (!last_written.contains(entry.slug) || on_disk.contains(entry.slug))
      kept.push_back(to_json(entry));
  const std::size_t dropped = entries.size() - kept.size();
  if (dropped == 0)
    return 0;
  atomic_write(order_path, print_json(kept));
  log()->info("[serializer] reconciled {} offline deletion(s) — dropped from _order.json (#189)", dropped);
  return dropped;
}

}  // namespace vellumtide::serializer
