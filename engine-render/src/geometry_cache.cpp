// Rounded-rectangle paths per node, rebuilt only when size, radii or inset change.
#include "engine-render/src/geometry_cache.h"

#include <algorithm>
#include <cmath>

#include "engine-core/src/tree/mod.h"

namespace engine_render {

namespace {

// An inset beyond the middle crosses the edges: width 10 with inset 8 gives 8 and 2, which become
// the span 2 to 8.
vector::Rect ordered(double x0, double y0, double x1, double y1) {
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// NaN radii become 0 so a bad value never reaches the flattener.
double clean(double r) {
  return std::isnan(r) ? 0.0 : r;
}

}  // namespace

vector::Path build_rect_path(const RectPathParams& p) {
  bool border = p.shape == RectPathShape::Border || p.shape == RectPathShape::BorderPerCorner;
  vector::Rect rect = border ? ordered(p.inset, p.inset, p.width - p.inset, p.height - p.inset)
                             : ordered(0, 0, p.width, p.height);
  double half = 0.5 * std::min(rect.width(), rect.height());
  // Written as a negated comparison so that a NaN half also becomes 0, which then forces every
  // radius to 0.
  if (!(half > 0)) half = 0;
  // Holding each radius to half the shorter side keeps neighbouring corners from overlapping: a
  // 100 by 20 box asked for radius 50 gets 10.
  auto limit = [&](double r) { return std::min(clean(r), half); };
  vector::CornerRadii radii;
  switch (p.shape) {
    case RectPathShape::Fill:
    case RectPathShape::Border: {
      // A negative radius counts by its magnitude, so -6 rounds like 6.
      double r = limit(std::abs(p.radii[0]));
      radii = {r, r, r, r};
      break;
    }
    case RectPathShape::FillPerCorner:
      radii = {limit(std::abs(p.radii[0])), limit(std::abs(p.radii[1])),
               limit(std::abs(p.radii[2])), limit(std::abs(p.radii[3]))};
      break;
    case RectPathShape::BorderPerCorner: {
      // Here the inset is subtracted, unlike in the uniform Border case, and negative results
      // become 0: with inset 3, a radius of 8 gives 5 and a radius of 2 gives a square corner.
      auto r = [&](double v) { return limit(std::max(clean(v) - clean(p.inset), 0.0)); };
      radii = {r(p.radii[0]), r(p.radii[1]), r(p.radii[2]), r(p.radii[3])};
      break;
    }
  }
  // Exact comparison works because limit() yields a true 0 for zero, NaN or fully inset radii.
  if (radii.top_left == 0 && radii.top_right == 0 && radii.bottom_right == 0 &&
      radii.bottom_left == 0) {
    return vector::rect_path(rect);
  }
  return vector::rounded_rect_path(rect, radii);
}

const vector::Path& GeometryCache::get(Map& map, engine_core::NodeId node,
                                       const RectPathParams& params) {
  auto it = map.find(node);
  // The shape is part of the comparison, so a uniform and a per-corner fill of the same node
  // replace each other in the map.
  if (it != map.end() && it->second.params == params) return it->second.path;
  ++builds_;
  // Reuses the node's existing entry, so a path reference returned earlier for this node now shows
  // the new path.
  Entry& entry = map[node];
  entry.params = params;
  entry.path = build_rect_path(params);
  return entry.path;
}

const vector::Path& GeometryCache::rounded_rect_fill(engine_core::NodeId node, double width,
                                                     double height, double radius) {
  // The three unused radii and the inset are fixed at 0, so equality depends only on values that
  // affect the path.
  return get(fills_, node, {RectPathShape::Fill, width, height, {radius, 0, 0, 0}, 0});
}

const vector::Path& GeometryCache::rounded_rect_fill_per_corner(engine_core::NodeId node,
                                                                double width, double height,
                                                                const engine_core::CornerRadii& r) {
  return get(fills_, node,
             {RectPathShape::FillPerCorner,
              width,
              height,
              {r.top_left, r.top_right, r.bottom_right, r.bottom_left},
              0});
}

// Borders have their own map, so a node drawn with both a fill and a border keeps both paths
// between frames.
const vector::Path& GeometryCache::rounded_rect_border(engine_core::NodeId node, double width,
                                                       double height, double radius, double inset) {
  return get(borders_, node, {RectPathShape::Border, width, height, {radius, 0, 0, 0}, inset});
}

const vector::Path& GeometryCache::rounded_rect_border_per_corner(engine_core::NodeId node,
                                                                  double width, double height,
                                                                  const engine_core::CornerRadii& r,
                                                                  double inset) {
  // The corner order must match what build_rect_path reads: top-left, top-right, bottom-right,
  // bottom-left.
  return get(borders_, node,
             {RectPathShape::BorderPerCorner,
              width,
              height,
              {r.top_left, r.top_right, r.bottom_right, r.bottom_left},
              inset});
}

void GeometryCache::prune(const engine_core::Tree& tree) {
  // With the same tree and an unchanged removal count, both sweeps are skipped. The remembered
  // pointer is only compared, never dereferenced.
  if (&tree == pruned_tree_ && tree.removals() == pruned_removals_) return;
  pruned_tree_ = &tree;
  pruned_removals_ = tree.removals();
  std::erase_if(fills_, [&](const auto& e) { return !tree.contains(e.first); });
  std::erase_if(borders_, [&](const auto& e) { return !tree.contains(e.first); });
}

}  // namespace engine_render
