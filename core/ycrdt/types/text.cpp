#include "core/ycrdt/types/text.hpp"

#include "core/ycrdt/types/shared.hpp"

namespace vellumtide::ycrdt {

namespace {

// Formatting attributes in effect at a position: key -> JSON text.
using Attributes = std::map<std::string, std::string, std::less<>>;

struct Position {
  Item* left = nullptr;
  Item* right = nullptr;
  Attributes attributes;
};

void update_attributes(Attributes& attrs, const ContentFormat& f) {
  if (f.data->json == "null")
    attrs.erase(f.data->key);
  else
    attrs[f.data->key] = f.data->json;
}

// The position after `index` visible units, splitting the item that spans
// it. Starts from the nearest marker when the text has no formatting
// (formats ahead of the position would otherwise be missed).
Position find_position(DocState& doc, TxnState& txn, Branch* b, std::uint64_t index) {
  Position pos;
  pos.right = b->start;
  std::uint64_t at = 0;
  if (!b->has_formatting) {
    const Branch::Marker* best = nullptr;
    std::uint64_t best_distance = index;  // walking from the head
    auto distance = [&](const Branch::Marker& m) { return m.index > index ? m.index - index : index - m.index; };
    if (b->last_marker < b->markers.size() && b->markers[b->last_marker].item != nullptr &&
        distance(b->markers[b->last_marker]) < 64) {
      best = &b->markers[b->last_marker];
      best_distance = distance(*best);
    } else {
      for (const auto& m : b->markers) {
        if (m.item == nullptr)
          continue;
        if (const std::uint64_t d = distance(m); d < best_distance) {
          best = &m;
          best_distance = d;
        }
      }
    }
    if (best != nullptr) {
      Item* r = best->item;
      std::uint64_t count = best->index;
      while (count > index) {
        r = r->left;
        if (r->counted())
          count -= r->length;
      }
      pos.left = r->left;
      pos.right = r;
      at = count;
    }
  }
  std::uint64_t remaining = index - at;
  while (pos.right != nullptr && remaining > 0) {
    Item* r = pos.right;
    if (!r->deleted) {
      if (const auto* f = std::get_if<ContentFormat>(&r->content)) {
        update_attributes(pos.attributes, *f);
      } else {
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

// Remembers that `item` starts after `index` units: moves the nearest marker
// there when it is close, else takes a new slot.
void remember(Branch* b, Item* item, std::uint64_t index) {
  if (b->has_formatting || item == nullptr)
    return;
  auto near = [&](const Branch::Marker& m) {
    return m.item == nullptr || (m.index > index ? m.index - index : index - m.index) < 64;
  };
  if (b->last_marker < b->markers.size() && near(b->markers[b->last_marker])) {
    b->markers[b->last_marker] = Branch::Marker{item, index};
    return;
  }
  for (std::size_t i = 0; i < b->markers.size(); ++i) {
    if (near(b->markers[i])) {
      b->markers[i] = Branch::Marker{item, index};
      b->last_marker = i;
      return;
    }
  }
  if (b->markers.size() < Branch::max_markers) {
    b->last_marker = b->markers.size();
    b->markers.push_back(Branch::Marker{item, index});
    return;
  }
  b->last_marker = b->next_marker;
  b->markers[b->next_marker] = Branch::Marker{item, index};
  b->next_marker = (b->next_marker + 1) % Branch::max_markers;
}

bool is_text_content(const Item* item) {
  return std::holds_alternative<ContentString>(item->content) || std::holds_alternative<ContentEmbed>(item->content) ||
         std::holds_alternative<ContentType>(item->content);
}

}  // namespace

std::uint64_t TextRef::len(const Txn&) const { return branch_->length; }

std::string TextRef::get_string(const Txn&) const {
  std::u16string text;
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
    Item* r = pos.right;
    if (!r->deleted) {
      const auto* f = std::get_if<ContentFormat>(&r->content);
      if (f == nullptr)
        break;
      auto current = pos.attributes.find(f->data->key);
      const std::string& now = current == pos.attributes.end() ? std::string("null") : current->second;
      if (now != f->data->json)
        break;
      update_attributes(pos.attributes, *f);
    }
    pos.left = r;
    pos.right = r->right;
  }
  Item* item = new_local_item(doc, pos.left, pos.right, branch_, nullptr, ContentString{utf8_to_utf16(utf8)});
  // Integration drops the markers; this edit knows how they move.
  std::vector<Branch::Marker> markers = std::move(branch_->markers);
  integrate_item(doc, txn.txn(), item, 0);
  const std::uint64_t added = item->length;
  for (auto& m : markers) {
    if (m.index == index)
      m.item = nullptr;  // before or after the new text: cannot tell, so drop it
    else if (m.index > index)
      m.index += added;
  }
  branch_->markers = std::move(markers);
  remember(branch_, item, index);
}

void TextRef::remove_range(WriteTxn& txn, std::uint64_t index, std::uint64_t length) const {
  if (length == 0)
    return;
  if (index > branch_->length || length > branch_->length - index)
    throw Error("text range " + std::to_string(index) + "+" + std::to_string(length) + " is past the length " +
                std::to_string(branch_->length));
  DocState& doc = txn.state();
  Position pos = find_position(doc, txn.txn(), branch_, index);
  Item* start = pos.right;
  const std::uint64_t removed = length;
  std::vector<Branch::Marker> markers = std::move(branch_->markers);
  for (Item* r = pos.right; r != nullptr && length > 0; r = r->right) {
    if (r->deleted || !is_text_content(r))
      continue;
    if (length < r->length)
      get_item_clean_start(doc, txn.txn(), ID{r->id.client, r->id.clock + length});
    length -= r->length;
    delete_item(doc, txn.txn(), r);
  }
  for (auto& m : markers) {
    if (m.index >= index + removed)
      m.index -= removed;
    else if (m.index > index)
      m.index = index;  // its item was inside the removed range
  }
  branch_->markers = std::move(markers);
  remember(branch_, start, index);
}

}  // namespace vellumtide::ycrdt
