// Geometry of the vector renderer: points, affine transforms, Bezier paths, their flattening
// into polygons and the stroker that turns a stroked path into polygons filled non-zero.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace engine_render::vector {

struct Point {
  double x = 0, y = 0;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

// x' = a x + c y + e, y' = b x + d y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Affine translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  // (x, y) -> (x + k y, y)
  static Affine skew_x(double k) { return {1, 0, k, 1, 0, 0}; }
  Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  Affine operator*(const Affine& o) const {
    return {a * o.a + c * o.b, b * o.a + d * o.b,     a * o.c + c * o.d,
            b * o.c + d * o.d, a * o.e + c * o.f + e, b * o.e + d * o.f + f};
  }
  std::optional<Affine> inverse() const;
  bool is_translation() const { return a == 1 && b == 0 && c == 0 && d == 1; }
  // The largest factor by which the transform stretches a length.
  double max_scale() const;
};

// The bounding box of a rectangle under a transform.
Rect transform_bounds(const Affine& transform, const Rect& rect);

struct MoveTo {
  Point p;
};
struct LineTo {
  Point p;
};
struct QuadTo {
  Point c, p;
};
struct CubicTo {
  Point c1, c2, p;
};
struct ClosePath {};

using PathElement = std::variant<MoveTo, LineTo, QuadTo, CubicTo, ClosePath>;

struct Path {
  std::vector<PathElement> elements;

  Path& move_to(double x, double y) { return add(MoveTo{{x, y}}); }
  Path& line_to(double x, double y) { return add(LineTo{{x, y}}); }
  Path& quad_to(double cx, double cy, double x, double y) { return add(QuadTo{{cx, cy}, {x, y}}); }
  Path& cubic_to(double c1x, double c1y, double c2x, double c2y, double x, double y) {
    return add(CubicTo{{c1x, c1y}, {c2x, c2y}, {x, y}});
  }
  Path& close() { return add(ClosePath{}); }
  bool empty() const { return elements.empty(); }

 private:
  Path& add(PathElement element) {
    elements.push_back(element);
    return *this;
  }
};

// Corner radii clockwise from the top left.
struct CornerRadii {
  double top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
};

Path rect_path(const Rect& rect);
// Radii are taken as given (callers limit them to half the smaller side).
Path rounded_rect_path(const Rect& rect, const CornerRadii& radii);
Path circle_path(Point center, double radius);

// One flattened subpath in device space.
struct Polyline {
  std::vector<Point> points;
  bool closed = false;
};

// Flattens under `transform` so that the chords stay within `tolerance` device pixels of the
// curves.
std::vector<Polyline> flatten(const Path& path, const Affine& transform, double tolerance);

enum class Join : uint8_t { Miter, Round, Bevel };
enum class Cap : uint8_t { Butt, Round, Square };

struct Stroke {
  double width = 1;
  Join join = Join::Round;
  Cap start_cap = Cap::Round;
  Cap end_cap = Cap::Round;
  double miter_limit = 4;
};

// The stroke's outline as polygons in device space, each wound the same way, so that their
// union under the non-zero rule is the stroked area.
std::vector<std::vector<Point>> stroke_polygons(const Path& path, const Stroke& stroke,
                                                const Affine& transform, double tolerance);

}  // namespace engine_render::vector
