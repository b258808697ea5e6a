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

  // ---- Layout passes and coordinates (tree/layout.cpp) ----

  // Lays out the subtree under `root` in the space offered, then positions scroll-view content,
  // virtual-list rows and anchored layers and lays out again where they moved.
  void compute_layout(NodeId root, layout::Size<layout::AvailableSpace> available);
  // The node's computed box: location relative to its parent, size, padding and border.
  layout::Layout layout(NodeId node) const;
  // Replaces a node's layout style and marks it and its ancestors for re-layout.
  void set_layout_style(NodeId node, const layout::Style& style);
  // Maps the node's local space to window space through every layout position and paint
  // transform on the way up.
  Affine composed_transform(NodeId node) const;
  Vec2 absolute_position(NodeId node) const;
  Vec2 local_to_window(NodeId node, double x, double y) const;
  Vec2 window_to_local(NodeId node, double x, double y) const;

  // ---- Scroll views and virtual lists (tree/scroll.cpp) ----

  struct ScrollExtents {
    double viewport = 0;
    bool horizontal = false;
    double content = 0;
  };
  struct ScrollChange {
    NodeId node;
    double old_offset = 0;
    double new_offset = 0;
  };

  std::optional<ScrollExtents> scroll_view_extents(NodeId view) const;
  std::optional<double> max_scroll(NodeId view) const;
  void scroll_scroll_view_by(NodeId view, double delta);
  // `key` is an engine key code (arrows, home, end, page up and down).
  bool scroll_by_key(NodeId view, uint8_t key);
  std::optional<NodeId> scroll_view_for_key(NodeId start, uint8_t key) const;
  bool can_scroll(NodeId node, double direction) const;
  std::vector<ScrollChange> take_scroll_changes();
  bool scroll_into_view(NodeId node);
  // The thumb in the view's or list's own coordinates; nothing when no thumb is shown.
  std::optional<Rect> scroll_view_thumb(NodeId view) const;
  std::optional<Rect> virtual_list_thumb(NodeId list) const;
  bool grabs_scroll_view_thumb(NodeId view, double x, double y) const;
  bool grabs_virtual_list_thumb(NodeId list, double x, double y) const;
  // Thumb drags: a grab on `node`'s thumb at window point (x, y) starts one (true when the point
  // is on the thumb); pointer moves follow it; the primary release ends it.
  bool grab_thumb(NodeId node, double x, double y);
  void drag_thumb(double x, double y);
  void release_thumb();

  void scroll_virtual_list_by(NodeId list, double delta);
  // Rows [first, last) that meet the list's viewport.
  std::pair<std::size_t, std::size_t> virtual_list_visible(NodeId list) const;
  bool virtual_list_adopt(NodeId list, std::size_t index, NodeId row);
  // Forgets the materialized rows of a virtual list outside [first, last) and returns them in
  // index order, unlinked from the list.
  std::vector<NodeId> virtual_list_release_outside(NodeId list, std::size_t first,
                                                   std::size_t last);
  void set_virtual_list_resolved_offsets(NodeId list,
                                         const std::vector<std::pair<std::size_t, double>>& pairs);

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

// The node's own paint transform for a box of the given size: base transform and translation,
// then rotation and uniform scale about the box centre.
Affine local_transform(const PaintProperties& paint, double width, double height);

// Scrollbar thumb along the axis: track length, thumb length and thumb start; all 0 when the
// track has no room.
struct ThumbGeometry {
  double track = 0;
  double length = 0;
  double position = 0;
};
ThumbGeometry thumb_geometry(double viewport, double total, double offset, double max);
double total_extent(const VirtualListState& list);
ThumbGeometry thumb_geometry(const VirtualListState& list, double viewport);

}  // namespace engine_core
