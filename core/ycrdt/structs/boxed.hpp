#pragma once
// A value on the heap behind one pointer, copied whole with its owner: for
// the rare parts of a struct that would make every instance larger if kept
// in place.

#include <memory>
#include <utility>

namespace vellumtide::ycrdt {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::unique_ptr<T> value) noexcept : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Boxed(const Boxed& o) : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o)
      value_ = o.value_ ? std::make_unique<T>(*o.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  explicit operator bool() const { return value_ != nullptr; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace vellumtide::ycrdt
