#pragma once
// A backend call refused for good, told apart from an outage.

#include <exception>

#include "core/base/error.hpp"

namespace vellumtide::convex_client {

// The backend read the call and refused it: the function's error envelope,
// or HTTP 400, 413 or 422. The same call is refused again, unlike a
// transport failure, a timeout or a 5xx.
class CallRefused : public Error {
 public:
  using Error::Error;
};

// The chain holds a CallRefused that is no authentication failure: sending
// the same call again cannot succeed.
bool is_refused_for_good(const std::exception& error);

}  // namespace vellumtide::convex_client
