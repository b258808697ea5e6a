// Anti-aliased coverage of polygons on the CPU: exact horizontal coverage on sixteen sample rows
// per pixel, resolved per row by the fill rule, so overlapping pieces never double-count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine-render/vector/path.h"

namespace engine_render::vector {

enum class FillRule : uint8_t { NonZero, EvenOdd };

// A pixel rectangle, x1 and y1 excluded.
struct IntRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

IntRect intersect(const IntRect& a, const IntRect& b);
// The whole pixels a rectangle touches, limited to +-2^30 (NaN counts as 0).
IntRect enclosing(const Rect& rect);

// Coverage from 0 to 255 over `area`, row by row.
struct Mask {
  IntRect area;
  std::vector<uint8_t> coverage;
  bool all(uint8_t value) const;
};

// The polygons' coverage inside `limit`, over the part of `limit` their bounds meet (an empty
// mask when they miss it). Each polygon is closed implicitly.
Mask rasterize(std::span<const std::vector<Point>> polygons, FillRule rule, const IntRect& limit);

}  // namespace engine_render::vector
