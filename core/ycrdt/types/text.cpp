/*
 * Reads and edits a text kept as a linked list of items, where deleted items and formats stay in
 * the list but take up no offset. Both edits check their range, then call find_position to turn an
 * offset into a pair of neighbours, splitting an item if the offset falls inside it. Insertion
 * then grows the left neighbour or integrates a new item between the two, while removal walks
 * right from there and deletes whole items.
 */
#include "core/ycrdt/types/text.hpp"

#include "core/ycrdt/types/shared.hpp"

namespace vellumtide::ycrdt {

namespace {

// Formatting attributes in effect at a position: key -> JSON text.
using Attributes = std::map<std::string, std::string, std::less<>>;

// A gap between two neighbours in the list. A null `left` means the head, a null `right` the tail.
// The attributes are filled only when the branch has formatting.
struct Position {
  Item* left = nullptr;
  Item* right = nullptr;
  Attributes attributes;
};

// A JSON null ends an attribute, so it is removed rather than stored; a missing key and "null"
// mean the same.
void update_attributes(Attributes& attrs, const ContentFormat& f) {
  if (f.data->json == "null")
    attrs.erase(f.data->key);
  else
    attrs[f.data->key] = f.data->json;
}

// The position after `index` visible units, splitting the item that spans
// it. Without formatting the position index finds it; with formatting the
// attributes in effect there are only known by a walk from the head.
Position find_position(DocState& doc, TxnState& txn, Branch* b, std::uint64_t index) {
  Position pos;
  if (!b->has_formatting) {
    pos.left = item_ending_at(doc, txn, b, index);
    pos.right = pos.left != nullptr ? pos.left->right : b->start;
    return pos;
  }
  pos.right = b->start;
  std::uint64_t remaining = index;
  // Stops as soon as the count is used up, so deleted items and formats right at the boundary stay
  // to the right. insert decides which of them to step over.
  while (pos.right != nullptr && remaining > 0) {
    ++doc.work.struct_visits;
    Item* r = pos.right;
    if (!r->deleted) {
      if (const auto* f = std::get_if<ContentFormat>(&r->content)) {
        update_attributes(pos.attributes, *f);
      } else {
        // The split shortens `r` to `remaining` units, so the subtraction below reaches exactly 0.
        // With 3 remaining in an item of 8, `r` keeps 3 and its other 5 become the item to the
        // right.
        if (remaining < r->length)
          get_item_clean_start(doc, txn, ID{r->id.client, r->id.clock + remaining});
        remaining -= r->length;
      }
    }
    pos.left = r;
    pos.right = r->right;
  }
  return pos;
}

// The kinds that take up offsets in a text. Formats are not among them, so removing a range leaves
// them in the list.
bool is_text_content(const Item* item) {
  return std::holds_alternative<ContentString>(item->content) || std::holds_alternative<ContentEmbed>(item->content) ||
         std::holds_alternative<ContentType>(item->content);
}

}  // namespace

std::uint64_t TextRef::len(const Txn&) const { return branch_->length; }

std::string TextRef::get_string(const Txn&) const {
  std::u16string text;
  // Collects UTF-16 first and converts once at the end, so a surrogate pair split across two items
  // is still joined into one character. Embeds and nested types add nothing, though they count in
  // len.
  for (const Item* it = branch_->start; it != nullptr; it = it->right)
    if (!it->deleted)
      if (const auto* s = std::get_if<ContentString>(&it->content))
        text += s->text;
  return utf16_to_utf8(text);
}

void TextRef::insert(WriteTxn& txn, std::uint64_t index, std::string_view utf8) const {
  if (utf8.empty())
    return;
  if (index > branch_->length)
    throw Error("text index " + std::to_string(index) + " is past the length " + std::to_string(branch_->length));
  DocState& doc = txn.state();
  Position pos = find_position(doc, txn.txn(), branch_, index);
  // Step over deleted items and formats already in effect, so the new text
  // takes the attributes around it, as yjs does.
  while (pos.right != nullptr) {
    ++doc.work.struct_visits;
    Item* r = pos.right;
    if (!r->deleted) {
      const auto* f = std::get_if<ContentFormat>(&r->content);
      if (f == nullptr)
        break;
      auto current = pos.attributes.find(f->data->key);
      // An attribute not in effect compares as "null", so a format that ends it again changes
      // nothing and is stepped over.
      const std::string& now = current == pos.attributes.end() ? std::string("null") : current->second;
      if (now != f->data->json)
        break;
      update_attributes(pos.attributes, *f);
    }
    pos.left = r;
    pos.right = r->right;
  }
  Content content = ContentString{TextRun(utf8_to_utf16(utf8))};
  // Must come after the stepping above, which settles the neighbours that decide whether the run
  // can grow.
  if (append_to_run(doc, pos.left, pos.right, branch_, content))
    return;
  Item* item = new_local_item(doc, pos.left, pos.right, branch_, nullptr, std::move(content));
  integrate_item(doc, txn.txn(), item, 0);
}

void TextRef::remove_range(WriteTxn& txn, std::uint64_t index, std::uint64_t length) const {
  if (length == 0)
    return;
  // The index is tested first, so the subtraction cannot wrap, as adding index and length could.
  if (index > branch_->length || length > branch_->length - index)
    throw Error("text range " + std::to_string(index) + "+" + std::to_string(length) + " is past the length " +
                std::to_string(branch_->length));
  DocState& doc = txn.state();
  Position pos = find_position(doc, txn.txn(), branch_, index);
  for (Item* r = pos.right; r != nullptr && length > 0; r = r->right) {
    ++doc.work.struct_visits;
    if (r->deleted || !is_text_content(r))
      continue;
    // Cuts the last item so that only its first `length` units go: with 2 left to remove from an
    // item of 6, `r` keeps 2 and is deleted, and the other 4 live on.
    if (length < r->length)
      get_item_clean_start(doc, txn.txn(), ID{r->id.client, r->id.clock + length});
    length -= r->length;
    delete_item(doc, txn.txn(), r);
  }
}

}  // namespace vellumtide::ycrdt
