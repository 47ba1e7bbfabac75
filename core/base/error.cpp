/*
 * Adds the exception being handled as the cause of a new Error, and joins a chain's messages with
 * colons.
 */
#include "core/base/error.hpp"

namespace vellumtide {

void with_context(std::string message) {
  throw Error(message, std::current_exception());
}

std::string format_chain(const std::exception& e) {
  std::string out;
  for_each_in_chain(e, [&](const std::exception& layer) {
    std::string_view text = layer.what();
    if (text.empty())
      return;
    if (!out.empty())
      out += ": ";
    out += text;
  });
  return out;
}

std::string format_chain(const std::exception_ptr& e) {
  if (!e)
    return {};
  // The exception behind the pointer is reached by rethrowing it; one that is not a std::exception
  // has no text to show.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return format_chain(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vellumtide
