/*
 * Merges delete ranges, writes them in the update encoding and reads them back, all on one flat
 * array. Reading keeps the order of the bytes, so a caller that wants merged ranges runs
 * sort_and_merge afterwards; writing neither merges nor changes the set. A client's group is
 * simply a run of neighbours in the array, so for_each_client on ungrouped ranges would visit a
 * client more than once.
 */
#include "core/ycrdt/utils/delete_set.hpp"

#include <algorithm>

namespace vellumtide::ycrdt {

namespace {

bool by_client(const DeleteRange& a, const DeleteRange& b) { return a.client < b.client; }

}  // namespace

void DeleteSet::sort_and_merge() {
  auto by_client_and_clock = [](const DeleteRange& a, const DeleteRange& b) {
    return a.client != b.client ? a.client < b.client : a.clock < b.clock;
  };
  // What a transaction or a peer of one client wrote is sorted already;
  // checking is cheaper than sorting.
  if (!std::is_sorted(ranges_.begin(), ranges_.end(), by_client_and_clock))
    std::sort(ranges_.begin(), ranges_.end(), by_client_and_clock);
  // The first j ranges are the merged result. For one client, 0+3, 3+2 and 4+4 (clock + length)
  // become 0+5, since end 3 touches clock 3, and then 0+8.
  std::size_t j = ranges_.empty() ? 0 : 1;
  for (std::size_t i = 1; i < ranges_.size(); ++i) {
    DeleteRange& left = ranges_[j - 1];
    const DeleteRange right = ranges_[i];
    // The larger length counts: 2+3 inside 0+10 must leave 10, not 5.
    if (left.client == right.client && left.end() >= right.clock)
      left.len = std::max(left.len, right.end() - left.clock);
    else
      ranges_[j++] = right;
  }
  ranges_.resize(j);
}

void DeleteSet::write(Encoder& e) const {
  // Each client once, the highest first, its ranges in the order they came.
  // Sets come grouped in either order (a transaction's sorted, an update's
  // as written); only others are grouped on a copy.
  const std::vector<DeleteRange>* ranges = &ranges_;
  std::vector<DeleteRange> grouped;
  // Equal neighbours pass, so an empty set or the set of a single client counts as descending and
  // needs no copy.
  const bool descending = std::is_sorted(ranges_.rbegin(), ranges_.rend(), by_client);
  if (!descending && !std::is_sorted(ranges_.begin(), ranges_.end(), by_client)) {
    grouped = ranges_;
    std::stable_sort(grouped.begin(), grouped.end(), by_client);
    ranges = &grouped;
  }
  const std::vector<DeleteRange>& r = *ranges;
  std::size_t clients = 0;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (i == 0 || r[i].client != r[i - 1].client)
      ++clients;
  e.write_var_uint(clients);
  auto write_group = [&](std::size_t begin, std::size_t end) {
    e.write_var_uint(r[begin].client);
    e.write_var_uint(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      e.write_var_uint(r[i].clock);
      e.write_var_uint(r[i].len);
    }
  };
  if (descending) {
    for (std::size_t begin = 0; begin < r.size();) {
      std::size_t end = begin + 1;
      while (end < r.size() && r[end].client == r[begin].client)
        ++end;
      write_group(begin, end);
      begin = end;
    }
    return;
  }
  // Ascending groups are taken from the back, yet each is written front to back: clients 1, 1, 4
  // give 4 first, then both ranges of 1 in order.
  for (std::size_t end = r.size(); end > 0;) {
    std::size_t begin = end - 1;
    while (begin > 0 && r[begin - 1].client == r[end - 1].client)
      --begin;
    write_group(begin, end);
    end = begin;
  }
}

DeleteSet DeleteSet::read(Decoder& d) {
  DeleteSet ds;
  const std::size_t num_clients = d.read_count();
  for (std::size_t i = 0; i < num_clients; ++i) {
    const std::uint64_t client = d.read_client();
    const std::size_t n = d.read_count();
    if (i == 0)
      ds.ranges_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t clock = d.read_var_uint();
      const std::uint64_t len = d.read_var_uint();
      if (clock + len > max_safe_integer)
        throw DecodeError("delete range out of range");
      // add drops zero lengths, so a client that lists nothing else disappears from the set.
      ds.add(client, clock, len);
    }
  }
  return ds;
}

}  // namespace vellumtide::ycrdt
