/*
 * Resolves IDs to items by finding the client's structs, then searching them by clock; the clean
 * variants also split an item at the requested clock and store its right part. Root types are
 * created on first lookup.
 */
#include "core/ycrdt/utils/doc_state.hpp"

namespace vellumtide::ycrdt {

Branch* DocState::root(std::string_view name) {
  auto it = roots.find(name);
  if (it != roots.end())
    return it->second;
  Branch* b = new_branch();
  b->root_name = std::string(name);
  roots.emplace(std::string(name), b);
  return b;
}

namespace {

// Out of line: the lookup that may fail runs several times a struct.
[[noreturn]] __attribute__((cold, noinline)) void fail_no_struct(std::uint64_t clock) {
  throw UpdateError("no struct holds clock " + std::to_string(clock));
}

}  // namespace

std::size_t find_index(const ClientStructs& structs, std::uint64_t clock) {
  const std::size_t index = structs.find(clock);
  if (index == ClientStructs::npos)
    fail_no_struct(clock);
  return index;
}

StateVector StructStore::state_vector() const {
  StateVector sv;
  // A client may be present with no structs, and back() needs one.
  for (const auto& [client, structs] : clients)
    if (!structs.empty())
      sv[client] = structs.back()->end();
  return sv;
}

Item* get_item(DocState& doc, const ID& id) {
  auto it = doc.store.clients.find(id.client);
  if (it == doc.store.clients.end())
    throw UpdateError("unknown client " + std::to_string(id.client));
  return it->second[find_index(it->second, id.clock)];
}

Item* get_item_clean_start(DocState& doc, TxnState& txn, const ID& id) {
  // An unknown client throws std::out_of_range here, where get_item throws UpdateError.
  auto& structs = doc.store.structs_at(id.client);
  const std::size_t index = find_index(structs, id.clock);
  Item* s = structs[index];
  // A gc struct is never split, so the result may start before `id`.
  if (s->id.clock < id.clock && !s->gc) {
    Item* right = split_item(doc, txn, s, id.clock - s->id.clock);
    // Directly after `s`, which keeps the structs in clock order.
    structs.insert(index + 1, right);
    return right;
  }
  return s;
}

Item* get_item_clean_end(DocState& doc, TxnState& txn, const ID& id) {
  auto& structs = doc.store.structs_at(id.client);
  const std::size_t index = find_index(structs, id.clock);
  Item* s = structs[index];
  if (id.clock != s->end() - 1 && !s->gc) {
    // The +1 keeps `id` in the left part: for clocks 10 to 14 and id 12, the offset is 3, leaving
    // 10 to 12.
    Item* right = split_item(doc, txn, s, id.clock - s->id.clock + 1);
    structs.insert(index + 1, right);
  }
  return s;
}

}  // namespace vellumtide::ycrdt
