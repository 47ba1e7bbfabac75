#pragma once
// Internals of a document shared by the module's sources: the struct store,
// the state of an open write transaction, and the operations on items.
// Everything here runs under the document's lock.

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/structs/block.hpp"
#include "core/ycrdt/structs/item.hpp"
#include "core/ycrdt/types/branch.hpp"
#include "core/ycrdt/utils/delete_set.hpp"

namespace vellumtide::ycrdt {

// Per client, its structs in clock order, contiguous from clock 0.
struct StructStore {
  std::unordered_map<std::uint64_t, std::vector<Item*>> clients;

  std::uint64_t state(std::uint64_t client) const {
    auto it = clients.find(client);
    return it == clients.end() || it->second.empty() ? 0 : it->second.back()->end();
  }
  StateVector state_vector() const;
};

// Index of the struct holding `clock`; throws UpdateError when there is none.
std::size_t find_index(const std::vector<Item*>& structs, std::uint64_t clock);

struct PendingStructs {
  StateVector missing;  // lowest missing clock per client that would unblock them
  Bytes update;
};

struct TxnState {
  StateVector before_state;
  DeleteSet delete_set;
  std::vector<Item*> merge_structs;
  bool local = true;
  Origin origin;
};

struct DocState {
  std::atomic<std::uint64_t> client_id{0};  // read without the lock by Doc::client_id
  bool gc = true;
  StructStore store;
  std::deque<Item> items;  // every struct ever made lives here until the document dies
  std::deque<Branch> branches;
  std::map<std::string, Branch*, std::less<>> roots;
  std::set<std::string, std::less<>> keys;
  std::optional<PendingStructs> pending;
  std::optional<Bytes> pending_ds;
  std::vector<std::pair<std::uint64_t, UpdateObserver>> observers;
  std::uint64_t next_observer_id = 1;

  Item* new_item() { return &items.emplace_back(); }
  Branch* new_branch() { return &branches.emplace_back(); }
  const std::string* intern(std::string_view key) { return &*keys.emplace(key).first; }
  Branch* root(std::string_view name);
};

Item* get_item(DocState& doc, const ID& id);
Item* get_item_clean_start(DocState& doc, TxnState& txn, const ID& id);
Item* get_item_clean_end(DocState& doc, TxnState& txn, const ID& id);
void integrate_item(DocState& doc, TxnState& txn, Item* item, std::uint64_t offset);
void delete_item(DocState& doc, TxnState& txn, Item* item);
void gc_item(DocState& doc, Item* item, bool parent_gcd);
// Merges `right` into `left` (its left neighbour in the store) when they
// form one run.
bool merge_items(Item* left, Item* right);
void write_item(Encoder& e, const Item* item, std::uint64_t offset);
// Writes the structs of every client whose state is past `sv`, highest
// client first.
void write_structs_since(Encoder& e, const StructStore& store, const StateVector& sv);
DeleteSet delete_set_of_store(const StructStore& store);

// Decodes, checks and integrates an update (throws, leaving the document
// unchanged, when it does not decode or is inconsistent).
void apply_update_bytes(DocState& doc, TxnState& txn, std::span<const std::uint8_t> bytes);
// Garbage collection, merging of runs and the update of the transaction;
// returns that update when the transaction changed the document.
std::optional<Bytes> cleanup_transaction(DocState& doc, TxnState& txn, bool want_update);

std::uint64_t random_client_id();

}  // namespace vellumtide::ycrdt
