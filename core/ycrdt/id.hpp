#pragma once
// Identity of one unit of content: the client that made it and that client's
// running clock.

#include <cstdint>
#include <map>

namespace vellumtide::ycrdt {

struct ID {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  bool operator==(const ID&) const = default;
};

// client -> next expected clock. Encoded with the highest client first.
using StateVector = std::map<std::uint64_t, std::uint64_t>;

}  // namespace vellumtide::ycrdt
