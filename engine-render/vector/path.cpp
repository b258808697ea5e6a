// Flattening Bezier paths by uniform subdivision bounded by the curve's second difference, and
// stroking by the union of same-wound pieces: one quad per segment, a wedge per join and a
// piece per cap, so overlaps need no clean-up under the non-zero rule.
#include "engine-render/vector/path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace engine_render::vector {

namespace {

constexpr double kCircleKappa = 0.5522847498307936;
constexpr int kMaxSubdivisions = 1000;

Point operator+(Point p, Point q) {
  return {p.x + q.x, p.y + q.y};
}
Point operator-(Point p, Point q) {
  return {p.x - q.x, p.y - q.y};
}
Point operator*(Point p, double s) {
  return {p.x * s, p.y * s};
}
double dot(Point p, Point q) {
  return p.x * q.x + p.y * q.y;
}
double cross(Point p, Point q) {
  return p.x * q.y - p.y * q.x;
}
double length(Point p) {
  return std::hypot(p.x, p.y);
}

int subdivisions(double deviation_numerator, double tolerance) {
  double n = std::ceil(std::sqrt(deviation_numerator / tolerance));
  if (!(n >= 1)) return 1;  // also NaN
  return static_cast<int>(std::min(n, double{kMaxSubdivisions}));
}

void flatten_quad(std::vector<Point>& out, Point p0, Point p1, Point p2, double tolerance) {
  // A chord over a parameter step h strays at most |p0 - 2 p1 + p2| h^2 / 4.
  int n = subdivisions(length(p0 - p1 * 2 + p2) / 4, tolerance);
  for (int i = 1; i <= n; ++i) {
    double t = double(i) / n, u = 1 - t;
    out.push_back(p0 * (u * u) + p1 * (2 * u * t) + p2 * (t * t));
  }
}

void flatten_cubic(std::vector<Point>& out, Point p0, Point p1, Point p2, Point p3,
                   double tolerance) {
  // The second derivative is bounded by 6 max|second differences|; a chord strays h^2/8 of it.
  double dd = std::max(length(p0 - p1 * 2 + p2), length(p1 - p2 * 2 + p3));
  int n = subdivisions(dd * 0.75, tolerance);
  for (int i = 1; i <= n; ++i) {
    double t = double(i) / n, u = 1 - t;
    out.push_back(p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) +
                  p3 * (t * t * t));
  }
}

// Points along an arc of `radius` about `center`, from angle `from` turning by `sweep`,
// excluding the start.
void arc(std::vector<Point>& out, Point center, double radius, double from, double sweep,
         double tolerance) {
  double step = 2 * std::acos(std::clamp(1 - tolerance / std::max(radius, 1e-12), -1.0, 1.0));
  if (!(step > 1e-3)) step = 1e-3;
  int n = std::clamp(static_cast<int>(std::ceil(std::abs(sweep) / step)), 1, 256);
  for (int i = 1; i <= n; ++i) {
    double angle = from + sweep * i / n;
    out.push_back({center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)});
  }
}

double signed_area(const std::vector<Point>& polygon) {
  double area = 0;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    area += cross(polygon[j], polygon[i]);
  }
  return area / 2;
}

struct Stroker {
  double half;
  const Stroke& style;
  double tolerance;
  std::vector<std::vector<Point>>& out;

  void add(std::vector<Point> polygon) {
    if (polygon.size() < 3) return;
    double area = signed_area(polygon);
    if (!(std::abs(area) > 1e-12)) return;
    if (area < 0) std::reverse(polygon.begin(), polygon.end());
    out.push_back(std::move(polygon));
  }

  void segment(Point p, Point q) {
    Point d = q - p;
    Point n = Point{-d.y, d.x} * (half / length(d));
    add({p + n, q + n, q - n, p - n});
  }

  void join(Point p, Point d0, Point d1) {
    double turn = cross(d0, d1);
    double cosine = std::clamp(dot(d0, d1), -1.0, 1.0);
    if (std::abs(turn) < 1e-12 && cosine > 0) return;  // straight on
    double side = turn > 0 ? -1 : 1;  // the outer side of the turn, along the left normal
    Point n0 = Point{-d0.y, d0.x} * (side * half);
    Point n1 = Point{-d1.y, d1.x} * (side * half);
    double theta = std::acos(cosine);
    switch (style.join) {
      case Join::Round: {
        std::vector<Point> wedge = {p, p + n0};
        double from = std::atan2(n0.y, n0.x);
        double sweep = turn > 0 ? theta : -theta;
        if (std::abs(turn) < 1e-12) sweep = -std::numbers::pi;  // a U-turn: round the far end
        arc(wedge, p, half, from, sweep, tolerance);
        add(std::move(wedge));
        return;
      }
      case Join::Miter: {
        double c = std::cos(theta / 2);
        if (c > 1e-12 && 1 / c <= style.miter_limit) {
          Point bisector = n0 + n1;
          Point tip = p + bisector * (1 / length(bisector) * half / c);
          add({p, p + n0, tip, p + n1});
          return;
        }
        add({p, p + n0, p + n1});
        return;
      }
      case Join::Bevel:
        add({p, p + n0, p + n1});
        return;
    }
  }

  void cap(Point p, Point direction, Cap kind) {
    Point n = Point{-direction.y, direction.x} * half;
    Point ahead = direction * half;
    switch (kind) {
      case Cap::Butt:
        return;
      case Cap::Square:
        add({p + n, p + n + ahead, p - n + ahead, p - n});
        return;
      case Cap::Round: {
        std::vector<Point> half_disc = {p + n};
        arc(half_disc, p, half, std::atan2(n.y, n.x), -std::numbers::pi, tolerance);
        add(std::move(half_disc));
        return;
      }
    }
  }

  void dot_at(Point p) {
    if (style.start_cap == Cap::Round || style.end_cap == Cap::Round) {
      std::vector<Point> disc;
      arc(disc, p, half, 0, 2 * std::numbers::pi, tolerance);
      add(std::move(disc));
    } else if (style.start_cap == Cap::Square || style.end_cap == Cap::Square) {
      add({{p.x - half, p.y - half},
           {p.x + half, p.y - half},
           {p.x + half, p.y + half},
           {p.x - half, p.y + half}});
    }
  }

  void polyline(const Polyline& line) {
    std::vector<Point> points;
    for (auto& p : line.points) {
      if (points.empty() || length(p - points.back()) > 1e-9) points.push_back(p);
    }
    if (line.closed && points.size() > 1 && length(points.back() - points.front()) <= 1e-9) {
      points.pop_back();
    }
    if (points.empty()) return;
    if (points.size() == 1) return dot_at(points[0]);
    size_t count = points.size();
    size_t segments = line.closed ? count : count - 1;
    auto direction = [&](size_t i) {
      Point d = points[(i + 1) % count] - points[i];
      return d * (1 / length(d));
    };
    for (size_t i = 0; i < segments; ++i) segment(points[i], points[(i + 1) % count]);
    for (size_t i = line.closed ? 0 : 1; i < count - (line.closed ? 0 : 1); ++i) {
      join(points[i], direction((i + segments - 1) % segments), direction(i % segments));
    }
    if (!line.closed) {
      cap(points[0], direction(0) * -1, style.start_cap);
      cap(points[count - 1], direction(count - 2), style.end_cap);
    }
  }
};

}  // namespace

std::optional<Affine> Affine::inverse() const {
  double det = a * d - b * c;
  if (!(std::abs(det) > 1e-300) || !std::isfinite(det)) return std::nullopt;
  double inv = 1 / det;
  return Affine{d * inv, -b * inv, -c * inv, a * inv, (c * f - d * e) * inv, (b * e - a * f) * inv};
}

double Affine::max_scale() const {
  double s = (a * a + b * b + c * c + d * d) / 2;
  double h = (a * a + b * b - c * c - d * d) / 2;
  double t = std::sqrt(h * h + (a * c + b * d) * (a * c + b * d));
  return std::sqrt(s + t);
}

Rect transform_bounds(const Affine& transform, const Rect& rect) {
  Point corners[] = {transform.apply({rect.x0, rect.y0}), transform.apply({rect.x1, rect.y0}),
                     transform.apply({rect.x1, rect.y1}), transform.apply({rect.x0, rect.y1})};
  Rect out{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (auto& p : corners) {
    out.x0 = std::min(out.x0, p.x);
    out.y0 = std::min(out.y0, p.y);
    out.x1 = std::max(out.x1, p.x);
    out.y1 = std::max(out.y1, p.y);
  }
  return out;
}

Path rect_path(const Rect& r) {
  Path path;
  path.move_to(r.x0, r.y0).line_to(r.x1, r.y0).line_to(r.x1, r.y1).line_to(r.x0, r.y1).close();
  return path;
}

Path rounded_rect_path(const Rect& r, const CornerRadii& radii) {
  double k = kCircleKappa;
  double tl = radii.top_left, tr = radii.top_right, br = radii.bottom_right, bl = radii.bottom_left;
  Path path;
  path.move_to(r.x0 + tl, r.y0).line_to(r.x1 - tr, r.y0);
  if (tr > 0) path.cubic_to(r.x1 - tr + tr * k, r.y0, r.x1, r.y0 + tr - tr * k, r.x1, r.y0 + tr);
  path.line_to(r.x1, r.y1 - br);
  if (br > 0) path.cubic_to(r.x1, r.y1 - br + br * k, r.x1 - br + br * k, r.y1, r.x1 - br, r.y1);
  path.line_to(r.x0 + bl, r.y1);
  if (bl > 0) path.cubic_to(r.x0 + bl - bl * k, r.y1, r.x0, r.y1 - bl + bl * k, r.x0, r.y1 - bl);
  path.line_to(r.x0, r.y0 + tl);
  if (tl > 0) path.cubic_to(r.x0, r.y0 + tl - tl * k, r.x0 + tl - tl * k, r.y0, r.x0 + tl, r.y0);
  path.close();
  return path;
}

Path circle_path(Point c, double r) {
  return rounded_rect_path({c.x - r, c.y - r, c.x + r, c.y + r}, {r, r, r, r});
}

std::vector<Polyline> flatten(const Path& path, const Affine& transform, double tolerance) {
  std::vector<Polyline> out;
  Point start{0, 0}, current{0, 0};
  bool open = false;
  auto begin = [&](Point at) {
    out.push_back({{transform.apply(at)}, false});
    start = current = at;
    open = true;
  };
  for (auto& element : path.elements) {
    if (auto* move = std::get_if<MoveTo>(&element)) {
      begin(move->p);
      continue;
    }
    if (std::holds_alternative<ClosePath>(element)) {
      if (open) out.back().closed = true;
      open = false;
      current = start;
      continue;
    }
    if (!open) begin(current);
    auto& points = out.back().points;
    Point from = transform.apply(current);
    if (auto* line = std::get_if<LineTo>(&element)) {
      points.push_back(transform.apply(line->p));
      current = line->p;
    } else if (auto* quad = std::get_if<QuadTo>(&element)) {
      flatten_quad(points, from, transform.apply(quad->c), transform.apply(quad->p), tolerance);
      current = quad->p;
    } else if (auto* cubic = std::get_if<CubicTo>(&element)) {
      flatten_cubic(points, from, transform.apply(cubic->c1), transform.apply(cubic->c2),
                    transform.apply(cubic->p), tolerance);
      current = cubic->p;
    }
  }
  return out;
}

std::vector<std::vector<Point>> stroke_polygons(const Path& path, const Stroke& stroke,
                                                const Affine& transform, double tolerance) {
  std::vector<std::vector<Point>> out;
  double half = std::abs(stroke.width) / 2;
  if (!(half > 0) || !std::isfinite(half)) return out;
  // Stroke in the path's own space, where the width is measured, then map the outline.
  double scale = transform.max_scale();
  double local_tolerance = scale > 0 ? tolerance / scale : tolerance;
  Stroker stroker{half, stroke, local_tolerance, out};
  for (auto& line : flatten(path, Affine{}, local_tolerance)) stroker.polyline(line);
  for (auto& polygon : out) {
    for (auto& p : polygon) p = transform.apply(p);
  }
  return out;
}

}  // namespace engine_render::vector
