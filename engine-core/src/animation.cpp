// Easing curves and the interpolation of the plain animatable types.
#include "engine-core/src/animation.h"

namespace engine_core {

namespace {

double bezier(double s, double p1, double p2) {
  double r = 1 - s;
  return 3 * r * r * s * p1 + 3 * r * s * s * p2 + s * s * s;
}

}  // namespace

double ease(const MotionCurve& curve, double t) {
  const auto* c = std::get_if<CubicBezierCurve>(&curve);
  if (!c) return t;
  // Bisection on x(s) = t; outside [0, 1] it converges to an end.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2;
    if (bezier(mid, c->x1, c->x2) < t) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return bezier((lo + hi) / 2, c->y1, c->y2);
}

double interpolate(double from, double to, double t) {
  return from + (to - from) * t;
}

}  // namespace engine_core
