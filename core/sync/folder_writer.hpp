#pragma once
// The folder writer: mirrors a project document into its folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "core/sync/serializer.hpp"
#include "core/sync/written_files.hpp"

namespace vellumtide::serializer {

// Mirrors the document into the folder (the layout in serializer.hpp),
// writing a file only when its content changes; stale state sources go to
// _trash/states/. Returns the paths it wrote or, for an empty state over a
// non-empty file, deliberately left (not .sync-state.json, not the trashed
// files).
//
// With `record` (what the engine last wrote to each path) a file changed
// from outside since it was written is left alone, and so is a stale state
// source that does not hold what was written: the engine takes such edits
// into the document before a pass. `conflicts` are files whose edit could
// not be taken, with what each held then: one that still holds it is kept in
// _trash before it is replaced; one saved again since is left for its apply. Without a
// record, or with an empty one (the first pass), a differing non-empty state
// source is kept in _trash before it is replaced. A state whose file cannot
// be written is skipped with a warning.
//
// Files in `busy` (their writer still has them open) are left as they are.
//
// The manifest's lastWriteMs is `stamp_ms` (the caller's pass start), or
// the clock's time. `failed_states` receives how many state files could not
// be written.
//
// Runs under one read transaction: call it while this thread holds no
// transaction on `doc`. Two passes over one folder must not overlap.
std::set<std::filesystem::path> write_ydoc_to_folder(ycrdt::Doc& doc, const std::filesystem::path& project_folder,
                                                     const Clock& clock = system_clock(),
                                                     WrittenFiles* record = nullptr,
                                                     const Conflicts& conflicts = {},
                                                     std::optional<std::uint64_t> stamp_ms = std::nullopt,
                                                     std::size_t* failed_states = nullptr,
                                                     const std::set<std::filesystem::path>& busy = {});

// transitions.json and stickyNotes.json as the writer prints them: the
// normal form an apply of them compares with.
OrderedJson transitions_json(const ycrdt::ArrayRef& transitions, const ycrdt::Txn& txn);
OrderedJson sticky_notes_json(const ycrdt::ArrayRef& notes, const ycrdt::Txn& txn);

}  // namespace vellumtide::serializer
