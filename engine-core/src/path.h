// Vector paths: the Bezier path type shared by path nodes and canvas hit shapes, its SVG text
// form, subpath splitting, trimming by arc length, resampling and morphing, and the state of a
// path node with the geometry the renderer draws from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine-core/src/animation.h"
#include "engine-core/src/geometry.h"

namespace engine_core {

// Arc lengths and their inverses are computed to this accuracy, in path units.
inline constexpr double kPathArcAccuracy = 0.001;
// Trimmed pieces whose ends lie this close are joined without a new move-to.
inline constexpr double kTrimJoinDistance = 1e-9;
// The number of points a subpath is resampled to for morphing.
inline constexpr std::size_t kResamplePoints = 96;

struct MoveTo {
  Vec2 p;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct LineTo {
  Vec2 p;
  friend bool operator==(const LineTo&, const LineTo&) = default;
};
struct QuadTo {
  Vec2 ctrl, p;
  friend bool operator==(const QuadTo&, const QuadTo&) = default;
};
struct CubicTo {
  Vec2 ctrl1, ctrl2, p;
  friend bool operator==(const CubicTo&, const CubicTo&) = default;
};
struct ClosePath {
  friend bool operator==(const ClosePath&, const ClosePath&) = default;
};

using PathElement = std::variant<MoveTo, LineTo, QuadTo, CubicTo, ClosePath>;

// Why SVG path data was refused, in the parser's own words.
struct PathError {
  std::string message;
};

struct PathData {
  std::vector<PathElement> elements;

  // SVG path data, absolute and relative commands; arcs become cubic Beziers and a drawing
  // command after a close path starts its subpath with an explicit move-to.
  static std::variant<PathData, PathError> from_svg(std::string_view text);
  // "M{},{} L{},{} Q{},{} {},{} C{},{} {},{} {},{} Z", each number in the shortest plain
  // decimal that reads back as the same double.
  std::string to_svg() const;

  bool empty() const { return elements.empty(); }
  void move_to(Vec2 p) { elements.push_back(MoveTo{p}); }
  void line_to(Vec2 p) { elements.push_back(LineTo{p}); }
  void quad_to(Vec2 c, Vec2 p) { elements.push_back(QuadTo{c, p}); }
  void cubic_to(Vec2 c1, Vec2 c2, Vec2 p) { elements.push_back(CubicTo{c1, c2, p}); }
  void close() { elements.push_back(ClosePath{}); }

  friend bool operator==(const PathData&, const PathData&) = default;
};

struct Subpath {
  std::vector<Segment> segments;
  bool closed = false;
};

// The segments of each subpath, closing lines included; subpaths without segments are dropped.
std::vector<Subpath> subpaths(const PathData& path);

// The part of the path between two fractions of its total arc length, as an open path.
PathData trim(const PathData& path, double start, double end);

// kResamplePoints points evenly spaced by arc length: end to end for an open subpath, one step
// short of the start for a closed one. A subpath without segments gives copies of the origin.
std::vector<Vec2> resample(const Subpath& subpath);

// Morphs between two paths of matching subpath structure as polylines, and otherwise jumps
// from `from` to `to` at t = 0.5; t <= 0 and t >= 1 give exact copies of the ends.
PathData interpolate(const PathData& from, const PathData& to, double t);

PathData transform(const Affine& a, const PathData& path);

// Tight bounds of every segment; none for a path that draws no segment.
std::optional<Rect> bounding_box(const PathData& path);

struct PathNearest {
  Vec2 point;
  double distance = 0;
};

// The point of the path (closing lines included) nearest to p, its distance within
// `accuracy`; none for a path without segments.
std::optional<PathNearest> nearest(const PathData& path, Vec2 p, double accuracy);

// The non-zero fill rule, every subpath closed implicitly as filling does.
bool contains(const PathData& path, Vec2 p);

struct Polyline {
  std::vector<Vec2> points;
  bool closed = false;
};

// Each subpath as a polyline within `tolerance` of it.
std::vector<Polyline> flatten(const PathData& path, double tolerance);

// Fits a view box (min x, min y, max x, max y) into a width x height box, keeping its aspect
// ratio and centring it; the identity without a box of positive size.
Affine view_box_fit(const std::optional<Rect>& view_box, double width, double height);

struct PathGeometry {
  PathData path;     // the data under the view-box fit
  PathData trimmed;  // `path` trimmed to the current trim fractions
};

// The payload of a path node.
struct PathState {
  std::optional<Rect> view_box;
  Animated<PathData> data;
  Animated<double> trim_start{0.0};
  Animated<double> trim_end{1.0};

  PathGeometry geometry(double width, double height) const;
  // Ticks the data, then trim_start, then trim_end.
  TickResult tick(Instant now, std::vector<CompletionHandle>& completions);
};

}  // namespace engine_core
