#pragma once
// Reads the text of a `vellumtide.yaml` into a ManifestRaw. Strict about the
// shape of every value, lenient about names: a key that is no field of its
// record is skipped unread and handed to the unknown-key recorder.
//
// The file comes from repositories cloned from anywhere, so the limits below
// are what keeps a hostile file from exhausting the stack, memory or time.
// Stateless; safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/manifest/manifest_raw.hpp"

namespace vellumtide::live_source::manifest {

struct ReadLimits {
  // The text is refused before parsing beyond this size. Real manifests are
  // a few kilobytes; at this size the worst file still loads in well under
  // a second.
  std::uint64_t max_input_bytes = 2 * 1024 * 1024;
  // Sequences and mappings read (not skipped) may nest this deep; the
  // top-level mapping is the first level.
  std::uint32_t nesting_budget = 128;
  // Alias uses allowed per parse event of the document.
  std::uint64_t alias_uses_per_event = 100;
  // Keys, items and values handled per parse event: a bound on the work of
  // re-reading aliased records, which the alias count alone leaves quadratic.
  std::uint64_t visits_per_event = 100;
  // Nesting the parser accepts at all, skipped values included. libyaml's
  // scanner costs time in proportion to the open flow levels on every token,
  // so deep nesting is quadratic; no real manifest comes near this.
  std::uint32_t parse_depth = 256;
  // Bytes of text copied out of the document (texts read, paths recorded)
  // per byte of input, plus a fixed allowance: aliases would otherwise copy
  // one large scalar or key path again on every use.
  std::uint64_t copied_bytes_per_input_byte = 8;
  std::uint64_t copied_bytes_allowance = 1024 * 1024;
};

// A reading error. what() is the full user text: "{path}: {message} at line
// {line} column {column}", the path left out at the top level and the
// position left out at line 1 column 1 or where there is none.
class YamlReadError : public Error {
 public:
  YamlReadError(std::string message, std::string path, std::uint64_t line, std::uint64_t column);
  // A syntax error of the parser: its text already names the position (and
  // its context), which line() and column() repeat.
  static YamlReadError syntax(std::string text, std::uint64_t line, std::uint64_t column);

  const std::string& message() const noexcept { return message_; }
  const std::string& path() const noexcept { return path_; }
  // Counted from 1; 0 when the error has no position.
  std::uint64_t line() const noexcept { return line_; }
  std::uint64_t column() const noexcept { return column_; }

 private:
  struct Verbatim {};
  YamlReadError(Verbatim, std::string text, std::uint64_t line, std::uint64_t column);

  std::string message_;
  std::string path_;
  std::uint64_t line_;
  std::uint64_t column_;
};

// Receives, in document order, the tracked path of every skipped key:
// "build.?.entryy", "peers.0.urll", "colour".
using UnknownKeyRecorder = std::function<void(const std::string& tracked_path)>;

// Throws YamlReadError.
ManifestRaw read_manifest(std::string_view text, const UnknownKeyRecorder& record_unknown,
                          const ReadLimits& limits = {});

// The text read as one plain YAML value (a null value for an empty text),
// by the rules of free-form values; none when it cannot be read so, which
// includes a second document.
std::optional<YamlValue> read_plain_value(std::string_view text, const ReadLimits& limits = {});

}  // namespace vellumtide::live_source::manifest
