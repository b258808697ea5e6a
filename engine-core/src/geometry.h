// Plane geometry shared by paths, hit testing and rendering: points and affine transforms.
#pragma once

#include <array>

namespace engine_core {

struct Vec2 {
  double x = 0;
  double y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

// The affine map (x, y) -> (a x + c y + e, b x + d y + f), coefficients [a b c d e f].
struct Affine {
  std::array<double, 6> m{1, 0, 0, 1, 0, 0};
  static Affine identity() { return {}; }
  Vec2 apply(Vec2 p) const { return {m[0] * p.x + m[2] * p.y + m[4], m[1] * p.x + m[3] * p.y + m[5]}; }
  friend bool operator==(const Affine&, const Affine&) = default;
};

}  // namespace engine_core
