#pragma once
// Identity of one unit of content: the client that made it and that client's
// running clock.

#include <cstdint>
#include <map>
#include <optional>

namespace vellumtide::ycrdt {

struct ID {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  bool operator==(const ID&) const = default;
};

// An ID or none, in the room of an ID: no clock reaches the largest 64-bit
// value (updates carry clocks below 2^53), so that clock stands for none.
class OptionalId {
 public:
  constexpr OptionalId() = default;
  constexpr OptionalId(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  constexpr OptionalId(const ID& id) : id_(id) {}  // NOLINT(google-explicit-constructor)
  constexpr OptionalId(const std::optional<ID>& id) : id_(id ? *id : none()) {}  // NOLINT(google-explicit-constructor)

  constexpr bool has_value() const { return id_.clock != none_clock; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr const ID& operator*() const { return id_; }
  constexpr const ID* operator->() const { return &id_; }
  constexpr void reset() { id_ = none(); }
  constexpr operator std::optional<ID>() const {  // NOLINT(google-explicit-constructor)
    return has_value() ? std::optional<ID>(id_) : std::nullopt;
  }

  constexpr bool operator==(const OptionalId&) const = default;  // "none" has one form
  constexpr bool operator==(const ID& id) const { return id_ == id; }

 private:
  static constexpr std::uint64_t none_clock = ~std::uint64_t{0};
  static constexpr ID none() { return ID{0, none_clock}; }
  ID id_ = none();
};

// client -> next expected clock. Encoded with the highest client first.
using StateVector = std::map<std::uint64_t, std::uint64_t>;

}  // namespace vellumtide::ycrdt
