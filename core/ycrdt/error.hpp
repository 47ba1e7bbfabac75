#pragma once
// Errors of the CRDT module. The module stands alone (no dependency on the rest
// of the core), so it has its own small hierarchy on std::runtime_error.

#include <stdexcept>
#include <string>

namespace vellumtide::ycrdt {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes that are not a well-formed encoding (truncated, unknown tag, length
// past the end, absurd count).
class DecodeError : public Error {
 public:
  using Error::Error;
};

// An update that decodes but cannot be integrated into the document.
class UpdateError : public Error {
 public:
  using Error::Error;
};

}  // namespace vellumtide::ycrdt
