// Popup layers: showing a node above the window's content as the root's last child, hiding and
// closing it, and the input rules of shown layers (outside presses, Escape, modal blocking).
// Placement against an anchor is a layout pass.
#include <algorithm>

#include "engine-core/src/tree/mod.h"

namespace engine_core {

bool Tree::show_layer(NodeId root, NodeId node, OverlayMeta meta) {
  if (!get(root) || !get(node)) node_not_found("show_layer");
  for (NodeId id : ancestors(root)) {
    if (id == node) return false;
  }
  dirty = true;
  touch();
  std::erase_if(layers, [&](const auto& layer) { return layer.first == node; });
  if (std::optional<NodeId> parent = get(node)->parent) unlink(*parent, node);
  layout::Style style = *layout_style(node);
  style.position = layout::Position::Absolute;
  set_layout_style(node, style);
  attach_at(root, get(root)->children.size(), node);
  layers.emplace_back(node, std::move(meta));
  return true;
}

std::optional<OverlayMeta> Tree::hide_layer(NodeId node) {
  auto entry = std::find_if(layers.begin(), layers.end(),
                            [&](const auto& layer) { return layer.first == node; });
  if (entry == layers.end()) return std::nullopt;
  OverlayMeta meta = std::move(entry->second);
  layers.erase(entry);
  touch();
  if (const Node* n = get(node); n && n->parent) {
    dirty = true;
    unlink(*n->parent, node);
    forget_interaction_in(node);
  }
  collectible.insert(node);
  return meta;
}

bool Tree::close_overlay(NodeId node) {
  dirty = true;
  auto entry = std::find_if(layers.begin(), layers.end(),
                            [&](const auto& layer) { return layer.first == node; });
  if (entry == layers.end()) return false;
  layers.erase(entry);
  touch();
  if (const Node* n = get(node); n && n->parent) {
    unlink(*n->parent, node);
    forget_interaction_in(node);
  }
  return true;
}

void Tree::dismiss_escapable_overlays() {
  std::vector<NodeId> closing;
  for (const auto& [id, meta] : layers) {
    if (meta.close_on_escape) closing.push_back(id);
  }
  for (NodeId id : closing) close_overlay(id);
  auto top = std::find_if(layers.rbegin(), layers.rend(),
                          [](const auto& layer) { return layer.second.dismissible; });
  if (top != layers.rend()) pending_dismiss.push_back(top->first);
}

bool Tree::node_contains_point(NodeId node, double x, double y) const {
  const Node* n = get(node);
  if (!n) return false;
  // Tested where it stands: an anchor deep in the content is under its ancestors' transforms.
  const Affine parent = n->parent && get(*n->parent) ? composed_transform(*n->parent) : Affine{};
  return hit_test_at(node, parent, x, y).has_value();
}

bool Tree::queue_outside_press_dismissals(double x, double y) {
  std::vector<NodeId> noted;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const auto& [id, meta] = *it;
    if (node_contains_point(id, x, y) || (meta.anchor && node_contains_point(*meta.anchor, x, y))) {
      break;
    }
    if (meta.dismissible) noted.push_back(id);
    if (meta.modal) break;
  }
  pending_dismiss.insert(pending_dismiss.end(), noted.begin(), noted.end());
  return !noted.empty();
}

bool Tree::close_on_outside_press(double x, double y) {
  for (const auto& [id, meta] : layers) {
    if (node_contains_point(id, x, y)) return false;
  }
  std::vector<NodeId> closing;
  for (const auto& [id, meta] : layers) {
    if (!meta.close_on_outside_press) continue;
    if (meta.anchor && node_contains_point(*meta.anchor, x, y)) continue;
    closing.push_back(id);
  }
  for (NodeId id : closing) close_overlay(id);
  return !closing.empty();
}

bool Tree::press_blocked_by_modal_overlay(double x, double y) const {
  // Only the topmost modal layer and what lies above it take presses: those are the layers
  // pointer input can reach, so a dialog opened from a dialog stays usable.
  auto modal = std::find_if(layers.rbegin(), layers.rend(),
                            [](const auto& layer) { return layer.second.modal; });
  if (modal == layers.rend()) return false;
  for (auto it = layers.rbegin(); it != std::next(modal); ++it) {
    if (node_contains_point(it->first, x, y)) return false;
  }
  const std::optional<NodeId>& anchor = modal->second.anchor;
  return !(anchor && node_contains_point(*anchor, x, y));
}

}  // namespace engine_core
