// The Tree: every node record of one window by generational id, the mirrored layout tree, and the
// window's interaction state. Single-threaded; calls no Python, GPU or window code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine-core/src/access.h"
#include "engine-core/src/dock.h"
#include "engine-core/src/input.h"
#include "engine-core/src/layout/layout.h"
#include "engine-core/src/node.h"
#include "engine-core/src/overlay.h"
#include "engine-core/src/tree/node_table.h"

namespace engine_core {

// A broken invariant. Never a user error: the binding checks its inputs before calling.
struct InternalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "{operation}: NodeId not found in this Tree"
[[noreturn]] void node_not_found(std::string_view operation);

inline constexpr uint8_t kNoPress = 255;

// The levels of nodes every walk takes in (see `layout::kMaxDepth`); the top node of a tree is
// at depth 0.
inline constexpr std::size_t kMaxTreeDepth = layout::kMaxDepth;

class Tree {
 public:
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  NodeId insert(Kind kind, const layout::Style& style, PaintProperties paint);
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
  // Gives the node a shader or takes it away (null); the tree keeps its shader nodes listed.
  void set_shader(NodeId node, std::shared_ptr<Shader> shader);
  bool has_shaders() const { return !shader_slots_.empty(); }
  // The live nodes with a shader, in slot order.
  std::vector<NodeId> shader_nodes() const;
  // Whether giving `node` this shader would make it read itself through the shaders of its
  // input nodes (defined with the shader model).
  bool shader_cycle(NodeId node, const Shader& shader) const;

  // ---- Layout passes and coordinates (tree/layout.cpp) ----

  // Lays out the subtree under `root` in the space offered, then positions scroll-view content,
  // virtual-list rows and anchored layers and lays out again where they moved.
  void compute_layout(NodeId root, layout::Size<layout::AvailableSpace> available);
  // The node's computed box: location relative to its parent, size, padding and border.
  layout::Layout layout(NodeId node) const;
  // The node's layout style, held by the layout tree alone; nothing for a stale id.
  const layout::Style* layout_style(NodeId node) const;
  // Replaces a node's layout style and marks it and its ancestors for re-layout.
  void set_layout_style(NodeId node, const layout::Style& style);
  // Maps the node's local space to window space through every layout position and paint
  // transform on the way up.
  Affine composed_transform(NodeId node) const;
  Vec2 absolute_position(NodeId node) const;
  Vec2 local_to_window(NodeId node, double x, double y) const;
  Vec2 window_to_local(NodeId node, double x, double y) const;
  // Brings the kept window-space geometry (world transforms and hit bounds) up to date after a
  // change; frames call it after their layout pass so that coordinate reads and hit tests find
  // it ready. Does nothing when nothing changed.
  void refresh_geometry() const;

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

  // ---- Text field editing (tree/text_editing.cpp) ----

  // One editing key (engine key code) on a text field; nothing when the key is not the field's
  // to handle, so that dispatch treats it itself.
  std::optional<DispatchOutcome> dispatch_text_field_key(NodeId node, uint8_t key, bool shift);
  bool select_all_text_field(NodeId node);
  // Offsets are clamped to the text and moved back to a character boundary.
  bool set_text_field_cursor(NodeId node, std::size_t offset);
  // Pointer drag selection: the anchor stays where the selection began.
  bool extend_text_field_selection(NodeId node, std::size_t offset);
  // Never anything for an obscured field, so a password cannot reach the clipboard.
  std::optional<std::string> text_field_selected_text(NodeId node) const;
  std::optional<std::string> cut_text_field_selection(NodeId node);
  // Asks for a multiline field's caret to be brought into view. Where the caret stands is known
  // once the field's text is laid out, so the renderer settles the scroll offsets before it
  // draws (`settle_field_scrolls`); a single-line field wraps instead of scrolling.
  void scroll_text_field_caret_into_view(NodeId node);
  // Calls f(id, state) for each live text field in the tree of `root`, in slot order. It may
  // write what only drawing reads of a field (its scroll offsets): that asks for no new frame
  // and moves no node.
  template <typename F>
  void for_each_text_field(NodeId root, F&& f) {
    for (uint32_t index : text_input_slots_) {
      Node& node = *slots_[index].node;
      if (root_of(node.id) == root) f(node.id, kind_get<TextFieldState>(node.kind));
    }
  }
  // The edit, when there was a selection to delete.
  static std::optional<TextEdit> delete_selection(TextFieldState& field);
  // Puts `with` in place of the selection, or at the caret without one; the caret follows it.
  static TextEdit replace_selection(TextFieldState& field, std::string_view with);

  // The folded ranges that take effect, in order: each ends on character boundaries within the
  // text, is not empty and starts at or after the end of the one before. Drawing shows each as
  // one mark inside the line it starts in.
  static std::vector<ByteRange> folds_in_effect(std::string_view text,
                                                std::span<const ByteRange> ranges);

  // Line helpers over byte positions; a line ends at "\n". Given the folds in effect, they work
  // on the lines as drawn: a fold, line breaks and all, is part of the line it starts in, and
  // counts as one character there.
  static std::size_t line_start(std::string_view text, std::size_t position,
                                std::span<const ByteRange> folds = {});
  static std::size_t line_end(std::string_view text, std::size_t position,
                              std::span<const ByteRange> folds = {});
  // Characters between the line start and the position; inside a fold, the fold's end.
  static std::size_t real_column(std::string_view text, std::size_t position,
                                 std::span<const ByteRange> folds = {});
  // The position `column` characters into the line above or below, at most that line's end;
  // never inside a fold.
  static std::optional<std::size_t> move_to_line(std::string_view text, std::size_t position,
                                                 bool up, std::size_t column,
                                                 std::span<const ByteRange> folds = {});

  // ---- Input dispatch, hit testing, hover and press (tree/dispatch.cpp) ----

  // Applies one input event to the tree's interaction state, text fields, scroll offsets and
  // root size; the outcome names the node events the binding delivers next.
  DispatchOutcome dispatch(NodeId root, const InputEvent& event);
  // The innermost node of the subtree under window point (x, y), given the transform of the
  // node's parent; children before the node itself, last painted first, and only inside the
  // clip of a node that clips its children.
  std::optional<Hit> hit_test_at(NodeId node, const Affine& parent, double x, double y) const {
    return hit_below(node, parent, x, y, depth_of(node));
  }
  std::optional<NodeId> hit_test(NodeId root, double x, double y) const;
  std::optional<Hit> hit_test_local(NodeId root, double x, double y) const;
  // The hit test of pointer input: while a modal layer is shown only the layers from the top
  // down to it can be hit.
  std::optional<NodeId> hit_test_input(NodeId root, double x, double y) const;
  std::optional<NodeId> update_hover(NodeId root, double x, double y);
  // Stored only; the binding aims pointer events at the holder.
  void set_pointer_capture(std::optional<NodeId> node);
  // Clears the capture only when `node` holds it.
  void release_pointer_capture(NodeId node);
  // Ends the press and the capture; the node the press started on, if one was in progress.
  std::optional<NodeId> cancel_press();
  // The accessibility click: a click on a live node.
  DispatchOutcome activate(NodeId node) const;
  // Whether pointer input could reach the node now: it and its ancestors are shown, it stands
  // in the root's tree, and no modal layer covers it. Requests from outside the pointer (an
  // assistive technology) are held to the same rule.
  bool reachable_by_input(NodeId root, NodeId node) const;

  // ---- Focus and Tab order (tree/focus.cpp) ----

  // Each returns the (old, new) focus pair when the focus changed.
  std::optional<outcome::FocusChanged> set_focus_to(NodeId node);
  std::optional<outcome::FocusChanged> clear_focus();
  // The Tab step inside the current focus scope: the topmost modal layer, else the layer
  // holding the focus, else the root without its layers.
  std::optional<outcome::FocusChanged> move_focus(NodeId root, bool backwards);
  // Appends the Tab-focusable nodes of the scope's subtree in tree order, down to the depth
  // limit.
  void collect_interactive(NodeId scope, bool skip_layers, std::vector<NodeId>& out) const;

  // ---- Popup layers (tree/layers.cpp) ----

  // Attaches the node as the root's topmost layer; false when it is the root or holds it.
  bool show_layer(NodeId root, NodeId node, OverlayMeta meta);
  // Takes the layer off the root and makes it collectible; its record when it was a layer.
  std::optional<OverlayMeta> hide_layer(NodeId node);
  // Takes the layer off the root, leaving the node alive and not collectible.
  bool close_overlay(NodeId node);
  // Escape: closes the layers that close on Escape and queues the topmost dismissible one.
  void dismiss_escapable_overlays();
  bool press_blocked_by_modal_overlay(double x, double y) const;
  // Whether the node's subtree, where it stands, is hit at the window point.
  bool node_contains_point(NodeId node, double x, double y) const;
  // The outside-press rules of a pointer press; true when they consume the press.
  bool queue_outside_press_dismissals(double x, double y);
  bool close_on_outside_press(double x, double y);

  // ---- Dock zones (dock.cpp) ----

  // Leaves the zone's active panel as the container's child and detaches its other panels
  // from it; they stay alive, held by the zone. Does nothing for a freed container.
  void apply_active_tab(NodeId container, const DockZone& zone);

  // ---- Accessibility tree (tree/access.cpp) ----

  // Appends the node's entry, then its visible live children's, in child order, down to the
  // depth limit; (ox, oy) is the window origin of the node's parent.
  void collect_access_nodes(NodeId node, double ox, double oy, std::vector<AccessEntry>& out) const;
  AccessUpdate build_access_update(NodeId root) const;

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
  // How many nodes were ever removed: caches keyed by node skip their sweep while it holds.
  uint64_t removals() const { return removals_; }

  // ---- Depth limit ----

  // The number of ancestors of a live node (0 for the top of its tree).
  std::size_t depth_of(NodeId node) const;
  // Whether a node at `depth` lies past `kMaxTreeDepth`, where walks stop; the first time one
  // does in this tree, a warning is logged.
  bool too_deep(std::size_t depth) const {
    if (depth < kMaxTreeDepth) return false;
    warn_too_deep();
    return true;
  }
  void warn_too_deep() const;
  const layout::LayoutTree& layout_tree() const { return layout_tree_; }
  std::optional<layout::NodeHandle> layout_handle(NodeId id) const;

  std::vector<std::pair<NodeId, OverlayMeta>> layers;
  std::vector<NodeId> pending_dismiss;
  // Completion handles of animations whose nodes were freed before finishing; the binding
  // takes them to release their callables.
  std::vector<CompletionHandle> abandoned_completions;
  // Tops of detached subtrees freed once no handle reaches them.
  NodeIdSet collectible;
  // Tops of detached collectible subtrees that a node left (moved away or destroyed) since the
  // binding last took the list: the node may have carried the subtree's last handle.
  std::vector<NodeId> left_behind;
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
  // Takes the child off its parent; with `note`, records what the child may have left behind.
  void unlink(NodeId parent, NodeId child, bool note = true);
  // Records the top of the parent's subtree in `left_behind` when that subtree is collectible.
  void note_left_behind(NodeId parent);
  std::size_t content_child_count(const Node& node) const;
  // Whether the node is `root` or lies below it; costs no more than the shorter of the walk up
  // from the node and the walk through the root's subtree.
  bool is_in_subtree(std::optional<NodeId> id, NodeId root) const;
  // Whether focus, hover, capture or the press in progress lies inside the node's subtree.
  bool holds_interaction(NodeId node) const;
  // Whether a node above or below this one (not itself) is referenced, looked for as near as can
  // be first; false when none is.
  bool referenced_near(NodeId node, const std::function<bool(NodeId)>& is_referenced) const;
  std::optional<Hit> hit_below(NodeId node, const Affine& parent, double x, double y,
                               std::size_t depth) const;
  void adjust_kind_count(NodeId id, KindTag kind, int delta);

  // Window-space geometry kept for hit testing and coordinate reads: each node's world transform
  // and the loose bounds of everything in its subtree that can be hit. Any change to the tree,
  // a node record or the layout moves `revision_` on; the geometry is rebuilt in one walk on
  // first use after that.
  struct Geometry {
    Affine world;
    FloatRect bounds;  // rounded outward
  };
  void touch() {
    ++revision_;
    touched_ = true;
  }
  bool geometry_fresh() const { return geometry_revision_ == revision_; }
  Rect place_below(NodeId node, const Affine& parent, std::size_t depth) const;
  // `hit_below` over the kept geometry, skipping every subtree whose bounds miss the point.
  std::optional<Hit> hit_pruned(NodeId node, double x, double y, std::size_t depth) const;
  std::optional<NodeId> hit_input(NodeId root, double x, double y) const;
  // Frees one live node whose children are gone already.
  void free_node(NodeId node);

  // In chunks: a slot never moves, and growing the table copies no node.
  layout::ChunkedStore<Slot> slots_;
  std::vector<uint32_t> free_;
  // Slots of the live scroll views, in slot order: scroll events are looked for after every
  // property change, which must not cost a walk over every node.
  std::set<uint32_t> scroll_view_slots_;
  // Slots of the live virtual lists, in slot order: every layout places their rows.
  std::set<uint32_t> virtual_list_slots_;
  // Slots of the live nodes with a shader: frames ask for them, which must not cost a scan.
  std::set<uint32_t> shader_slots_;
  // Slots of the live text inputs: every frame settles their scroll offsets.
  std::set<uint32_t> text_input_slots_;
  std::size_t live_ = 0;
  uint64_t removals_ = 0;
  layout::LayoutTree layout_tree_;
  mutable bool warned_too_deep_ = false;

  uint64_t revision_ = 1;
  // Whether anything changed since the last layout pass, which then moves `revision_` on.
  bool touched_ = true;
  NodeId laid_out_root_;
  layout::Size<layout::AvailableSpace> laid_out_space_{};
  mutable std::vector<Geometry> geometry_;
  // Per slot: reached by the last rebuild (not past the depth limit).
  mutable std::vector<bool> placed_;
  mutable uint64_t geometry_revision_ = 0;
  // The last pointer hit test: routing and hover ask for the same point in turn.
  struct LastHit {
    uint64_t revision = 0;
    NodeId root;
    double x = 0, y = 0;
    std::optional<NodeId> node;
  };
  mutable LastHit last_hit_;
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
