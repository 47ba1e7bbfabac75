/*
 * Keeps one current item per key in the branch's map, and a write links a new item after the one
 * it replaces. A removed key keeps its entry with a deleted item, so the reads test that flag as
 * well as the lookup.
 */
#include "core/ycrdt/types/map.hpp"

#include "core/ycrdt/types/shared.hpp"

namespace vellumtide::ycrdt {

std::optional<Value> MapRef::get(const Txn&, std::string_view key) const {
  auto it = branch_->map.find(key);
  if (it == branch_->map.end() || it->second->deleted)
    return std::nullopt;
  // The last unit of an item is the value that counts: an item of length 3 is read at offset 2.
  return content_value(it->second, it->second->length - 1);
}

bool MapRef::contains(const Txn&, std::string_view key) const {
  auto it = branch_->map.find(key);
  return it != branch_->map.end() && !it->second->deleted;
}

std::uint64_t MapRef::len(const Txn&) const {
  std::uint64_t n = 0;
  for (const auto& [key, item] : branch_->map)
    n += item->deleted ? 0 : 1;
  return n;
}

std::vector<std::pair<std::string, Value>> MapRef::entries(const Txn&) const {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [key, item] : branch_->map)
    if (!item->deleted)
      out.emplace_back(key, content_value(item, item->length - 1));
  return out;
}

void MapRef::insert(WriteTxn& txn, std::string_view key, Prelim value) const {
  DocState& doc = txn.state();
  // Looked up in the same sanitized form that is interned below, so that `left` is the item of the
  // key being written, even a deleted one.
  auto it = branch_->map.find(sanitize_utf8(key));
  Item* left = it == branch_->map.end() ? nullptr : it->second;
  Item* item =
      new_local_item(doc, left, nullptr, branch_, doc.intern(sanitize_utf8(key)), prelim_content(doc, value));
  integrate_item(doc, txn.txn(), item, 0);
  fill_prelim(txn, item, value);
}

void MapRef::remove(WriteTxn& txn, std::string_view key) const {
  auto it = branch_->map.find(key);
  if (it != branch_->map.end())
    delete_item(txn.state(), txn.txn(), it->second);
}

std::string MapRef::to_json(const Txn& txn) const { return value_to_json(txn, Value{*this}); }

}  // namespace vellumtide::ycrdt
