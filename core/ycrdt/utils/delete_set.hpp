#pragma once
// Ranges of deleted clocks per client, as carried at the end of every update.

#include <cstdint>
#include <map>
#include <vector>

#include "core/ycrdt/encoding.hpp"
#include "core/ycrdt/id.hpp"

namespace vellumtide::ycrdt {

struct DeleteRange {
  std::uint64_t clock = 0;
  std::uint64_t len = 0;
  std::uint64_t end() const { return clock + len; }
  bool operator==(const DeleteRange&) const = default;
};

class DeleteSet {
 public:
  void add(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
    if (len > 0)
      clients_[client].push_back(DeleteRange{clock, len});
  }
  // Sorts each client's ranges and joins the ones that touch or overlap.
  void sort_and_merge();
  void merge_from(const DeleteSet& other);
  bool contains(const ID& id) const;
  bool empty() const { return clients_.empty(); }
  const std::map<std::uint64_t, std::vector<DeleteRange>>& clients() const { return clients_; }
  std::map<std::uint64_t, std::vector<DeleteRange>>& clients() { return clients_; }

  // Highest client first, as yjs writes it.
  void write(Encoder& e) const;
  static DeleteSet read(Decoder& d);
  bool operator==(const DeleteSet&) const = default;

 private:
  std::map<std::uint64_t, std::vector<DeleteRange>> clients_;
};

}  // namespace vellumtide::ycrdt
