#pragma once
// A shared array.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ycrdt/types/branch_handle.hpp"

namespace vellumtide::ycrdt {

struct Branch;
struct Value;
struct Prelim;
class Txn;
class WriteTxn;

// A handle on a shared array; valid while its document lives.
class ArrayRef {
 public:
  explicit ArrayRef(Branch* branch) : branch_(branch) {}
  std::uint64_t len(const Txn& txn) const;
  std::optional<Value> get(const Txn& txn, std::uint64_t index) const;
  std::vector<Value> values(const Txn& txn) const;
  // Appends the values; consecutive plain values share one item, as in yjs.
  void push_back(WriteTxn& txn, std::vector<Prelim> values) const;
  void push_back(WriteTxn& txn, Prelim value) const;
  // Inserts the values before position `index` (throws Error past the end).
  void insert(WriteTxn& txn, std::uint64_t index, std::vector<Prelim> values) const;
  // Throws Error when the range is not inside the array.
  void remove_range(WriteTxn& txn, std::uint64_t index, std::uint64_t length) const;
  std::string to_json(const Txn& txn) const;

  Branch* branch() const { return branch_.get(); }
  bool operator==(const ArrayRef&) const = default;

 private:
  BranchHandle branch_;
};

}  // namespace vellumtide::ycrdt
