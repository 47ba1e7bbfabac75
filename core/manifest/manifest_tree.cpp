/*
 * Pulls libyaml events one at a time and lays each YAML document out as flat arrays whose entries
 * refer to each other by index. DocumentStream::next consumes the stream's start once, then one
 * document start per call, and hands the parser to a fresh TreeBuilder that reads through the
 * document's end, so the next call begins between documents. Anchor names and tag ids live in the
 * builder and do not carry over from one document to the next. Parser failures surface as
 * YamlReadError.
 */
#include "core/manifest/manifest_tree.hpp"

#include <yaml.h>

#include <limits>
#include <unordered_map>

#include "core/manifest/manifest_reader.hpp"

namespace vellumtide::live_source::manifest {

namespace {

// RAII over libyaml's parser and its events.
class Parser {
 public:
  // libyaml keeps a pointer to the input rather than a copy, so the text must outlive the parser.
  // It also requires a non-null pointer, which an empty view may not have; the static byte stands
  // in, with size 0.
  explicit Parser(std::string_view text) {
    static const unsigned char empty[1] = {0};
    if (yaml_parser_initialize(&parser_) == 0)
      throw YamlReadError("out of memory", "", 0, 0);
    const auto* data = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser_, data, text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Owns one libyaml event and can be reused. `live_` records whether there is anything to delete;
  // strings reached through get() die with the next clear().
  class Event {
   public:
    Event() = default;
    ~Event() { clear(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const yaml_event_t& get() const noexcept { return event_; }
    yaml_event_type_t type() const noexcept { return event_.type; }

   private:
    friend class Parser;
    void clear() noexcept {
      if (live_)
        yaml_event_delete(&event_);
      live_ = false;
    }
    yaml_event_t event_{};
    bool live_ = false;
  };

  void next(Event& event) {
    event.clear();
    // The old event is already released here and `live_` is false, so a failed parse leaves
    // nothing to delete twice.
    if (yaml_parser_parse(&parser_, &event.event_) == 0)
      throw syntax_error();
    event.live_ = true;
  }

 private:
  // The parser's own words and position, then its context.
  YamlReadError syntax_error() const {
    std::string text = parser_.problem != nullptr ? parser_.problem : "unknown YAML error";
    const yaml_mark_t& at = parser_.problem_mark;
    const bool has_mark = at.line != 0 || at.column != 0;
    if (has_mark)
      text += fmt::format(" at line {} column {}", at.line + 1, at.column + 1);
    else if (parser_.problem_offset != 0)
      text += fmt::format(" at position {}", parser_.problem_offset);
    if (parser_.context != nullptr) {
      text += ", ";
      text += parser_.context;
      const yaml_mark_t& ctx = parser_.context_mark;
      if ((ctx.line != 0 || ctx.column != 0) && (ctx.line != at.line || ctx.column != at.column))
        text += fmt::format(" at line {} column {}", ctx.line + 1, ctx.column + 1);
    }
    if (!has_mark)
      return YamlReadError::syntax(std::move(text), 0, 0);
    return YamlReadError::syntax(std::move(text), at.line + 1, at.column + 1);
  }

  yaml_parser_t parser_;
};

// libyaml passes null for an absent tag or anchor; the empty view is what make() and add() take as
// none.
std::string_view as_view(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

class TreeBuilder {
 public:
  TreeBuilder(Document& doc, std::uint32_t parse_depth) : doc_(doc), parse_depth_(parse_depth) {}

  // Reads the events of one document, its start already consumed, through
  // its end.
  void build(Parser& parser) {
    Parser::Event event;
    for (;;) {
      parser.next(event);
      const yaml_event_t& e = event.get();
      switch (event.type()) {
        case YAML_DOCUMENT_END_EVENT:
          return;
        case YAML_SCALAR_EVENT: {
          Node node = make(NodeKind::Scalar, e, as_view(e.data.scalar.tag));
          node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          // Keeps offset plus length within 32 bits; subtracting from the maximum avoids an
          // overflow that adding the two could cause.
          if (e.data.scalar.length > std::numeric_limits<std::uint32_t>::max() - doc_.texts.size())
            throw YamlReadError("document too large", "", 0, 0);
          node.first = static_cast<std::uint32_t>(doc_.texts.size());
          node.count = static_cast<std::uint32_t>(e.data.scalar.length);
          doc_.texts.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          attach(add(node, as_view(e.data.scalar.anchor)));
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto found = anchors_.find(std::string(as_view(e.data.alias.anchor)));
          if (found == anchors_.end())
            throw YamlReadError("unknown anchor", "", e.start_mark.line + 1, e.start_mark.column + 1);
          Node node = make(NodeKind::Alias, e, {});
          node.first = found->second;
          attach(add(node, {}));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          open(make(NodeKind::Sequence, e, as_view(e.data.sequence_start.tag)),
               as_view(e.data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          open(make(NodeKind::Mapping, e, as_view(e.data.mapping_start.tag)),
               as_view(e.data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
        default:
          continue;
      }
      ++doc_.events;
    }
  }

 private:
  // A collection still being read. Its children wait here because nested collections close first
  // and write their own runs into `kids`.
  struct Open {
    NodeId node;
    std::vector<NodeId> kids;
  };

  Node make(NodeKind kind, const yaml_event_t& e, std::string_view tag) {
    Node node;
    node.kind = kind;
    node.line = e.start_mark.line;
    node.column = e.start_mark.column;
    if (!tag.empty()) {
      // Equal tags share one entry. Slot 0 already holds the empty string, so the first tag of a
      // new Document gets 1.
      auto [it, inserted] = tag_ids_.try_emplace(std::string(tag), 0);
      if (inserted) {
        it->second = static_cast<std::uint32_t>(doc_.tags.size());
        doc_.tags.emplace_back(tag);
      }
      node.tag = it->second;
    }
    return node;
  }

  NodeId add(const Node& node, std::string_view anchor) {
    if (doc_.nodes.size() >= std::numeric_limits<NodeId>::max())
      throw YamlReadError("document too large", "", 0, 0);
    const auto id = static_cast<NodeId>(doc_.nodes.size());
    doc_.nodes.push_back(node);
    // A later anchor of the same name takes over for the aliases after it.
    if (!anchor.empty())
      anchors_.insert_or_assign(std::string(anchor), id);
    return id;
  }

  // Children arrive in event order, which gives a mapping its alternating keys and values. With
  // nothing open, the node is the document's root.
  void attach(NodeId id) {
    if (stack_.empty())
      doc_.root = id;
    else
      stack_.back().kids.push_back(id);
  }

  void open(const Node& node, std::string_view anchor) {
    // Counts the collections already open: with a depth of 2, a third nested one throws before its
    // node is added.
    if (stack_.size() >= parse_depth_)
      throw YamlReadError("recursion limit exceeded", "", node.line + 1, node.column + 1);
    // Registered before the content, as YAML allows an alias inside its own
    // anchor's node; the reader's limits stop such a cycle.
    stack_.push_back(Open{add(node, anchor), {}});
  }

  // Writes the children as one contiguous run. For [a, [b, c]] the nodes are 0 to 4 in reading
  // order; the inner list closes first with kids 3, 4 (first 0, count 2), then the outer appends
  // 1, 2 (first 2, count 2). The pop must precede attach(), or the node would become its own
  // child.
  void close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    Node& node = doc_.nodes[top.node];
    node.first = static_cast<std::uint32_t>(doc_.kids.size());
    node.count = static_cast<std::uint32_t>(top.kids.size());
    doc_.kids.insert(doc_.kids.end(), top.kids.begin(), top.kids.end());
    attach(top.node);
  }

  Document& doc_;
  std::uint32_t parse_depth_;
  std::vector<Open> stack_;
  std::unordered_map<std::string, NodeId> anchors_;
  std::unordered_map<std::string, std::uint32_t> tag_ids_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

struct DocumentStream::Impl {
  // The byte-order mark is cut off before parsing, so positions count from the character after it.
  Impl(std::string_view text, std::uint32_t depth)
      : parser(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text),
        parse_depth(depth) {}
  Parser parser;
  std::uint32_t parse_depth;
  bool started = false;
  bool ended = false;
};

DocumentStream::DocumentStream(std::string_view text, std::uint32_t parse_depth)
    : impl_(std::make_unique<Impl>(text, parse_depth)) {}

DocumentStream::~DocumentStream() = default;

// The builder appends to `doc` without clearing it: a Document passed twice keeps its earlier
// nodes, while `root` moves to the newest document.
bool DocumentStream::next(Document& doc) {
  if (impl_->ended)
    return false;
  Parser::Event event;
  if (!impl_->started) {
    impl_->parser.next(event);  // the stream's start
    impl_->started = true;
  }
  impl_->parser.next(event);
  // Between documents the only other event is the stream's end; `ended` then keeps later calls
  // from touching the parser.
  if (event.type() != YAML_DOCUMENT_START_EVENT) {
    impl_->ended = true;
    return false;
  }
  TreeBuilder(doc, impl_->parse_depth).build(impl_->parser);
  return true;
}

}  // namespace vellumtide::live_source::manifest
