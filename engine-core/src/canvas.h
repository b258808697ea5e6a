// What a canvas node holds: the drawing commands its `draw` callback recorded and its hit shape.
#pragma once

#include <variant>

namespace engine_core {

struct DrawCommand {};

struct HitShapeNone {};
struct HitShapeCircle {
  double cx = 0, cy = 0, radius = 0;
};
using HitShape = std::variant<HitShapeNone, HitShapeCircle>;

}  // namespace engine_core
