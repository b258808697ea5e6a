// Scroll views and virtual lists: offsets and their limits, key and wheel scrolling, scrollbar
// thumbs, visible rows and the rows that exist as nodes. Offsets are applied to the layout by
// the next `Tree::compute_layout`.
#include <algorithm>
#include <cmath>

#include "engine-core/src/tree/mod.h"

namespace engine_core {

namespace {

// Distance one arrow key moves the offset, in the same units as the layout sizes; the page keys
// move by a whole viewport instead.
constexpr double kKeyStep = 40;
constexpr double kThumbMargin = 2;     // between the track and the box's edges
constexpr double kMinThumb = 32;       // a long content still gets a thumb one can hit
constexpr double kListThumbWidth = 4;  // lists have no `scrollbar_width`
constexpr double kGrabSlop = 6;        // a thumb is grabbed this far outside its drawn box

// Limits an offset to [0, max]: with max 100, -15 gives 0 and 130 gives 100. NaN becomes 0 first,
// because every comparison with it is false and it would pass through min and max unchanged. The
// upper bound is applied last, so callers must pass a max of at least 0.
double clamp_offset(double offset, double max) {
  if (std::isnan(offset)) offset = 0;
  return std::min(std::max(offset, 0.0), max);
}

bool contains_with_slop(const Rect& r, Vec2 p) {
  return p.x >= r.x0 - kGrabSlop && p.x <= r.x1 + kGrabSlop && p.y >= r.y0 - kGrabSlop &&
         p.y <= r.y1 + kGrabSlop;
}

// Raised when a scroll call names a live node of another kind; the message carries the calling
// operation, the id and the expected kind.
[[noreturn]] void wrong_kind(std::string_view operation, NodeId id, std::string_view kind) {
  throw InternalError(std::string(operation) + ": " + id.debug() +
                      " is not a NodeKind::" + std::string(kind));
}

// Start of row `index`: computed in fixed mode, looked up (0 when missing) in size-hint mode.
double row_start(const VirtualListState& list, std::size_t index) {
  if (list.extent_mode == ExtentMode::Fixed) {
    return static_cast<double>(index) * list.item_extent;
  }
  // A missing start reads as 0, so size-hint lists need their offsets set before rows are placed
  // or searched by them.
  auto it = list.resolved_offsets.find(index);
  return it == list.resolved_offsets.end() ? 0.0 : it->second;
}

// The first index in [0, count) for which `pred` holds, or count; `pred` must be monotone.
template <typename Pred>
std::size_t first_where(std::size_t count, Pred pred) {
  // Below `lo` the predicate fails, from `hi` on it holds; each step halves the part between them
  // until they meet at the answer. An empty range returns 0, which is also count.
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

// Maps a scroll state to a thumb along one axis. With viewport 100, total 400, offset 150 and max
// 300 the track is 96, the proportional length 24 is raised to 32, and the position is 2 + (96 -
// 32) * 0.5 = 34.
ThumbGeometry thumb_geometry(double viewport, double total, double offset, double max) {
  const double track = viewport - 2 * kThumbMargin;
  // Written as a negation so that a NaN track is turned away too. Callers that draw or drag test
  // the returned track or its free travel before using the rest.
  if (!(track > 0)) return {};
  // The minimum is applied before the cap by the track, so on a track shorter than 32 the thumb
  // fills the track instead of sticking out. A total of 0 takes the whole track and avoids the
  // division.
  const double length =
      total > 0 ? std::min(std::max(track * viewport / total, kMinThumb), track) : track;
  const double fraction = max > 0 ? offset / max : 0.0;
  return {track, length, kThumbMargin + (track - length) * fraction};
}

double total_extent(const VirtualListState& list) {
  if (list.extent_mode == ExtentMode::Fixed) {
    return list.item_extent * static_cast<double>(list.item_count);
  }
  // In size-hint mode the start stored at index `item_count`, one past the last row, is the end of
  // the content. Until it is set the total is 0 and the list has no room to scroll.
  auto it = list.resolved_offsets.find(list.item_count);
  return it == list.resolved_offsets.end() ? 0.0 : it->second;
}

ThumbGeometry thumb_geometry(const VirtualListState& list, double viewport) {
  const double total = total_extent(list);
  const double max = std::max(total - viewport, 0.0);
  return thumb_geometry(viewport, total, list.scroll_offset.value, max);
}

// Measures a scroll view along its one scrolling axis, from the current layout. Only the first
// child counts as content; a dead id, another kind or a view without children gives nullopt, which
// the callers take as nothing to scroll.
std::optional<Tree::ScrollExtents> Tree::scroll_view_extents(NodeId view) const {
  const Node* n = get(view);
  if (!n || n->children.empty()) return std::nullopt;
  const auto* state = kind_if<ScrollViewState>(&n->kind);
  if (!state) return std::nullopt;
  const layout::Layout own = layout(view);
  const layout::Layout content = layout(n->children.front());
  return ScrollExtents{state->horizontal ? own.size.width : own.size.height, state->horizontal,
                       state->horizontal ? content.size.width : content.size.height};
}

std::optional<double> Tree::max_scroll(NodeId view) const {
  std::optional<ScrollExtents> e = scroll_view_extents(view);
  if (!e) return std::nullopt;
  // Content shorter than the viewport gives 0, not a negative limit, as `clamp_offset` requires.
  return std::max(e->content - e->viewport, 0.0);
}

void Tree::scroll_scroll_view_by(NodeId view, double delta) {
  dirty = true;
  Slot* slot = live_slot(view);
  if (!slot) node_not_found("scroll_scroll_view_by");
  auto* state = kind_if<ScrollViewState>(&slot->node->kind);
  if (!state) wrong_kind("scroll_scroll_view_by", view, "ScrollView");
  std::optional<double> max = max_scroll(view);
  // A scroll view without a child is no error: its offset simply stays as it is.
  if (!max) return;
  state->scroll_offset.value = clamp_offset(state->scroll_offset.value + delta, *max);
}

// Moves one given view and returns true only when its offset changed. The axis is not checked
// here, so Up and Left act alike on any view; `scroll_view_for_key` is what matches keys to axes.
bool Tree::scroll_by_key(NodeId view, uint8_t key) {
  std::optional<ScrollExtents> e = scroll_view_extents(view);
  if (!e) return false;
  // The extents exist only for a node of this kind, so fetching the state without a further check
  // is valid here.
  auto& offset = kind_get<ScrollViewState>(live_slot(view)->node->kind).scroll_offset;
  const double max = std::max(e->content - e->viewport, 0.0);
  double target;
  switch (key) {
    case key::kArrowLeft:
    case key::kArrowUp:
      target = offset.value - kKeyStep;
      break;
    case key::kArrowRight:
    case key::kArrowDown:
      target = offset.value + kKeyStep;
      break;
    case key::kHome:
      target = 0;
      break;
    case key::kEnd:
      target = max;
      break;
    case key::kPageUp:
      target = offset.value - e->viewport;
      break;
    case key::kPageDown:
      target = offset.value + e->viewport;
      break;
    default:
      return false;
  }
  target = clamp_offset(target, max);
  // Compared after clamping, so a key pressed at the limit reports false and leaves the tree
  // clean. With max 300, Down at 280 is cut from 320 to 300 and returns true; the next Down lands
  // on 300 again and returns false.
  if (target == offset.value) return false;
  offset.value = target;
  dirty = true;
  return true;
}

// Finds which view along the ancestor chain should take a key. Arrows and page keys need a view of
// their own axis, and a view already at its limit is passed over, so the key reaches the next one
// that still has room.
std::optional<NodeId> Tree::scroll_view_for_key(NodeId start, uint8_t key) const {
  enum class Axis { Horizontal, Vertical, Any };
  Axis axis;
  double direction;
  switch (key) {
    case key::kArrowLeft:
      axis = Axis::Horizontal, direction = -1;
      break;
    case key::kArrowRight:
      axis = Axis::Horizontal, direction = 1;
      break;
    case key::kArrowUp:
    case key::kPageUp:
      axis = Axis::Vertical, direction = -1;
      break;
    case key::kArrowDown:
    case key::kPageDown:
      axis = Axis::Vertical, direction = 1;
      break;
    // Home and End have no axis of their own, so they fit a horizontal view as well as a vertical
    // one.
    case key::kHome:
      axis = Axis::Any, direction = -1;
      break;
    case key::kEnd:
      axis = Axis::Any, direction = 1;
      break;
    default:
      return std::nullopt;
  }
  for (NodeId id : ancestors(start)) {
    const auto* view = kind_if<ScrollViewState>(&get(id)->kind);
    if (!view) continue;
    if (axis != Axis::Any && view->horizontal != (axis == Axis::Horizontal)) continue;
    if (can_scroll(id, direction)) return id;
  }
  return std::nullopt;
}

// Tells whether a node has room left in the sign of `direction`; its size does not matter, and 0
// is always false. At offset 300 of max 300, 1 gives false and -1 gives true. Virtual lists are
// measured by height only.
bool Tree::can_scroll(NodeId node, double direction) const {
  const Node* n = get(node);
  if (!n) return false;
  double offset, max;
  if (const auto* view = kind_if<ScrollViewState>(&n->kind)) {
    std::optional<double> m = max_scroll(node);
    if (!m) return false;
    offset = view->scroll_offset.value;
    max = *m;
  } else if (const auto* list = kind_if<VirtualListState>(&n->kind)) {
    offset = list->scroll_offset.value;
    max = std::max(total_extent(*list) - layout(node).size.height, 0.0);
  } else {
    return false;
  }
  return (direction > 0 && offset < max) || (direction < 0 && offset > 0);
}

// Compares each view's offset with the one last reported and then records it as reported. Several
// scrolls between two calls therefore merge: 0 to 40 to 80 is one change from 0 to 80, and going
// back to 0 is none.
std::vector<Tree::ScrollChange> Tree::take_scroll_changes() {
  std::vector<ScrollChange> changes;
  for (uint32_t index : scroll_view_slots_) {
    Slot& slot = slots_[index];
    auto* view = kind_if<ScrollViewState>(&slot.node->kind);
    if (!view || view->scroll_offset.value == view->last_reported_offset) continue;
    changes.push_back({slot.node->id, view->last_reported_offset, view->scroll_offset.value});
    view->last_reported_offset = view->scroll_offset.value;
  }
  return changes;
}

// Scrolls the scroll views around a node, one after the other, by the least that shows it, and
// returns whether any offset changed.
bool Tree::scroll_into_view(NodeId node) {
  if (!get(node)) return false;
  const Affine t = composed_transform(node);
  const layout::Layout box = layout(node);
  // Elements 4 and 5 of the transform are its translation, so this is where the node's origin
  // sits; it is kept up to date by hand below.
  double start[2] = {t.m[4], t.m[5]};
  const double size[2] = {box.size.width, box.size.height};
  bool scrolled = false;
  std::vector<NodeId> chain = ancestors(node);
  // Starts at 1 so that the node itself is not treated as one of its own containers.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    NodeId id = chain[i];
    std::optional<ScrollExtents> e = scroll_view_extents(id);
    if (!e) continue;
    const int axis = e->horizontal ? 0 : 1;
    const double s = start[axis], end = s + size[axis];
    const double vs = composed_transform(id).m[4 + axis];
    const double v = e->viewport;
    double delta;
    // A node before the view's start, or larger than the viewport, is aligned at its start; one
    // that sticks out past the end is aligned at its end. In a viewport of 100 at 0, a node at 130
    // of size 20 gives delta 50 and ends up at 80 to 100.
    if (s < vs || v < end - s) {
      delta = s - vs;
    } else if (end > vs + v) {
      delta = end - (vs + v);
    } else {
      continue;
    }
    auto& offset = kind_get<ScrollViewState>(live_slot(id)->node->kind).scroll_offset;
    const double old = offset.value;
    offset.value = clamp_offset(old + delta, std::max(e->content - v, 0.0));
    // Clamping may allow less than `delta`, so the real change is what counts. New offsets reach
    // the transforms only at the next layout, hence `start` is shifted here for the remaining
    // views in the chain to see where the node will be.
    const double change = offset.value - old;
    if (change != 0) {
      scrolled = true;
      start[axis] -= change;
    }
  }
  if (scrolled) dirty = true;
  return scrolled;
}

std::optional<Rect> Tree::scroll_view_thumb(NodeId view) const {
  std::optional<ScrollExtents> e = scroll_view_extents(view);
  // Content that fits has no thumb, and so nothing to grab either.
  if (!e || e->viewport >= e->content) return std::nullopt;
  const auto& state = kind_get<ScrollViewState>(get(view)->kind);
  const ThumbGeometry g = thumb_geometry(e->viewport, e->content, state.scroll_offset.value,
                                         std::max(e->content - e->viewport, 0.0));
  if (!(g.track > 0)) return std::nullopt;
  const layout::Layout box = layout(view);
  // The thumb runs along the bottom edge of a horizontal view and the right edge of a vertical
  // one, in the view's own coordinates. With a box 200 wide and a `scrollbar_width` of 8, a
  // vertical thumb spans x 190 to 198.
  if (e->horizontal) {
    const double across = box.size.height;
    return Rect{g.position, across - state.scrollbar_width - kThumbMargin, g.position + g.length,
                across - kThumbMargin};
  }
  const double across = box.size.width;
  return Rect{across - state.scrollbar_width - kThumbMargin, g.position, across - kThumbMargin,
              g.position + g.length};
}

std::optional<Rect> Tree::virtual_list_thumb(NodeId list) const {
  const Node* n = get(list);
  if (!n) return std::nullopt;
  const auto* state = kind_if<VirtualListState>(&n->kind);
  if (!state) return std::nullopt;
  const layout::Layout box = layout(list);
  const double viewport = box.size.height;
  // This also covers a size-hint list whose total is not set yet, since its extent is 0.
  if (viewport >= total_extent(*state)) return std::nullopt;
  const ThumbGeometry g = thumb_geometry(*state, viewport);
  if (!(g.track > 0)) return std::nullopt;
  const double width = box.size.width;
  return Rect{width - kListThumbWidth - kThumbMargin, g.position, width - kThumbMargin,
              g.position + g.length};
}

bool Tree::grabs_scroll_view_thumb(NodeId view, double x, double y) const {
  std::optional<Rect> thumb = scroll_view_thumb(view);
  // The thumb is in the node's own coordinates and the pointer in the window's, so the pointer is
  // converted before the test.
  return thumb && contains_with_slop(*thumb, window_to_local(view, x, y));
}

bool Tree::grabs_virtual_list_thumb(NodeId list, double x, double y) const {
  std::optional<Rect> thumb = virtual_list_thumb(list);
  return thumb && contains_with_slop(*thumb, window_to_local(list, x, y));
}

// Starts a drag by recording the pointer and the offset on the node and the node's id in
// `thumb_drag`; `drag_thumb` needs both, and `release_thumb` clears both. A press outside the
// thumb changes nothing.
bool Tree::grab_thumb(NodeId node, double x, double y) {
  Slot* slot = live_slot(node);
  if (!slot) return false;
  if (auto* view = kind_if<ScrollViewState>(&slot->node->kind)) {
    if (!grabs_scroll_view_thumb(node, x, y)) return false;
    view->grab = ThumbGrab{view->horizontal ? x : y, view->scroll_offset.value};
  } else if (auto* list = kind_if<VirtualListState>(&slot->node->kind)) {
    if (!grabs_virtual_list_thumb(node, x, y)) return false;
    list->grab = ThumbGrab{y, list->scroll_offset.value};
  } else {
    return false;
  }
  dirty = true;
  thumb_drag = node;
  return true;
}

void Tree::drag_thumb(double x, double y) {
  if (!thumb_drag) return;
  Slot* slot = live_slot(*thumb_drag);
  if (!slot) return;
  NodeId id = *thumb_drag;
  // Both kinds share this step. The offset is worked out from the grab, not from the previous
  // move, so a pointer that overshoots the end and comes back finds the thumb under it again.
  auto follow = [&](std::optional<ThumbGrab>& grab, Animated<double>& offset, double pointer,
                    double viewport, double total) {
    if (!grab) return;
    const double max = std::max(total - viewport, 0.0);
    const ThumbGeometry g = thumb_geometry(viewport, total, offset.value, max);
    // A thumb as long as its track has no travel, and the ratio below would divide by zero.
    if (!(g.track - g.length > 0)) return;
    // Scales pointer travel to content travel: with max 300, track 96 and length 32, moving 16
    // units scrolls 16 * 300 / 64 = 75.
    offset.value =
        clamp_offset(grab->offset + (pointer - grab->pointer) * (max / (g.track - g.length)), max);
    dirty = true;
  };
  if (auto* view = kind_if<ScrollViewState>(&slot->node->kind)) {
    std::optional<ScrollExtents> e = scroll_view_extents(id);
    if (!e) return;
    follow(view->grab, view->scroll_offset, e->horizontal ? x : y, e->viewport, e->content);
  } else if (auto* list = kind_if<VirtualListState>(&slot->node->kind)) {
    follow(list->grab, list->scroll_offset, y, layout(id).size.height, total_extent(*list));
  }
}

void Tree::release_thumb() {
  if (!thumb_drag) return;
  // The node may have been removed during the drag; `thumb_drag` is cleared below in either case.
  if (Slot* slot = live_slot(*thumb_drag)) {
    if (auto* view = kind_if<ScrollViewState>(&slot->node->kind)) view->grab.reset();
    if (auto* list = kind_if<VirtualListState>(&slot->node->kind)) list->grab.reset();
  }
  thumb_drag.reset();
}

void Tree::scroll_virtual_list_by(NodeId list, double delta) {
  dirty = true;
  Slot* slot = live_slot(list);
  if (!slot) node_not_found("scroll_virtual_list_by");
  auto* state = kind_if<VirtualListState>(&slot->node->kind);
  if (!state) wrong_kind("scroll_virtual_list_by", list, "VirtualList");
  // The limit is taken from the current total and height; with a total of 0 it is 0, and any delta
  // puts the offset at 0.
  const double max = std::max(total_extent(*state) - layout(list).size.height, 0.0);
  state->scroll_offset.value = clamp_offset(state->scroll_offset.value + delta, max);
}

// Returns the half-open range of rows that overlap the viewport. Fixed rows of 20 in a height of
// 50 at offset 30 give [1, 4): row 1 ends at 40, and row 4 starts at 80, the viewport's end. Both
// searches rely on row starts that never decrease with the index.
std::pair<std::size_t, std::size_t> Tree::virtual_list_visible(NodeId list) const {
  const Node* n = get(list);
  if (!n) return {0, 0};
  const auto* state = kind_if<VirtualListState>(&n->kind);
  if (!state || state->item_count == 0) return {0, 0};
  const double offset = state->scroll_offset.value;
  const double end = offset + layout(list).size.height;
  const std::size_t count = state->item_count;
  // The strict comparison leaves out a row that ends exactly at the offset.
  std::size_t first =
      first_where(count, [&](std::size_t i) { return row_start(*state, i + 1) > offset; });
  std::size_t last = first_where(count, [&](std::size_t i) { return row_start(*state, i) >= end; });
  // Rows of no height can put `last` before `first`; the caller then gets an empty range instead
  // of a reversed one.
  return {first, std::max(first, last)};
}

// Makes an existing node the row at `index`: attaches it, fixes its size and records it as
// materialized. In size-hint mode the starts of both `index` and `index + 1` must be set, as the
// height is their difference.
bool Tree::virtual_list_adopt(NodeId list, std::size_t index, NodeId row) {
  const Node* n = get(list);
  if (!n || !kind_is<VirtualListState>(n->kind)) return false;
  const auto& probe = kind_get<VirtualListState>(n->kind);
  const double start = row_start(probe, index);
  const double end = row_start(probe, index + 1);
  // When the row cannot be attached, neither its style nor the list's record of rows has been
  // touched.
  if (!try_add_child(list, row)) return false;
  layout::Style style = *layout_style(row);
  style.size.width = layout::Dimension::percent(1.0f);
  style.size.height = layout::Dimension::px(static_cast<float>(end - start));
  set_layout_style(row, style);
  kind_get<VirtualListState>(live_slot(list)->node->kind).materialized[index] = row;
  return true;
}

// Drops the rows outside [first, last) from the list's record, detaches them and returns their
// ids, so what becomes of the nodes is up to the caller. An empty range releases every row.
std::vector<NodeId> Tree::virtual_list_release_outside(NodeId list, std::size_t first,
                                                       std::size_t last) {
  std::vector<NodeId> released;
  Slot* slot = live_slot(list);
  if (!slot) return released;
  auto* state = kind_if<VirtualListState>(&slot->node->kind);
  if (!state) return released;
  for (auto it = state->materialized.begin(); it != state->materialized.end();) {
    if (it->first >= first && it->first < last) {
      ++it;
      continue;
    }
    released.push_back(it->second);
    // Erasing yields the next entry, which is why the loop header does not advance the iterator.
    it = state->materialized.erase(it);
  }
  for (NodeId row : released) {
    const Node* r = get(row);
    // A recorded row may since have been removed or moved to another parent. It is still returned,
    // but only a row that is still this list's child is unlinked.
    if (r && r->parent == list) {
      dirty = true;
      unlink(list, row);
      forget_interaction_in(row);
    }
  }
  return released;
}

void Tree::set_virtual_list_resolved_offsets(
    NodeId list, const std::vector<std::pair<std::size_t, double>>& pairs) {
  dirty = true;
  Slot* slot = live_slot(list);
  if (!slot) node_not_found("set_virtual_list_resolved_offsets");
  auto* state = kind_if<VirtualListState>(&slot->node->kind);
  if (!state) wrong_kind("set_virtual_list_resolved_offsets", list, "VirtualList");
  // Merges into the stored starts: given indices are overwritten, others stay. Three rows of 20,
  // 30 and 10 need 0, 20, 50 and also 60 at index 3, which `total_extent` reads as the total.
  for (const auto& [index, start] : pairs) state->resolved_offsets[index] = start;
}

}  // namespace engine_core
