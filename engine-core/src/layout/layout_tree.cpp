// Node storage and structure of the layout tree; the algorithms live beside it.
#include "engine-core/src/layout/layout.h"

#include <algorithm>

namespace engine_core::layout {

LayoutTree::Entry* LayoutTree::entry(NodeHandle node) {
  return node < entries_.size() && entries_[node].live ? &entries_[node] : nullptr;
}

const LayoutTree::Entry* LayoutTree::entry(NodeHandle node) const {
  return node < entries_.size() && entries_[node].live ? &entries_[node] : nullptr;
}

NodeHandle LayoutTree::new_leaf(const Style& style) {
  NodeHandle node;
  Entry* e;
  if (!free_.empty()) {
    node = free_.back();
    free_.pop_back();
    e = &entries_[node];
    *e = Entry{};
  } else {
    // A new entry is made fresh in place, not made and then overwritten.
    node = static_cast<NodeHandle>(entries_.size());
    e = &entries_.emplace_back();
    dirty_.push_back(1);
  }
  e->live = true;
  e->style = style;
  e->cache.changed = true;
  dirty_[node] = 1;
  return node;
}

void LayoutTree::mark_dirty(NodeHandle node) {
  if (Entry* e = entry(node)) e->cache.changed = true;
  // A dirty node's ancestors are all dirty already (every call here marks upwards, and layout
  // cleans a node only after its dirty children), so the walk stops at the first dirty node.
  while (Entry* e = entry(node)) {
    if (dirty_[node]) return;
    dirty_[node] = 1;
    node = e->parent;
  }
}

bool LayoutTree::insert_child_at(NodeHandle parent, std::size_t index, NodeHandle child) {
  Entry* p = entry(parent);
  Entry* c = entry(child);
  if (!p || !c || c->parent != kNone || index > p->children.size()) return false;
  // A child that is the parent or one of its ancestors would close a cycle; a childless one can
  // only be the parent itself.
  if (parent == child) return false;
  for (NodeHandle up = parent; !c->children.empty() && up != kNone; up = entries_[up].parent) {
    if (up == child) return false;
  }
  p->children.insert(p->children.begin() + static_cast<std::ptrdiff_t>(index), child);
  c->parent = parent;
  mark_dirty(parent);
  return true;
}

bool LayoutTree::remove_child(NodeHandle parent, NodeHandle child) {
  Entry* p = entry(parent);
  Entry* c = entry(child);
  if (!p || !c || c->parent != parent) return false;
  std::erase(p->children, child);
  c->parent = kNone;
  mark_dirty(parent);
  return true;
}

bool LayoutTree::remove(NodeHandle node) {
  Entry* e = entry(node);
  if (!e) return false;
  if (e->parent != kNone) remove_child(e->parent, node);
  for (NodeHandle child : e->children) {
    if (Entry* c = entry(child)) c->parent = kNone;
  }
  *e = Entry{};
  free_.push_back(node);
  return true;
}

void LayoutTree::detach_children(NodeHandle node) {
  Entry* e = entry(node);
  if (!e) return;
  for (NodeHandle child : e->children) {
    if (Entry* c = entry(child)) c->parent = kNone;
  }
  e->children.clear();
  mark_dirty(node);
}

bool LayoutTree::set_style(NodeHandle node, const Style& style) {
  Entry* e = entry(node);
  if (!e) return false;
  // An entry already marked changed (a new one, say) has nothing more to mark: no need to
  // compare first.
  if (dirty_[node] && e->cache.changed) {
    e->style = style;
    return true;
  }
  if (e->style == style) return true;
  e->style = style;
  mark_dirty(node);
  return true;
}

bool LayoutTree::contains(NodeHandle node) const {
  return entry(node) != nullptr;
}

const Style* LayoutTree::style(NodeHandle node) const {
  const Entry* e = entry(node);
  return e ? &e->style : nullptr;
}

const Layout* LayoutTree::layout(NodeHandle node) const {
  const Entry* e = entry(node);
  return e ? &e->layout : nullptr;
}

const std::vector<NodeHandle>* LayoutTree::children(NodeHandle node) const {
  const Entry* e = entry(node);
  return e ? &e->children : nullptr;
}

std::optional<NodeHandle> LayoutTree::parent(NodeHandle node) const {
  const Entry* e = entry(node);
  if (!e || e->parent == kNone) return std::nullopt;
  return e->parent;
}

}  // namespace engine_core::layout
