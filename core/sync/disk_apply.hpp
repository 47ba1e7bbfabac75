#pragma once
// Disk to document: each operation reads one file of the folder and changes
// the document to match it in one transaction with origin `vt-local`. None
// fails: a missing, unreadable or unparsable file changes nothing, and so does
// a file whose content the document already holds (no transaction is opened
// then, so concurrent remote edits keep their identity).
//
// Call them while this thread holds no transaction on `doc`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sync/jsx_sanitize.hpp"

#include "core/sync/serializer.hpp"

namespace vellumtide::serializer {

// State sources larger than this are left out of the document.
inline constexpr std::size_t kMaxStateSourceBytes = 16u << 20;

// Elements (states, transitions, sticky notes) and bytes of state code one
// apply may bring into the document; past them it is refused with a warning,
// so a small hostile _order.json (one large file named many times) cannot
// cost gigabytes or push a huge update.
inline constexpr std::size_t kMaxApplyElements = 100'000;
inline constexpr std::size_t kMaxApplyBytes = 64u << 20;

// The element ids (`data-pid`) of each state's code, by state id, kept from
// one state apply to the next while the document gains nothing else, so a
// pass applying many sources reads every state's code once, not once per
// apply. Not thread-safe: the engine keeps one under its folder lock and
// resets it at every pass. Content removed by a collaborator meanwhile (which
// adds nothing to the state vector) can leave an id here until the reset;
// that costs at most a renumbered id, never a lost edit.
class StatePids {
 public:
  void reset();
  // Brings the index up to the document's, unless it was taken at this state
  // vector.
  void refresh(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn);
  // Whether a state other than `state_id` holds the id.
  bool used_elsewhere(std::string_view pid, const std::string& state_id) const;
  // The state's code is `code` now, committed in the transaction `txn`.
  void update(const std::string& state_id, std::string_view code, const ycrdt::Txn& txn);
  // states/_order.json as read_state_order gives it (empty when absent or
  // invalid), read each time but parsed again only when its bytes changed:
  // every state apply of a pass looks its entry up there.
  const std::vector<StateOrderEntry>& state_order(const std::filesystem::path& path);

 private:
  void clear_pids();
  void add(const std::string& state_id, std::string_view code);

  bool valid_ = false;
  ycrdt::StateVector taken_at_;
  std::unordered_map<std::string, jsx_sanitize::PidSet> by_state_;
  std::map<std::string, std::size_t, std::less<>> holders_;  // id -> states that hold it
  bool order_read_ = false;
  std::optional<std::string> order_text_;  // the order file's bytes at the last parse, if readable
  std::vector<StateOrderEntry> order_;
};

// Each apply returns whether the file's content is in the document now:
// false for a file it cannot take (missing, unreadable, too large, not
// UTF-8, invalid). The `*_from_disk` forms read the file themselves, inside
// the folder and without following a link; the others take the bytes the
// caller read, so what is applied is exactly what was compared.

// With `base` (the text the user's editor loaded) the JSON files apply only
// what the user changed relative to it: the fields of project.json, the
// elements (by id) of transitions.json and stickyNotes.json and the fields
// changed in them, and in _order.json the states added, moved or changed and
// the removal of states the base listed; what a collaborator changed
// meanwhile stays. Without one the file is taken whole.

// project.json: "name", "goal", "description", "designSystemId" (strings)
// and "version" (a number) where they differ from meta.
bool apply_meta(ycrdt::Doc& doc, std::string_view text, std::optional<std::string_view> base = std::nullopt);
bool apply_meta_from_disk(ycrdt::Doc& doc, const std::filesystem::path& project_folder);
// states/<slug>.<ext> (or the other extension) into its state's code, after
// `sanitize_state_jsx`. The state is the _order.json entry of the slug, else
// the document state whose computed slug it is; only when neither exists is
// a new state appended. With `base` (what the engine last wrote to the file,
// the text the user's editor loaded) the user's edit of it is applied to the
// state's current text (`merge_three_way`); without, the text becomes the
// file's by the smallest edit.
// `pids` is the caller's index of the states' element ids; null: one of
// this call's own.
bool apply_state_code(ycrdt::Doc& doc, const std::filesystem::path& project_folder, std::string_view slug,
                      std::string_view source, std::optional<std::string_view> base, StatePids* pids = nullptr);
bool apply_state_code_from_disk(ycrdt::Doc& doc, const std::filesystem::path& project_folder, std::string_view slug,
                                StatePids* pids = nullptr);
// transitions.json / stickyNotes.json (a JSON array of at most
// kMaxApplyElements) rebuild their root array.
bool apply_transitions(ycrdt::Doc& doc, std::string_view text, std::optional<std::string_view> base = std::nullopt);
bool apply_transitions_from_disk(ycrdt::Doc& doc, const std::filesystem::path& project_folder);
bool apply_sticky_notes(ycrdt::Doc& doc, std::string_view text, std::optional<std::string_view> base = std::nullopt);
bool apply_sticky_notes_from_disk(ycrdt::Doc& doc, const std::filesystem::path& project_folder);
// states/_order.json (valid) rebuilds "states" in its order, carrying code by
// id; an id the document lacks takes the code of its file, each file read
// once. Refused, with a warning, for an id listed twice and past
// kMaxApplyElements entries or kMaxApplyBytes of code from files.
bool apply_states_order(ycrdt::Doc& doc, const std::filesystem::path& project_folder, std::string_view text,
                        std::optional<std::string_view> base = std::nullopt);
bool apply_states_order_from_disk(ycrdt::Doc& doc, const std::filesystem::path& project_folder);

// The change from `base` to `edited` made to `current`, another descendant
// of `base`, line by line as diff3 merges: a stretch only one side changed
// takes that side's lines, one both changed alike is taken once, and where
// both changed it differently each side's new lines stay (`current`'s
// first, a line both added once) and the base lines there go. Characters
// are merged only within a single line both changed at places apart; lines
// are never cut or run together. When `current` is `base` this is `edited`.
std::string merge_three_way(std::string_view base, std::string_view current, std::string_view edited);

// Steps of the text difference per apply (see myers_diff::Options); past
// them the rest of a text is replaced as one block.
inline constexpr std::uint64_t kMaxDiffSteps = 50'000'000;

// Edits `text` (holding `old_content`) into `new_content` with the fewest
// UTF-16 unit deletions and insertions; replaces it whole, with a warning,
// when the result reads back different (a split surrogate pair).
void apply_text_diff(ycrdt::WriteTxn& txn, const ycrdt::TextRef& text, std::string_view old_content,
                     std::string_view new_content);

}  // namespace vellumtide::serializer
