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
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/structs/block.hpp"
#include "core/ycrdt/structs/item.hpp"
#include "core/ycrdt/types/branch.hpp"
#include "core/ycrdt/utils/delete_set.hpp"
#include "core/ycrdt/utils/work_counts.hpp"

namespace vellumtide::ycrdt {

// Client clocks as a small sorted vector (a state vector to encode from).
struct ClockVector {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::uint64_t get(std::uint64_t client) const {
    // Most state vectors name a client or two: a scan of a few entries
    // beats halving.
    if (entries.size() <= 8) {
      for (const auto& [c, clock] : entries)
        if (c == client)
          return clock;
      return 0;
    }
    auto it = std::lower_bound(entries.begin(), entries.end(), client,
                               [](const auto& e, std::uint64_t c) { return e.first < c; });
    return it != entries.end() && it->first == client ? it->second : 0;
  }
};

// A client whose clock a transaction moved.
struct ClockAdvance {
  std::uint64_t client;
  std::uint64_t from;
  std::uint64_t to;
};

// Asks for every cache line of `*p` ahead of its use: walks that follow
// pointers through a large document miss the cache at each object.
template <class T>
void prefetch_object(const T* p) {
  const char* bytes = reinterpret_cast<const char*>(p);
  for (std::size_t off = 0; off < sizeof(T); off += 64)
    __builtin_prefetch(bytes + off);
  __builtin_prefetch(bytes + sizeof(T) - 1);  // an object starting inside a line spans one more
}

// One client's structs in clock order, each starting where the one before it
// ends. Kept in chunks of at most `chunk_capacity`, each with the start clocks
// of its structs beside the pointers: a split or merge in the middle moves a
// few kilobytes instead of half the client's array, and a lookup by clock
// searches dense clocks (the chunks' first clocks, then one chunk's) instead
// of chasing a pointer into a struct at every step. An item's start clock
// never changes while it is in the store (splits and merges change lengths).
// Chunks, like the items, are small heap blocks (see DocState::items).
class ClientStructs {
 public:
  static constexpr std::size_t chunk_capacity = 256;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  class const_iterator {
   public:
    using value_type = Item*;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const ClientStructs* owner, std::size_t chunk, std::size_t offset)
        : owner_(owner), chunk_(chunk), offset_(offset) {}
    Item* operator*() const { return owner_->chunks_[chunk_]->entries()[offset_].item; }
    const_iterator& operator++() {
      if (++offset_ == owner_->chunks_[chunk_]->size) {
        ++chunk_;
        offset_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return chunk_ == o.chunk_ && offset_ == o.offset_; }

   private:
    const ClientStructs* owner_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
  };

  ClientStructs() = default;
  ClientStructs(ClientStructs&& o) noexcept
      : txn_mark(o.txn_mark),
        chunks_(std::move(o.chunks_)),
        first_clock_(std::move(o.first_clock_)),
        before_(std::move(o.before_)),
        size_(std::exchange(o.size_, 0)),
        first_capacity_(o.first_capacity_) {}
  ClientStructs& operator=(ClientStructs&& o) noexcept {
    txn_mark = o.txn_mark;
    chunks_ = std::move(o.chunks_);
    first_clock_ = std::move(o.first_clock_);
    before_ = std::move(o.before_);
    size_ = std::exchange(o.size_, 0);
    first_capacity_ = o.first_capacity_;
    hint_.store(0, std::memory_order_relaxed);
    return *this;
  }

  // The write transaction that last asked for these structs as a writer
  // (StructStore::structs_of), and the clock they ended at before it did.
  struct TxnMark {
    std::uint64_t serial = 0;
    std::uint64_t from = 0;
  };
  TxnMark txn_mark;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t clock() const { return size_ == 0 ? 0 : back()->end(); }
  Item* operator[](std::size_t i) const {
    const std::size_t c = chunk_of(i);
    return chunks_[c]->entries()[i - before_[c]].item;
  }
  Item* front() const { return chunks_.front()->entries()[0].item; }
  Item* back() const { return chunks_.back()->entries()[chunks_.back()->size - 1].item; }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, chunks_.size(), 0); }
  // The structs from index `i` on, in order.
  const_iterator from(std::size_t i) const {
    if (i >= size_)
      return end();
    const std::size_t c = chunk_of(i);
    return const_iterator(this, c, i - before_[c]);
  }

  void reserve(std::size_t n) {
    if (chunks_.empty())
      first_capacity_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(n, 1, chunk_capacity));
    else if (chunks_.size() == 1 && chunks_.front()->capacity < std::min(n, chunk_capacity))
      grow_only_chunk(std::min(n, chunk_capacity));
    const std::size_t chunks = (n + chunk_capacity - 1) / chunk_capacity;
    chunks_.reserve(chunks);
    first_clock_.reserve(chunks);
    before_.reserve(chunks);
  }
  void push_back(Item* s) {
    if (chunks_.empty())
      add_chunk(0, 0, first_capacity_);
    else if (const Chunk& last = *chunks_.back(); last.size == last.capacity && last.capacity < chunk_capacity)
      grow_only_chunk(2 * last.capacity);
    else if (last.size == chunk_capacity)
      add_chunk(chunks_.size(), static_cast<std::uint32_t>(size_));
    Chunk& c = *chunks_.back();
    if (c.size == 0)
      first_clock_.back() = s->id.clock;
    c.entries()[c.size++] = Entry{s->id.clock, s};
    ++size_;
  }
  void insert(std::size_t index, Item* s) {
    if (index == size_) {
      push_back(s);
      return;
    }
    std::size_t c = chunk_of(index);
    std::size_t offset = index - before_[c];
    if (const Chunk& only = *chunks_[c]; only.size == only.capacity && only.capacity < chunk_capacity)
      grow_only_chunk(2 * only.capacity);
    if (chunks_[c]->size == chunk_capacity) {
      // A neighbour with room takes an end of the full chunk before it
      // splits: splits alone leave a store edited all over half empty.
      if (c + 1 < chunks_.size() && chunks_[c + 1]->size < chunk_capacity) {
        shift_last_to_next(c);
      } else if (c > 0 && chunks_[c - 1]->size < chunk_capacity) {
        if (offset == 0) {
          --c;  // the struct ends the previous chunk instead
          offset = chunks_[c]->size;
        } else {
          shift_first_to_previous(c);
          --offset;
        }
      } else {
        split_chunk(c);
        if (offset >= chunks_[c]->size) {
          offset -= chunks_[c]->size;
          ++c;
        }
      }
    }
    Chunk& chunk = *chunks_[c];
    std::move_backward(chunk.entries() + offset, chunk.entries() + chunk.size, chunk.entries() + chunk.size + 1);
    chunk.entries()[offset] = Entry{s->id.clock, s};
    ++chunk.size;
    if (offset == 0)
      first_clock_[c] = s->id.clock;
    for (std::size_t k = c + 1; k < before_.size(); ++k)
      ++before_[k];
    ++size_;
  }
  // Removes the structs [first, last). Reads only the chunks it touches: the
  // counts before the later ones move down in their dense array, so merging
  // a run deep in a large store costs no walk over its chunks.
  void erase(std::size_t first, std::size_t last) {
    if (first >= last)
      return;
    const std::size_t from_chunk = chunk_of(first);
    std::size_t c = from_chunk;
    std::size_t left = last - first;
    std::size_t offset = first - before_[c];
    bool emptied = false;
    while (left > 0) {
      Chunk& chunk = *chunks_[c];
      const std::size_t n = std::min(left, chunk.size - offset);
      std::move(chunk.entries() + offset + n, chunk.entries() + chunk.size, chunk.entries() + offset);
      chunk.size -= static_cast<std::uint32_t>(n);
      if (chunk.size == 0)
        emptied = true;
      else if (offset == 0)
        first_clock_[c] = chunk.entries()[0].start;
      if (c > from_chunk)
        before_[c] = before_[c - 1] + chunks_[c - 1]->size;
      left -= n;
      offset = 0;
      ++c;
    }
    const std::size_t erased = last - first;
    size_ -= erased;
    for (std::size_t k = c; k < before_.size(); ++k)
      before_[k] -= static_cast<std::uint32_t>(erased);
    // Drop the touched chunks left empty (an empty chunk counts as many
    // before it as the next one).
    if (emptied) {
      std::size_t out = from_chunk;
      for (std::size_t k = from_chunk; k < c; ++k) {
        if (chunks_[k]->size == 0)
          continue;
        if (out != k) {
          chunks_[out] = std::move(chunks_[k]);
          first_clock_[out] = first_clock_[k];
          before_[out] = before_[k];
        }
        ++out;
      }
      const auto from = static_cast<std::ptrdiff_t>(out);
      const auto to = static_cast<std::ptrdiff_t>(c);
      chunks_.erase(chunks_.begin() + from, chunks_.begin() + to);
      first_clock_.erase(first_clock_.begin() + from, first_clock_.begin() + to);
      before_.erase(before_.begin() + from, before_.begin() + to);
    }
    // A chunk the erase left small joins a neighbour where both fit, so a
    // store that shrank (runs merging as they are deleted and collected)
    // does not keep a chunk for every few structs.
    join_if_small(from_chunk);
    if (from_chunk > 0)
      join_if_small(from_chunk - 1);
  }
  // For a walk down the structs that acts on few of them: the highest index
  // i in [first, last] (first >= 1) for which `pair(*structs[i - 1],
  // *structs[i])` holds, or npos. Steps through the chunks directly, asking
  // for the item `ahead` structs further down at each step.
  template <class Pair>
  std::size_t last_pair_down(std::size_t first, std::size_t last, std::size_t ahead, Pair pair) const {
    if (first == 0 || last < first || last >= size_)
      return npos;
    std::size_t c = chunk_of(last);
    std::size_t k = last - before_[c];
    const Item* right = chunks_[c]->entries()[k].item;
    for (std::size_t i = last;; --i) {
      if (k == 0) {
        --c;
        k = chunk_size(c);
      }
      --k;
      const Entry* entries = chunks_[c]->entries();
      if (k >= ahead)
        prefetch_object(entries[k - ahead].item);
      const Item* left = entries[k].item;
      if (pair(*left, *right))
        return i;
      if (i == first)
        return npos;
      right = left;
    }
  }
  // Chunks in use (for tests of the memory the store holds).
  std::size_t chunk_count() const { return chunks_.size(); }
  // Index of the struct holding `clock`, or npos.
  std::size_t find(std::uint64_t clock) const {
    if (size_ == 0 || clock < first_clock_.front())
      return npos;
    const Chunk& last_chunk = *chunks_.back();
    const Entry& last = last_chunk.entries()[last_chunk.size - 1];
    const std::uint64_t end = last.item->end();
    if (clock >= end)
      return npos;
    // The last struct: where a writer appends, and what the next struct of
    // a run typed in order names as its origin.
    if (clock >= last.start)
      return size_ - 1;
    const std::size_t chunks = chunks_.size();
    const std::uint64_t* firsts = first_clock_.data();
    // A transaction's lookups gather where it edits: try the last chunk used.
    std::size_t c = hint_.load(std::memory_order_relaxed);
    if (c >= chunks || clock < firsts[c] || (c + 1 < chunks && clock >= firsts[c + 1])) {
      c = last_at_most([firsts](std::size_t k) { return firsts[k]; }, chunks, clock);
      hint_.store(c, std::memory_order_relaxed);  // the caller reads or splits the struct next
    }
    const Entry* entries = chunks_[c]->entries();
    const std::size_t n = chunk_size(c);
    // A transaction looks up the structs it just split or walks to the next
    // one: the entry of the last lookup, or the one after it, is tried first.
    // (The clock lies in chunk c, so an entry whose start is at most the clock
    // and whose next start is above it, or which is the chunk's last, holds it.)
    std::size_t k = entry_hint_.load(std::memory_order_relaxed);
    if (k < n && entries[k].start <= clock) {
      if (k + 1 == n || entries[k + 1].start > clock)
        return before_[c] + k;
      if (k + 2 == n || entries[k + 2].start > clock) {
        entry_hint_.store(k + 1, std::memory_order_relaxed);
        return before_[c] + k + 1;
      }
    }
    // The chunk's size comes from the dense counts: a cold chunk then costs
    // misses only where its entries are read.
    k = entry_at_most(entries, n, clock, firsts[c], c + 1 < chunks ? firsts[c + 1] : end);
    entry_hint_.store(k, std::memory_order_relaxed);
    return before_[c] + k;
  }

 private:
  // A struct's start clock beside its pointer: a probe and the struct it
  // names share a cache line.
  struct Entry {
    std::uint64_t start;
    Item* item;
  };
  // A chunk's entries follow its header in one block. A client's only
  // chunk starts as small as its structs and doubles as they come (a
  // document of many clients, each with a few structs, would otherwise hold
  // a full chunk per client); every chunk of a client with more than one
  // holds `chunk_capacity`.
  struct alignas(Entry) Chunk {
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
  };
  struct ChunkFree {
    void operator()(Chunk* chunk) const noexcept { ::operator delete(chunk); }
  };
  using ChunkPtr = std::unique_ptr<Chunk, ChunkFree>;

  static ChunkPtr make_chunk(std::size_t capacity) {
    void* room = ::operator new(sizeof(Chunk) + capacity * sizeof(Entry));
    ChunkPtr chunk(new (room) Chunk);
    chunk->capacity = static_cast<std::uint32_t>(capacity);
    return chunk;
  }

  // Index of the last of `n` ascending values (`at(i)`) that is at most
  // `clock`, given that the first is. Plain halving, without branches to
  // mispredict: stepping from a guess mispredicted its steps and often fell
  // back to halving anyway, as struct lengths vary too much for a guess to
  // land exactly (loading a document of text typed at random places, lookups
  // took a fifth longer so). entry_at_most only checks a guess's neighbourhood.
  template <class At>
  static std::size_t last_at_most(At at, std::size_t n, std::uint64_t clock) {
    std::size_t base = 0;
    while (n > 1) {
      const std::size_t half = n / 2;
      base = at(base + half) <= clock ? base + half : base;
      n -= half;
    }
    return base;
  }
  // The entry of the `n` holding `clock`, which lies in [first, end), the
  // clocks they hold (from the dense arrays: no miss for them). A chunk out
  // of the cache costs a miss for each step of halving; where its structs
  // are about as long, as a peer's keystrokes are, the entry sits near where
  // the clock would fall if they were all alike: two probes show whether it
  // lies within a few entries of there, and the halving runs in those few.
  static std::size_t entry_at_most(const Entry* entries, std::size_t n, std::uint64_t clock, std::uint64_t first,
                                   std::uint64_t end) {
    constexpr std::size_t reach = 8;
    const auto start = [entries](std::size_t i) { return entries[i].start; };
    if (n > 4 * reach) {
      const auto guess = static_cast<std::size_t>(static_cast<double>(clock - first) /
                                                  static_cast<double>(end - first) * static_cast<double>(n));
      // Structs of one unit each (a peer's keystrokes, an array's elements)
      // put the clock exactly there: one cache line, where the window below
      // reads several.
      if (guess < n && start(guess) <= clock && (guess + 1 == n || start(guess + 1) > clock))
        return guess;
      const std::size_t lo = guess > reach ? std::min(guess - reach, n - 1) : 0;
      const std::size_t hi = std::min(n, guess + reach + 1);
      if (start(lo) <= clock && (hi == n || start(hi) > clock))
        return lo + last_at_most([entries, lo](std::size_t i) { return entries[lo + i].start; }, hi - lo, clock);
    }
    return last_at_most(start, n, clock);
  }
  // From the dense counts, not the chunk's own header: one cache miss less.
  std::size_t chunk_size(std::size_t c) const { return (c + 1 < before_.size() ? before_[c + 1] : size_) - before_[c]; }
  bool chunk_holds(std::size_t c, std::size_t i) const {
    return c < chunks_.size() && before_[c] <= i && i - before_[c] < chunk_size(c);
  }
  // The chunk holding index `i`. Callers walk the structs by index, so the
  // chunk of the last call (or the next one) is tried first; the hint is
  // only ever checked before use, so readers sharing it race harmlessly.
  std::size_t chunk_of(std::size_t i) const {
    std::size_t c = hint_.load(std::memory_order_relaxed);
    if (chunk_holds(c, i))
      return c;
    if (chunk_holds(c + 1, i)) {
      hint_.store(c + 1, std::memory_order_relaxed);
      return c + 1;
    }
    // The client's newest structs, which a transaction's cleanup walks
    // after its lookups moved the hint elsewhere.
    if (i >= before_.back())
      return before_.size() - 1;
    c = static_cast<std::size_t>(std::upper_bound(before_.begin(), before_.end(), i) - before_.begin()) - 1;
    hint_.store(c, std::memory_order_relaxed);
    return c;
  }
  void add_chunk(std::size_t at, std::uint32_t before, std::size_t capacity = chunk_capacity) {
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at), make_chunk(capacity));
    first_clock_.insert(first_clock_.begin() + static_cast<std::ptrdiff_t>(at), 0);
    before_.insert(before_.begin() + static_cast<std::ptrdiff_t>(at), before);
  }
  // The store's only chunk, moved to one of `capacity` entries (at most
  // chunk_capacity).
  void grow_only_chunk(std::size_t capacity) {
    const Chunk& old = *chunks_.front();
    ChunkPtr grown = make_chunk(std::min(capacity, chunk_capacity));
    std::copy(old.entries(), old.entries() + old.size, grown->entries());
    grown->size = old.size;
    chunks_.front() = std::move(grown);
  }
  // Moves chunk c + 1 into chunk c when either is under a quarter full and
  // together they fit.
  void join_if_small(std::size_t c) {
    if (c + 1 >= chunks_.size())
      return;
    Chunk& left = *chunks_[c];
    const Chunk& right = *chunks_[c + 1];
    if ((left.size >= chunk_capacity / 4 && right.size >= chunk_capacity / 4) || left.size + right.size > chunk_capacity)
      return;
    std::copy(right.entries(), right.entries() + right.size, left.entries() + left.size);
    left.size += right.size;
    const auto next = static_cast<std::ptrdiff_t>(c + 1);
    chunks_.erase(chunks_.begin() + next);
    first_clock_.erase(first_clock_.begin() + next);
    before_.erase(before_.begin() + next);
  }
  // Moves the last struct of chunk c to the front of chunk c + 1.
  void shift_last_to_next(std::size_t c) {
    Chunk& from = *chunks_[c];
    Chunk& to = *chunks_[c + 1];
    std::move_backward(to.entries(), to.entries() + to.size, to.entries() + to.size + 1);
    to.entries()[0] = from.entries()[--from.size];
    ++to.size;
    first_clock_[c + 1] = to.entries()[0].start;
    --before_[c + 1];
  }
  // Moves the first struct of chunk c to the end of chunk c - 1.
  void shift_first_to_previous(std::size_t c) {
    Chunk& from = *chunks_[c];
    Chunk& to = *chunks_[c - 1];
    to.entries()[to.size++] = from.entries()[0];
    std::move(from.entries() + 1, from.entries() + from.size, from.entries());
    --from.size;
    first_clock_[c] = from.entries()[0].start;
    ++before_[c];
  }
  // Moves the upper half of a full chunk into a new chunk after it.
  void split_chunk(std::size_t c) {
    const std::size_t half = chunk_capacity / 2;
    add_chunk(c + 1, before_[c] + static_cast<std::uint32_t>(half));
    Chunk& from = *chunks_[c];
    Chunk& to = *chunks_[c + 1];
    std::copy(from.entries() + half, from.entries() + from.size, to.entries());
    to.size = from.size - static_cast<std::uint32_t>(half);
    from.size = static_cast<std::uint32_t>(half);
    first_clock_[c + 1] = to.entries()[0].start;
  }

  std::vector<ChunkPtr> chunks_;
  std::vector<std::uint64_t> first_clock_;  // per chunk, the start clock of its first struct
  std::vector<std::uint32_t> before_;       // per chunk, the number of structs in the chunks before it
  std::size_t size_ = 0;
  std::uint32_t first_capacity_ = 1;  // of the first chunk, when there is none yet
  mutable std::atomic<std::size_t> hint_{0};
  mutable std::atomic<std::size_t> entry_hint_{0};  // offset in its chunk of the last struct found
};

// Per client, its structs in clock order, contiguous from clock 0.
struct StructStore {
  std::unordered_map<std::uint64_t, ClientStructs> clients;

  // A client's structs for a writer, made when missing (`structs_of`, the
  // one way a client is added, and the only one through which structs are
  // appended) or required to exist (`structs_at`, which throws
  // std::out_of_range). A transaction asks for the same client over and
  // over, so the last one is kept at hand; the map's nodes never move and
  // no client is ever removed. Readers, who may share the store, use
  // `clients` itself.
  ClientStructs& structs_of(std::uint64_t client) {
    if (last_ == nullptr || last_client_ != client) {
      last_ = &clients.try_emplace(client).first->second;
      last_client_ = client;
    }
    if (last_->txn_mark.serial != serial_) {
      last_->txn_mark = {serial_, last_->clock()};
      touched_.emplace_back(client, last_);
    }
    return *last_;
  }
  ClientStructs& structs_at(std::uint64_t client) {
    if (last_ == nullptr || last_client_ != client) {
      last_ = &clients.at(client);
      last_client_ = client;
    }
    return *last_;
  }

  // A write transaction notes the clients it may append to as it goes, so
  // its end looks at those alone: a document that many clients have edited
  // costs no walk over all of them for each keystroke.
  void begin_transaction() {
    ++serial_;
    touched_.clear();
  }
  // A client's clock when the transaction began.
  std::uint64_t clock_before(std::uint64_t client) const {
    auto it = clients.find(client);
    if (it == clients.end())
      return 0;
    const ClientStructs& structs = it->second;
    return structs.txn_mark.serial == serial_ ? structs.txn_mark.from : structs.clock();
  }
  // The clients whose clock the transaction moved, in client order.
  void advances(std::vector<ClockAdvance>& out) const {
    out.clear();
    for (const auto& [client, structs] : touched_)
      if (const std::uint64_t to = structs->clock(); to != structs->txn_mark.from)
        out.push_back(ClockAdvance{client, structs->txn_mark.from, to});
    std::sort(out.begin(), out.end(), [](const ClockAdvance& a, const ClockAdvance& b) { return a.client < b.client; });
  }
  std::uint64_t state(std::uint64_t client) const {
    auto it = clients.find(client);
    return it == clients.end() ? 0 : it->second.clock();
  }
  StateVector state_vector() const;

 private:
  ClientStructs* last_ = nullptr;
  std::uint64_t last_client_ = 0;
  std::uint64_t serial_ = 1;  // marks start at 0: no client is touched before the first transaction
  std::vector<std::pair<std::uint64_t, const ClientStructs*>> touched_;
};

// Index of the struct holding `clock`; throws UpdateError when there is none.
std::size_t find_index(const ClientStructs& structs, std::uint64_t clock);

struct PendingStructs {
  StateVector missing;  // lowest missing clock per client that would unblock them
  Bytes update;
};

struct TxnState {
  const StructStore* store = nullptr;  // the document's, for clock_before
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
      chunks_.push_back(new_chunk());
      used_ = 0;
    }
    return chunks_.back().get() + used_++;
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
      if (std::any_of(chunks_[c].get(), chunks_[c].get() + n, keep))
        static_cast<void>(chunks_[c].release());
    }
  }

 private:
  // Chunks come from plain new: an aligned allocation leaves a sliver free
  // before each chunk, and a process loading document after document kept
  // a little more memory each time.
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  // Destroys a chunk's objects first to last, asking for those a few ahead
  // (and for an item's text, which its destruction frees): a large
  // document's objects are far more than the cache holds, and delete[] goes
  // last to first, without.
  struct ChunkDeleter {
    void operator()(T* p) const noexcept {
      constexpr std::size_t ahead = 8;
      for (std::size_t i = 0; i < ChunkSize; ++i) {
        if (i + ahead < ChunkSize)
          prefetch_object(p + i + ahead);
        if constexpr (std::is_same_v<T, Item>) {
          if (i + ahead / 2 < ChunkSize)
            if (const auto* text = std::get_if<ContentString>(&p[i + ahead / 2].content))
              __builtin_prefetch(reinterpret_cast<const char*>(text->text.data()) - 16, 1);
        }
        std::destroy_at(p + i);
      }
      ::operator delete(p);
    }
  };
  using Chunk = std::unique_ptr<T, ChunkDeleter>;

  static Chunk new_chunk() {
    T* p = static_cast<T*>(::operator new(sizeof(T) * ChunkSize));
    try {
      std::uninitialized_value_construct_n(p, ChunkSize);
    } catch (...) {
      ::operator delete(p);
      throw;
    }
    return Chunk(p);
  }

  std::vector<T*> free_;
  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;
};

struct DocState {
  std::atomic<std::uint64_t> client_id{0};  // read without the lock by Doc::client_id
  bool gc = true;
  StructStore store;
  WorkCounts work;
  // Every struct of the store, and items being integrated. Chunks stay below
  // glibc's initial threshold for mapping memory from the system, so they
  // come from the heap: freeing a mapped block raises that threshold to its
  // size, after which the next documents' storage comes from the heap and
  // stays with the process when they go. Small chunks (18 KB) also fit in
  // what an update's decoded blocks leave free as they are integrated.
  Arena<Item, 128> items;
  Arena<Branch, 64> branches;
  // Collected types that a handle still named when they were collected;
  // given back at the end of a later transaction, once no handle does.
  std::vector<Branch*> collected_branches;
  TxnState txn_scratch;  // reused by each write transaction
  std::vector<ClockAdvance> advances_scratch;
  std::vector<Item*> merged_away;  // items merged into their left neighbour, recycled after cleanup
  std::map<std::string, Branch*, std::less<>> roots;
  std::set<std::string, std::less<>> keys;
  std::optional<PendingStructs> pending;
  std::optional<Bytes> pending_ds;
  std::vector<std::pair<std::uint64_t, UpdateObserver>> observers;
  std::uint64_t next_observer_id = 1;

  DocState() { txn_scratch.store = &store; }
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
