// What a canvas node holds: the drawing commands its `draw` callback recorded, in node-local
// pixels, and the shape that replaces its rectangle for hit testing.
#pragma once

#include <variant>

#include "engine-core/src/color.h"
#include "engine-core/src/path.h"

namespace engine_core {

struct FillRect {
  double x = 0, y = 0, width = 0, height = 0;
  Color color;
  friend bool operator==(const FillRect&, const FillRect&) = default;
};

struct FillCircle {
  double cx = 0, cy = 0, radius = 0;
  Color color;
  friend bool operator==(const FillCircle&, const FillCircle&) = default;
};

struct StrokePath {
  Color color;
  double width = 0;
  PathData path;
  friend bool operator==(const StrokePath&, const StrokePath&) = default;
};

using DrawCommand = std::variant<FillRect, FillCircle, StrokePath>;

struct HitShapeNone {
  friend bool operator==(const HitShapeNone&, const HitShapeNone&) = default;
};
struct HitShapeCircle {
  double cx = 0, cy = 0, radius = 0;
  friend bool operator==(const HitShapeCircle&, const HitShapeCircle&) = default;
};
struct HitShapePath {
  PathData path;
  double tolerance = 0;
  friend bool operator==(const HitShapePath&, const HitShapePath&) = default;
};
using HitShape = std::variant<HitShapeNone, HitShapeCircle, HitShapePath>;

}  // namespace engine_core
