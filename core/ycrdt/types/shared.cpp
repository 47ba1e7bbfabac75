#include "core/ycrdt/types/shared.hpp"

namespace vellumtide::ycrdt {

Value content_value(const Item* item, std::size_t k) {
  const Content& c = item->content;
  switch (c.index()) {
    case 1: {
      const std::string& text = std::get<ContentJson>(c).values[k];
      return Value{text == "undefined" ? Any(Undefined{}) : parse_json(text)};
    }
    case 2: return Value{Any(Bytes(*std::get<ContentBinary>(c).bytes))};
    case 3: return Value{Any(utf16_to_utf8(std::get<ContentString>(c).text.substr(k, 1)))};
    case 4: return Value{parse_json(*std::get<ContentEmbed>(c).json)};
    case 6: {
      const auto& t = std::get<ContentType>(c);
      switch (t.ref) {
        case TypeRef::Array: return Value{ArrayRef(t.branch)};
        case TypeRef::Map: return Value{MapRef(t.branch)};
        case TypeRef::Text: return Value{TextRef(t.branch)};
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

Item* new_local_item(DocState& doc, Item* left, Item* right, Branch* parent, const std::string* parent_sub,
                     Content content) {
  Item* item = doc.new_item();
  item->id = ID{doc.client_id, doc.store.state(doc.client_id)};
  item->left = left;
  if (left != nullptr)
    item->origin = left->last_id();
  item->right = right;
  if (right != nullptr)
    item->right_origin = right->id;
  item->parent = parent;
  item->parent_sub = parent_sub;
  item->length = content_length(content);
  item->countable = content_countable(content);
  item->content = std::move(content);
  return item;
}

Content prelim_content(DocState&, const Prelim& prelim) {
  if (const Any* any = std::get_if<Any>(&prelim.v)) {
    if (any->is<Bytes>())
      return ContentBinary{std::make_shared<const Bytes>(any->as<Bytes>())};
    return ContentAny{{*any}};
  }
  ContentType type;
  if (std::holds_alternative<PrelimText>(prelim.v))
    type.ref = TypeRef::Text;
  else if (std::holds_alternative<PrelimMap>(prelim.v))
    type.ref = TypeRef::Map;
  else
    type.ref = TypeRef::Array;
  return type;
}

void fill_prelim(WriteTxn& txn, const Item* item, const Prelim& prelim) {
  const auto* type = std::get_if<ContentType>(&item->content);
  if (type == nullptr || type->branch == nullptr)
    return;
  if (const auto* text = std::get_if<PrelimText>(&prelim.v)) {
    TextRef(type->branch).insert(txn, 0, text->text);
  } else if (const auto* map = std::get_if<PrelimMap>(&prelim.v)) {
    for (const auto& [key, value] : map->entries)
      MapRef(type->branch).insert(txn, key, value);
  } else if (const auto* array = std::get_if<PrelimArray>(&prelim.v)) {
    if (!array->items.empty())
      ArrayRef(type->branch).push_back(txn, array->items);
  }
}

std::string value_to_json(const Txn& txn, const Value& value) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Any>) {
          return to_json(v);
        } else if constexpr (std::is_same_v<T, TextRef>) {
          std::string out;
          append_json_string(out, v.get_string(txn));
          return out;
        } else if constexpr (std::is_same_v<T, Opaque>) {
          return "null";
        } else {
          return v.to_json(txn);
        }
      },
      value.v);
}

}  // namespace vellumtide::ycrdt
