#pragma once
// Internals of a document shared by the module's sources: the struct store
// and its lookups, the state of an open write transaction, and the storage of
// items. Everything here runs under the document's lock; the operations on
// items are in structs/item.hpp, the end of a transaction in transaction.hpp,
// remote updates in apply.hpp.

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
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
#include "core/ycrdt/utils/pages.hpp"

namespace vellumtide::ycrdt {

// Client clocks as a small sorted vector: a transaction takes one at its
// start, and most documents have few clients.
struct ClockVector {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::uint64_t get(std::uint64_t client) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), client,
                               [](const auto& e, std::uint64_t c) { return e.first < c; });
    return it != entries.end() && it->first == client ? it->second : 0;
  }
};

// One client's structs in clock order, each starting where the one before it
// ends.
class ClientStructs {
 public:
  using const_iterator = std::vector<Item*, PagesAllocator<Item*>>::const_iterator;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Item* operator[](std::size_t i) const { return items_[i]; }
  Item* front() const { return items_.front(); }
  Item* back() const { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  void reserve(std::size_t n) { items_.reserve(n); }
  void push_back(Item* s) { items_.push_back(s); }
  void insert(std::size_t index, Item* s) { items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), s); }
  void erase(std::size_t first, std::size_t last) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.begin() + static_cast<std::ptrdiff_t>(last));
  }
  // Index of the struct holding `clock`, or npos. (A parallel array of start
  // clocks made this search cheaper but doubled the bytes moved by every
  // split and merge in the middle, which local editing does all the time.)
  // Clocks grow about evenly with the index, so the search first probes where
  // the clock would sit if the structs between the bounds were of one length,
  // then a little past it by twice the distance left, so that both bounds
  // close in: a handful of probes where halving takes about twenty, each of
  // which misses the cache. After three rounds it halves, so the worst case
  // stays logarithmic.
  std::size_t find(std::uint64_t clock) const {
    std::size_t lo = 0, hi = items_.size();  // the struct is in [lo, hi)
    if (hi == 0)
      return npos;
    std::uint64_t lo_clock = 0;
    std::uint64_t hi_clock = items_.back()->end();
    if (clock >= hi_clock)
      return npos;
    // Narrows [lo, hi) by the struct at `i`; true when it holds the clock.
    auto probe = [&](std::size_t i) {
      const Item* s = items_[i];
      if (s->end() <= clock) {
        lo = i + 1;
        lo_clock = s->end();
      } else if (s->id.clock > clock) {
        hi = i;
        hi_clock = s->id.clock;
      } else {
        lo = i;
        return true;
      }
      return false;
    };
    for (int round = 0; round < 3 && lo < hi; ++round) {
      const double per_clock = static_cast<double>(hi - lo) / static_cast<double>(hi_clock - lo_clock);
      const auto guess = static_cast<std::size_t>(static_cast<double>(clock - lo_clock) * per_clock);
      if (probe(std::min(hi - 1, lo + guess)))
        return lo;
      if (lo >= hi)
        break;
      // Overshoot on purpose, towards the side the clock is on.
      const std::uint64_t left_clocks = clock < lo_clock ? 0 : clock - lo_clock;
      const auto ahead = static_cast<std::size_t>(static_cast<double>(left_clocks) * per_clock);
      const auto behind = static_cast<std::size_t>(static_cast<double>(hi_clock - clock) * per_clock);
      const std::size_t next = ahead <= behind ? std::min(hi - 1, lo + 2 * ahead + 1)
                                               : hi - std::min(hi - lo, 2 * behind + 2);
      if (probe(next))
        return lo;
    }
    while (lo < hi)
      if (probe(lo + (hi - lo) / 2))
        return lo;
    return npos;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  std::vector<Item*, PagesAllocator<Item*>> items_;
};

// Per client, its structs in clock order, contiguous from clock 0.
struct StructStore {
  std::unordered_map<std::uint64_t, ClientStructs> clients;

  void clocks(ClockVector& out) const {
    out.entries.clear();
    for (const auto& [client, structs] : clients)
      if (!structs.empty())
        out.entries.emplace_back(client, structs.back()->end());
    std::sort(out.entries.begin(), out.entries.end());
  }
  std::uint64_t state(std::uint64_t client) const {
    auto it = clients.find(client);
    return it == clients.end() || it->second.empty() ? 0 : it->second.back()->end();
  }
  StateVector state_vector() const;
};

// Index of the struct holding `clock`; throws UpdateError when there is none.
std::size_t find_index(const ClientStructs& structs, std::uint64_t clock);

struct PendingStructs {
  StateVector missing;  // lowest missing clock per client that would unblock them
  Bytes update;
};

struct TxnState {
  ClockVector before_state;
  DeleteSet delete_set;
  std::vector<Item*> merge_structs;
  bool local = true;
  Origin origin;
};

// Stable storage for many small objects: chunks of a fixed number, never
// moved; objects given back are reused before a chunk grows. (A deque
// allocates every few items.)
template <class T, std::size_t ChunkSize = 1024>
class Arena {
 public:
  T* make() {
    if (!free_.empty()) {
      T* p = free_.back();
      free_.pop_back();
      return p;
    }
    if (used_ == ChunkSize || chunks_.empty()) {
      chunks_.push_back(std::make_unique<T[]>(ChunkSize));
      used_ = 0;
    }
    return &chunks_.back()[used_++];
  }
  // Takes back an object nothing refers to any more.
  void recycle(T* p) {
    *p = T{};
    free_.push_back(p);
  }
  // Objects made and not given back.
  std::size_t live() const {
    return chunks_.empty() ? 0 : (chunks_.size() - 1) * ChunkSize + used_ - free_.size();
  }
  // Gives up (leaks) every chunk holding an object for which `keep` holds,
  // so that object stays valid after the arena is gone.
  template <class Keep>
  void leak_chunks_holding(Keep&& keep) {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t n = c + 1 == chunks_.size() ? used_ : ChunkSize;
      if (std::any_of(&chunks_[c][0], &chunks_[c][0] + n, keep))
        static_cast<void>(chunks_[c].release());
    }
  }

 private:
  std::vector<T*> free_;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t used_ = 0;
};

struct DocState {
  std::atomic<std::uint64_t> client_id{0};  // read without the lock by Doc::client_id
  bool gc = true;
  StructStore store;
  // Every struct of the store, and items being integrated. Chunks stay below
  // glibc's initial threshold for mapping memory from the system, so they
  // come from the heap and never raise that threshold (see pages.hpp).
  Arena<Item, 512> items;
  Arena<Branch, 64> branches;
  // Collected types that a handle still named when they were collected;
  // given back at the end of a later transaction, once no handle does.
  std::vector<Branch*> collected_branches;
  TxnState txn_scratch;  // reused by each write transaction
  ClockVector after_scratch;
  std::vector<Item*> merged_away;  // items merged into their left neighbour, recycled after cleanup
  std::map<std::string, Branch*, std::less<>> roots;
  std::set<std::string, std::less<>> keys;
  std::optional<PendingStructs> pending;
  std::optional<Bytes> pending_ds;
  std::vector<std::pair<std::uint64_t, UpdateObserver>> observers;
  std::uint64_t next_observer_id = 1;

  DocState() = default;
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;
  // A handle is valid only while its document lives, but dropping one later
  // must not write to freed memory: the branches handles still name stay.
  ~DocState() {
    branches.leak_chunks_holding([](const Branch& b) { return !b.handles.none(); });
  }

  Item* new_item() { return items.make(); }
  Branch* new_branch() { return branches.make(); }
  const std::string* intern(std::string_view key) { return &*keys.emplace(key).first; }
  Branch* root(std::string_view name);
};

Item* get_item(DocState& doc, const ID& id);
// The item starting at `id`, splitting the one that holds it if needed.
Item* get_item_clean_start(DocState& doc, TxnState& txn, const ID& id);
// The item ending at `id`, splitting the one that holds it if needed.
Item* get_item_clean_end(DocState& doc, TxnState& txn, const ID& id);

}  // namespace vellumtide::ycrdt
