#pragma once
// The one error type. Every error is a chain: each layer says what it was
// doing and keeps the error that stopped it as its cause, so a failure reads
// "reading settings.json: parsing JSON: unexpected end of input".

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vellumtide {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The error this one wraps, or null at the end of the chain.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Wraps the exception being handled in a new layer and throws it. Call only
// inside a catch block.
[[noreturn]] void with_context(std::string message);

template <class... Args>
[[noreturn]] void with_context(fmt::format_string<Args...> format, Args&&... args) {
  with_context(fmt::format(format, std::forward<Args>(args)...));
}

// Runs fn and adds a context line to whatever it throws.
template <class Fn>
decltype(auto) context(std::string_view message, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    with_context(std::string(message));
  }
}

// "outer: inner: innermost". Layers without a message are skipped.
std::string format_chain(const std::exception& e);
std::string format_chain(const std::exception_ptr& e);

// Each layer of the chain, outermost first.
template <class Visit>
void for_each_in_chain(const std::exception& e, Visit&& visit) {
  const std::exception* layer = &e;
  while (layer != nullptr) {
    visit(*layer);
    const auto* error = dynamic_cast<const Error*>(layer);
    if (error == nullptr || !error->cause())
      return;
    // The cause is owned by the layer above, so the reference stays valid
    // for as long as `e` lives.
    try {
      std::rethrow_exception(error->cause());
    } catch (const std::exception& inner) {
      layer = &inner;
    } catch (...) {
      layer = nullptr;
    }
  }
}

// The first layer of type E in the chain, or null.
template <class E>
const E* find_in_chain(const std::exception& e) {
  const E* found = nullptr;
  for_each_in_chain(e, [&](const std::exception& layer) {
    if (found == nullptr)
      found = dynamic_cast<const E*>(&layer);
  });
  return found;
}

template <class E>
bool chain_contains(const std::exception& e) {
  return find_in_chain<E>(e) != nullptr;
}

}  // namespace vellumtide
