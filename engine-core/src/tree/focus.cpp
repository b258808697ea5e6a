// Keyboard focus: moving it directly, clearing it, and the Tab step through the nodes of the
// current focus scope (a modal layer, the layer holding the focus, or the window's content).
#include <algorithm>

#include "engine-core/src/tree/mod.h"

namespace engine_core {

namespace {

// Ancestor visibility is the caller's walk's business.
bool tab_focusable(const Node& node) {
  // A negative tab_index keeps a node out of the Tab step only; set_focus_to checks just that the
  // node exists, so it can still focus one.
  return node.visible && node.access->tab_index >= 0 && node.access->is_focusable();
}

}  // namespace

// An empty result means either that the node is gone, leaving focus as it was, or that it already
// had focus, in which case nothing scrolls.
std::optional<outcome::FocusChanged> Tree::set_focus_to(NodeId node) {
  dirty = true;
  if (!get(node)) return std::nullopt;
  const std::optional<NodeId> old = focused;
  focused = node;
  if (old == node) return std::nullopt;
  scroll_into_view(node);
  return outcome::FocusChanged{old, node};
}

std::optional<outcome::FocusChanged> Tree::clear_focus() {
  dirty = true;
  const std::optional<NodeId> old = focused;
  focused.reset();
  if (!old) return std::nullopt;
  return outcome::FocusChanged{old, std::nullopt};
}

void Tree::collect_interactive(NodeId scope, bool skip_layers, std::vector<NodeId>& out) const {
  if (!get(scope)) return;
  // Depth counts from the scope's own depth, not zero, so too_deep applies the same limit
  // whichever scope the walk starts in.
  std::vector<std::pair<NodeId, std::size_t>> stack{{scope, depth_of(scope)}};
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    const Node* n = get(id);
    // Children are pushed only past this check, so a hidden node takes its whole subtree out of
    // the order.
    if (!n || !n->visible || too_deep(depth)) continue;
    if (tab_focusable(*n)) out.push_back(id);
    // Pushed last to first so the first child pops first, giving tree order.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
      if (skip_layers && is_layer(*it)) continue;
      stack.emplace_back(*it, depth + 1);
    }
  }
}

std::optional<outcome::FocusChanged> Tree::move_focus(NodeId root, bool backwards) {
  dirty = true;
  std::optional<NodeId> scope;
  // The topmost modal layer wins even when focus is outside it.
  for (auto it = layers.rbegin(); it != layers.rend() && !scope; ++it) {
    if (it->second.modal) scope = it->first;
  }
  if (!scope && focused) {
    for (NodeId id : ancestors(*focused)) {
      if (is_layer(id)) {
        scope = id;
        break;
      }
    }
  }
  const bool skip_layers = !scope;
  std::vector<NodeId> order;
  collect_interactive(scope.value_or(root), skip_layers, order);
  // Positive indices first, ascending; then everything at 0, all in tree order.
  std::stable_sort(order.begin(), order.end(), [&](NodeId a, NodeId b) {
    const int32_t ta = get(a)->access->tab_index, tb = get(b)->access->tab_index;
    // Indices 0, 2, 1, 0 come out as 1, 2, 0, 0; the stable sort keeps equal ones in tree order.
    if ((ta == 0) != (tb == 0)) return tb == 0;
    return ta < tb;
  });

  const std::optional<NodeId> old = focused;
  if (order.empty()) {
    focused.reset();
    if (!old) return std::nullopt;
    return outcome::FocusChanged{old, std::nullopt};
  }
  const auto at = old ? std::find(order.begin(), order.end(), *old) : order.end();
  std::size_t next;
  if (at == order.end()) {
    next = backwards ? order.size() - 1 : 0;
  } else {
    const std::size_t i = static_cast<std::size_t>(at - order.begin());
    // Adding the size first keeps the unsigned subtraction from wrapping: from 0 of 3, backwards
    // gives (0 + 3 - 1) % 3 = 2.
    next = backwards ? (i + order.size() - 1) % order.size() : (i + 1) % order.size();
  }
  const NodeId chosen = order[next];
  focused = chosen;
  if (old == chosen) return std::nullopt;
  scroll_into_view(chosen);
  return outcome::FocusChanged{old, chosen};
}

}  // namespace engine_core
