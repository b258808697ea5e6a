// Bezier segment arithmetic for paths and hit testing. Every loop here is bounded by a count,
// never by a floating-point convergence test alone, so NaN or huge coordinates from untrusted
// path data give a defined (if meaningless) answer instead of a hang.
#include "engine-core/src/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine_core {

namespace {

// Roots of a t^2 + b t + c in a numerically stable form; a near-zero `a` leaves the large
// spurious root far outside [0, 1] rather than losing the small one.
int solve_quadratic(double a, double b, double c, std::array<double, 2>& roots) {
  if (a == 0) {
    if (b == 0) return 0;
    roots[0] = -c / b;
    return 1;
  }
  double disc = b * b - 4 * a * c;
  if (disc < 0) return 0;
  double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
  if (q == 0) {
    roots[0] = 0;
    return 1;
  }
  roots[0] = q / a;
  roots[1] = c / q;
  return 2;
}

// Parameters in (0, 1) where one coordinate of the derivative vanishes.
int axis_extrema(const Segment& s, bool y_axis, std::array<double, 2>& out) {
  auto coord = [y_axis](Vec2 p) { return y_axis ? p.y : p.x; };
  int count = 0;
  std::array<double, 2> roots{};
  int n = 0;
  if (const auto* q = std::get_if<QuadBez>(&s)) {
    double d = coord(q->p0) - 2 * coord(q->p1) + coord(q->p2);
    if (d != 0) {
      roots[0] = (coord(q->p0) - coord(q->p1)) / d;
      n = 1;
    }
  } else if (const auto* c = std::get_if<CubicBez>(&s)) {
    double p0 = coord(c->p0), p1 = coord(c->p1), p2 = coord(c->p2), p3 = coord(c->p3);
    n = solve_quadratic(-p0 + 3 * p1 - 3 * p2 + p3, 2 * (p0 - 2 * p1 + p2), p1 - p0, roots);
  }
  for (int i = 0; i < n; ++i) {
    if (roots[i] > 0 && roots[i] < 1) out[count++] = roots[i];
  }
  return count;
}

Vec2 second_derivative(const Segment& s, double t) {
  if (const auto* q = std::get_if<QuadBez>(&s)) return 2 * (q->p0 - 2 * q->p1 + q->p2);
  if (const auto* c = std::get_if<CubicBez>(&s)) {
    Vec2 d1 = c->p0 - 2 * c->p1 + c->p2;
    Vec2 d2 = c->p1 - 2 * c->p2 + c->p3;
    return 6 * lerp(d1, d2, t);
  }
  return {};
}

// The number of equal parameter steps whose chords stay within `tolerance` of the curve: the
// chord error of a step h is at most h^2 / 8 times the largest second derivative.
int flatten_steps(const Segment& s, double tolerance) {
  double max_second = 0;
  if (const auto* q = std::get_if<QuadBez>(&s)) {
    max_second = 2 * length(q->p0 - 2 * q->p1 + q->p2);
  } else if (const auto* c = std::get_if<CubicBez>(&s)) {
    max_second = 6 * std::max(length(c->p0 - 2 * c->p1 + c->p2), length(c->p1 - 2 * c->p2 + c->p3));
  } else {
    return 1;
  }
  double steps = std::ceil(std::sqrt(max_second / (8 * tolerance)));
  if (!(steps >= 1)) return 1;
  if (steps >= kMaxFlattenLines) return kMaxFlattenLines;
  return static_cast<int>(steps);
}

double speed(const Segment& s, double t) {
  return length(derivative(s, t));
}

// Eight-point Gauss-Legendre quadrature of the speed over [a, b].
double gauss_legendre(const Segment& s, double a, double b) {
  static constexpr std::array<double, 4> kNodes{0.1834346424956498, 0.5255324099163290,
                                                0.7966664774136267, 0.9602898564975363};
  static constexpr std::array<double, 4> kWeights{0.3626837833783620, 0.3137066458778873,
                                                  0.2223810344533745, 0.1012285362903763};
  double half = (b - a) / 2, mid = (a + b) / 2, sum = 0;
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    sum += kWeights[i] * (speed(s, mid + half * kNodes[i]) + speed(s, mid - half * kNodes[i]));
  }
  return sum * half;
}

constexpr int kMaxArcDepth = 30;
constexpr int kArcBudget = 4096;

// A parameter interval on which the quadrature has converged, with the length before it.
struct ArcPiece {
  double t0 = 0, t1 = 0, before = 0;
};

// Adaptive bisection until halving an interval no longer changes its quadrature by more than
// the accuracy share of that interval. When `pieces` is given, the converged intervals are
// recorded in order so that lengths can later be inverted without measuring again.
double adaptive_length(const Segment& s, double a, double b, double whole, double accuracy,
                       int depth, int& budget, std::vector<ArcPiece>* pieces, double before) {
  double m = (a + b) / 2;
  double left = gauss_legendre(s, a, m);
  double right = gauss_legendre(s, m, b);
  double sum = left + right;
  if (!std::isfinite(sum) || depth >= kMaxArcDepth || budget <= 0 ||
      std::abs(sum - whole) <= accuracy) {
    if (pieces) {
      pieces->push_back({a, m, before});
      pieces->push_back({m, b, before + left});
    }
    return sum;
  }
  budget -= 2;
  double first = adaptive_length(s, a, m, left, accuracy / 2, depth + 1, budget, pieces, before);
  return first +
         adaptive_length(s, m, b, right, accuracy / 2, depth + 1, budget, pieces, before + first);
}

double measure(const Segment& s, double t0, double t1, double accuracy,
               std::vector<ArcPiece>* pieces) {
  double whole = gauss_legendre(s, t0, t1);
  // Below this the quadrature differences are rounding noise and would never settle.
  double floor = std::abs(whole) * 1e-12;
  int budget = kArcBudget;
  return adaptive_length(s, t0, t1, whole, std::max(accuracy, floor), 0, budget, pieces, 0);
}

// Newton steps on the length inside one converged piece, kept in a shrinking bracket by
// bisection; the quadrature of any part of a converged piece is as accurate as the piece.
double invert_in_piece(const Segment& s, const ArcPiece& piece, double piece_length, double target,
                       double accuracy) {
  double want = target - piece.before;
  double lo = piece.t0, hi = piece.t1;
  double t = piece_length > 0 ? lo + (hi - lo) * std::clamp(want / piece_length, 0.0, 1.0) : lo;
  for (int i = 0; i < 64; ++i) {
    double err = gauss_legendre(s, piece.t0, t) - want;
    if (std::abs(err) <= accuracy / 2 || !std::isfinite(err)) break;
    (err < 0 ? lo : hi) = t;
    if (hi - lo <= std::numeric_limits<double>::epsilon()) break;
    double next = t - err / speed(s, t);
    t = next > lo && next < hi ? next : (lo + hi) / 2;
  }
  return t;
}

}  // namespace

double length(Vec2 v) {
  double sq = v.x * v.x + v.y * v.y;
  if (std::isinf(sq)) return std::hypot(v.x, v.y);
  return std::sqrt(sq);
}

Rect union_rect(const Rect& a, const Rect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

namespace {

// The largest float at or below `v`; infinities and NaN map to themselves.
float round_down(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (!std::isfinite(v)) return static_cast<float>(v);
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v < -kMax) return -kInf;
  const auto f = static_cast<float>(v);
  return f > v ? std::nextafter(f, -kInf) : f;
}

float round_up(double v) {
  return -round_down(-v);
}

}  // namespace

FloatRect outward_float_rect(const Rect& r) {
  return {round_down(r.x0), round_down(r.y0), round_up(r.x1), round_up(r.y1)};
}

Rect union_point(const Rect& r, Vec2 p) {
  return union_rect(r, Rect::from_point(p));
}

Affine Affine::rotate(double radians) {
  double c = std::cos(radians), s = std::sin(radians);
  return {{c, s, -s, c, 0, 0}};
}

Affine operator*(const Affine& a, const Affine& b) {
  const auto& x = a.m;
  const auto& y = b.m;
  return {{x[0] * y[0] + x[2] * y[1], x[1] * y[0] + x[3] * y[1], x[0] * y[2] + x[2] * y[3],
           x[1] * y[2] + x[3] * y[3], x[0] * y[4] + x[2] * y[5] + x[4],
           x[1] * y[4] + x[3] * y[5] + x[5]}};
}

std::optional<Affine> inverse(const Affine& a) {
  double det = a.determinant();
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const auto& m = a.m;
  double r = 1 / det;
  Affine out{{m[3] * r, -m[1] * r, -m[2] * r, m[0] * r, (m[2] * m[5] - m[3] * m[4]) * r,
              (m[1] * m[4] - m[0] * m[5]) * r}};
  for (double v : out.m) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return out;
}

Rect transform_rect_bounds(const Affine& a, const Rect& r) {
  Rect out = Rect::from_point(a.apply({r.x0, r.y0}));
  out = union_point(out, a.apply({r.x1, r.y0}));
  out = union_point(out, a.apply({r.x0, r.y1}));
  return union_point(out, a.apply({r.x1, r.y1}));
}

Vec2 start_point(const Segment& s) {
  return std::visit([](const auto& seg) { return seg.p0; }, s);
}

Vec2 end_point(const Segment& s) {
  if (const auto* l = std::get_if<Line>(&s)) return l->p1;
  if (const auto* q = std::get_if<QuadBez>(&s)) return q->p2;
  return std::get<CubicBez>(s).p3;
}

Vec2 eval(const Segment& s, double t) {
  double mt = 1 - t;
  if (const auto* l = std::get_if<Line>(&s)) return l->p0 * mt + l->p1 * t;
  if (const auto* q = std::get_if<QuadBez>(&s)) {
    return q->p0 * (mt * mt) + q->p1 * (2 * mt * t) + q->p2 * (t * t);
  }
  const auto& c = std::get<CubicBez>(s);
  return c.p0 * (mt * mt * mt) + c.p1 * (3 * mt * mt * t) + c.p2 * (3 * mt * t * t) +
         c.p3 * (t * t * t);
}

Vec2 derivative(const Segment& s, double t) {
  double mt = 1 - t;
  if (const auto* l = std::get_if<Line>(&s)) return l->p1 - l->p0;
  if (const auto* q = std::get_if<QuadBez>(&s)) {
    return 2 * ((q->p1 - q->p0) * mt + (q->p2 - q->p1) * t);
  }
  const auto& c = std::get<CubicBez>(s);
  return 3 * ((c.p1 - c.p0) * (mt * mt) + (c.p2 - c.p1) * (2 * mt * t) + (c.p3 - c.p2) * (t * t));
}

Segment transform(const Affine& a, const Segment& s) {
  if (const auto* l = std::get_if<Line>(&s)) return Line{a.apply(l->p0), a.apply(l->p1)};
  if (const auto* q = std::get_if<QuadBez>(&s)) {
    return QuadBez{a.apply(q->p0), a.apply(q->p1), a.apply(q->p2)};
  }
  const auto& c = std::get<CubicBez>(s);
  return CubicBez{a.apply(c.p0), a.apply(c.p1), a.apply(c.p2), a.apply(c.p3)};
}

std::pair<Segment, Segment> subdivide(const Segment& s, double t) {
  if (const auto* l = std::get_if<Line>(&s)) {
    Vec2 m = lerp(l->p0, l->p1, t);
    return {Line{l->p0, m}, Line{m, l->p1}};
  }
  if (const auto* q = std::get_if<QuadBez>(&s)) {
    Vec2 a = lerp(q->p0, q->p1, t), b = lerp(q->p1, q->p2, t), m = lerp(a, b, t);
    return {QuadBez{q->p0, a, m}, QuadBez{m, b, q->p2}};
  }
  const auto& c = std::get<CubicBez>(s);
  Vec2 a = lerp(c.p0, c.p1, t), b = lerp(c.p1, c.p2, t), d = lerp(c.p2, c.p3, t);
  Vec2 ab = lerp(a, b, t), bd = lerp(b, d, t), m = lerp(ab, bd, t);
  return {CubicBez{c.p0, a, ab, m}, CubicBez{m, bd, d, c.p3}};
}

Segment subsegment(const Segment& s, double t0, double t1) {
  // The ends are evaluated directly so that parameters 0 and 1 reproduce the segment's own end
  // points exactly, which lets trimmed pieces join without gaps.
  Vec2 a = eval(s, t0), b = eval(s, t1);
  double dt = t1 - t0;
  if (std::holds_alternative<Line>(s)) return Line{a, b};
  if (std::holds_alternative<QuadBez>(s)) return QuadBez{a, a + derivative(s, t0) * (dt / 2), b};
  return CubicBez{a, a + derivative(s, t0) * (dt / 3), b - derivative(s, t1) * (dt / 3), b};
}

double arc_length(const Segment& s, double accuracy) {
  return arc_length(s, 0, 1, accuracy);
}

double arc_length(const Segment& s, double t0, double t1, double accuracy) {
  if (t0 > t1) std::swap(t0, t1);
  if (const auto* l = std::get_if<Line>(&s)) return distance(l->p0, l->p1) * (t1 - t0);
  return measure(s, t0, t1, accuracy, nullptr);
}

double inverse_arc_length(const Segment& s, double target, double accuracy) {
  return inverse_arc_lengths(s, {target}, accuracy)[0];
}

std::vector<double> inverse_arc_lengths(const Segment& s, const std::vector<double>& lengths,
                                        double accuracy) {
  std::vector<double> out(lengths.size(), 0.0);
  std::vector<ArcPiece> pieces;
  double total = std::holds_alternative<Line>(s) ? arc_length(s, accuracy)
                                                 : measure(s, 0, 1, accuracy / 4, &pieces);
  if (!std::isfinite(total)) return out;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    double target = lengths[i];
    if (!(target > 0)) continue;
    if (target >= total) {
      out[i] = 1;
    } else if (pieces.empty()) {
      out[i] = target / total;
    } else {
      // The last piece that starts at or before the target.
      auto it = std::upper_bound(pieces.begin(), pieces.end(), target,
                                 [](double v, const ArcPiece& p) { return v < p.before; });
      std::size_t k = static_cast<std::size_t>(it - pieces.begin()) - 1;
      double end = k + 1 < pieces.size() ? pieces[k + 1].before : total;
      out[i] = invert_in_piece(s, pieces[k], end - pieces[k].before, target, accuracy);
    }
  }
  return out;
}

Nearest nearest(const Segment& s, Vec2 p, double accuracy) {
  auto on_chord = [p](Vec2 a, Vec2 b) {
    Vec2 d = b - a;
    double len_sq = dot(d, d);
    double u = len_sq > 0 ? dot(p - a, d) / len_sq : 0;
    if (!(u > 0)) u = 0;
    if (u > 1) u = 1;
    Vec2 q = lerp(a, b, u);
    return std::pair{u, dot(q - p, q - p)};
  };
  if (const auto* l = std::get_if<Line>(&s)) {
    auto [u, d] = on_chord(l->p0, l->p1);
    return {u, d};
  }
  // The chords of a flattening within `accuracy` give a distance within `accuracy`; a few
  // Newton steps on the curve itself then sharpen the parameter.
  int steps = flatten_steps(s, accuracy);
  Nearest best{0, std::numeric_limits<double>::infinity()};
  Vec2 prev = start_point(s);
  for (int i = 1; i <= steps; ++i) {
    double t1 = static_cast<double>(i) / steps;
    Vec2 next = i == steps ? end_point(s) : eval(s, t1);
    auto [u, d] = on_chord(prev, next);
    if (d < best.distance_sq || i == 1) best = {(i - 1 + u) / steps, d};
    prev = next;
  }
  Vec2 q = eval(s, best.t);
  best.distance_sq = dot(q - p, q - p);
  for (int i = 0; i < 8; ++i) {
    Vec2 off = eval(s, best.t) - p, d1 = derivative(s, best.t);
    double f = dot(off, d1), df = dot(d1, d1) + dot(off, second_derivative(s, best.t));
    if (!(df > 0)) break;
    double t = std::clamp(best.t - f / df, 0.0, 1.0);
    Vec2 r = eval(s, t);
    double dist = dot(r - p, r - p);
    if (!(dist < best.distance_sq)) break;
    best = {t, dist};
  }
  return best;
}

Rect bounding_box(const Segment& s) {
  Rect r = union_point(Rect::from_point(start_point(s)), end_point(s));
  std::array<double, 2> ts{};
  for (bool y_axis : {false, true}) {
    int n = axis_extrema(s, y_axis, ts);
    for (int i = 0; i < n; ++i) r = union_point(r, eval(s, ts[i]));
  }
  return r;
}

void flatten(const Segment& s, double tolerance, std::vector<Vec2>& out) {
  int steps = flatten_steps(s, tolerance);
  for (int i = 1; i < steps; ++i) out.push_back(eval(s, static_cast<double>(i) / steps));
  out.push_back(end_point(s));
}

int winding(const Segment& s, Vec2 p) {
  // Split into pieces monotonic in y; each crosses the horizontal through p at most once.
  std::array<double, 4> ts{0, 1, 1, 1};
  std::array<double, 2> extrema{};
  int n = axis_extrema(s, true, extrema);
  for (int i = 0; i < n; ++i) ts[static_cast<std::size_t>(i) + 1] = extrema[i];
  if (n == 2 && ts[2] < ts[1]) std::swap(ts[1], ts[2]);
  int total = 0;
  for (int i = 0; i <= n; ++i) {
    double ta = ts[static_cast<std::size_t>(i)], tb = ts[static_cast<std::size_t>(i) + 1];
    Vec2 a = i == 0 ? start_point(s) : eval(s, ta);
    Vec2 b = i == n ? end_point(s) : eval(s, tb);
    if (a.y == b.y) continue;
    bool rising = b.y > a.y;
    double lo_y = rising ? a.y : b.y, hi_y = rising ? b.y : a.y;
    if (!(p.y >= lo_y && p.y < hi_y)) continue;
    double x;
    if (const auto* l = std::get_if<Line>(&s)) {
      x = l->p0.x + (p.y - l->p0.y) / (l->p1.y - l->p0.y) * (l->p1.x - l->p0.x);
    } else {
      double lo = ta, hi = tb;
      for (int k = 0; k < 64; ++k) {
        double mid = (lo + hi) / 2;
        bool below = eval(s, mid).y < p.y;
        (below == rising ? lo : hi) = mid;
      }
      x = eval(s, (lo + hi) / 2).x;
    }
    if (x > p.x) total += rising ? 1 : -1;
  }
  return total;
}

}  // namespace engine_core
