#include "core/ycrdt/structs/item.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/ycrdt/structs/struct_codec.hpp"
#include "core/ycrdt/utils/doc_state.hpp"

namespace vellumtide::ycrdt {

static_assert(alignof(Branch) > 7, "a type item keeps its reference in its branch pointer's low bits");

namespace {

bool same_id(const OptionalId& a, const OptionalId& b) { return a == b; }

void add_struct(DocState& doc, Item* s) {
  auto& structs = doc.store.structs_of(s->id.client);
  if (!structs.empty() && structs.back()->end() != s->id.clock)
    throw UpdateError("struct does not follow its client's last one");
  structs.push_back(s);
}

// The list item that a map entry chain starts with.
Item* chain_start(Item* it) {
  while (it != nullptr && it->left != nullptr)
    it = it->left;
  return it;
}

// Empties a type whose item was collected. Nothing in the document names the
// branch any more; it is given back now, or, while a handle names it, kept
// as a husk until a later transaction finds it unnamed.
void collect_branch(DocState& doc, Branch& b) {
  b.index.clear();
  if (b.handles.none()) {
    doc.branches.recycle(&b);
    return;
  }
  doc.collected_branches.push_back(&b);
  if (b.item != nullptr)
    b.collected_item = b.item->id;
  b.item = nullptr;
  b.start = nullptr;
  std::map<std::string, Item*, std::less<>>().swap(b.map);
  b.node_name.reset();
  b.length = 0;
}

}  // namespace

Item* split_item(DocState& doc, TxnState& txn, Item* left, std::uint64_t diff) {
  ++doc.work.splits;
  Item* right = doc.new_item();
  right->id = ID{left->id.client, left->id.clock + diff};
  right->length = left->length - diff;
  right->left = left;
  right->origin = ID{left->id.client, left->id.clock + diff - 1};
  right->right = left->right;
  right->right_origin = left->right_origin;
  right->parent = left->parent;
  right->set_parent_sub(left->parent_sub());
  right->content = content_splice(left->content, diff);
  right->deleted = left->deleted;
  right->countable = left->countable;
  left->right = right;
  if (right->right != nullptr)
    right->right->left = right;
  txn.merge_structs.push_back(right);
  left->length = diff;
  PositionIndex::update(left);
  PositionIndex::insert_after(left, right);
  return right;
}

void integrate_item(DocState& doc, TxnState& txn, Item* self, std::uint64_t offset) {
  if (offset > 0) {
    self->id.clock += offset;
    self->left = get_item_clean_end(doc, txn, ID{self->id.client, self->id.clock - 1});
    self->origin = self->left->last_id();
    self->content = content_splice(self->content, offset);
    self->length -= offset;
  }
  if (self->parent == nullptr) {
    // No parent to go to: only the clock range is kept.
    add_struct(doc, new_gc_item(doc, self->id, self->length));
    doc.items.recycle(self);
    return;
  }
  Branch* parent = self->parent;
  if (parent->collected_item)
    parent->holds_late_items = true;  // written through a handle after collection
  if ((self->left == nullptr && (self->right == nullptr || self->right->left != nullptr)) ||
      (self->left != nullptr && self->left->right != self->right)) {
    Item* left = self->left;
    Item* o;
    if (left != nullptr) {
      o = left->right;
    } else if (self->parent_sub() != nullptr) {
      auto it = parent->map.find(*self->parent_sub());
      o = chain_start(it == parent->map.end() ? nullptr : it->second);
    } else {
      o = parent->start;
    }
    // Items between the origin and this item's right neighbour: order them
    // as yjs does so every replica ends with the same sequence.
    std::unordered_set<Item*> conflicting;
    std::unordered_set<Item*> before_origin;
    while (o != nullptr && o != self->right) {
      ++doc.work.struct_visits;
      before_origin.insert(o);
      conflicting.insert(o);
      if (same_id(self->origin, o->origin)) {
        if (o->id.client < self->id.client) {
          left = o;
          conflicting.clear();
        } else if (same_id(self->right_origin, o->right_origin)) {
          break;
        }
      } else if (o->origin) {
        Item* oo = get_item(doc, *o->origin);
        if (!before_origin.contains(oo))
          break;
        if (!conflicting.contains(oo)) {
          left = o;
          conflicting.clear();
        }
      } else {
        break;
      }
      o = o->right;
    }
    self->left = left;
  }
  if (self->left != nullptr) {
    self->right = self->left->right;
    self->left->right = self;
  } else {
    Item* r;
    if (self->parent_sub() != nullptr) {
      auto it = parent->map.find(*self->parent_sub());
      r = chain_start(it == parent->map.end() ? nullptr : it->second);
    } else {
      r = parent->start;
      parent->start = self;
    }
    self->right = r;
  }
  if (self->left != nullptr)
    PositionIndex::insert_after(self->left, self);
  else if (self->parent_sub() == nullptr)
    parent->index.push_front(self);
  if (self->right != nullptr) {
    self->right->left = self;
  } else if (self->parent_sub() != nullptr) {
    parent->map.insert_or_assign(*self->parent_sub(), self);
    if (self->left != nullptr)
      delete_item(doc, txn, self->left);
  }
  if (self->parent_sub() == nullptr && self->countable && !self->deleted)
    parent->length += self->length;
  add_struct(doc, self);
  // What the content does on integration.
  if (auto* type = std::get_if<ContentType>(&self->content)) {
    if (type->branch() == nullptr) {
      Branch* b = doc.new_branch();
      b->ref = type->ref();
      if (type->name)
        b->node_name = std::make_shared<const std::string>(*type->name);
      type->set_branch(b);
    }
    type->branch()->item = self;
  } else if (std::holds_alternative<ContentDeleted>(self->content)) {
    txn.delete_set.add(self->id.client, self->id.clock, self->length);
    self->deleted = true;
  } else if (std::holds_alternative<ContentFormat>(self->content)) {
    parent->has_formatting = true;
  }
  if (parent->deleted() || (self->parent_sub() != nullptr && self->right != nullptr))
    delete_item(doc, txn, self);
}

namespace {

// Deletes one item that is not deleted yet; returns the type whose children
// go with it, if it holds one.
Branch* delete_one(TxnState& txn, Item* it) {
  Branch* parent = it->parent;
  if (it->countable && it->parent_sub() == nullptr)
    parent->length -= it->length;
  it->deleted = true;
  PositionIndex::update(it);
  txn.delete_set.add(it->id.client, it->id.clock, it->length);
  auto* type = std::get_if<ContentType>(&it->content);
  return type != nullptr ? type->branch() : nullptr;
}

void push_children_reversed(std::vector<Item*>& stack, const Branch& b) {
  const std::size_t first = stack.size();
  for (Item* child = b.start; child != nullptr; child = child->right)
    stack.push_back(child);
  for (const auto& [key, child] : b.map)
    stack.push_back(child);
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
}

}  // namespace

void delete_item(DocState&, TxnState& txn, Item* item) {
  if (item->deleted)
    return;
  // Most items hold no type: they go without a stack to allocate.
  Branch* children_of = delete_one(txn, item);
  if (children_of == nullptr)
    return;
  // Children of deleted types are deleted with them, depth first in list
  // then key order as yjs does; an explicit stack, as updates can nest types
  // deeper than the call stack allows.
  std::vector<Item*> stack;
  push_children_reversed(stack, *children_of);
  while (!stack.empty()) {
    Item* it = stack.back();
    stack.pop_back();
    if (it->deleted) {
      if (it != item && it->id.clock < txn.store->clock_before(it->id.client))
        txn.merge_structs.push_back(it);  // may merge with neighbours once collected
      continue;
    }
    if (Branch* b = delete_one(txn, it))
      push_children_reversed(stack, *b);
  }
}

void make_gc(Item& item, ID id, std::uint64_t length) {
  PositionIndex::remove(&item);
  item = Item{};
  item.id = id;
  item.length = length;
  item.gc = true;
  item.deleted = true;
}

Item* new_gc_item(DocState& doc, ID id, std::uint64_t length) {
  Item* gc = doc.new_item();
  make_gc(*gc, id, length);
  return gc;
}

void gc_item(DocState& doc, Item* item, bool parent_gcd) {
  if (item->gc || !item->deleted)
    return;
  if (const auto* type = std::get_if<ContentType>(&item->content); type == nullptr || type->branch() == nullptr) {
    // No children: no stack to allocate, as for most items.
    if (parent_gcd)
      make_gc(*item, item->id, item->length);
    else
      item->content = ContentDeleted{item->length};
    return;
  }
  // Depth first with an explicit stack, for the same reason as delete_item.
  std::vector<std::pair<Item*, bool>> stack{{item, parent_gcd}};
  while (!stack.empty()) {
    auto [it, in_collected_type] = stack.back();
    stack.pop_back();
    if (it->gc || !it->deleted)
      continue;
    if (auto* type = std::get_if<ContentType>(&it->content); type != nullptr && type->branch() != nullptr) {
      Branch* b = type->branch();
      for (Item* child = b->start; child != nullptr; child = child->right)
        stack.emplace_back(child, true);
      for (auto& [key, last] : b->map)
        for (Item* child = last; child != nullptr; child = child->left)
          stack.emplace_back(child, true);
      type->set_branch(nullptr);
      collect_branch(doc, *b);
    }
    if (in_collected_type) {
      // Replaced by a GC struct in place: the content goes now, and the
      // store and the transaction keep a valid struct of the same id.
      make_gc(*it, it->id, it->length);
    } else {
      it->content = ContentDeleted{it->length};
    }
  }
}

bool merge_items(Item* left, Item* right) {
  if (!may_merge(*left, *right))
    return false;
  if (left->gc) {
    left->length += right->length;
    return true;
  }
  if (left->right_origin != right->right_origin || left->id.client != right->id.client ||
      left->end() != right->id.clock || left->content.index() != right->content.index())
    return false;
  if (!content_merge(left->content, right->content))
    return false;
  PositionIndex::remove(right);
  left->right = right->right;
  if (left->right != nullptr)
    left->right->left = left;
  left->length += right->length;
  PositionIndex::update(left);
  return true;
}

StructFields fields_of(const Item& item) {
  StructFields s;
  s.kind = item.gc ? BlockKind::Gc : BlockKind::Item;
  s.id = item.id;
  s.length = item.length;
  if (item.gc)
    return s;
  s.origin = item.origin;
  s.right_origin = item.right_origin;
  if (item.parent->is_root())
    s.parent_root = &item.parent->root_name;
  else
    s.parent_item = item.parent->item_id();
  s.parent_sub = item.parent_sub();
  s.content = &item.content;
  return s;
}

}  // namespace vellumtide::ycrdt
