#pragma once
// A shared map: string keys, last writer wins per key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ycrdt/types/branch_handle.hpp"

namespace vellumtide::ycrdt {

struct Branch;
struct Value;
struct Prelim;
class Txn;
class WriteTxn;

// A handle on a shared map; valid while its document lives. Use it only
// inside a transaction of that document.
class MapRef {
 public:
  explicit MapRef(Branch* branch) : branch_(branch) {}
  std::optional<Value> get(const Txn& txn, std::string_view key) const;
  bool contains(const Txn& txn, std::string_view key) const;
  std::uint64_t len(const Txn& txn) const;
  // Entries in ascending key order.
  std::vector<std::pair<std::string, Value>> entries(const Txn& txn) const;
  void insert(WriteTxn& txn, std::string_view key, Prelim value) const;
  void remove(WriteTxn& txn, std::string_view key) const;
  std::string to_json(const Txn& txn) const;

  Branch* branch() const { return branch_.get(); }
  bool operator==(const MapRef&) const = default;

 private:
  BranchHandle branch_;
};

}  // namespace vellumtide::ycrdt
