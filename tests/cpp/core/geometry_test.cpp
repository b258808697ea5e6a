// Segment arithmetic and affine maps, checked against brute-force sampling of the same curves.
#include "engine-core/src/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace engine_core {
namespace {

// Curve routines are compared with slow dense sampling of eval, which serves as the reference, so
// a wrong eval could mislead both sides. One shared set of awkward curves runs through the length,
// distance, bounds, subdivision and flattening tests. Affine maps, outward rounding and winding
// are checked against values worked out by hand instead. Extreme inputs such as NaN and 1e300 get
// their own tests, which look for a refusal, a capped output or simply a return.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cusp, a loop-free S, a near-degenerate cubic and a quadratic: the shapes where adaptive
// methods go wrong first.
const CubicBez kCusp{{0, 0}, {100, 100}, {0, 100}, {100, 0}};
const CubicBez kS{{0, 0}, {100, -80}, {-20, 180}, {120, 60}};
// The first two points are 1e-9 apart and the last two coincide, so the derivative nearly vanishes
// at the start and is zero at the end.
const CubicBez kFlat{{0, 0}, {1e-9, 0}, {10, 0}, {10, 0}};
const QuadBez kQuad{{0, 0}, {50, 120}, {100, 0}};

// Sums straight chords between samples, so apart from rounding the result never exceeds the true
// length. Each parameter is computed from i rather than accumulated, which keeps rounding errors
// from building up over the steps.
double brute_length(const Segment& s, double t0 = 0, double t1 = 1) {
  constexpr int kSteps = 200000;
  double len = 0;
  Vec2 prev = eval(s, t0);
  for (int i = 1; i <= kSteps; ++i) {
    Vec2 next = eval(s, t0 + (t1 - t0) * i / kSteps);
    len += distance(prev, next);
    prev = next;
  }
  return len;
}

// Takes the minimum over 100001 samples including both ends. A sample can miss the closest point
// but cannot be nearer than it, so the error is upward only.
double brute_distance(const Segment& s, Vec2 p) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i <= 100000; ++i) best = std::min(best, distance(eval(s, i / 100000.0), p));
  return best;
}

std::vector<Segment> curves() {
  return {kCusp, kS, kFlat, kQuad, Line{{3, 4}, {-5, 10}}};
}

void expect_near(Vec2 a, Vec2 b, double eps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
}

TEST(Affine, ComposesRightToLeft) {
  // The point (1, 0) scales to (2, 0), turns to (0, 2) and moves to (10, 7).
  Affine a = Affine::translate({10, 5}) * Affine::rotate(std::numbers::pi / 2) * Affine::scale(2);
  // Scale first, then rotate a quarter turn, then translate.
  expect_near(a.apply({1, 0}), {10, 7}, 1e-12);
  // With the factors swapped, the translation is scaled too: (1, 1) moves to (11, 6) and then
  // doubles to (22, 12).
  Affine b = Affine::scale(2) * Affine::translate({10, 5});
  EXPECT_EQ(b.apply({1, 1}), (Vec2{22, 12}));
}

TEST(Affine, InverseUndoesTheMap) {
  Affine a = Affine::translate({-7, 3}) * Affine::rotate(0.3) * Affine::scale(2, 0.5);
  auto inv = inverse(a);
  ASSERT_TRUE(inv);
  for (Vec2 p : {Vec2{0, 0}, Vec2{1, 2}, Vec2{-40, 13.5}}) {
    expect_near(inv->apply(a.apply(p)), p, 1e-12);
  }
  EXPECT_EQ(inverse(Affine::identity()), Affine::identity());
}

TEST(Affine, SingularOrUnrepresentableHasNoInverse) {
  struct Case {
    const char* name;
    Affine a;
  };
  // A plain test for a zero determinant is not enough. Scaling by 1e200 gives a determinant of
  // 1e400, which becomes infinity, and 1e-200 gives one that rounds to zero although the scale is
  // not zero. In the last case the inverse would need a translation of about -1e460, beyond the
  // range of double.
  for (const auto& c : {
           Case{"zero scale", Affine::scale(0)},
           Case{"rank one", Affine{{1, 2, 2, 4, 5, 6}}},
           Case{"NaN coefficient", Affine{{kNaN, 0, 0, 1, 0, 0}}},
           Case{"determinant overflows", Affine::scale(1e200)},
           Case{"determinant underflows", Affine::scale(1e-200)},
           Case{"inverse overflows", Affine{{1e-160, 0, 0, 1e-160, 1e300, 0}}},
       }) {
    EXPECT_FALSE(inverse(c.a)) << c.name;
  }
}

TEST(Affine, RectBoundsCoverRotatedCorners) {
  Rect r = transform_rect_bounds(Affine::rotate(std::numbers::pi / 4), {0, 0, 10, 10});
  // The corner (10, 0) lands on (h, h), (0, 10) on (-h, h) and (10, 10) on (0, 2h), with h about
  // 7.07.
  double h = 10 / std::sqrt(2.0);
  EXPECT_NEAR(r.x0, -h, 1e-9);
  EXPECT_NEAR(r.x1, h, 1e-9);
  EXPECT_NEAR(r.y0, 0, 1e-9);
  EXPECT_NEAR(r.y1, 2 * h, 1e-9);
}

TEST(FloatRect, RoundsOutwardSoNoCoveredPointIsLost) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kBig = 1e300;
  const Rect cases[] = {
      {0.1, 0.2, 0.3, 0.7},      // not representable: rounds away from the inside
      {-0.1, -0.7, -0.3, -0.2},  // the same on the negative side
      {1e6 + 0.03, 1e6 + 0.01, 1e6 + 0.05, 1e6 + 0.07},  // finer than a float step apart
      {-kBig, -kBig, kBig, kBig},                        // past the float range
      {kInf, kInf, -kInf, -kInf},                        // empty stays empty
      {-kInf, -kInf, kInf, kInf},                        // everywhere stays everywhere
  };
  for (const Rect& r : cases) {
    const FloatRect f = outward_float_rect(r);
    EXPECT_LE(f.x0, r.x0);
    EXPECT_LE(f.y0, r.y0);
    EXPECT_GE(f.x1, r.x1);
    EXPECT_GE(f.y1, r.y1);
    // A rectangle with x0 above x1 holds no points, so for it only the four bounds are compared.
    if (r.x0 <= r.x1) {
      EXPECT_TRUE(f.contains(r.x0, r.y0));
      EXPECT_TRUE(f.contains(r.x1, r.y1));
    }
  }
  EXPECT_FALSE(outward_float_rect({kInf, kInf, -kInf, -kInf}).contains(0, 0));
  // Exact values stay exact.
  const FloatRect exact = outward_float_rect({0.5, -2, 3.25, 1e6});
  EXPECT_EQ(exact.x0, 0.5f);
  EXPECT_EQ(exact.y0, -2.0f);
  EXPECT_EQ(exact.x1, 3.25f);
  EXPECT_EQ(exact.y1, 1e6f);
}

TEST(Segment, SubdivisionAndSubsegmentsFollowTheCurve) {
  for (const Segment& s : curves()) {
    // Parameter u of the left part is 0.3u on the whole curve, and u of the right part is 0.3 +
    // 0.7u. The shared end points are compared exactly because later pieces must join without a
    // gap.
    auto [left, right] = subdivide(s, 0.3);
    EXPECT_EQ(start_point(left), start_point(s));
    EXPECT_EQ(end_point(right), end_point(s));
    EXPECT_EQ(end_point(left), start_point(right));
    Segment piece = subsegment(s, 0.2, 0.7);
    for (double u : {0.0, 0.25, 0.5, 1.0}) {
      expect_near(eval(left, u), eval(s, 0.3 * u), 1e-9);
      expect_near(eval(right, u), eval(s, 0.3 + 0.7 * u), 1e-9);
      expect_near(eval(piece, u), eval(s, 0.2 + 0.5 * u), 1e-9);
    }
    // The whole range reproduces the end points bit for bit, so trimmed pieces join exactly.
    Segment whole = subsegment(s, 0, 1);
    EXPECT_EQ(start_point(whole), start_point(s));
    EXPECT_EQ(end_point(whole), end_point(s));
  }
}

TEST(Segment, ArcLengthMatchesDenseSampling) {
  for (const Segment& s : curves()) {
    EXPECT_NEAR(arc_length(s, 0.001), brute_length(s), 0.001);
    EXPECT_NEAR(arc_length(s, 0.25, 0.6, 0.001), brute_length(s, 0.25, 0.6), 0.001);
  }
  EXPECT_EQ(arc_length(CubicBez{{5, 5}, {5, 5}, {5, 5}, {5, 5}}, 0.001), 0);
  EXPECT_DOUBLE_EQ(arc_length(Line{{0, 0}, {3, 4}}, 0.001), 5);
}

TEST(Segment, InverseArcLengthHitsTheRequestedLength) {
  for (const Segment& s : curves()) {
    // The total is measured far more finely than the 0.001 under test, so its own error hardly
    // uses up that allowance.
    double total = arc_length(s, 1e-6);
    for (double f : {0.01, 0.3, 0.5, 0.77, 0.999}) {
      double t = inverse_arc_length(s, f * total, 0.001);
      EXPECT_NEAR(arc_length(s, 0, t, 1e-6), f * total, 0.001);
    }
    // Lengths outside the curve clamp to its ends: a negative one gives 0, one past the total
    // gives 1.
    EXPECT_EQ(inverse_arc_length(s, -1, 0.001), 0);
    EXPECT_EQ(inverse_arc_length(s, total * 2, 0.001), 1);
  }
}

TEST(Segment, NearestIsWithinAccuracyOfTheTrueDistance) {
  for (const Segment& s : curves()) {
    for (Vec2 p : {Vec2{50, 50}, Vec2{-30, 10}, Vec2{120, -40}, Vec2{60, 75}}) {
      Nearest n = nearest(s, p, 0.1);
      double d = std::sqrt(n.distance_sq);
      EXPECT_NEAR(d, brute_distance(s, p), 0.1);
      // The reported parameter is where that distance is found.
      EXPECT_NEAR(distance(eval(s, n.t), p), d, 1e-9);
    }
  }
  // The closest point is the end (10, 0), so the squared distance is 10 * 10 + 5 * 5 = 125.
  Nearest on_end = nearest(Line{{0, 0}, {10, 0}}, {20, 5}, 0.1);
  EXPECT_EQ(on_end.t, 1);
  EXPECT_EQ(on_end.distance_sq, 125);
  // A line of zero length has no direction to project onto, yet must still give 3 * 3 + 4 * 4 =
  // 25.
  EXPECT_EQ(nearest(Line{{2, 2}, {2, 2}}, {5, 6}, 0.1).distance_sq, 25);
}

TEST(Segment, BoundingBoxIsTight) {
  for (const Segment& s : curves()) {
    Rect r = bounding_box(s);
    Rect sampled = Rect::from_point(start_point(s));
    for (int i = 1; i <= 10000; ++i) sampled = union_point(sampled, eval(s, i / 10000.0));
    EXPECT_NEAR(r.x0, sampled.x0, 1e-3);
    EXPECT_NEAR(r.y0, sampled.y0, 1e-3);
    EXPECT_NEAR(r.x1, sampled.x1, 1e-3);
    EXPECT_NEAR(r.y1, sampled.y1, 1e-3);
    // Samples lie on the curve, so a true bound can only be equal to them or further out.
    EXPECT_LE(r.x0, sampled.x0);
    EXPECT_GE(r.y1, sampled.y1);
  }
}

TEST(Segment, FlatteningStaysWithinTolerance) {
  for (const Segment& s : curves()) {
    // flatten appends the end of each line but not the start of the curve, so the caller puts that
    // in first.
    std::vector<Vec2> points{start_point(s)};
    flatten(s, 0.1, points);
    EXPECT_EQ(points.back(), end_point(s));
    for (std::size_t i = 1; i < points.size(); ++i) {
      Line chord{points[i - 1], points[i]};
      // Only chord midpoints are measured. The extra 1e-6 allows for brute_distance reading
      // slightly high.
      EXPECT_LE(brute_distance(s, eval(chord, 0.5)), 0.1 + 1e-6);
    }
  }
}

TEST(Segment, FlatteningIsBoundedForHostileInput) {
  std::vector<Vec2> huge;
  flatten(CubicBez{{0, 0}, {1e300, -1e300}, {-1e300, 1e300}, {1, 1}}, 0.1, huge);
  // The vector started empty and each line adds one point, so its size is the number of lines.
  EXPECT_EQ(huge.size(), static_cast<std::size_t>(kMaxFlattenLines));
  std::vector<Vec2> nan;
  flatten(QuadBez{{0, 0}, {kNaN, 0}, {1, 1}}, 0.1, nan);
  // NaN coordinates give a single line, not the maximum number.
  EXPECT_EQ(nan.size(), 1u);
  std::vector<Vec2> zero_tolerance;
  // No finite number of chords matches a curve exactly, so a tolerance of zero must stop at the
  // cap.
  flatten(kQuad, 0, zero_tolerance);
  EXPECT_EQ(zero_tolerance.size(), static_cast<std::size_t>(kMaxFlattenLines));
}

TEST(Segment, HostileCoordinatesGiveAnAnswer) {
  for (const Segment& s : {Segment{CubicBez{{0, 0}, {kNaN, 1}, {2, 2}, {3, 3}}},
                           Segment{CubicBez{{-1e300, 0}, {1e300, 1e300}, {-1e300, 1}, {1e300, 0}}},
                           Segment{QuadBez{{0, 0}, {1e308, 1e308}, {-1e308, 0}}}}) {
    (void)arc_length(s, 0.001);
    (void)inverse_arc_length(s, 10, 0.001);
    (void)nearest(s, {1, 1}, 0.1);
    (void)bounding_box(s);
    (void)winding(s, {0, 0.5});
  }
}

// A circle of radius 10 around the origin from four cubics, clockwise on screen.
std::vector<Segment> circle(bool reversed) {
  // The usual handle length for a quarter circle, times the radius. The outline strays from a true
  // circle by less than 0.01, well inside the 0.1 margin of the closest test points.
  constexpr double k = 0.5522847498 * 10;
  std::vector<Segment> out{CubicBez{{10, 0}, {10, k}, {k, 10}, {0, 10}},
                           CubicBez{{0, 10}, {-k, 10}, {-10, k}, {-10, 0}},
                           CubicBez{{-10, 0}, {-10, -k}, {-k, -10}, {0, -10}},
                           CubicBez{{0, -10}, {k, -10}, {10, -k}, {10, 0}}};
  if (reversed) {
    std::vector<Segment> back;
    // The order of the pieces and the direction of each piece are both reversed; doing only one
    // would break the outline apart.
    for (auto it = out.rbegin(); it != out.rend(); ++it) back.push_back(subsegment(*it, 1, 0));
    return back;
  }
  return out;
}

int total_winding(const std::vector<Segment>& segments, Vec2 p) {
  int w = 0;
  for (const auto& s : segments) w += winding(s, p);
  return w;
}

TEST(Segment, WindingCountsEachCrossingOnce) {
  for (bool reversed : {false, true}) {
    auto c = circle(reversed);
    int inside = reversed ? -1 : 1;
    // Rays through the joins of the four cubics (y = 0) must not double count.
    for (Vec2 p : {Vec2{0, 0}, Vec2{-9.9, 0}, Vec2{9, 3}, Vec2{0, -9.9}}) {
      EXPECT_EQ(total_winding(c, p), inside) << p.x << "," << p.y;
    }
    for (Vec2 p : {Vec2{-11, 0}, Vec2{11, 0}, Vec2{0, 10.5}, Vec2{9, 9}, Vec2{-20, -10}}) {
      EXPECT_EQ(total_winding(c, p), 0) << p.x << "," << p.y;
    }
  }
  // A vertex on the ray where the outline passes through counts once; one where it turns
  // back counts twice with opposite signs.
  std::vector<Segment> through{Line{{0, 0}, {20, 10}}, Line{{20, 10}, {0, 20}},
                               Line{{0, 20}, {0, 0}}};
  // Towards +x from (-5, 10) the outline is met at x = 0 and at the vertex (20, 10), with opposite
  // signs. From (5, 10) only the vertex remains, giving 1.
  EXPECT_EQ(total_winding(through, {-5, 10}), 0);
  EXPECT_EQ(total_winding(through, {5, 10}), 1);
  std::vector<Segment> turn{Line{{0, 0}, {10, 10}}, Line{{10, 10}, {20, 0}}, Line{{20, 0}, {0, 0}}};
  EXPECT_EQ(total_winding(turn, {-5, 10}), 0);
  // This point is level with the horizontal edge from (20, 0) to (0, 0), which must not add to the
  // count.
  EXPECT_EQ(total_winding(turn, {-5, 0}), 0);
  EXPECT_NE(total_winding(turn, {10, 5}), 0);
}

}  // namespace
}  // namespace engine_core
