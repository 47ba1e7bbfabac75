#pragma once
// The node tree of the manifest reader, built from libyaml's events without
// recursion: every node once, aliases as references to their anchor's node
// (never copies), each with its position. Internal to the reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::live_source::manifest {

using NodeId = std::uint32_t;

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  bool plain = false;      // a scalar written without quotes or block indicator
  std::uint32_t tag = 0;   // into Document::tags; 0 is no tag
  std::uint64_t line = 0;  // of the node's start, counted from 0
  std::uint64_t column = 0;
  // Scalar: offset and length of its text in Document::texts. Sequence and
  // mapping: first index
  // into Document::kids (a mapping has key, value, key, value...). Alias: the
  // node its anchor names, shared rather than copied.
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct Document {
  std::vector<Node> nodes;
  std::vector<NodeId> kids;
  std::string texts;  // every scalar's text, one after another
  std::vector<std::string> tags{std::string()};
  std::optional<NodeId> root;
  std::uint64_t events = 0;  // scalars, aliases, starts and ends of collections
};

// The documents of one YAML text, read one at a time. Throws YamlReadError
// for syntax errors, unknown anchors and nesting beyond `parse_depth`.
// A UTF-8 byte-order mark at the very start is skipped.
class DocumentStream {
 public:
  DocumentStream(std::string_view text, std::uint32_t parse_depth);
  ~DocumentStream();
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  // Reads the next document into `doc`; false when the stream has no more.
  bool next(Document& doc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumtide::live_source::manifest
