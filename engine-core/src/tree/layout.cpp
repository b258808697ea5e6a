// Layout passes of the tree over the mirrored layout engine: the main pass, the passes that
// position scroll-view content, virtual-list rows and anchored layers by writing their styles,
// and the mapping between a node's local space and window space.
#include <cmath>
#include <exception>
#include <numbers>

#include "engine-core/src/tree/mod.h"

namespace engine_core {

namespace {

using layout::AvailableSpace;
using layout::Dimension;
using layout::Position;

// Runs the layout engine; a failure is a broken invariant named after the pass that ran it.
void run_engine(const Tree& tree, layout::LayoutTree& engine, layout::NodeHandle root,
                layout::Size<AvailableSpace> available, const char* pass) {
  bool cut_deep = false;
  try {
    cut_deep = engine.compute(root, available);
  } catch (const std::exception& e) {
    throw InternalError(std::string("compute_layout: the layout engine failed in the ") + pass +
                        " pass: " + e.what());
  }
  if (cut_deep) tree.warn_too_deep();
}

layout::Style positioned(layout::Style style, Dimension left, Dimension top) {
  style.position = Position::Absolute;
  style.inset = {left, Dimension::automatic(), top, Dimension::automatic()};
  return style;
}

// Stores a style a pass wrote. Rewriting an equal style would only make the layout engine
// forget its cached results for the node and its ancestors.
void write_position(Tree& tree, NodeId node, const layout::Style& style) {
  tree.dirty = true;
  const layout::Style* now = tree.layout_style(node);
  if (now && *now == style) return;
  tree.set_layout_style(node, style);
}

}  // namespace

void Tree::compute_layout(NodeId root, layout::Size<AvailableSpace> available) {
  const Slot* slot = live_slot(root);
  if (!slot) throw InternalError("compute_layout: root NodeId not found in this Tree");
  const layout::NodeHandle root_layout = slot->layout;
  run_engine(*this, layout_tree_, root_layout, available, "main");

  if (scroll_view_count != 0) {
    // Only views under `root` have a fresh layout; clamping the others against an old or never
    // computed size would throw away the offsets they were given.
    auto laid_out_view = [&](const Slot& s) {
      return s.node && kind_is<ScrollViewState>(s.node->kind) && !s.node->children.empty() &&
             root_of(s.node->id) == root;
    };
    // Content still in flow was sized as a flex item of its view (shrunk or stretched to the
    // viewport); take it out of flow and measure it again before any offset is clamped, or an
    // offset set before the first layout would be clamped away.
    bool took_out_of_flow = false;
    for (uint32_t index : scroll_view_slots_) {
      const Slot& s = slots_[index];
      if (!laid_out_view(s)) continue;
      NodeId content = s.node->children.front();
      const layout::Style* c = layout_style(content);
      if (!c) node_not_found("layout");
      if (c->position == Position::Absolute) continue;
      write_position(*this, content, positioned(*c, Dimension::px(0), Dimension::px(0)));
      took_out_of_flow = true;
    }
    if (took_out_of_flow)
      run_engine(*this, layout_tree_, root_layout, available, "scroll view sync");

    for (uint32_t index : scroll_view_slots_) {
      Slot& s = slots_[index];
      if (!laid_out_view(s)) continue;
      auto* view = kind_if<ScrollViewState>(&s.node->kind);
      std::optional<double> max = max_scroll(s.node->id);
      if (!max) continue;
      if (std::isnan(*max)) {
        throw InternalError("compute_layout: a scroll view's maximum offset is not a number");
      }
      double offset = view->scroll_offset.value;
      offset = std::isnan(offset) ? 0.0 : std::min(std::max(offset, 0.0), *max);
      view->scroll_offset.value = offset;
      NodeId content = s.node->children.front();
      const float shift = static_cast<float>(-offset);
      Dimension left = view->horizontal ? Dimension::px(shift) : Dimension::px(0);
      Dimension top = view->horizontal ? Dimension::px(0) : Dimension::px(shift);
      write_position(*this, content, positioned(*layout_style(content), left, top));
    }
    run_engine(*this, layout_tree_, root_layout, available, "scroll view sync");
  }

  if (virtual_list_count != 0) {
    for (uint32_t list_slot : virtual_list_slots_) {
      const Slot& s = slots_[list_slot];
      if (!s.node) continue;
      const auto* list = kind_if<VirtualListState>(&s.node->kind);
      if (!list) continue;
      for (const auto& [index, row] : list->materialized) {
        const layout::Style* r = layout_style(row);
        if (!r) continue;
        double start = 0;
        if (list->extent_mode == ExtentMode::Fixed) {
          start = static_cast<double>(index) * list->item_extent;
        } else if (auto it = list->resolved_offsets.find(index);
                   it != list->resolved_offsets.end()) {
          start = it->second;
        }
        const float top = static_cast<float>(start - list->scroll_offset.value);
        write_position(*this, row, positioned(*r, Dimension::px(0), Dimension::px(top)));
      }
    }
    run_engine(*this, layout_tree_, root_layout, available, "virtual list sync");
  }

  if (!layers.empty()) {
    const layout::Layout root_box = layout(root);
    const double W = root_box.size.width, H = root_box.size.height;
    bool changed = false;
    for (auto& [layer, meta] : layers) {
      if (!meta.anchor || !get(*meta.anchor) || !get(layer)) continue;
      const Vec2 origin = absolute_position(*meta.anchor);
      const layout::Layout anchor_box = layout(*meta.anchor);
      const layout::Layout layer_box = layout(layer);
      const double x = origin.x, y = origin.y;
      const double aw = anchor_box.size.width, ah = anchor_box.size.height;
      const double lw = layer_box.size.width, lh = layer_box.size.height;

      auto free_space = [&](Placement side) {
        switch (side) {
          case Placement::Below:
            return H - (y + ah);
          case Placement::Above:
            return y;
          case Placement::Start:
            return x;
          case Placement::End:
            return W - (x + aw);
        }
        return 0.0;
      };
      auto opposite = [](Placement side) {
        switch (side) {
          case Placement::Below:
            return Placement::Above;
          case Placement::Above:
            return Placement::Below;
          case Placement::Start:
            return Placement::End;
          case Placement::End:
            return Placement::Start;
        }
        return side;
      };
      Placement side = meta.placement;
      const bool vertical = side == Placement::Below || side == Placement::Above;
      const double extent = vertical ? lh : lw;
      if (extent > free_space(side) && free_space(opposite(side)) > free_space(side)) {
        side = opposite(side);
      }
      double px = x, py = y;
      switch (side) {
        case Placement::Below:
          py = y + ah;
          break;
        case Placement::Above:
          py = y - lh;
          break;
        case Placement::Start:
          px = x - lw;
          break;
        case Placement::End:
          px = x + aw;
          break;
      }
      px = std::max(std::min(px, W - lw), 0.0);
      py = std::max(std::min(py, H - lh), 0.0);
      meta.chosen_side = side;

      const layout::Style& l = *layout_style(layer);
      const layout::Edges<Dimension> wanted{
          Dimension::px(static_cast<float>(px)), Dimension::automatic(),
          Dimension::px(static_cast<float>(py)), Dimension::automatic()};
      if (l.inset != wanted) {
        layout::Style style = l;
        style.inset = wanted;
        set_layout_style(layer, style);
        changed = true;
      }
    }
    if (changed) run_engine(*this, layout_tree_, root_layout, available, "layer placement");
  }

  // Nothing changed and the same request: the engine answered from its caches and every box
  // stands where it stood.
  if (touched_ || root != laid_out_root_ || available != laid_out_space_) ++revision_;
  touched_ = false;
  laid_out_root_ = root;
  laid_out_space_ = available;
}

const layout::Style* Tree::layout_style(NodeId node) const {
  const Slot* slot = live_slot(node);
  return slot ? layout_tree_.style(slot->layout) : nullptr;
}

layout::Layout Tree::layout(NodeId node) const {
  const Slot* slot = live_slot(node);
  if (!slot) node_not_found("layout");
  const layout::Layout* l = layout_tree_.layout(slot->layout);
  if (!l) node_not_found("layout");
  return *l;
}

void Tree::set_layout_style(NodeId node, const layout::Style& style) {
  dirty = true;
  touch();
  Slot* slot = live_slot(node);
  if (!slot) node_not_found("set_layout_style");
  if (!layout_tree_.set_style(slot->layout, style)) node_not_found("set_layout_style");
}

Affine local_transform(const PaintProperties& paint, double width, double height) {
  const double s = paint.scale.value;
  const double r = paint.rotation_deg->value;
  Affine t = paint.base_transform->value *
             Affine::translate({paint.translate_x->value, paint.translate_y->value});
  if (s == 1 && r == 0) return t;
  return t * Affine::translate({width / 2, height / 2}) *
         Affine::rotate(r * std::numbers::pi / 180) * Affine::scale(s) *
         Affine::translate({-width / 2, -height / 2});
}

Affine Tree::composed_transform(NodeId node) const {
  if (!get(node)) node_not_found("absolute_position");
  if (geometry_fresh() && node.index < geometry_.size() && placed_[node.index])
    return geometry_[node.index].world;
  std::vector<NodeId> chain = ancestors(node);
  Affine t = Affine::identity();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const layout::Layout box = layout(*it);
    t = t * Affine::translate({box.location.x, box.location.y}) *
        local_transform(get(*it)->paint, box.size.width, box.size.height);
  }
  return t;
}

Vec2 Tree::absolute_position(NodeId node) const {
  return composed_transform(node).apply({0, 0});
}

Vec2 Tree::local_to_window(NodeId node, double x, double y) const {
  return composed_transform(node).apply({x, y});
}

Vec2 Tree::window_to_local(NodeId node, double x, double y) const {
  // No test for a singular map: a flattened node gives non-finite coordinates, which no hit
  // or thumb test accepts.
  const auto& m = composed_transform(node).m;
  const double det = m[0] * m[3] - m[1] * m[2];
  const double dx = x - m[4], dy = y - m[5];
  return {(m[3] * dx - m[2] * dy) / det, (m[0] * dy - m[1] * dx) / det};
}

}  // namespace engine_core
