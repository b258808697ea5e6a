// Path data: the SVG reader and writer, subpaths, trimming, resampling, morphing, the geometric
// queries and a path node's geometry.
#include "engine-core/src/path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace engine_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PathData parse(std::string_view text) {
  auto result = PathData::from_svg(text);
  if (const auto* error = std::get_if<PathError>(&result)) {
    ADD_FAILURE() << "refused " << text << ": " << error->message;
    return {};
  }
  return std::get<PathData>(result);
}

std::string parse_error(std::string_view text) {
  auto result = PathData::from_svg(text);
  if (const auto* error = std::get_if<PathError>(&result)) return error->message;
  return "accepted as " + std::get<PathData>(result).to_svg();
}

void expect_near(Vec2 a, Vec2 b, double eps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
}

const char* const kSquare = "M0 0 L10 0 L10 10 L0 10 Z";
// A circle of radius 5 around (5, 5), starting at its right and running clockwise on screen.
const char* const kCircle =
    "M10 5 C10 7.76 7.76 10 5 10 C2.24 10 0 7.76 0 5 C0 2.24 2.24 0 5 0 C7.76 0 10 2.24 10 5 Z";

TEST(PathSvg, WritesTheNormalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : {
           Case{"M0 0 L10 0", "M0,0 L10,0"},
           Case{"", ""},
           Case{" \t\n", ""},
           Case{"m10 10 l5 0 h5 v5 z", "M10,10 L15,10 L20,10 L20,15 Z"},
           Case{"M1 2 H7 V9", "M1,2 L7,2 L7,9"},
           // Pairs after a move-to are line-tos, relative after a relative move-to.
           Case{"M0 0 10 0 10 10", "M0,0 L10,0 L10,10"},
           Case{"m1 1 2 2 3 3", "M1,1 L3,3 L6,6"},
           Case{"M0,0L1,1,2,2", "M0,0 L1,1 L2,2"},
           Case{"M0 0 Q5 10 10 0 T20 0", "M0,0 Q5,10 10,0 Q15,-10 20,0"},
           Case{"M0 0 C0 5 5 10 10 10 S20 5 20 0", "M0,0 C0,5 5,10 10,10 C15,10 20,5 20,0"},
           Case{"M0 0 c0 5 5 10 10 10 s10 -5 10 -10", "M0,0 C0,5 5,10 10,10 C15,10 20,5 20,0"},
           // Without a preceding curve the smooth control point is the current point.
           Case{"M0 0 L4 4 S8 8 10 0", "M0,0 L4,4 C4,4 8,8 10,0"},
           Case{"M0 0 L4 4 T8 0", "M0,0 L4,4 Q4,4 8,0"},
           // A drawing command after a close path starts again at the subpath's start.
           Case{"M1 1 L5 1 Z L3 3", "M1,1 L5,1 Z M1,1 L3,3"},
           Case{"M1 1 L5 1 z l2 2", "M1,1 L5,1 Z M1,1 L3,3"},
           Case{"M0 0 Z Z", "M0,0 Z Z"},
           // Numbers: signs, fractions, exponents, run-together forms, shortest plain output.
           Case{"M.5-.5 L+1e2 1E-3", "M0.5,-0.5 L100,0.001"},
           Case{"M1.5.5 L-0 2.", "M1.5,0.5 L-0,2"},
           Case{"M1e21 1e-7", "M1000000000000000000000,0.0000001"},
           Case{"M0.1 0.30000000000000004", "M0.1,0.30000000000000004"},
           Case{"M1e-400 -1e-400", "M0,-0"},
           // Zero radii give a line; an arc to its own start point draws nothing.
           Case{"M0 0 A0 5 0 0 1 10 0", "M0,0 L10,0"},
           Case{"M0 0 A5 5 0 0 1 0 0", "M0,0"},
       }) {
    EXPECT_EQ(parse(c.in).to_svg(), c.out) << c.in;
  }
}

TEST(PathSvg, ReportsTheParserMessages) {
  struct Case {
    const char* in;
    const char* message;
  };
  for (const auto& c : {
           Case{"L0 0", "Uninitialized"},
           Case{"Z", "Uninitialized"},
           Case{"10 10", "Uninitialized"},
           Case{"M0 0 X1 1", "Unknown command, \"X\""},
           Case{"M0 0 L1 1 nan", "Unknown command, \"n\""},
           Case{"M0 0 \"", "Unknown command, \"\\\"\""},
           Case{"M0 0 \x01", "Unknown command, \"\\u{1}\""},
           Case{"M0 0 \xc3\xa9", "Unknown command, \"\xc3\xa9\""},
           Case{"M0 0 Z 5 5", "Unknown command, \"5\""},
           Case{"M0 0 L1 1e", "Unknown command, \"e\""},
           Case{"M", "Unexpected EOF"},
           Case{"M0 0 L1", "Unexpected EOF"},
           Case{"M0 0 A1 1 0 1", "Unexpected EOF"},
           Case{"M0 0 L1 x", "Unable to parse a number"},
           Case{"M0 0 L inf 0", "Unable to parse a number"},
           Case{"M0 0 L1 -", "Unable to parse a number"},
           Case{"M0 L1 1", "Unable to parse a number"},
           Case{"M1e999 0", "Unable to parse a number"},
           Case{"M0 0 A1 1 0 2 0 5 5", "Unable to parse a number"},
           // Relative steps and reflections that leave the doubles behind.
           Case{"m1e308 0 l1e308 0", "Unable to parse a number"},
           Case{"M0 0 h1e308 h1e308", "Unable to parse a number"},
           Case{"M-1e308 0 Q1e308 0 1e308 0 T0 0", "Unable to parse a number"},
       }) {
    EXPECT_EQ(parse_error(c.in), c.message) << c.in;
  }
}

TEST(PathSvg, NumbersRoundTripExactly) {
  for (double v : {0.1, 1.0 / 3, -2.5e-8, 5e-324, 1.7976931348623157e308, 123456789.125}) {
    PathData p;
    p.move_to({v, -v});
    PathData back = parse(p.to_svg());
    EXPECT_EQ(back, p) << p.to_svg();
  }
}

TEST(PathSvg, ArcsBecomeCubicsEndingExactly) {
  // Sweep flag 1 runs the half circle through (10, -10) with y pointing down.
  PathData arc = parse("M0 0 A10 10 0 0 1 20 0");
  ASSERT_EQ(arc.elements.size(), 3u);
  EXPECT_EQ(std::get<CubicTo>(arc.elements.back()).p, (Vec2{20, 0}));
  auto box = bounding_box(arc);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->y0, -10, 0.01);
  EXPECT_NEAR(box->y1, 0, 1e-9);
  // Radii too small for the end points grow until they fit; a large arc takes more pieces.
  auto small = bounding_box(parse("M0 0 a1 1 0 0 0 20 0"));
  EXPECT_NEAR(small->y1, 10, 0.01);
  EXPECT_EQ(parse("M0 0 A10 10 0 1 1 0 1").elements.size(), 5u);
  // Flags may run together with the numbers that follow them.
  EXPECT_EQ(parse("M0 0 a10 10 0 0120 0").to_svg(), parse("M0 0 a10 10 0 0 1 20 0").to_svg());
}

TEST(PathSvg, LongInputParsesInLinearTime) {
  std::string text = "M0 0";
  for (int i = 0; i < 200000; ++i) text += " l1 1";
  PathData p = parse(text);
  EXPECT_EQ(p.elements.size(), 200001u);
  EXPECT_EQ(std::get<LineTo>(p.elements.back()).p, (Vec2{200000, 200000}));
}

TEST(Subpaths, SplitAtMovesAndCloseCommands) {
  PathData p;
  p.line_to({5, 0});  // no move-to yet: starts at the origin
  p.move_to({1, 1});  // a move with nothing after it is dropped
  p.move_to({0, 0});
  p.line_to({4, 0});
  p.line_to({4, 4});
  p.close();          // adds the closing line
  p.line_to({0, 9});  // opens a new subpath from the start point
  p.move_to({7, 7});
  p.line_to({8, 8});
  p.line_to({7, 7});
  p.close();  // already at the start: no closing line
  auto subs = subpaths(p);
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0].segments.size(), 1u);
  EXPECT_EQ(start_point(subs[0].segments[0]), (Vec2{0, 0}));
  EXPECT_FALSE(subs[0].closed);
  ASSERT_EQ(subs[1].segments.size(), 3u);
  EXPECT_EQ(subs[1].segments[2], (Segment{Line{{4, 4}, {0, 0}}}));
  EXPECT_TRUE(subs[1].closed);
  EXPECT_EQ(subs[2].segments[0], (Segment{Line{{0, 0}, {0, 9}}}));
  EXPECT_FALSE(subs[2].closed);
  EXPECT_EQ(subs[3].segments.size(), 2u);
  EXPECT_TRUE(subs[3].closed);
}

TEST(Trim, CutsByArcLength) {
  EXPECT_EQ(trim(parse("M0 0 L100 0"), 0.25, 0.75), parse("M25 0 L75 0"));
  EXPECT_TRUE(trim(parse("M0 0 L100 0"), 0.5, 0.5).empty());
  EXPECT_TRUE(trim(parse("M0 0 L100 0"), 0.8, 0.2).empty());
  EXPECT_EQ(trim(parse(kSquare), 0, 1), parse(kSquare));
  EXPECT_EQ(trim(parse(kSquare), -3, 7), parse(kSquare));
  // Two sides of the closed square as one open polyline from the first corner.
  EXPECT_EQ(trim(parse(kSquare), 0, 0.5).to_svg(), "M0,0 L10,0 L10,10");
  // The closing line counts; the result never closes.
  EXPECT_EQ(trim(parse(kSquare), 0.625, 1).to_svg(), "M5,10 L0,10 L0,0");
  // A gap between subpaths and a zero-length segment: a new move only at the gap.
  EXPECT_EQ(trim(parse("M0 0 L10 0 L10 0 M20 0 L30 0"), 0.25, 0.75).to_svg(),
            "M5,0 L10,0 M20,0 L25,0");
  // A NaN fraction counts as 0.
  EXPECT_EQ(trim(parse("M0 0 L100 0"), kNaN, 0.5).to_svg(), "M0,0 L50,0");
}

// The summed arc length of a path's segments.
double path_length(const PathData& path) {
  double total = 0;
  for (const auto& sub : subpaths(path)) {
    for (const auto& s : sub.segments) total += arc_length(s, 1e-6);
  }
  return total;
}

TEST(Trim, CurvedPiecesHaveTheRequestedLength) {
  PathData circle = parse(kCircle);
  PathData piece = trim(circle, 0.1, 0.85);
  EXPECT_NEAR(path_length(piece), 0.75 * path_length(circle), 0.003);
  // The pieces join without extra moves and stay on the circle.
  auto subs = subpaths(piece);
  ASSERT_EQ(subs.size(), 1u);
  for (const auto& s : subs[0].segments) EXPECT_NEAR(distance(eval(s, 0.5), {5, 5}), 5, 0.01);
}

TEST(Resample, SpacesPointsEvenly) {
  auto open = resample(subpaths(parse("M0 0 L10 0 L10 0 L10 85"))[0]);
  ASSERT_EQ(open.size(), kResamplePoints);
  EXPECT_EQ(open.front(), (Vec2{0, 0}));
  EXPECT_EQ(open.back(), (Vec2{10, 85}));
  expect_near(open[10], {10, 0}, 1e-9);
  expect_near(open[11], {10, 1}, 1e-9);
  auto closed = resample(subpaths(parse(kSquare))[0]);
  ASSERT_EQ(closed.size(), kResamplePoints);
  EXPECT_EQ(closed.front(), (Vec2{0, 0}));
  expect_near(closed[24], {10, 0}, 1e-9);
  expect_near(closed.back(), {0, 40.0 / 96}, 1e-9);
  // Points on a curve are evenly spaced by arc length, within the arc-length accuracy.
  auto round = resample(subpaths(parse(kCircle))[0]);
  double step = path_length(parse(kCircle)) / static_cast<double>(kResamplePoints);
  for (std::size_t i = 1; i < round.size(); ++i) {
    EXPECT_NEAR(distance(round[i - 1], round[i]), step, 0.003);
  }
  EXPECT_EQ(resample(Subpath{}).size(), kResamplePoints);
}

TEST(Interpolate, EndsAreExactCopies) {
  PathData circle = parse(kCircle), square = parse(kSquare);
  EXPECT_EQ(interpolate(circle, square, 0), circle);
  EXPECT_EQ(interpolate(circle, square, -1), circle);
  EXPECT_EQ(interpolate(circle, square, 1), square);
  EXPECT_EQ(interpolate(circle, square, 1.5), square);
}

TEST(Interpolate, MorphsMatchingSubpathsAsPolylines) {
  PathData circle = parse(kCircle), square = parse(kSquare);
  PathData mid = interpolate(circle, square, 0.5);
  ASSERT_EQ(mid.elements.size(), kResamplePoints + 1);
  EXPECT_TRUE(std::holds_alternative<MoveTo>(mid.elements.front()));
  EXPECT_TRUE(std::holds_alternative<ClosePath>(mid.elements.back()));
  auto subs = subpaths(mid);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].closed);
  // Open subpaths morph end to end without a close.
  PathData lines = interpolate(parse("M0 0 L10 0"), parse("M0 10 L10 20"), 0.5);
  EXPECT_EQ(lines.elements.size(), kResamplePoints);
  EXPECT_EQ(std::get<MoveTo>(lines.elements.front()).p, (Vec2{0, 5}));
  EXPECT_EQ(std::get<LineTo>(lines.elements.back()).p, (Vec2{10, 10}));
}

TEST(Interpolate, AlignsClosedShapesBeforeMorphing) {
  // The same square drawn from another corner and in the other direction: aligned, the
  // halfway shape is the square itself instead of a collapsed or twisted one.
  PathData square = parse(kSquare);
  for (const char* other : {"M10 10 L0 10 L0 0 L10 0 Z", "M0 0 L0 10 L10 10 L10 0 Z"}) {
    PathData mid = interpolate(square, parse(other), 0.5);
    auto a = resample(subpaths(square)[0]);
    auto m = resample(subpaths(mid)[0]);
    for (std::size_t i = 0; i < a.size(); ++i) expect_near(m[i], a[i], 1e-6);
  }
}

TEST(Interpolate, MismatchedStructureJumpsHalfway) {
  struct Case {
    const char* from;
    const char* to;
  };
  for (const auto& c : {
           Case{kSquare, "M0 0 L1 1 Z M5 5 L6 6 Z"},   // one subpath into two
           Case{"M0 0 L10 0", "M0 0 L10 0 L10 10 Z"},  // open into closed
           Case{"", "M0 0 L10 0"},                     // nothing into something
           Case{"M5 5", "M0 0 L10 0"},                 // a lone move has no subpath
       }) {
    PathData from = parse(c.from), to = parse(c.to);
    EXPECT_EQ(interpolate(from, to, 0.49), from) << c.from << " -> " << c.to;
    EXPECT_EQ(interpolate(from, to, 0.5), to) << c.from << " -> " << c.to;
  }
}

TEST(Interpolate, DrivesAnAnimatedPath) {
  using namespace std::chrono_literals;
  PathData circle = parse(kCircle), square = parse(kSquare);
  Animated<PathData> data(circle);
  Instant t0{};
  data.animate(LinearCurve{}, t0, 1s, square, 7);
  std::vector<CompletionHandle> done;
  EXPECT_TRUE(data.tick(t0 + 500ms, done).running);
  EXPECT_EQ(data.value.elements.size(), kResamplePoints + 1);
  TickResult last = data.tick(t0 + 1s, done);
  EXPECT_FALSE(last.running);
  EXPECT_EQ(data.value, square);
  EXPECT_EQ(done, std::vector<CompletionHandle>{7});
}

TEST(PathQueries, BoundsNearestAndContainment) {
  PathData circle = parse(kCircle);
  auto box = bounding_box(circle);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->x0, 0, 1e-9);
  EXPECT_NEAR(box->y1, 10, 1e-9);
  EXPECT_FALSE(bounding_box(parse("M5 5")));

  // The closing line of a closed subpath counts for the distance; nothing is near an empty path.
  auto near = nearest(parse(kSquare), {-2, 5}, 0.1);
  ASSERT_TRUE(near);
  EXPECT_NEAR(near->distance, 2, 1e-9);
  expect_near(near->point, {0, 5}, 1e-9);
  EXPECT_NEAR(nearest(circle, {5, 5}, 0.1)->distance, 5, 0.1);
  EXPECT_FALSE(nearest(PathData{}, {0, 0}, 0.1));
  EXPECT_FALSE(nearest(parse("M5 5 Z"), {5, 5}, 0.1));

  // Non-zero: an inner square in the same direction stays filled, a reversed one is a hole.
  std::string outer = "M0 0 L30 0 L30 30 L0 30 Z ";
  EXPECT_TRUE(contains(parse(outer + "M10 10 L20 10 L20 20 L10 20 Z"), {15, 15}));
  EXPECT_FALSE(contains(parse(outer + "M10 10 L10 20 L20 20 L20 10 Z"), {15, 15}));
  EXPECT_TRUE(contains(parse(outer + "M10 10 L10 20 L20 20 L20 10 Z"), {5, 15}));
  // An open subpath is closed implicitly, as when filling.
  EXPECT_TRUE(contains(parse("M0 0 L10 0 L10 10"), {8, 2}));
  EXPECT_FALSE(contains(parse("M0 0 L10 0 L10 10"), {2, 8}));
  EXPECT_TRUE(contains(circle, {5, 5}));
  EXPECT_FALSE(contains(circle, {0.5, 0.5}));
}

TEST(PathQueries, FlattensEachSubpath) {
  auto lines = flatten(parse(std::string(kCircle) + " M20 20 L30 20"), 0.1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].closed);
  EXPECT_EQ(lines[0].points.front(), (Vec2{10, 5}));
  for (Vec2 p : lines[0].points) EXPECT_NEAR(distance(p, {5, 5}), 5, 0.02);
  EXPECT_EQ(lines[1].points, (std::vector<Vec2>{{20, 20}, {30, 20}}));
}

TEST(PathState, FitsTheViewBoxThenTrims) {
  PathState state;
  state.data.set(parse("M0 0 L10 10"));
  state.view_box = Rect{0, 0, 10, 10};
  PathGeometry g = state.geometry(200, 100);
  EXPECT_EQ(g.path.to_svg(), "M50,0 L150,100");
  EXPECT_EQ(g.trimmed, g.path);
  state.trim_end.set(0.5);
  EXPECT_EQ(state.geometry(200, 100).trimmed.to_svg(), "M50,0 L100,50");
  // An offset box is moved to the origin; a box without area is ignored.
  EXPECT_EQ(view_box_fit(Rect{5, 5, 15, 25}, 100, 100), (Affine{{5, 0, 0, 5, 0, -25}}));
  state.view_box = Rect{0, 0, 0, 10};
  EXPECT_EQ(state.geometry(200, 100).path, state.data.value);
}

TEST(PathState, DefaultsDrawTheWholePath) {
  PathState state;
  EXPECT_TRUE(state.data.value.empty());
  EXPECT_FALSE(state.view_box);
  EXPECT_EQ(state.trim_start.value, 0);
  EXPECT_EQ(state.trim_end.value, 1);
}

TEST(PathState, TicksDataAndTrims) {
  using namespace std::chrono_literals;
  PathState state;
  Instant t0{};
  state.trim_end.animate(LinearCurve{}, t0, 2s, 0.0, 3);
  std::vector<CompletionHandle> done;
  TickResult r = state.tick(t0 + 1s, done);
  EXPECT_TRUE(r.changed && r.running);
  EXPECT_EQ(state.trim_end.value, 0.5);
  r = state.tick(t0 + 2s, done);
  EXPECT_TRUE(r.changed && !r.running);
  EXPECT_EQ(done, std::vector<CompletionHandle>{3});
}

TEST(PathRobustness, HostileCoordinatesNeverHang) {
  PathData nan_path;
  nan_path.move_to({0, 0});
  nan_path.cubic_to({kNaN, 1}, {2, kNaN}, {3, 3});
  nan_path.line_to({kNaN, kNaN});
  nan_path.close();
  PathData huge = parse("M-1e308 -1e308 C1e308 1e308 -1e308 1e308 1e308 -1e308 Q1e308 1e308 0 0 Z");
  for (const PathData& p : {nan_path, huge}) {
    (void)trim(p, 0.2, 0.7);
    (void)interpolate(p, parse(kSquare), 0.3);
    (void)interpolate(parse(kSquare), p, 0.3);
    (void)nearest(p, {1, 1}, 0.1);
    (void)contains(p, {1, 1});
    (void)bounding_box(p);
    (void)flatten(p, 0.1);
    (void)p.to_svg();
  }
  EXPECT_EQ(nan_path.to_svg(), "M0,0 CNaN,1 2,NaN 3,3 LNaN,NaN Z");
}

}  // namespace
}  // namespace engine_core
