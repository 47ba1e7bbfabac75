#include "core/ycrdt/types/position_index.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/ycrdt/structs/item.hpp"

namespace vellumtide::ycrdt {

// Slots of a leaf hold items, slots above hold nodes; each slot's count is
// the visible length under it. Nodes never empty except a lone root leaf.
// Wide nodes keep the tree three or four levels deep for a million items,
// and a slot scan reads one or two cache lines of counts.
struct IndexNode {
  static constexpr std::uint32_t capacity = 64;
  IndexNode* parent = nullptr;
  PositionIndex* owner = nullptr;  // on the root only
  std::uint32_t size = 0;
  std::uint32_t last_slot = 0;  // where slot_of last found a kid: edits come back to the same place
  bool leaf = true;
  // Where the parent holds this node (in the header's padding): a count is
  // added above every insert, and scanning the parents for the way up cost
  // more than the insert when inserts go to leaf after leaf.
  std::uint32_t slot_in_parent = 0;
  std::uint64_t counts[capacity];
  void* kids[capacity];

  IndexNode* node(std::uint32_t i) const { return static_cast<IndexNode*>(kids[i]); }
  Item* item(std::uint32_t i) const { return static_cast<Item*>(kids[i]); }
};

namespace {

std::uint64_t visible(const Item* item) { return item->counted() ? item->length : 0; }

std::uint32_t slot_of(IndexNode* node, const void* kid) {
  if (node->last_slot < node->size && node->kids[node->last_slot] == kid)
    return node->last_slot;
  // Or the next one: a delete walks on to the right.
  if (const std::uint32_t next = node->last_slot + 1; next < node->size && node->kids[next] == kid)
    return node->last_slot = next;
  for (std::uint32_t i = 0; i < node->size; ++i)
    if (node->kids[i] == kid)
      return node->last_slot = i;
  throw std::logic_error("position index: an item is not where its index says");
}

void adopt(IndexNode* node, std::uint32_t i) {
  if (node->leaf) {
    node->item(i)->set_index_leaf(node);
    return;
  }
  node->node(i)->parent = node;
  node->node(i)->slot_in_parent = i;
}

// Tells the inner kids from slot `from` on where they now are.
void renumber(IndexNode* node, std::uint32_t from) {
  if (node->leaf)
    return;
  for (std::uint32_t i = from; i < node->size; ++i)
    node->node(i)->slot_in_parent = i;
}

// The slot of `node` in its parent.
std::uint32_t slot_in_parent(const IndexNode* node) {
  const std::uint32_t i = node->slot_in_parent;
  if (i >= node->parent->size || node->parent->kids[i] != node)
    throw std::logic_error("position index: a node is not where its parent says");
  return i;
}

// The slot of `node` holding its visible unit `offset`, and the offset
// inside that slot, given that the node holds `total` units and the offset
// lies below. Counted from the nearer end: a writer at the end of a text
// finds its place near a leaf's last slot.
std::pair<std::uint32_t, std::uint64_t> slot_at(const IndexNode* node, std::uint64_t offset, std::uint64_t total) {
  // (The bounds hold by the sums; they keep a broken sum inside the node.)
  if (offset < total / 2) {
    std::uint32_t i = 0;
    while (i + 1 < node->size && offset >= node->counts[i])
      offset -= node->counts[i++];
    return {i, offset};
  }
  std::uint64_t from_end = total - offset;  // at least 1
  std::uint32_t i = node->size - 1;
  while (i > 0 && from_end > node->counts[i])
    from_end -= node->counts[i--];
  return {i, node->counts[i] - from_end};
}

void free_nodes(IndexNode* node, bool unlink_items) {
  if (node == nullptr)
    return;
  for (std::uint32_t i = 0; i < node->size; ++i) {
    if (!node->leaf)
      free_nodes(node->node(i), unlink_items);
    else if (unlink_items)
      node->item(i)->set_index_leaf(nullptr);
  }
  delete node;
}

}  // namespace

struct IndexOps {
  // Adds `delta` (wrapping, so it may be "negative") to every count above
  // `node` and to the total.
  static void add_above(IndexNode* node, std::uint64_t delta) {
    const IndexNode* const start = node;
    for (IndexNode* p = node->parent; p != nullptr; node = p, p = p->parent)
      p->counts[slot_in_parent(node)] += delta;
    PositionIndex* owner = node->owner;
    owner->total_ += delta;
    // A count inside the writer's last leaf leaves its start where it was.
    if (owner->near_leaf_ != start)
      owner->near_leaf_ = nullptr;
  }

  // Forgets the writer's last leaf: nodes are about to move or go.
  static void forget_near(IndexNode* node) {
    while (node->parent != nullptr)
      node = node->parent;
    node->owner->near_leaf_ = nullptr;
  }

  // Moves the upper half of a full node into a new right sibling, keeping
  // every sum exact.
  static IndexNode* split(IndexNode* node) {
    forget_near(node);
    auto* right = new IndexNode;
    right->leaf = node->leaf;
    const std::uint32_t half = node->size / 2;
    right->size = node->size - half;
    std::copy(node->kids + half, node->kids + node->size, right->kids);
    std::copy(node->counts + half, node->counts + node->size, right->counts);
    node->size = half;
    std::uint64_t moved = 0;
    for (std::uint32_t i = 0; i < right->size; ++i) {
      adopt(right, i);
      moved += right->counts[i];
    }
    if (node->parent == nullptr) {
      auto* root = new IndexNode;
      root->leaf = false;
      root->owner = std::exchange(node->owner, nullptr);
      root->size = 2;
      root->kids[0] = node;
      root->kids[1] = right;
      root->counts[0] = root->owner->total_ - moved;
      root->counts[1] = moved;
      node->parent = right->parent = root;
      node->slot_in_parent = 0;
      right->slot_in_parent = 1;
      root->owner->root_ = root;
      return right;
    }
    // The upper half leaves the sums above, and comes back with `right`.
    add_above(node, 0 - moved);
    IndexNode* p = node->parent;
    place(p, slot_in_parent(node) + 1, right, moved);
    return right;
  }

  // Puts `kid` into slot `i` of `node` (splitting it when full) and adds its
  // count above; returns the node that took it.
  static IndexNode* place(IndexNode* node, std::uint32_t i, void* kid, std::uint64_t count) {
    if (node->size == IndexNode::capacity) {
      IndexNode* right = split(node);
      if (i > node->size) {
        i -= node->size;
        node = right;
      }
    }
    std::move_backward(node->kids + i, node->kids + node->size, node->kids + node->size + 1);
    std::move_backward(node->counts + i, node->counts + node->size, node->counts + node->size + 1);
    node->kids[i] = kid;
    node->counts[i] = count;
    ++node->size;
    node->last_slot = i;  // the next insert most often goes right after this one
    adopt(node, i);
    renumber(node, i + 1);
    if (count > 0)
      add_above(node, count);
    return node;
  }

  // Drops slot `i` of `node` (its count already zero), then nodes left empty,
  // then a root left with one inner child.
  static void erase(IndexNode* node, std::uint32_t i) {
    std::move(node->kids + i + 1, node->kids + node->size, node->kids + i);
    std::move(node->counts + i + 1, node->counts + node->size, node->counts + i);
    --node->size;
    renumber(node, i);
    if (node->size == 0 || (node->parent == nullptr && !node->leaf && node->size <= 1))
      forget_near(node);
    while (node->size == 0 && node->parent != nullptr) {
      IndexNode* p = node->parent;
      const std::uint32_t j = slot_in_parent(node);
      delete node;
      std::move(p->kids + j + 1, p->kids + p->size, p->kids + j);
      std::move(p->counts + j + 1, p->counts + p->size, p->counts + j);
      --p->size;
      renumber(p, j);
      node = p;
    }
    if (node->parent != nullptr)
      return;
    PositionIndex* owner = node->owner;
    while (!node->leaf && node->size <= 1) {
      IndexNode* only = node->size == 1 ? node->node(0) : nullptr;
      delete node;
      owner->root_ = only;
      if (only == nullptr)
        return;
      only->parent = nullptr;
      only->owner = owner;
      node = only;
    }
  }

  // Fills leaves from the list in order, then each level above from the one
  // below, until one node holds them all. Nodes are filled to three quarters,
  // so that the inserts to come do not split every one of them at once.
  static void build(PositionIndex& index, Item* head) {
    constexpr std::uint32_t fill = IndexNode::capacity * 3 / 4;
    std::vector<IndexNode*> level;
    std::vector<IndexNode*> above;
    // Frees what was built so far when an allocation fails, and its items go
    // back to being in no index: `level` with all below it, and the nodes of
    // `above`, whose kids are in `level`.
    struct Undo {
      std::vector<IndexNode*>& level;
      std::vector<IndexNode*>& above;
      bool armed = true;
      ~Undo() {
        if (!armed)
          return;
        for (IndexNode* n : above)
          delete n;
        for (IndexNode* n : level)
          free_nodes(n, true);
      }
    } undo{level, above};
    IndexNode* node = nullptr;
    for (Item* it = head; it != nullptr; it = it->right) {
      if (it->parent_sub() != nullptr)
        continue;  // a map entry has no place to keep one (see Item)
      if (node == nullptr || node->size == fill) {
        level.push_back(nullptr);
        level.back() = node = new IndexNode;
      }
      const std::uint32_t i = node->size++;
      node->kids[i] = it;
      node->counts[i] = visible(it);
      it->set_index_leaf(node);
    }
    while (level.size() > 1) {
      above.clear();
      node = nullptr;
      for (IndexNode* kid : level) {
        if (node == nullptr || node->size == fill) {
          above.push_back(nullptr);
          above.back() = node = new IndexNode;
          node->leaf = false;
        }
        const std::uint32_t i = node->size++;
        node->kids[i] = kid;
        node->counts[i] = sum(kid);
        kid->parent = node;
        kid->slot_in_parent = i;
      }
      level.swap(above);
      above.clear();
    }
    undo.armed = false;
    index.near_leaf_ = nullptr;
    index.root_ = level.empty() ? nullptr : level.front();
    index.total_ = index.root_ == nullptr ? 0 : sum(index.root_);
    if (index.root_ != nullptr)
      index.root_->owner = &index;
  }

  static std::uint64_t sum(const IndexNode* node) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < node->size; ++i)
      total += node->counts[i];
    return total;
  }

  static void push_front(PositionIndex& index, Item* item) {
    if (index.root_ == nullptr) {
      index.root_ = new IndexNode;
      index.root_->owner = &index;
    }
    IndexNode* node = index.root_;
    while (!node->leaf)
      node = node->node(0);
    place(node, 0, item, visible(item));
  }
};

PositionIndex::PositionIndex(PositionIndex&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)),
      total_(std::exchange(other.total_, 0)),
      near_leaf_(std::exchange(other.near_leaf_, nullptr)),
      near_base_(other.near_base_),
      built_(other.built_.exchange(false, std::memory_order_relaxed)) {
  if (root_ != nullptr)
    root_->owner = this;
}

PositionIndex& PositionIndex::operator=(PositionIndex&& other) noexcept {
  if (this != &other) {
    free_nodes(root_, false);
    root_ = std::exchange(other.root_, nullptr);
    total_ = std::exchange(other.total_, 0);
    near_leaf_ = std::exchange(other.near_leaf_, nullptr);
    near_base_ = other.near_base_;
    built_.store(other.built_.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
    if (root_ != nullptr)
      root_->owner = this;
  }
  return *this;
}

void PositionIndex::build_once(Item* head) {
  if (built())
    return;
  // Building is rare (once per list, or after a type was emptied), so one
  // lock serves every index.
  static std::mutex building;
  const std::lock_guard lock(building);
  if (built_.load(std::memory_order_relaxed))
    return;
  IndexOps::build(*this, head);
  built_.store(true, std::memory_order_release);
}

PositionIndex::~PositionIndex() { free_nodes(root_, false); }

namespace {

// The leaf under `node` (holding `total` units) that holds its unit
// `offset`, with the units before that leaf and the leaf's own total.
struct LeafAt {
  IndexNode* leaf;
  std::uint64_t base;
  std::uint64_t total;
};
LeafAt leaf_at(IndexNode* node, std::uint64_t offset, std::uint64_t total) {
  std::uint64_t rest = offset;
  while (!node->leaf) {
    const auto [i, inside] = slot_at(node, rest, total);
    total = node->counts[i];
    node = node->node(i);
    rest = inside;
  }
  return {node, offset - rest, total};
}

}  // namespace

std::pair<Item*, std::uint64_t> PositionIndex::find(std::uint64_t offset) const {
  if (root_ == nullptr || offset >= total_)
    return {nullptr, 0};
  const LeafAt at = leaf_at(root_, offset, total_);
  const auto [i, rest] = slot_at(at.leaf, offset - at.base, at.total);
  return {at.leaf->item(i), rest};
}

std::pair<Item*, std::uint64_t> PositionIndex::find_near(std::uint64_t offset, std::uint64_t& walks) {
  if (root_ == nullptr || offset >= total_)
    return {nullptr, 0};
  std::uint64_t leaf_total = 0;
  if (near_leaf_ != nullptr)
    leaf_total = near_leaf_->parent != nullptr ? near_leaf_->parent->counts[slot_in_parent(near_leaf_)] : total_;
  if (near_leaf_ == nullptr || offset < near_base_ || offset - near_base_ >= leaf_total) {
    ++walks;
    const LeafAt at = leaf_at(root_, offset, total_);
    near_leaf_ = at.leaf;
    near_base_ = at.base;
    leaf_total = at.total;
  }
  const auto [i, rest] = slot_at(near_leaf_, offset - near_base_, leaf_total);
  near_leaf_->last_slot = i;  // the writer splits or changes that item next
  return {near_leaf_->item(i), rest};
}

Item* PositionIndex::last() const {
  const IndexNode* node = root_;
  while (node != nullptr && node->size > 0) {
    if (node->leaf)
      return node->item(node->size - 1);
    node = node->node(node->size - 1);
  }
  return nullptr;
}

void PositionIndex::push_front(Item* item) {
  if (built_.load(std::memory_order_relaxed))
    IndexOps::push_front(*this, item);
}

void PositionIndex::clear() {
  free_nodes(std::exchange(root_, nullptr), true);
  total_ = 0;
  near_leaf_ = nullptr;
  built_.store(false, std::memory_order_relaxed);
}

void PositionIndex::insert_after(Item* prev, Item* item) {
  IndexNode* leaf = prev->index_leaf();
  if (leaf == nullptr || item->parent_sub() != nullptr)
    return;
  IndexOps::place(leaf, slot_of(leaf, prev) + 1, item, visible(item));
}

void PositionIndex::remove(Item* item) {
  IndexNode* leaf = item->index_leaf();
  if (leaf == nullptr)
    return;
  const std::uint32_t i = slot_of(leaf, item);
  if (const std::uint64_t count = leaf->counts[i]; count > 0)
    IndexOps::add_above(leaf, 0 - count);
  item->set_index_leaf(nullptr);
  // A merge takes an item out and then updates its left neighbour: the slot
  // before is where that is looked for next.
  leaf->last_slot = i > 0 ? i - 1 : 0;
  IndexOps::erase(leaf, i);
}

void PositionIndex::update(Item* item) {
  IndexNode* leaf = item->index_leaf();
  if (leaf == nullptr)
    return;
  const std::uint32_t i = slot_of(leaf, item);
  const std::uint64_t count = visible(item);
  if (count == leaf->counts[i])
    return;
  const std::uint64_t delta = count - leaf->counts[i];
  leaf->counts[i] = count;
  IndexOps::add_above(leaf, delta);
}

}  // namespace vellumtide::ycrdt
