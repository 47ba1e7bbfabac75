/*
 * Turns visible positions into items and edits the list around them. Lookups by index go through
 * the branch's position index, while appends and inserts both end in insert_after, which needs
 * only the item to the left. Deleted items can stay linked in the list, so a removal has to step
 * over them.
 */
#include "core/ycrdt/types/array.hpp"

#include "core/ycrdt/types/shared.hpp"

namespace vellumtide::ycrdt {

std::uint64_t ArrayRef::len(const Txn&) const { return branch_->length; }

std::optional<Value> ArrayRef::get(const Txn&, std::uint64_t index) const {
  const auto [item, offset] = branch_->positions().find(index);
  if (item == nullptr)
    return std::nullopt;
  return content_value(item, offset);
}

std::vector<Value> ArrayRef::values(const Txn&) const {
  std::vector<Value> out;
  for (const Item* it = branch_->start; it != nullptr; it = it->right)
    if (it->counted())
      for (std::uint64_t k = 0; k < it->length; ++k)
        out.push_back(content_value(it, k));
  return out;
}

void ArrayRef::push_back(WriteTxn& txn, Prelim value) const {
  std::vector<Prelim> values;
  values.push_back(std::move(value));
  push_back(txn, std::move(values));
}

namespace {

// Writes the values after `left` (at the head when null); consecutive plain
// values share one item, as in yjs.
void insert_after(WriteTxn& txn, Branch* branch, Item* left, const std::vector<Prelim>& values) {
  DocState& doc = txn.state();
  Item* right = left != nullptr ? left->right : branch->start;
  std::vector<Any> plain;
  // Flushes the buffered values, either onto the run ending at `left` or as a new item that
  // becomes `left`. `right` never changes, since everything is written between the two original
  // neighbours.
  auto pack_plain = [&]() {
    if (plain.empty())
      return;
    Content content = ContentAny{AnyList(std::move(plain))};
    plain.clear();
    if (append_to_run(doc, left, right, branch, content))
      return;  // `left` stays the last item written
    Item* item = new_local_item(doc, left, right, branch, nullptr, std::move(content));
    integrate_item(doc, txn.txn(), item, 0);
    left = item;
  };
  for (const Prelim& value : values) {
    if (const Any* any = std::get_if<Any>(&value.v); any != nullptr && !any->is<Bytes>()) {
      plain.push_back(*any);
      continue;
    }
    // Flushing first keeps the order: 1, 2, bytes, 3 gives a run of 1 and 2, then the bytes item,
    // then 3 from the final flush.
    pack_plain();
    Item* item = new_local_item(doc, left, right, branch, nullptr, prelim_content(doc, value));
    integrate_item(doc, txn.txn(), item, 0);
    fill_prelim(txn, item, value);
    left = item;
  }
  pack_plain();
}

}  // namespace

void ArrayRef::push_back(WriteTxn& txn, std::vector<Prelim> values) const {
  // The index also holds deleted items, with a count of zero, so this is the true end of the list
  // and not the last visible value.
  insert_after(txn, branch_, branch_->positions().last(), values);
}

void ArrayRef::insert(WriteTxn& txn, std::uint64_t index, std::vector<Prelim> values) const {
  if (index > branch_->length)
    throw Error("array index " + std::to_string(index) + " is past the length " + std::to_string(branch_->length));
  insert_after(txn, branch_, item_ending_at(txn.state(), txn.txn(), branch_, index), values);
}

void ArrayRef::remove_range(WriteTxn& txn, std::uint64_t index, std::uint64_t length) const {
  if (length == 0)
    return;
  // Compared by subtraction because index + length could wrap around and pass the check.
  if (index > branch_->length || length > branch_->length - index)
    throw Error("array range " + std::to_string(index) + "+" + std::to_string(length) + " is past the length " +
                std::to_string(branch_->length));
  DocState& doc = txn.state();
  TxnState& t = txn.txn();
  Item* left = item_ending_at(doc, t, branch_, index);
  Item* n = left != nullptr ? left->right : branch_->start;
  while (length > 0 && n != nullptr) {
    ++doc.work.struct_visits;
    if (!n->deleted) {
      // Cuts the item so that only its first part goes: removing 2 units from an item of 5 at
      // clock 10 splits it at clock 12, and `n` keeps 2.
      if (length < n->length)
        get_item_clean_start(doc, t, ID{n->id.client, n->id.clock + length});
      delete_item(doc, t, n);
      length -= n->length;
    }
    n = n->right;
  }
}

std::string ArrayRef::to_json(const Txn& txn) const { return value_to_json(txn, Value{*this}); }

}  // namespace vellumtide::ycrdt
