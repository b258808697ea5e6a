// The Tree: every node record of one window by generational id, the mirrored layout tree, and the
// window's interaction state. Single-threaded; calls no Python, GPU or window code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine-core/src/layout/layout.h"
#include "engine-core/src/node.h"
#include "engine-core/src/overlay.h"

namespace engine_core {

// A broken invariant. Never a user error: the binding checks its inputs before calling.
struct InternalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "{operation}: NodeId not found in this Tree"
[[noreturn]] void node_not_found(std::string_view operation);

inline constexpr uint8_t kNoPress = 255;

class Tree {
 public:
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  NodeId insert(NodeKind kind, const layout::Style& style, PaintProperties paint);
  const Node* get(NodeId id) const;
  Node* get_mut(NodeId id);
  bool contains(NodeId id) const { return get(id) != nullptr; }

  bool add_child(NodeId parent, NodeId child);
  bool try_add_child(NodeId parent, NodeId child);
  bool insert_child(NodeId parent, std::size_t index, NodeId child);
  void detach(NodeId parent, NodeId child);
  bool detach_collectible(NodeId node);
  bool remove(NodeId node);
  std::vector<NodeId> destroy(NodeId node);
  std::vector<NodeId> collect_unreferenced(NodeId node,
                                           const std::function<bool(NodeId)>& is_referenced);

  NodeId root_of(NodeId node) const;
  std::vector<NodeId> ancestors(NodeId node) const;
  std::vector<NodeId> content_children(NodeId node) const;
  std::vector<NodeId> children_in_paint_order(NodeId node) const;

  bool set_canvas_content(NodeId node, std::vector<DrawCommand> commands, HitShape hit_shape);
  void set_access(NodeId node, AccessNodeData data);
  void forget_interaction_in(NodeId node);
  bool has_shaders() const;

  // Lays out the subtree under `root` in the space offered (see tree/layout.cpp).
  void compute_layout(NodeId root, layout::Size<layout::AvailableSpace> available);

  // Advances every running animation to `now`; returns whether any still runs and the
  // completion handles of those that finished, in finishing order.
  struct TickAll {
    bool running = false;
    std::vector<CompletionHandle> completions;
  };
  TickAll tick_all(Instant now);

  bool is_layer(NodeId node) const;
  const OverlayMeta* overlay_meta(NodeId node) const;

  // Every live node in slot order.
  template <typename F>
  void for_each_node(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.node) f(slot.node->id, *slot.node);
    }
  }

  std::size_t live_count() const { return live_; }
  const layout::LayoutTree& layout_tree() const { return layout_tree_; }
  std::optional<layout::NodeHandle> layout_handle(NodeId id) const;

  std::vector<std::pair<NodeId, OverlayMeta>> layers;
  std::vector<NodeId> pending_dismiss;
  std::unordered_set<NodeId, NodeIdHash> collectible;
  std::optional<NodeId> focused;
  std::optional<NodeId> hovered;
  std::optional<NodeId> thumb_drag;
  uint64_t scroll_view_count = 0;
  uint64_t virtual_list_count = 0;
  std::optional<NodeId> captured;
  uint8_t pressed_button = kNoPress;
  NodeId pressed_node;
  bool dirty = true;

 private:
  struct Slot {
    uint32_t version = 0;
    layout::NodeHandle layout = 0;
    std::optional<Node> node;
  };

  const Slot* live_slot(NodeId id) const;
  Slot* live_slot(NodeId id);
  void attach_at(NodeId parent, std::size_t index, NodeId child);
  void unlink(NodeId parent, NodeId child);
  std::size_t content_child_count(const Node& node) const;
  bool is_in_subtree(std::optional<NodeId> id, NodeId root) const;
  void adjust_kind_count(const NodeKind& kind, int delta);

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::size_t live_ = 0;
  layout::LayoutTree layout_tree_;
};

}  // namespace engine_core
