/*
 * Turns stored items into values and JSON, and local values into items. On a write, item_ending_at
 * finds the left neighbour of an offset, append_to_run tries to lengthen that neighbour, and
 * new_local_item makes an item where that fails. prelim_content chooses the content for a new
 * value, and fill_prelim fills a nested type once its item is integrated. Reading goes through
 * content_value, which append_value_json calls for the array elements and map entries it visits.
 */
#include "core/ycrdt/types/shared.hpp"

#include "core/ycrdt/any_json.hpp"

namespace vellumtide::ycrdt {

// Null is let through, so a handle without a branch can be copied and dropped like the others.
// Each retain needs one matching release to keep the count right.
void retain_branch(Branch* branch) noexcept {
  if (branch != nullptr)
    branch->handles.add();
}

void release_branch(Branch* branch) noexcept {
  if (branch != nullptr)
    branch->handles.drop();
}

// The case numbers are positions in the Content variant, so reordering its alternatives means
// renumbering the cases; std::get throws on a mismatch. `k` counts from the item's start and
// matters only to kinds that hold several elements.
Value content_value(const Item* item, std::size_t k) {
  const Content& c = item->content;
  switch (c.index()) {
    case 1: {
      // "undefined" is not JSON, so it is caught before the parser sees it.
      const std::string& text = (*std::get<ContentJson>(c).values)[k];
      return Value{text == "undefined" ? Any(Undefined{}) : parse_json(text)};
    }
    case 2: return Value{Any(Bytes(*std::get<ContentBinary>(c).bytes))};
    // One UTF-16 unit, not one character: either half of a surrogate pair converts on its own as a
    // lone surrogate.
    case 3: return Value{Any(utf16_to_utf8(std::get<ContentString>(c).text.view().substr(k, 1)))};
    case 4: return Value{parse_json(*std::get<ContentEmbed>(c).json)};
    case 6: {
      const auto& t = std::get<ContentType>(c);
      // Handles are made only for arrays, maps and texts; the XML types come out as opaque markers
      // without their branch.
      switch (t.ref()) {
        case TypeRef::Array: return Value{ArrayRef(t.branch())};
        case TypeRef::Map: return Value{MapRef(t.branch())};
        case TypeRef::Text: return Value{TextRef(t.branch())};
        case TypeRef::XmlElement: return Value{Opaque{OpaqueKind::XmlElement}};
        case TypeRef::XmlFragment: return Value{Opaque{OpaqueKind::XmlFragment}};
        case TypeRef::XmlHook: return Value{Opaque{OpaqueKind::XmlHook}};
        case TypeRef::XmlText: return Value{Opaque{OpaqueKind::XmlText}};
      }
      return Value{Any(Undefined{})};
    }
    case 7: return Value{std::get<ContentAny>(c).values[k]};
    case 8: return Value{Opaque{OpaqueKind::SubDoc}};
    default: return Value{Any(Undefined{})};
  }
}

// Only builds the item: neither the neighbours nor the parent are changed until the caller
// integrates it. The clock is the client's next free one, so integrate each item before making
// another, or both would get the same id.
Item* new_local_item(DocState& doc, Item* left, Item* right, Branch* parent, const std::string* parent_sub,
                     Content content) {
  Item* item = doc.new_item();
  item->id = ID{doc.client_id, doc.store.state(doc.client_id)};
  item->left = left;
  // The origins record the neighbours' ids at the time of writing: the last unit of `left` and the
  // first of `right`. Either stays empty at an end of the list.
  if (left != nullptr)
    item->origin = left->last_id();
  item->right = right;
  if (right != nullptr)
    item->right_origin = right->id;
  item->parent = parent;
  item->set_parent_sub(parent_sub);
  // Length and countability are read from `content` before it is moved away below.
  item->length = content_length(content);
  item->countable = content_countable(content);
  item->content = std::move(content);
  return item;
}

bool append_to_run(DocState& doc, Item* left, Item* right, Branch* parent, Content& content) {
  // `left` must end exactly at this client's next clock, so that the added units continue its
  // range: with `left` on clocks 10 to 12 the state must be 13, and two more units make it 10 to
  // 14. Map entries are excluded through parent_sub.
  if (left == nullptr || left->gc || left->deleted || left->parent != parent || left->parent_sub() != nullptr ||
      left->right != right || left->id.client != doc.client_id || left->end() != doc.store.state(doc.client_id))
    return false;
  // A new item would record `right` as its right origin, so `left` must have recorded the same
  // one, or none at the end of the list. Otherwise the two could not be one item.
  if (right != nullptr ? left->right_origin != right->id : left->right_origin.has_value())
    return false;
  if (left->content.index() != content.index() ||
      !(std::holds_alternative<ContentString>(content) || std::holds_alternative<ContentAny>(content)))
    return false;
  const std::uint64_t length = content_length(content);
  // The caller still uses `content` for a new item after a false return, so a refused merge must
  // leave it whole.
  if (!content_merge(left->content, content))
    return false;  // a run at its longest
  doc.store.structs_of(left->id.client);  // the transaction notes the clock it moves
  // No integration runs on this path, so the item's and the parent's lengths are raised by hand.
  // The index is updated last because it re-reads the item's length.
  left->length += length;
  parent->length += length;  // both kinds take positions
  PositionIndex::update(left);
  return true;
}

Item* item_ending_at(DocState& doc, TxnState& txn, Branch* b, std::uint64_t index) {
  if (index == 0)
    return nullptr;
  // Looks up the unit before the boundary, so an index equal to the full length still finds the
  // last item.
  auto [item, offset] = b->positions_to_edit().find_near(index - 1, doc.work.index_walks);
  if (item == nullptr) {
    // The index covers less than the length says only where a hostile update
    // linked items across types; walk the list as it stands.
    Item* last = nullptr;
    // `last` advances over uncounted items too, so a list that is too short yields its real tail,
    // or null when empty.
    for (Item* n = b->start; n != nullptr; last = n, n = n->right) {
      if (!n->counted())
        continue;
      if (index <= n->length) {
        item = n;
        offset = index - 1;
        break;
      }
      index -= n->length;
    }
    if (item == nullptr)
      return last;
  }
  // Splits so that `item` ends at the boundary. For index 5 in an item covering units 2 to 9, the
  // lookup gives offset 2; the split is at its clock plus 3, leaving `item` with units 2 to 4.
  if (offset + 1 < item->length)
    get_item_clean_start(doc, txn, ID{item->id.client, item->id.clock + offset + 1});
  return item;
}

// Works down through arrays and maps, cleaning map keys as well as values. Strings that are
// already valid, and values of other kinds, are returned unchanged.
Any sanitized(const Any& value) {
  if (const auto* text = std::get_if<std::string>(&value.value))
    return is_valid_utf8(*text) ? value : Any(sanitize_utf8(*text));
  if (const auto* array = std::get_if<AnyArray>(&value.value)) {
    AnyArray out;
    out.reserve(array->size());
    for (const Any& v : *array)
      out.push_back(sanitized(v));
    return out;
  }
  if (const auto* map = std::get_if<AnyMap>(&value.value)) {
    std::vector<std::pair<std::string, Any>> entries;
    entries.reserve(map->entries.size());
    for (const auto& [k, v] : map->entries)
      entries.emplace_back(sanitize_utf8(k), sanitized(v));
    return AnyMap::from_entries(std::move(entries));
  }
  return value;
}

// Binary gets a content kind of its own; other plain values become a list of one. Nested types
// start empty here, since their content can only be inserted once the branch is part of the
// document.
Content prelim_content(DocState&, const Prelim& prelim) {
  if (const Any* any = std::get_if<Any>(&prelim.v)) {
    if (any->is<Bytes>())
      return ContentBinary{std::make_shared<const Bytes>(any->as<Bytes>())};
    return ContentAny{AnyList(sanitized(*any))};
  }
  if (std::holds_alternative<PrelimText>(prelim.v))
    return ContentType(TypeRef::Text);
  if (std::holds_alternative<PrelimMap>(prelim.v))
    return ContentType(TypeRef::Map);
  return ContentType(TypeRef::Array);
}

// Call after integrate_item. The initial content goes in through the types' ordinary inserts, in
// the same transaction; an item without a branch, such as a plain value, is left alone.
void fill_prelim(WriteTxn& txn, const Item* item, const Prelim& prelim) {
  const auto* type = std::get_if<ContentType>(&item->content);
  if (type == nullptr || type->branch() == nullptr)
    return;
  if (const auto* text = std::get_if<PrelimText>(&prelim.v)) {
    TextRef(type->branch()).insert(txn, 0, text->text);
  } else if (const auto* map = std::get_if<PrelimMap>(&prelim.v)) {
    for (const auto& [key, value] : map->entries)
      MapRef(type->branch()).insert(txn, key, value);
  } else if (const auto* array = std::get_if<PrelimArray>(&prelim.v)) {
    if (!array->items.empty())
      ArrayRef(type->branch()).push_back(txn, array->items);
  }
}

namespace {

// One open array or map of the JSON walk.
struct JsonFrame {
  const Branch* branch;
  bool is_map;
  const Item* item;  // array: the item holding the next element
  std::uint64_t k;   // array: the next element inside it
  std::map<std::string, Item*, std::less<>>::const_iterator key;  // map: the next entry
  bool first = true;
};

// Writes a plain value or a text, or opens a frame for a nested type.
void open_json(const Txn& txn, std::string& out, std::vector<JsonFrame>& stack, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Any>) {
          append_json(out, v);
        } else if constexpr (std::is_same_v<T, TextRef>) {
          append_json_string(out, v.get_string(txn));
        } else if constexpr (std::is_same_v<T, Opaque>) {
          // XML types and subdocuments have no JSON form here, yet keep their place in an array or
          // map as null.
          out += "null";
        } else if constexpr (std::is_same_v<T, ArrayRef>) {
          // The bracket is written on opening; the loop in append_value_json writes the closing
          // one when the frame runs out.
          out.push_back('[');
          stack.push_back(JsonFrame{v.branch(), false, v.branch()->start, 0, {}});
        } else {
          out.push_back('{');
          stack.push_back(JsonFrame{v.branch(), true, nullptr, 0, v.branch()->map.begin()});
        }
      },
      value.v);
}

}  // namespace

void append_value_json(const Txn& txn, std::string& out, const Value& value) {
  // An explicit stack: updates can nest types deeper than the call stack allows.
  std::vector<JsonFrame> stack;
  open_json(txn, out, stack, value);
  while (!stack.empty()) {
    JsonFrame& f = stack.back();
    if (f.is_map) {
      std::optional<Value> v;
      // Finds the next entry to print before writing a comma, so skipped entries leave no stray
      // one: {a: undefined, b: 1} gives {"b":1}.
      for (; f.key != f.branch->map.end(); ++f.key) {
        const Item* item = f.key->second;
        if (item->deleted)
          continue;
        // The last element of the item is the entry's current value.
        v = content_value(item, item->length - 1);
        if (!(v->is<Any>() && v->as<Any>().is<Undefined>()))
          break;  // JSON.stringify leaves undefined out
      }
      if (f.key == f.branch->map.end()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (!f.first)
        out.push_back(',');
      f.first = false;
      append_json_string(out, f.key->first);
      out.push_back(':');
      // The frame is advanced before the nested value is opened: pushing onto the stack may
      // reallocate it and leave `f` dangling.
      ++f.key;
      open_json(txn, out, stack, *v);  // may move `f`
      continue;
    }
    // Moves on past deleted and uncounted items and those already used up, restarting at element 0
    // in each new item.
    while (f.item != nullptr && (!f.item->counted() || f.k >= f.item->length)) {
      f.item = f.item->right;
      f.k = 0;
    }
    if (f.item == nullptr) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    if (!f.first)
      out.push_back(',');
    f.first = false;
    // `k` is advanced in this call, before open_json can move the frame.
    const Value v = content_value(f.item, f.k++);
    open_json(txn, out, stack, v);
  }
}

std::string value_to_json(const Txn& txn, const Value& value) {
  std::string out;
  append_value_json(txn, out, value);
  return out;
}

}  // namespace vellumtide::ycrdt
