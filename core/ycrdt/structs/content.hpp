#pragma once
// The content kinds an item can carry, in the order of their reference
// numbers in the encoding (Deleted = 1 ... Doc = 9). Content that is never
// split (embeds, formats, types, sub-documents, buffers) is shared, so copying
// an item is cheap.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/ycrdt/any.hpp"
#include "core/ycrdt/encoding.hpp"
#include "core/ycrdt/structs/any_list.hpp"
#include "core/ycrdt/structs/boxed.hpp"
#include "core/ycrdt/structs/text_run.hpp"

namespace vellumtide::ycrdt {

struct Branch;

enum class TypeRef : std::uint8_t { Array = 0, Map = 1, Text = 2, XmlElement = 3, XmlFragment = 4, XmlHook = 5, XmlText = 6 };

struct ContentDeleted {
  std::uint64_t len = 0;
};
// Legacy JSON content: each element kept as its JSON text ("undefined" for
// undefined), in the form JSON.stringify gives it, as yjs writes it back.
// The list is held by pointer: the kind is rare, and a list in place would
// make every item's content larger.
struct ContentJson {
  ContentJson() : values(std::make_unique<std::vector<std::string>>()) {}
  explicit ContentJson(std::vector<std::string> v) : values(std::make_unique<std::vector<std::string>>(std::move(v))) {}

  Boxed<std::vector<std::string>> values;  // null only once moved from
};
struct ContentBinary {
  std::shared_ptr<const Bytes> bytes;
};
// Text in UTF-16 code units, the unit of every text offset and length.
struct ContentString {
  TextRun text;
};
struct ContentEmbed {
  std::shared_ptr<const std::string> json;
};
struct ContentFormat {
  struct Data {
    std::string key;
    std::string json;  // the attribute value as JSON text
  };
  std::shared_ptr<const Data> data;
};
struct ContentType {
  ContentType() = default;
  explicit ContentType(TypeRef ref, std::unique_ptr<const std::string> name = nullptr)
      : name(std::move(name)), bits_(static_cast<std::uintptr_t>(ref)) {}

  TypeRef ref() const { return static_cast<TypeRef>(bits_ & kRefBits); }
  // Set once integrated into a document.
  Branch* branch() const { return reinterpret_cast<Branch*>(bits_ & ~kRefBits); }  // NOLINT(performance-no-int-to-ptr)
  void set_branch(Branch* branch) { bits_ = reinterpret_cast<std::uintptr_t>(branch) | (bits_ & kRefBits); }

  // Node name of XmlElement, hook name of XmlHook. Its own copy: a shared
  // pointer would make every item's content larger.
  Boxed<const std::string> name;

 private:
  // The branch and the type reference in its pointer's low bits, which
  // keeps every content kind within 16 bytes.
  static constexpr std::uintptr_t kRefBits = 7;
  std::uintptr_t bits_ = 0;
};
struct ContentAny {
  AnyList values;
};
struct ContentDoc {
  struct Data {
    std::string guid;
    Any opts;
  };
  std::shared_ptr<const Data> data;
};

using Content = std::variant<ContentDeleted, ContentJson, ContentBinary, ContentString, ContentEmbed, ContentFormat,
                             ContentType, ContentAny, ContentDoc>;
static_assert(sizeof(Content) == 24, "every kind within 16 bytes, so that an item's flags fit beside the variant's index");

inline std::uint8_t content_ref(const Content& c) { return static_cast<std::uint8_t>(c.index() + 1); }
std::uint64_t content_length(const Content& c);
// Whether the content takes positions in its parent (formats and deleted
// content do not).
bool content_countable(const Content& c);
// Cuts `left` at `offset` and returns the right part. Cutting a string inside
// a surrogate pair turns both halves into U+FFFD, as yjs does.
Content content_splice(Content& left, std::uint64_t offset);
// Appends `right` to `left` when both are of a kind that merges.
bool content_merge(Content& left, Content& right);
void write_content(Encoder& e, const Content& c, std::uint64_t offset);
Content read_content(Decoder& d, std::uint8_t ref);
// The same into `out`, built in place.
void read_content(Decoder& d, std::uint8_t ref, Content& out);

}  // namespace vellumtide::ycrdt
