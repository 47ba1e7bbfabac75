#pragma once
// A shared array.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // Throws Error when the range is not inside the array.
  void remove_range(WriteTxn& txn, std::uint64_t index, std::uint64_t length) const;
  std::string to_json(const Txn& txn) const;

  Branch* branch() const { return branch_; }
  bool operator==(const ArrayRef&) const = default;

 private:
  Branch* branch_;
};

}  // namespace vellumtide::ycrdt
