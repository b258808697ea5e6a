// Plane geometry shared by paths, hit testing and rendering: points, rectangles, affine
// transforms and the three Bezier segment shapes, with the measurements paths are built on
// (evaluation, subdivision, arc length, nearest point, flattening, bounds and winding).
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace engine_core {

struct Vec2 {
  double x = 0;
  double y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;

  friend Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend Vec2 operator*(Vec2 a, double s) { return {a.x * s, a.y * s}; }
  friend Vec2 operator*(double s, Vec2 a) { return {a.x * s, a.y * s}; }
};

inline double dot(Vec2 a, Vec2 b) {
  return a.x * b.x + a.y * b.y;
}
inline double cross(Vec2 a, Vec2 b) {
  return a.x * b.y - a.y * b.x;
}
// Falls back to a scaled computation only when squaring overflows.
double length(Vec2 v);
inline double distance(Vec2 a, Vec2 b) {
  return length(b - a);
}
// The point a + (b - a) t.
inline Vec2 lerp(Vec2 a, Vec2 b, double t) {
  return a + (b - a) * t;
}

// An axis-aligned rectangle from (x0, y0) to (x1, y1); x0 <= x1 and y0 <= y1 when built by the
// functions below.
struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Rect&, const Rect&) = default;

  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  static Rect from_point(Vec2 p) { return {p.x, p.y, p.x, p.y}; }
};

Rect union_rect(const Rect& a, const Rect& b);

// A rectangle in single precision, for bounds kept by the thousand.
struct FloatRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};
// The smallest single-precision rectangle that covers `r`: every point inside `r` stays inside.
FloatRect outward_float_rect(const Rect& r);
Rect union_point(const Rect& r, Vec2 p);

// The affine map (x, y) -> (a x + c y + e, b x + d y + f), coefficients [a b c d e f].
struct Affine {
  std::array<double, 6> m{1, 0, 0, 1, 0, 0};
  static Affine identity() { return {}; }
  static Affine translate(Vec2 v) { return {{1, 0, 0, 1, v.x, v.y}}; }
  static Affine scale(double s) { return {{s, 0, 0, s, 0, 0}}; }
  static Affine scale(double sx, double sy) { return {{sx, 0, 0, sy, 0, 0}}; }
  // Counter-clockwise in a y-up frame, which is clockwise on screen where y grows downwards.
  static Affine rotate(double radians);
  Vec2 apply(Vec2 p) const {
    return {m[0] * p.x + m[2] * p.y + m[4], m[1] * p.x + m[3] * p.y + m[5]};
  }
  double determinant() const { return m[0] * m[3] - m[1] * m[2]; }
  friend bool operator==(const Affine&, const Affine&) = default;
};

// Composition: (a * b).apply(p) == a.apply(b.apply(p)).
Affine operator*(const Affine& a, const Affine& b);

// None when the map is singular (it flattens the plane onto a line or a point) or when its
// inverse does not fit in finite doubles; a caller mapping a point back then has no answer,
// which hit testing reads as a miss.
std::optional<Affine> inverse(const Affine& a);

// The bounding box of a rectangle's four corners under the map.
Rect transform_rect_bounds(const Affine& a, const Rect& r);

struct Line {
  Vec2 p0, p1;
  friend bool operator==(const Line&, const Line&) = default;
};

struct QuadBez {
  Vec2 p0, p1, p2;
  friend bool operator==(const QuadBez&, const QuadBez&) = default;
};

struct CubicBez {
  Vec2 p0, p1, p2, p3;
  friend bool operator==(const CubicBez&, const CubicBez&) = default;
};

// One piece of a path, carrying its own start point.
using Segment = std::variant<Line, QuadBez, CubicBez>;

Vec2 start_point(const Segment& s);
Vec2 end_point(const Segment& s);
Vec2 eval(const Segment& s, double t);
// The first derivative with respect to the parameter.
Vec2 derivative(const Segment& s, double t);
Segment transform(const Affine& a, const Segment& s);

// The two halves at parameter t (de Casteljau); each half is the same shape as `s`.
std::pair<Segment, Segment> subdivide(const Segment& s, double t);
// The part of `s` between parameters t0 and t1 (t0 > t1 gives it reversed).
Segment subsegment(const Segment& s, double t0, double t1);

// Arc length of the whole segment, or between two parameters, within `accuracy` (absolute, in
// the segment's units). Adaptive Gauss-Legendre quadrature with a bounded amount of work: a
// segment whose coordinates are so large that the absolute accuracy lies below double
// precision is measured to double precision instead.
double arc_length(const Segment& s, double accuracy);
double arc_length(const Segment& s, double t0, double t1, double accuracy);
// The parameter at which the arc length from the start equals `length`, within `accuracy` of
// length; lengths at or below 0 give 0, at or above the whole length give 1.
double inverse_arc_length(const Segment& s, double length, double accuracy);
// The same for several lengths at once, measuring the segment only once.
std::vector<double> inverse_arc_lengths(const Segment& s, const std::vector<double>& lengths,
                                        double accuracy);

struct Nearest {
  double t = 0;
  double distance_sq = 0;
};

// The point of the segment nearest to p; its distance is within `accuracy` of the true one.
Nearest nearest(const Segment& s, Vec2 p, double accuracy);

// Tight axis-aligned bounds (end points and curve extrema).
Rect bounding_box(const Segment& s);

// The most lines one segment is flattened into, which bounds the work for absurdly large
// curves; below that the result is within the tolerance of the curve.
inline constexpr int kMaxFlattenLines = 1024;

// Appends the end points of the lines that approximate the segment within `tolerance` (the
// start point is not appended; the last point appended is the segment's end point).
void flatten(const Segment& s, double tolerance, std::vector<Vec2>& out);

// The segment's contribution to the non-zero winding number of p: crossings of the ray from p
// towards +x, those with y increasing counted +1 and decreasing -1, each counted over the
// half-open span [lower y, upper y) so a closed chain of segments counts every crossing once.
int winding(const Segment& s, Vec2 p);

}  // namespace engine_core
