#pragma once
// The version-1 update encoding: decoding an update into its structs and
// delete set, encoding it back, merging several updates into one, and state
// vectors. None of this needs a document.

#include <span>
#include <vector>

#include "core/ycrdt/encoding.hpp"
#include "core/ycrdt/id.hpp"
#include "core/ycrdt/structs/block.hpp"
#include "core/ycrdt/utils/delete_set.hpp"

namespace vellumtide::ycrdt {

// The structs of one client in an update, consecutive in clock order (a gap
// shows as a Skip).
struct ClientBlocks {
  std::uint64_t client = 0;
  std::vector<Block> blocks;
};

struct Update {
  std::vector<ClientBlocks> clients;  // in the order the update lists them
  DeleteSet delete_set;
};

// Throws DecodeError for anything that is not a well-formed v1 update.
Update decode_update(std::span<const std::uint8_t> bytes);
Bytes encode_update(const Update& update);

// One update holding everything the given updates hold, as yjs's
// mergeUpdates builds it. Throws DecodeError when one does not decode.
Bytes merge_updates(const std::vector<std::span<const std::uint8_t>>& updates);
Bytes merge_updates(const std::vector<Bytes>& updates);

// What of `update` is past `sv`, as yjs's diffUpdate gives it.
Bytes diff_update(std::span<const std::uint8_t> update, const StateVector& sv);

Bytes encode_state_vector(const StateVector& sv);
StateVector decode_state_vector(std::span<const std::uint8_t> bytes);

// Writes `count` blocks of one client, the first of them cut at `offset`.
void write_client_blocks(Encoder& e, std::uint64_t client, std::span<const Block> blocks, std::uint64_t offset);
// Reads the struct section of an update (without the delete set).
std::vector<ClientBlocks> read_client_blocks(Decoder& d);

}  // namespace vellumtide::ycrdt
