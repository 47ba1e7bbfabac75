#pragma once
// State files made while no engine ran, taken into the document.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/sync/disk_apply.hpp"
#include "core/sync/serializer.hpp"

namespace vellumtide::serializer {

// A file taken into the document, with the text taken. The caller records
// it as the folder's own: a file out of slug form ("HomePage.jsx") is then
// moved to _trash once its state is written under its slug name, and is not
// adopted again at the next rescan.
struct Adopted {
  std::filesystem::path path;
  std::string text;
};

// Takes state files that neither the document nor the last folder write
// knows (created while no engine ran) into the document. `pids` as for
// apply_state_code.
std::vector<Adopted> adopt_orphans_from_disk(ycrdt::Doc& doc, const std::filesystem::path& project_folder,
                                             StatePids* pids = nullptr);

// The same over a listing already made: `slugs` as scan_source_slugs gives
// them for the states folder, `known` as doc_source_slugs gives them for the
// document. The last folder write is read only when some slug is unknown.
std::vector<Adopted> adopt_orphans(ycrdt::Doc& doc, const std::filesystem::path& project_folder,
                                   const std::vector<std::string>& slugs, const std::set<std::string>& known,
                                   StatePids* pids = nullptr);

}  // namespace vellumtide::serializer
