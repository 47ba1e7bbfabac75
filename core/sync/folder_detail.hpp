#pragma once
// Readers shared by the folder's translation units (disk apply, orphan
// adoption, offline reconciliation); nothing outside core/sync includes this.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/logging.hpp"
#include "core/ycrdt/doc.hpp"

namespace vellumtide::serializer::detail {

// The folder writer's logger, shared by its translation units.
std::shared_ptr<logging::Logger> log();

// Whether the path (following links) can be stat'ed.
bool has_metadata(const std::filesystem::path& path);

// A state source of at most kMaxStateSourceBytes of valid UTF-8; absent on
// anything else.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The state file extension of the document and the other one.
struct Extensions {
  std::string ext;
  std::string other;
};
Extensions extensions_of(ycrdt::Doc& doc);

// states/<slug>.<ext>, or .<other> when the first has no metadata. Slugs may
// come from files agents write: a name that is not one plain file name, or
// that resolves out of states/ through a link, gives absent.
std::optional<std::filesystem::path> state_source_path(const std::filesystem::path& folder, std::string_view slug,
                                                       const Extensions& exts);
std::optional<std::string> read_state_source(const std::filesystem::path& folder, std::string_view slug,
                                             const Extensions& exts);

}  // namespace vellumtide::serializer::detail
