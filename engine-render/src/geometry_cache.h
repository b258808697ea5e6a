// Rounded-rectangle fill and border paths kept per node between frames, so an unchanged box
// costs no path building. Each node holds at most one fill and one border path; a request with
// other parameters replaces it.
#pragma once

#include <array>
#include <unordered_map>

#include "engine-core/src/node.h"
#include "engine-render/vector/path.h"

namespace engine_render {

enum class RectPathShape : uint8_t { Fill, FillPerCorner, Border, BorderPerCorner };

struct RectPathParams {
  RectPathShape shape = RectPathShape::Fill;
  double width = 0;
  double height = 0;
  // The uniform radius in radii[0], or top-left, top-right, bottom-right, bottom-left.
  std::array<double, 4> radii{};
  double inset = 0;
  // Compared as numbers: 0 equals -0 and NaN never matches, so a NaN request rebuilds.
  friend bool operator==(const RectPathParams&, const RectPathParams&) = default;
};

class GeometryCache {
 public:
  // Each returned path stays valid until the next request for the same node and map.
  const vector::Path& rounded_rect_fill(engine_core::NodeId node, double width, double height,
                                        double radius);
  const vector::Path& rounded_rect_fill_per_corner(engine_core::NodeId node, double width,
                                                   double height,
                                                   const engine_core::CornerRadii& radii);
  // Callers pass the uniform radius already reduced by the inset.
  const vector::Path& rounded_rect_border(engine_core::NodeId node, double width, double height,
                                          double radius, double inset);
  const vector::Path& rounded_rect_border_per_corner(engine_core::NodeId node, double width,
                                                     double height,
                                                     const engine_core::CornerRadii& radii,
                                                     double inset);

  // Forgets the paths of nodes the tree no longer holds.
  void prune(const engine_core::Tree& tree);

  std::size_t fill_count() const { return fills_.size(); }
  std::size_t border_count() const { return borders_.size(); }
  // Bumped on every rebuild; lets tests see whether a request reused its path.
  uint64_t builds() const { return builds_; }

 private:
  struct Entry {
    RectPathParams params;
    vector::Path path;
  };
  using Map = std::unordered_map<engine_core::NodeId, Entry, engine_core::NodeIdHash>;

  const vector::Path& get(Map& map, engine_core::NodeId node, const RectPathParams& params);

  Map fills_;
  Map borders_;
  uint64_t builds_ = 0;
  // The tree and its removal count at the last sweep; nothing to forget while both hold.
  const engine_core::Tree* pruned_tree_ = nullptr;
  uint64_t pruned_removals_ = 0;
};

// The path a set of parameters describes, built fresh (the cache's rule, usable without one).
vector::Path build_rect_path(const RectPathParams& params);

}  // namespace engine_render
