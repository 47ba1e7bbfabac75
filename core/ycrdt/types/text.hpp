#pragma once
// A shared text. Offsets and lengths count UTF-16 code units.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ycrdt/types/branch_handle.hpp"

namespace vellumtide::ycrdt {

struct Branch;
class Txn;
class WriteTxn;

// A handle on a shared text; valid while its document lives.
class TextRef {
 public:
  explicit TextRef(Branch* branch) : branch_(branch) {}
  // Length in UTF-16 code units.
  std::uint64_t len(const Txn& txn) const;
  // The text as UTF-8; lone surrogates become U+FFFD.
  std::string get_string(const Txn& txn) const;
  // Inserts UTF-8 text at a UTF-16 offset (throws Error past the end).
  void insert(WriteTxn& txn, std::uint64_t index, std::string_view utf8) const;
  void remove_range(WriteTxn& txn, std::uint64_t index, std::uint64_t length) const;

  Branch* branch() const { return branch_.get(); }
  bool operator==(const TextRef&) const = default;

 private:
  BranchHandle branch_;
};

}  // namespace vellumtide::ycrdt
