#include "core/ycrdt/utils/delete_set.hpp"

#include <algorithm>

namespace vellumtide::ycrdt {

void DeleteSet::sort_and_merge() {
  for (auto& [client, ranges] : clients_) {
    auto by_clock = [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; };
    // What an encoder wrote is sorted already; checking is cheaper than sorting.
    if (!std::is_sorted(ranges.begin(), ranges.end(), by_clock))
      std::sort(ranges.begin(), ranges.end(), by_clock);
    std::size_t j = 1;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      DeleteRange& left = ranges[j - 1];
      const DeleteRange right = ranges[i];
      if (left.end() >= right.clock) {
        left.len = std::max(left.len, right.end() - left.clock);
      } else {
        ranges[j++] = right;
      }
    }
    ranges.resize(std::min(j, ranges.size()));
  }
}

void DeleteSet::merge_from(const DeleteSet& other) {
  for (const auto& [client, ranges] : other.clients_) {
    auto& mine = clients_[client];
    mine.insert(mine.end(), ranges.begin(), ranges.end());
  }
}

bool DeleteSet::contains(const ID& id) const {
  auto it = clients_.find(id.client);
  if (it == clients_.end())
    return false;
  const auto& ranges = it->second;
  auto pos = std::upper_bound(ranges.begin(), ranges.end(), id.clock,
                              [](std::uint64_t clock, const DeleteRange& r) { return clock < r.clock; });
  if (pos == ranges.begin())
    return false;
  --pos;
  return id.clock < pos->end();
}

void DeleteSet::write(Encoder& e) const {
  e.write_var_uint(clients_.size());
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    e.write_var_uint(it->first);
    e.write_var_uint(it->second.size());
    for (const auto& r : it->second) {
      e.write_var_uint(r.clock);
      e.write_var_uint(r.len);
    }
  }
}

DeleteSet DeleteSet::read(Decoder& d) {
  DeleteSet ds;
  const std::size_t num_clients = d.read_count();
  for (std::size_t i = 0; i < num_clients; ++i) {
    const std::uint64_t client = d.read_var_uint();
    const std::size_t n = d.read_count();
    std::vector<DeleteRange>* ranges = nullptr;  // looked up once per client, as add() would
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t clock = d.read_var_uint();
      const std::uint64_t len = d.read_var_uint();
      if (clock + len > max_safe_integer)
        throw DecodeError("delete range out of range");
      if (len == 0)
        continue;
      if (ranges == nullptr) {
        ranges = &ds.clients_[client];
        ranges->reserve(ranges->size() + (n - k));
      }
      ranges->push_back(DeleteRange{clock, len});
    }
  }
  return ds;
}

}  // namespace vellumtide::ycrdt
