/*
 * Decodes, encodes, merges and trims updates without building a document. An update is a list of
 * structs grouped by client, followed by a delete set. Merging and diffing both decode first, then
 * pass the structs they keep through BlockWriter, which regroups them by client, and write the
 * delete set last. Clocks are stored once per group and otherwise follow from the lengths, so gaps
 * within a client have to be written as Skip structs.
 */
#include "core/ycrdt/updates.hpp"

#include <algorithm>

#include "core/ycrdt/structs/struct_codec.hpp"

namespace vellumtide::ycrdt {

// Counts of structs are checked against the bytes left: each takes at least one.
std::vector<ClientBlocks> read_client_blocks(Decoder& d) {
  std::vector<ClientBlocks> out;
  const std::size_t num_clients = d.read_count();
  out.reserve(num_clients);
  for (std::size_t i = 0; i < num_clients; ++i) {
    const std::size_t n = d.read_count();
    ClientBlocks cb;
    cb.client = d.read_client();
    // Only the group's first clock is stored. Each later struct starts where the one before it
    // ends, so a wrong length would shift the ids of the rest of the group.
    std::uint64_t clock = d.read_var_uint();
    cb.blocks.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      cb.blocks.push_back(read_block(d, ID{cb.client, clock}));
      clock += cb.blocks.back().length;
    }
    out.push_back(std::move(cb));
  }
  return out;
}

Update decode_update(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  Update u;
  u.clients = read_client_blocks(d);
  u.delete_set = DeleteSet::read(d);
  return u;
}

// `offset` cuts units off the front of the first struct only, and the group's start clock moves by
// the same amount. It must lie within that struct.
void write_client_blocks(Encoder& e, std::uint64_t client, std::span<const Block> blocks, std::uint64_t offset) {
  e.write_var_uint(blocks.size());
  e.write_var_uint(client);
  e.write_var_uint(blocks.empty() ? 0 : blocks.front().id.clock + offset);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    write_struct(e, fields_of(blocks[i]), i == 0 ? offset : 0);
}

Bytes encode_update(const Update& update) {
  Encoder e;
  e.write_var_uint(update.clients.size());
  for (const auto& cb : update.clients)
    write_client_blocks(e, cb.client, cb.blocks, 0);
  update.delete_set.write(e);
  return e.take();
}

namespace {

// Groups consecutive writes of one client, as the update format needs the
// number of structs in front of each group.
class BlockWriter {
 public:
  // Writes `b` from `offset` on.
  void write(const Block& b, std::uint64_t offset = 0) {
    // A group holds one client, so a change of client closes it. A client that comes back later
    // would get a second group, so callers pass each client's structs together.
    if (written_ > 0 && client_ != b.id.client)
      flush();
    // The client and start clock go in only ahead of a group's first struct. Offsets of later
    // structs are not reflected in that clock.
    if (written_ == 0) {
      client_ = b.id.client;
      part_.write_var_uint(b.id.client);
      part_.write_var_uint(b.id.clock + offset);
    }
    // A re-encoded item carries no parent-sub bit unless it names the key.
    write_struct(part_, fields_of(b, false), offset);
    ++written_;
  }
  // Call once, after the last write: it closes the open group, and only then is the number of
  // groups known.
  void finish(Encoder& out) {
    flush();
    out.write_var_uint(groups_.size());
    for (const auto& [count, bytes] : groups_) {
      out.write_var_uint(count);
      out.write_raw(bytes);
    }
  }

 private:
  void flush() {
    if (written_ == 0)
      return;
    // The count is kept beside the bytes because it comes before them in the output but is known
    // only now.
    groups_.emplace_back(written_, part_.take());
    part_ = Encoder();
    written_ = 0;
  }
  std::vector<std::pair<std::size_t, Bytes>> groups_;
  Encoder part_;
  std::uint64_t client_ = 0;
  std::size_t written_ = 0;
};

// A cursor over one update's structs. curr gives null at the end, which is how merge_updates drops
// a used-up reader.
struct BlockReader {
  std::vector<Block> blocks;  // every client's structs, Skips left out
  std::size_t i = 0;
  Block* curr() { return i < blocks.size() ? &blocks[i] : nullptr; }
  Block* next() {
    ++i;
    return curr();
  }
};

}  // namespace

// Merges the updates' structs by client and clock, writing each clock range once however many
// updates carry it. `current` is held back until its successor is known, since it may still grow
// or need a Skip after it.
Bytes merge_updates(const std::vector<std::span<const std::uint8_t>>& updates) {
  std::vector<BlockReader> storage;
  std::vector<DeleteSet> delete_sets;
  storage.reserve(updates.size());
  for (const auto& bytes : updates) {
    Update u = decode_update(bytes);
    BlockReader r;
    for (auto& cb : u.clients)
      for (auto& b : cb.blocks)
        if (b.kind != BlockKind::Skip)
          r.blocks.push_back(std::move(b));
    storage.push_back(std::move(r));
    delete_sets.push_back(std::move(u.delete_set));
  }
  // A lone update is returned byte for byte, with any Skips it had, rather than re-encoded.
  if (updates.size() == 1)
    return Bytes(updates[0].begin(), updates[0].end());

  // Pointers are taken only once `storage` is full, so sorting moves pointers rather than whole
  // readers.
  std::vector<BlockReader*> readers;
  for (auto& r : storage)
    readers.push_back(&r);

  BlockWriter writer;
  std::optional<Block> current;  // the struct being written, possibly grown by merges

  while (true) {
    // Used-up readers go before the sort, whose comparison dereferences curr.
    std::erase_if(readers, [](BlockReader* r) { return r->curr() == nullptr; });
    std::stable_sort(readers.begin(), readers.end(), [](BlockReader* a, BlockReader* b) {
      const Block& x = *a->curr();
      const Block& y = *b->curr();
      if (x.id.client != y.id.client)
        return x.id.client > y.id.client;  // higher clients first
      return x.id.clock < y.id.clock;
    });
    if (readers.empty())
      break;
    BlockReader& reader = *readers.front();
    const std::uint64_t first_client = reader.curr()->id.client;

    if (current) {
      Block* curr = reader.curr();
      bool iterated = false;
      // Step over what has been written already (higher clients come first).
      while (curr != nullptr && curr->end() <= current->end() && curr->id.client >= current->id.client) {
        curr = reader.next();
        iterated = true;
      }
      // After stepping, this reader may no longer be the one furthest behind: another may hold
      // structs that fill the gap. Going round sorts again before any gap is declared.
      if (curr == nullptr || curr->id.client != first_client || (iterated && curr->id.clock > current->end()))
        continue;

      if (first_client != current->id.client) {
        writer.write(*current);
        current = *curr;
        reader.next();
      } else if (current->end() < curr->id.clock) {
        // A gap: fill it with a Skip.
        if (current->kind == BlockKind::Skip) {
          current->length = curr->end() - current->id.clock;
        } else {
          // With `current` ending at clock 5 and the next struct starting at 8, the Skip covers 5
          // to 7. The reader is not advanced here: the struct now starts where the Skip ends, so
          // the loop at the bottom picks it up.
          writer.write(*current);
          Block skip;
          skip.kind = BlockKind::Skip;
          skip.id = ID{first_client, current->end()};
          skip.length = curr->id.clock - current->end();
          current = std::move(skip);
        }
      } else {
        // The overlap with what is written. If `current` ends at 10 and the struct covers 7 to 11,
        // the first 3 units are split off and 10 to 11 remain. The stepping above made sure that
        // something remains.
        const std::uint64_t diff = current->end() - curr->id.clock;
        Block candidate = *curr;
        if (diff > 0) {
          if (current->kind == BlockKind::Skip) {
            current->length -= diff;
          } else {
            candidate = split_block(candidate, diff);
          }
        }
        // Only GC and Skip runs join here: yjs never merges items that are
        // not linked into a document.
        if (current->kind == BlockKind::Item || !merge_blocks(*current, candidate)) {
          writer.write(*current);
          current = std::move(candidate);
          reader.next();
        }
      }
    } else {
      current = *reader.curr();
      reader.next();
    }
    // Takes structs from the same reader for as long as they join up without a gap, which saves a
    // sort for each of them.
    for (Block* next = reader.curr();
         next != nullptr && next->id.client == first_client && next->id.clock == current->end() &&
         next->kind != BlockKind::Skip;
         next = reader.next()) {
      writer.write(*current);
      current = *next;
    }
  }
  Encoder out;
  // The last struct is still held back here; with no structs at all there is nothing to write.
  if (current)
    writer.write(*current);
  writer.finish(out);

  // Deletions are gathered from every update, whether or not its structs were used, and sorted and
  // joined once at the end.
  DeleteSet merged;
  for (const auto& ds : delete_sets)
    merged.merge_from(ds);
  merged.sort_and_merge();
  merged.write(out);
  return out.take();
}

// Keeps what a peer with state vector `sv` lacks. The delete set is passed on whole, because a
// state vector says nothing about deletions.
Bytes diff_update(std::span<const std::uint8_t> update, const StateVector& sv) {
  Update u = decode_update(update);
  std::vector<const Block*> all;  // in the update's order, Skips included
  for (const auto& cb : u.clients)
    for (const auto& b : cb.blocks)
      all.push_back(&b);
  BlockWriter writer;
  for (std::size_t i = 0; i < all.size();) {
    const Block& curr = *all[i];
    const std::uint64_t client = curr.id.client;
    const auto known = sv.find(client);
    // A client the peer has not heard of counts as known up to clock 0, so all its structs are
    // sent.
    const std::uint64_t sv_clock = known == sv.end() ? 0 : known->second;
    if (curr.kind == BlockKind::Skip) {
      ++i;  // the first struct written is never a Skip
      continue;
    }
    if (curr.end() > sv_clock) {
      // The first struct may be partly known: with a known clock of 7 and a struct covering 5 to
      // 9, writing starts at offset 2.
      writer.write(curr, sv_clock > curr.id.clock ? sv_clock - curr.id.clock : 0);
      // The rest of the client follows whole, Skips included, since later clocks are worked out
      // from the lengths before them.
      for (++i; i < all.size() && all[i]->id.client == client; ++i)
        writer.write(*all[i]);
    } else {
      // Stops at the first struct reaching past the known clock, or at the next client; the outer
      // loop then looks at it afresh.
      while (i < all.size() && all[i]->id.client == client && all[i]->end() <= sv_clock)
        ++i;
    }
  }
  Encoder out;
  writer.finish(out);
  u.delete_set.write(out);
  return out.take();
}

Bytes merge_updates(const std::vector<Bytes>& updates) {
  std::vector<std::span<const std::uint8_t>> spans(updates.begin(), updates.end());
  return merge_updates(spans);
}

Bytes encode_state_vector(const StateVector& sv) {
  Encoder e;
  e.write_var_uint(sv.size());
  // Walks the map backwards, so the clients come out in the reverse of its order.
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    e.write_var_uint(it->first);
    e.write_var_uint(it->second);
  }
  return e.take();
}

StateVector decode_state_vector(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  StateVector sv;
  const std::size_t n = d.read_count();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t client = d.read_var_uint();
    // If a client appears twice, the later clock replaces the earlier one.
    sv[client] = d.read_var_uint();
  }
  return sv;
}

}  // namespace vellumtide::ycrdt
