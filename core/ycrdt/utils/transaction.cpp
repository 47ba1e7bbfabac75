// The end of a write transaction, as yjs cleans up: collect deleted content,
// merge runs that the transaction split or made adjacent, and encode what the
// transaction changed for the update observers.

#include "core/ycrdt/utils/transaction.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <random>

#include "core/ycrdt/structs/struct_codec.hpp"

namespace vellumtide::ycrdt {

namespace {

// Merges structs[pos] into its left neighbours while they form one run;
// returns how many were merged away.
std::size_t merge_with_lefts(DocState& doc, ClientStructs& structs, std::size_t pos) {
  Item* right = structs[pos];
  std::size_t i = pos;
  for (; i > 0; --i) {
    Item* left = structs[i - 1];
    ++doc.work.struct_visits;
    if (!merge_items(left, right))
      break;
    ++doc.work.merges;
    doc.merged_away.push_back(right);
    if (!right->gc && right->parent_sub() != nullptr) {
      auto it = right->parent->map.find(*right->parent_sub());
      if (it != right->parent->map.end() && it->second == right)
        it->second = left;
    }
    right = left;
  }
  const std::size_t merged = pos - i;
  if (merged > 0)
    structs.erase(pos + 1 - merged, pos + 1);
  return merged;
}

void gc_delete_set(DocState& doc, const DeleteSet& ds) {
  ds.for_each_client([&](std::uint64_t client, std::span<const DeleteRange> ranges) {
    auto& structs = doc.store.clients.at(client);
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      ++doc.work.delete_ranges;
      for (std::size_t si = find_index(structs, r->clock); si < structs.size(); ++si) {
        ++doc.work.struct_visits;
        Item* s = structs[si];
        if (s->id.clock >= r->end())
          break;
        if (!s->gc && s->deleted)
          gc_item(doc, s, false);
      }
    }
  });
}

void merge_delete_set(DocState& doc, const DeleteSet& ds) {
  ds.for_each_client([&](std::uint64_t client, std::span<const DeleteRange> ranges) {
    auto& structs = doc.store.clients.at(client);
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      ++doc.work.delete_ranges;
      std::size_t si = std::min(structs.size() - 1, 1 + find_index(structs, r->end() - 1));
      while (si > 0 && structs[si]->id.clock >= r->clock) {
        const std::size_t step = 1 + merge_with_lefts(doc, structs, si);
        if (step > si)
          break;
        si -= step;
      }
    }
  });
}

void give_back_unnamed_branches(DocState& doc) {
  std::erase_if(doc.collected_branches, [&](Branch* b) {
    if (b->holds_late_items)
      return true;  // stays with the document for good
    if (!b->handles.none())
      return false;
    doc.branches.recycle(b);
    return true;
  });
}

}  // namespace

std::uint64_t random_client_id() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

namespace {

// The struct walk follows pointers into the item arena in clock order, which
// after long editing is far from address order: each item is a cache miss.
// Asking for the items some structs ahead overlaps those misses.
constexpr std::size_t prefetch_ahead = 16;

// A string's text lies apart from its item; the item, asked for earlier, has
// arrived by now.
void prefetch_text(const Item* s) {
  if (const auto* str = std::get_if<ContentString>(&s->content))
    __builtin_prefetch(str->text.data());
}

// The clients past `sv` and the clock to write each from, highest client first.
std::vector<std::pair<std::uint64_t, std::uint64_t>> clients_to_write(const StructStore& store, const ClockVector& sv) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> todo;  // client, from clock
  for (const auto& [client, structs] : store.clients) {
    if (structs.empty())
      continue;
    const std::uint64_t clock = sv.get(client);
    if (structs.back()->end() > clock)
      todo.emplace_back(client, clock);
  }
  std::sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return todo;
}

// Writes one client's structs from `from` on; `visit` sees each struct written.
template <class Visit>
void write_client(Encoder& e, std::uint64_t client, const ClientStructs& structs, std::uint64_t from, Visit&& visit) {
  const std::uint64_t clock = std::max(from, structs.front()->id.clock);
  // From inside the client's last struct, no lookup: a transaction's update
  // most often carries its one new struct.
  const Item* last = structs.back();
  const bool in_last = last->id.clock <= clock;
  const std::size_t n = structs.size();
  const std::size_t start = in_last ? n - 1 : find_index(structs, clock);
  e.write_var_uint(n - start);
  e.write_var_uint(client);
  e.write_var_uint(clock);
  // The walk below costs more than writing that one struct.
  if (in_last) {
    write_struct(e, fields_of(*last), clock - last->id.clock);
    visit(*last);
    return;
  }
  const auto end = structs.end();
  auto item_ahead = structs.from(start);
  for (std::size_t k = 0; k < prefetch_ahead && item_ahead != end; ++k, ++item_ahead)
    prefetch_object(*item_ahead);
  auto text_ahead = structs.from(start + prefetch_ahead / 2);
  std::uint64_t offset = clock - structs[start]->id.clock;  // into the first struct only
  for (auto it = structs.from(start); it != end; ++it, offset = 0) {
    if (item_ahead != end)
      prefetch_object(*item_ahead++);
    if (text_ahead != end)
      prefetch_text(*text_ahead++);
    const Item* s = *it;
    write_struct(e, fields_of(*s), offset);
    visit(*s);
  }
}

// Bytes a whole-store update takes, at most for the most part: the fixed
// part of every struct at its widest ids, three bytes per visible unit of the
// root types (the most UTF-8 takes for a UTF-16 unit; deleted content writes
// only a length), and an eighth more for the delete set. The encoder touches
// none of it before writing, so an estimate too high costs address space,
// where one too low costs a copy. Nested types are left to its growth.
std::size_t update_size_estimate(const DocState& doc) {
  auto var_len = [](std::uint64_t n) { return static_cast<std::size_t>(std::bit_width(n | 1) + 6) / 7; };
  std::size_t bytes = 16;
  for (const auto& [client, structs] : doc.store.clients) {
    if (structs.empty())
      continue;
    const std::size_t id = var_len(client) + var_len(structs.back()->end());
    bytes += 3 * id + structs.size() * (3 + 2 * id);
  }
  for (const auto& [name, root] : doc.roots)
    bytes += name.size() + 3 * root->length;
  return bytes + bytes / 8;
}

}  // namespace

void write_structs_since(Encoder& e, const StructStore& store, const ClockVector& sv) {
  const auto todo = clients_to_write(store, sv);
  e.write_var_uint(todo.size());
  for (const auto& [client, from] : todo)
    write_client(e, client, store.clients.at(client), from, [](const Item&) {});
}

namespace {

// What write_structs_since writes, from the clients a transaction already
// knows it moved: no list of clients to build and sort for each keystroke's
// update.
void write_structs_between(Encoder& e, const StructStore& store, const std::vector<ClockAdvance>& advances) {
  e.write_var_uint(advances.size());
  for (auto it = advances.rbegin(); it != advances.rend(); ++it)
    write_client(e, it->client, store.clients.at(it->client), it->from, [](const Item&) {});
}

}  // namespace

void write_store(Encoder& e, const DocState& doc) {
  e.reserve(update_size_estimate(doc));
  const auto todo = clients_to_write(doc.store, ClockVector{});
  e.write_var_uint(todo.size());
  // The delete set, collected on the same walk: one walk fewer over the items.
  // Runs of deleted structs are apart, so at most every other struct starts
  // one. Reserved, not touched: no copy on the way up.
  std::size_t structs_count = 0;
  for (const auto& entry : todo)
    structs_count += doc.store.clients.at(entry.first).size();
  DeleteSet deleted;
  deleted.reserve(structs_count / 2 + todo.size());
  for (const auto& [client_id, from] : todo) {
    const std::uint64_t client = client_id;  // a lambda cannot capture a structured binding (clang)
    const ClientStructs& structs = doc.store.clients.at(client);
    std::optional<DeleteRange> run;
    write_client(e, client, structs, from, [&](const Item& s) {
      if (!s.deleted)
        return;
      if (run && run->end() == s.id.clock) {
        run->len += s.length;
        return;
      }
      if (run)
        deleted.add(client, run->clock, run->len);
      run = DeleteRange{client, s.id.clock, s.length};
    });
    if (run)
      deleted.add(client, run->clock, run->len);
  }
  deleted.write(e);
}

DeleteSet delete_set_of_store(const StructStore& store) {
  DeleteSet ds;
  for (const auto& [client, structs] : store.clients) {
    for (std::size_t i = 0; i < structs.size(); ++i) {
      if (!structs[i]->deleted)
        continue;
      const std::uint64_t clock = structs[i]->id.clock;
      std::uint64_t len = structs[i]->length;
      while (i + 1 < structs.size() && structs[i + 1]->deleted)
        len += structs[++i]->length;
      ds.add(client, clock, len);
    }
  }
  return ds;
}

std::optional<Bytes> cleanup_transaction(DocState& doc, TxnState& txn, bool want_update) {
  txn.delete_set.sort_and_merge();
  std::vector<ClockAdvance>& advances = doc.advances_scratch;
  doc.store.advances(advances);
  if (doc.gc)
    gc_delete_set(doc, txn.delete_set);
  merge_delete_set(doc, txn.delete_set);

  for (const ClockAdvance& advance : advances) {
    auto& structs = doc.store.clients.at(advance.client);
    const std::size_t first = std::max<std::size_t>(find_index(structs, advance.from), 1);
    // Few of the new structs merge: find each that may, then merge it and
    // its run. A large update's new structs are far more than the cache
    // holds, so the walk asks for items some steps ahead (see prefetch_ahead).
    for (std::size_t i = structs.size() - 1;;) {
      i = structs.last_pair_down(first, i, prefetch_ahead,
                                 [](const Item& left, const Item& right) { return may_merge(left, right); });
      if (i == ClientStructs::npos)
        break;
      const std::size_t step = 1 + merge_with_lefts(doc, structs, i);
      if (i < first + step)
        break;
      i -= step;
    }
  }
  for (auto it = txn.merge_structs.rbegin(); it != txn.merge_structs.rend(); ++it) {
    const ID id = (*it)->id;
    auto& structs = doc.store.clients.at(id.client);
    const std::size_t pos = find_index(structs, id.clock);
    if (pos + 1 < structs.size() && merge_with_lefts(doc, structs, pos + 1) > 1)
      continue;
    if (pos > 0)
      merge_with_lefts(doc, structs, pos);
  }

  // Only now: merge_structs may name items that merged away.
  for (Item* dead : doc.merged_away)
    doc.items.recycle(dead);
  doc.merged_away.clear();
  give_back_unnamed_branches(doc);

  const std::uint64_t own = doc.client_id;
  if (!txn.local && std::any_of(advances.begin(), advances.end(), [own](const ClockAdvance& a) { return a.client == own; }))
    doc.client_id = random_client_id();  // another replica writes with our id

  const bool changed = !txn.delete_set.empty() || !advances.empty();
  if (!changed || !want_update)
    return std::nullopt;
  Encoder e;
  write_structs_between(e, doc.store, advances);
  txn.delete_set.write(e);
  return e.take();
}

}  // namespace vellumtide::ycrdt
