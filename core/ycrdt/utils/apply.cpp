// Integration of remote updates, in the order and with the pending rules of
// yjs (readUpdate): structs whose dependencies are missing, and deletes of
// clocks not yet known, wait in the document until a later update brings
// what they need.

#include "core/ycrdt/utils/apply.hpp"

#include <algorithm>
#include <iterator>

#include "core/ycrdt/structs/struct_codec.hpp"
#include "core/ycrdt/updates.hpp"

namespace vellumtide::ycrdt {

namespace {

// One client's structs of an update being applied: for a large update many
// megabytes, held only while it is applied. Kept in chunks that malloc serves
// from its heap: one array of that size would be mapped from the system, and
// giving it back raises glibc's threshold for mapping to its size, after
// which the next documents' storage comes from the heap and stays with the
// process when they go (loading one large document after another kept
// growing the process).
class BlockList {
 public:
  static constexpr std::size_t chunk_size = 256;

  explicit BlockList(std::size_t expected = 0) : expected_(expected) {}
  // A new default block at the end, to be read into where it stays.
  Block& emplace_back() {
    if (size_ % chunk_size == 0) {
      std::vector<Block>& chunk = size_ == 0 ? first_ : more_.emplace_back();
      chunk.reserve(std::clamp<std::size_t>(expected_ - std::min(expected_, size_), 1, chunk_size));
    }
    ++size_;
    return chunk(size_ - 1).emplace_back();
  }
  std::size_t size() const { return size_; }
  Block& operator[](std::size_t i) { return chunk(i)[i % chunk_size]; }
  const Block& operator[](std::size_t i) const { return chunk(i)[i % chunk_size]; }
  // Asks for block `i` (if any) ahead of its use: a large update's blocks
  // were written long before they are integrated, and are cold by then.
  static constexpr std::size_t prefetch_ahead = 4;
  void prefetch(std::size_t i) const {
    if (i < size_)
      prefetch_object(&(*this)[i]);
  }
  // Frees the chunks wholly before block `i`, which are read no more: freed
  // while still in the cache, and their memory serves the document's growth.
  void release_before(std::size_t i) {
    for (; released_ < i / chunk_size; ++released_)
      std::vector<Block>().swap(released_ == 0 ? first_ : more_[released_ - 1]);
  }

 private:
  std::vector<Block>& chunk(std::size_t i) { return i < chunk_size ? first_ : more_[i / chunk_size - 1]; }
  const std::vector<Block>& chunk(std::size_t i) const { return i < chunk_size ? first_ : more_[i / chunk_size - 1]; }

  // Most updates carry a few structs: their one chunk is held here, without
  // a list of chunks to allocate. Each chunk is full but the last.
  std::vector<Block> first_;
  std::vector<std::vector<Block>> more_;
  std::size_t size_ = 0;
  std::size_t expected_ = 0;
  std::size_t released_ = 0;  // chunks freed by release_before
};

// One client's structs of an update, and how far integration got in them.
struct ClientRefs {
  std::uint64_t client = 0;
  BlockList refs;
  std::size_t i = 0;
  bool removed = false;  // moved to the rest; blocks stay in place for the stack
  bool exhausted() const { return removed || i >= refs.size(); }
};

struct DecodedUpdate {
  std::vector<ClientRefs> clients;  // in the order the update lists them
  // The struct of an update that carries one (a peer's keystroke), kept out
  // of the lists: most go straight into the document (integrate_single).
  std::optional<Block> single;
  DeleteSet delete_set;
  // Why the update must be refused though it decodes (see check_block); the
  // first reason in the order of the update.
  std::optional<std::string> refusal;
};

// Finds what yjs would trip over half-way: references to clocks of the
// item's own client that cannot exist before it. Names the reference, or
// null; the message is built only for a refusal (refusal_of), so that the
// check costs each struct of a large update little.
const char* check_block(const Block& b) {
  if (b.kind != BlockKind::Item)
    return nullptr;
  auto later = [&](const ID& ref) { return ref.client == b.id.client && ref.clock >= b.id.clock; };
  if (b.origin && later(*b.origin))
    return "origin";
  if (b.right_origin && later(*b.right_origin))
    return "right origin";
  if (const ID* id = b.parent_item(); id != nullptr && later(*id))
    return "parent";
  return nullptr;
}

std::string refusal_of(const Block& b, const char* what) {
  return std::string("item ") + std::to_string(b.id.client) + ":" + std::to_string(b.id.clock) +
         " names a later clock of its own client as its " + what;
}

// As decode_update, into lists that give their memory back when done. Each
// block is read where it stays and checked while it is in the cache; a
// refusal waits until the whole update decoded, as a decode error goes first.
DecodedUpdate decode_for_apply(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  // A large update's texts (a whole document's, when it is loaded) share
  // slab chunks; a small one's each take their own, sized to fit.
  TextSlab slab;
  if (bytes.size() >= TextSlab::kChunkBytes)
    d.set_text_slab(&slab);
  DecodedUpdate u;
  const std::size_t num_clients = d.read_count();
  if (num_clients > 1)
    u.clients.reserve(num_clients);
  for (std::size_t i = 0; i < num_clients; ++i) {
    const std::size_t n = d.read_count();
    const std::uint64_t client = d.read_client();
    std::uint64_t clock = d.read_var_uint();
    if (num_clients == 1 && n == 1) {
      Block& b = u.single.emplace();
      read_block(d, ID{client, clock}, b);
      if (const char* what = check_block(b))
        u.refusal = refusal_of(b, what);
      continue;
    }
    BlockList& blocks = u.clients.emplace_back(ClientRefs{client, BlockList(n)}).refs;
    for (std::size_t k = 0; k < n; ++k) {
      Block& b = blocks.emplace_back();
      read_block(d, ID{client, clock}, b);
      clock += b.length;
      if (const char* what = check_block(b); what != nullptr && !u.refusal)
        u.refusal = refusal_of(b, what);
    }
  }
  u.delete_set = DeleteSet::read(d);
  return u;
}

// The client whose struct `b` needs and the document lacks, if any. Inlined
// where each struct of an update is integrated: the call cost nearly as much as the check.
inline __attribute__((always_inline)) std::optional<std::uint64_t> missing_dependency(const DocState& doc,
                                                                                      const Block& b) {
  if (b.kind != BlockKind::Item)
    return std::nullopt;
  if (b.origin && b.origin->client != b.id.client && b.origin->clock >= doc.store.state(b.origin->client))
    return b.origin->client;
  if (b.right_origin && b.right_origin->client != b.id.client &&
      b.right_origin->clock >= doc.store.state(b.right_origin->client))
    return b.right_origin->client;
  if (const ID* id = b.parent_item();
      id != nullptr && id->client != b.id.client && id->clock >= doc.store.state(id->client))
    return id->client;
  return std::nullopt;
}

// Makes a document item of a block whose dependencies are all present,
// finding its neighbours and parent (and splitting items at its origins).
Item* resolve_item(DocState& doc, TxnState& txn, Block& b) {
  Item* item = doc.new_item();
  item->id = b.id;
  item->length = b.length;
  item->countable = content_countable(b.content);
  // Most items of a large update carry text: its string moves without the
  // variant's dispatch on both sides.
  if (auto* text = std::get_if<ContentString>(&b.content))
    item->content.emplace<ContentString>(std::move(*text));
  else
    item->content = std::move(b.content);
  if (b.origin) {
    item->left = get_item_clean_end(doc, txn, *b.origin);
    item->origin = item->left->last_id();
  }
  if (b.right_origin) {
    // Without a concurrent edit the origin's right neighbour is the right
    // origin, starting right there: no lookup or split needed.
    Item* next = item->left != nullptr ? item->left->right : nullptr;
    item->right = next != nullptr && next->id == *b.right_origin ? next : get_item_clean_start(doc, txn, *b.right_origin);
    item->right_origin = item->right->id;
  }
  if ((item->left != nullptr && item->left->gc) || (item->right != nullptr && item->right->gc)) {
    item->parent = nullptr;
  } else if (b.parent_root() == nullptr && b.parent_item() == nullptr) {
    Item* from = item->left != nullptr ? item->left : item->right;
    if (from != nullptr) {
      item->parent = from->parent;
      item->set_parent_sub(from->parent_sub());
    }
  } else if (const std::string* name = b.parent_root()) {
    item->parent = doc.root(*name);
    if (b.parent_sub())
      item->set_parent_sub(doc.intern(*b.parent_sub()));
  } else {
    Item* parent_item = get_item(doc, *b.parent_item());
    const auto* type = parent_item->gc ? nullptr : std::get_if<ContentType>(&parent_item->content);
    // A parent that is not a type (or is collected) leaves only a GC range.
    item->parent = type != nullptr ? type->branch() : nullptr;
    if (b.parent_sub())
      item->set_parent_sub(doc.intern(*b.parent_sub()));
  }
  return item;
}

struct Rest {
  StateVector missing;
  Bytes update;
};

std::optional<Rest> integrate_structs(DocState& doc, TxnState& txn, std::vector<ClientRefs>& refs) {
  // The clients in ascending order, in place: an update can name tens of
  // thousands, and a tree of them costs a cache miss per level on every
  // lookup (as does halving over large entries: see `ids`).
  {
    // Updates list the highest client first: most need no sort.
    std::reverse(refs.begin(), refs.end());
    const auto by_client = [](const ClientRefs& a, const ClientRefs& b) { return a.client < b.client; };
    if (!std::is_sorted(refs.begin(), refs.end(), by_client))
      std::stable_sort(refs.begin(), refs.end(), by_client);
    // Reversed, a client listed twice has its last list first: yjs keeps
    // that one, and so does unique.
    refs.erase(std::unique(refs.begin(), refs.end(),
                           [](const ClientRefs& a, const ClientRefs& b) { return a.client == b.client; }),
               refs.end());
  }
  for (const ClientRefs& r : refs) {
    // A large update (a full state) grows the store's arrays once, not
    // through every doubling.
    if (r.refs.size() >= 4096) {
      ClientStructs& structs = doc.store.structs_of(r.client);
      structs.reserve(structs.size() + r.refs.size());
    }
  }
  // Most updates name one client or a few, searched in place; past a few,
  // a dense copy of their ids keeps a lookup to a few cache misses.
  std::vector<std::uint64_t> ids;
  if (refs.size() > 8) {
    ids.reserve(refs.size());
    for (const ClientRefs& r : refs)
      ids.push_back(r.client);
  }
  auto find_refs = [&](std::uint64_t client) -> ClientRefs* {
    std::size_t k = 0;
    if (ids.empty())
      k = static_cast<std::size_t>(std::lower_bound(refs.begin(), refs.end(), client,
                                                    [](const ClientRefs& r, std::uint64_t c) { return r.client < c; }) -
                                   refs.begin());
    else
      k = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), client) - ids.begin());
    if (k == refs.size() || refs[k].client != client || refs[k].removed)
      return nullptr;
    return &refs[k];
  };
  std::size_t unvisited = refs.size();  // the highest client goes first
  auto next_target = [&]() -> ClientRefs* {
    for (; unvisited > 0; --unvisited, ++doc.work.struct_visits)
      if (!refs[unvisited - 1].exhausted())
        return &refs[unvisited - 1];
    return nullptr;
  };
  ClientRefs* target = next_target();
  if (target == nullptr)
    return std::nullopt;

  // What waits, per client; a later entry for a client replaces an earlier.
  std::vector<std::pair<std::uint64_t, std::vector<Block>>> rest;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;  // client, clock; the lowest counts
  auto update_missing = [&](std::uint64_t client, std::uint64_t clock) { missing.emplace_back(client, clock); };
  std::vector<Block*> stack;
  // The clock up to which each client's structs are in the document, as
  // this loop moves it. An update names few clients, and a hash map cost more
  // than the rest of applying a one-struct update: a short list first.
  struct ClientClock {
    std::uint64_t client;
    std::uint64_t clock;
  };
  ClientClock state_few[16];  // left unset: only the first state_few_used are read
  std::size_t state_few_used = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> state_many;
  auto state_slot = [&](std::uint64_t client) -> std::uint64_t& {
    if (state_many.empty()) {
      for (std::size_t k = 0; k < state_few_used; ++k)
        if (state_few[k].client == client)
          return state_few[k].clock;
      if (state_few_used < std::size(state_few)) {
        state_few[state_few_used] = ClientClock{client, doc.store.state(client)};
        return state_few[state_few_used++].clock;
      }
      for (const ClientClock& c : state_few)
        state_many.emplace(c.client, c.clock);
    }
    auto [it, inserted] = state_many.try_emplace(client, 0);
    if (inserted)
      it->second = doc.store.state(client);
    return it->second;
  };
  // Everything on the stack, and what follows it of the same clients, waits.
  auto add_stack_to_rest = [&]() {
    for (Block* b : stack) {
      const std::uint64_t client = b->id.client;
      if (ClientRefs* r = find_refs(client)) {
        --r->i;  // the struct before i could not be applied
        std::vector<Block> blocks;
        blocks.reserve(r->refs.size() - r->i);
        for (std::size_t k = r->i; k < r->refs.size(); ++k)
          blocks.push_back(r->refs[k]);
        doc.work.struct_visits += blocks.size();
        rest.emplace_back(client, std::move(blocks));
        r->removed = true;
      } else {
        rest.emplace_back(client, std::vector<Block>{*b});
      }
      // yjs takes the client out of its list here; being removed, it is
      // skipped when its turn comes (erasing it would cost a scan per client).
    }
    stack.clear();
  };

  Block* head = &target->refs[target->i++];
  while (true) {
    ++doc.work.struct_visits;
    if (head->kind != BlockKind::Skip) {
      // Looked up once: nothing below asks for another client's clock
      // before this one moves.
      std::uint64_t& local_clock = state_slot(head->id.client);
      if (local_clock < head->id.clock) {
        // An earlier update of the same client is missing.
        stack.push_back(head);
        update_missing(head->id.client, head->id.clock - 1);
        add_stack_to_rest();
      } else if (auto missing = missing_dependency(doc, *head)) {
        stack.push_back(head);
        ClientRefs* r = find_refs(*missing);
        if (r == nullptr || r->exhausted()) {
          // Depends on an update that has not arrived.
          update_missing(*missing, doc.store.state(*missing));
          add_stack_to_rest();
        } else {
          head = &r->refs[r->i++];
          continue;
        }
      } else {
        const std::uint64_t offset = local_clock - head->id.clock;
        if (head->kind == BlockKind::Gc) {
          if (offset < head->length) {
            doc.store.structs_of(head->id.client).push_back(
                new_gc_item(doc, ID{head->id.client, head->id.clock + offset}, head->length - offset));
            local_clock = head->end();
          }
        } else {
          Item* item = resolve_item(doc, txn, *head);
          if (offset < head->length) {
            integrate_item(doc, txn, item, offset);
            local_clock = head->end();
          } else {
            doc.items.recycle(item);  // known already: resolving it only split its neighbours
          }
        }
      }
    }
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (target != nullptr && !target->exhausted()) {
      // With the stack empty, nothing before the target's next block is
      // needed again (add_stack_to_rest copies from there on).
      target->refs.release_before(target->i);
      target->refs.prefetch(target->i + BlockList::prefetch_ahead);
      head = &target->refs[target->i++];
    } else {
      target = next_target();
      if (target == nullptr)
        break;
      head = &target->refs[target->i++];
    }
  }
  if (rest.empty())
    return std::nullopt;
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Update u;
  for (std::size_t k = rest.size(); k-- > 0;) {
    if (k + 1 < rest.size() && rest[k + 1].first == rest[k].first)
      continue;  // replaced by the later entry just visited
    u.clients.push_back(ClientBlocks{rest[k].first, std::move(rest[k].second)});
  }
  std::sort(missing.begin(), missing.end());
  StateVector missing_sv;
  for (const auto& [client, clock] : missing)
    if (missing_sv.empty() || std::prev(missing_sv.end())->first != client)
      missing_sv.emplace_hint(missing_sv.end(), client, clock);
  return Rest{std::move(missing_sv), encode_update(u)};
}

// Applies the deletes of known clocks; returns an update holding the rest.
std::optional<Bytes> apply_delete_set(DocState& doc, TxnState& txn, const DeleteSet& ds) {
  DeleteSet unapplied;
  ds.for_each_client([&](std::uint64_t client, std::span<const DeleteRange> ranges) {
    const std::uint64_t state = doc.store.state(client);
    ClientStructs* client_structs = nullptr;  // looked up at its first known range
    for (const auto& range : ranges) {
      ++doc.work.delete_ranges;
      const std::uint64_t clock = range.clock;
      const std::uint64_t clock_end = range.end();
      if (clock >= state) {
        unapplied.add(client, clock, clock_end - clock);
        continue;
      }
      if (state < clock_end)
        unapplied.add(client, state, clock_end - state);
      if (client_structs == nullptr)
        client_structs = &doc.store.clients.at(client);
      ClientStructs& structs = *client_structs;
      std::size_t index = find_index(structs, clock);
      Item* s = structs[index];
      if (!s->deleted && s->id.clock < clock) {
        get_item_clean_start(doc, txn, ID{client, clock});
        ++index;
      }
      while (index < structs.size()) {
        ++doc.work.struct_visits;
        s = structs[index++];
        if (s->id.clock >= clock_end)
          break;
        if (!s->deleted) {
          if (clock_end < s->end())
            get_item_clean_start(doc, txn, ID{client, clock_end});
          delete_item(doc, txn, s);
        }
      }
    }
  });
  if (unapplied.empty())
    return std::nullopt;
  Encoder e;
  e.write_var_uint(0);
  unapplied.write(e);
  return e.take();
}

// The one struct of an update, when it follows its client's last in the
// document and its neighbours and parent are all there: integrated as the
// general order would, without its lists. False, and nothing done, else.
bool integrate_single(DocState& doc, TxnState& txn, Block& b) {
  if (b.kind != BlockKind::Item || b.length == 0 || doc.store.state(b.id.client) != b.id.clock ||
      missing_dependency(doc, b))
    return false;
  integrate_item(doc, txn, resolve_item(doc, txn, b), 0);
  return true;
}

void apply_decoded(DocState& doc, TxnState& txn, DecodedUpdate& u) {
  txn.local = false;
  // Overlapping ranges would walk the same structs again for each range;
  // merged, every struct is visited once. The deletes are the same.
  u.delete_set.sort_and_merge();
  bool retry = false;
  if (u.single && !integrate_single(doc, txn, *u.single)) {
    ClientRefs& r = u.clients.emplace_back(ClientRefs{u.single->id.client, BlockList(1)});
    r.refs.emplace_back() = std::move(*u.single);
  }
  auto rest = integrate_structs(doc, txn, u.clients);
  if (doc.pending) {
    for (const auto& [client, clock] : doc.pending->missing) {
      if (clock < doc.store.state(client)) {
        retry = true;
        break;
      }
    }
    if (rest) {
      for (const auto& [client, clock] : rest->missing) {
        auto it = doc.pending->missing.find(client);
        if (it == doc.pending->missing.end() || it->second > clock)
          doc.pending->missing[client] = clock;
      }
      doc.pending->update = merge_updates(std::vector<Bytes>{doc.pending->update, rest->update});
    }
  } else if (rest) {
    doc.pending = PendingStructs{std::move(rest->missing), std::move(rest->update)};
  }
  auto ds_rest = apply_delete_set(doc, txn, u.delete_set);
  if (doc.pending_ds) {
    DecodedUpdate pending_ds = decode_for_apply(*doc.pending_ds);
    pending_ds.delete_set.sort_and_merge();
    auto ds_rest2 = apply_delete_set(doc, txn, pending_ds.delete_set);
    if (ds_rest && ds_rest2)
      doc.pending_ds = merge_updates(std::vector<Bytes>{*ds_rest, *ds_rest2});
    else
      doc.pending_ds = ds_rest ? std::move(ds_rest) : std::move(ds_rest2);
  } else {
    doc.pending_ds = std::move(ds_rest);
  }
  if (retry) {
    Bytes update = std::move(doc.pending->update);
    doc.pending.reset();
    DecodedUpdate again = decode_for_apply(update);
    apply_decoded(doc, txn, again);
  }
}

}  // namespace

void apply_update_bytes(DocState& doc, TxnState& txn, std::span<const std::uint8_t> bytes) {
  DecodedUpdate u = decode_for_apply(bytes);
  if (u.refusal)
    throw UpdateError(*u.refusal);
  try {
    apply_decoded(doc, txn, u);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // A lookup the checks above did not foresee; report it as a bad update.
    throw UpdateError(std::string("inconsistent update: ") + e.what());
  }
}

}  // namespace vellumtide::ycrdt
