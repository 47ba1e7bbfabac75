#pragma once
// Integration of remote updates into a document, under its write lock.

#include <cstdint>
#include <span>

#include "core/ycrdt/utils/doc_state.hpp"

namespace vellumtide::ycrdt {

// Decodes, checks and integrates an update (throws, leaving the document
// unchanged, when it does not decode or is inconsistent).
void apply_update_bytes(DocState& doc, TxnState& txn, std::span<const std::uint8_t> bytes);

}  // namespace vellumtide::ycrdt
