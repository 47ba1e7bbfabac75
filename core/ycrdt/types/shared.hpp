#pragma once
// Helpers shared by the shared types' sources.

#include "core/ycrdt/utils/doc_state.hpp"
#include "core/ycrdt/value.hpp"

namespace vellumtide::ycrdt {

// Element `k` of an item's content, as a reader sees it.
Value content_value(const Item* item, std::size_t k);
// A new item of this client after `left`, before `right`, in `parent`.
Item* new_local_item(DocState& doc, Item* left, Item* right, Branch* parent, const std::string* parent_sub,
                     Content content);
// Appends `content` (text or plain values) to `left` when a new item of it
// after `left`, before `right`, would merge into `left` when the transaction
// ends: `left` is this client's latest struct and was written in the same
// place. Typing goes this way, without an item made and merged away; the
// document and every update come out the same.
bool append_to_run(DocState& doc, Item* left, Item* right, Branch* parent, Content& content);
// The item whose last visible unit is unit `index - 1`, split there if
// needed; null for index 0. Found through the branch's position index.
Item* item_ending_at(DocState& doc, TxnState& txn, Branch* b, std::uint64_t index);
// Local strings take the lenient conversion (invalid UTF-8 becomes U+FFFD),
// so that what we write always decodes.
Any sanitized(const Any& value);
// Content for a prelim value; a new branch for a prelim type.
Content prelim_content(DocState& doc, const Prelim& prelim);
// Appends value_to_json's text without recursion, however deep types nest.
void append_value_json(const Txn& txn, std::string& out, const Value& value);
// Fills a just-integrated branch with a prelim type's initial content.
void fill_prelim(WriteTxn& txn, const Item* item, const Prelim& prelim);

}  // namespace vellumtide::ycrdt
