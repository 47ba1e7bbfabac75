#pragma once
// The end of a write transaction and the struct encoding of a document's
// store, under the document's lock.

#include <cstdint>
#include <optional>

#include "core/ycrdt/encoding.hpp"
#include "core/ycrdt/utils/delete_set.hpp"
#include "core/ycrdt/utils/doc_state.hpp"

namespace vellumtide::ycrdt {

// Garbage collection, merging of runs and the update of the transaction;
// returns that update when the transaction changed the document.
std::optional<Bytes> cleanup_transaction(DocState& doc, TxnState& txn, bool want_update);
// Writes the structs of every client whose state is past `sv`, highest
// client first.
void write_structs_since(Encoder& e, const StructStore& store, const ClockVector& sv);
// The whole store as one update: all its structs, then its delete set.
void write_store(Encoder& e, const DocState& doc);
DeleteSet delete_set_of_store(const StructStore& store);
std::uint64_t random_client_id();

}  // namespace vellumtide::ycrdt
