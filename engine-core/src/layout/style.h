// The style record the layout engine reads: every box-model, flexbox and grid value a node can
// carry. Plain data; percentages are stored as fractions (0.5 is 50%) and sizes are border-box.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine-core/src/layout/out_of_line.h"

namespace engine_core::layout {

template <typename T>
struct Size {
  T width{};
  T height{};
  friend bool operator==(const Size&, const Size&) = default;
};

template <typename T>
struct Edges {
  T left{};
  T right{};
  T top{};
  T bottom{};
  friend bool operator==(const Edges&, const Edges&) = default;
};

// A start and an end on one grid axis.
template <typename T>
struct Line {
  T start{};
  T end{};
  friend bool operator==(const Line&, const Line&) = default;
};

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A length in pixels or a percentage (a fraction) of the containing block.
struct LengthPercentage {
  enum class Unit : uint8_t { Px, Percent };
  Unit unit = Unit::Px;
  float value = 0;
  static LengthPercentage px(float v) { return {Unit::Px, v}; }
  static LengthPercentage percent(float fraction) { return {Unit::Percent, fraction}; }
  friend bool operator==(const LengthPercentage&, const LengthPercentage&) = default;
};

// A length, a percentage (a fraction) or `auto`.
struct Dimension {
  enum class Unit : uint8_t { Auto, Px, Percent };
  Unit unit = Unit::Auto;
  float value = 0;
  static Dimension automatic() { return {}; }
  static Dimension px(float v) { return {Unit::Px, v}; }
  static Dimension percent(float fraction) { return {Unit::Percent, fraction}; }
  friend bool operator==(const Dimension&, const Dimension&) = default;
};
using LengthPercentageAuto = Dimension;

enum class Display : uint8_t { Flex, Grid, None };
enum class Position : uint8_t { Relative, Absolute };
enum class FlexDirection : uint8_t { Row, Column, RowReverse, ColumnReverse };
enum class FlexWrap : uint8_t { NoWrap, Wrap, WrapReverse };

// align-items, align-self, justify-items, justify-self. Unset (std::nullopt) is `normal`.
enum class AlignItems : uint8_t { Start, End, FlexStart, FlexEnd, Center, Baseline, Stretch };
// align-content, justify-content. Unset (std::nullopt) is `normal`.
enum class AlignContent : uint8_t {
  Start,
  End,
  FlexStart,
  FlexEnd,
  Center,
  Stretch,
  SpaceBetween,
  SpaceAround,
  SpaceEvenly
};

enum class GridAutoFlow : uint8_t { Row, Column, RowDense, ColumnDense };

// The minimum of a grid track's sizing function.
struct MinTrackSizing {
  enum class Kind : uint8_t { Length, Percent, Auto, MinContent, MaxContent };
  Kind kind = Kind::Auto;
  float value = 0;
  friend bool operator==(const MinTrackSizing&, const MinTrackSizing&) = default;
};

// The maximum of a grid track's sizing function; `value` is the length, fraction, fit-content
// limit or flex factor its kind names.
struct MaxTrackSizing {
  enum class Kind : uint8_t {
    Length,
    Percent,
    Auto,
    MinContent,
    MaxContent,
    FitContentLength,
    FitContentPercent,
    Fraction
  };
  Kind kind = Kind::Auto;
  float value = 0;
  friend bool operator==(const MaxTrackSizing&, const MaxTrackSizing&) = default;
};

struct TrackSize {
  MinTrackSizing min;
  MaxTrackSizing max;
  static TrackSize px(float v) {
    return {{MinTrackSizing::Kind::Length, v}, {MaxTrackSizing::Kind::Length, v}};
  }
  static TrackSize percent(float f) {
    return {{MinTrackSizing::Kind::Percent, f}, {MaxTrackSizing::Kind::Percent, f}};
  }
  static TrackSize automatic() { return {}; }
  static TrackSize min_content() {
    return {{MinTrackSizing::Kind::MinContent, 0}, {MaxTrackSizing::Kind::MinContent, 0}};
  }
  static TrackSize max_content() {
    return {{MinTrackSizing::Kind::MaxContent, 0}, {MaxTrackSizing::Kind::MaxContent, 0}};
  }
  static TrackSize fr(float f) { return {{}, {MaxTrackSizing::Kind::Fraction, f}}; }
  static TrackSize fit_content(LengthPercentage limit) {
    return {{},
            {limit.unit == LengthPercentage::Unit::Px ? MaxTrackSizing::Kind::FitContentLength
                                                      : MaxTrackSizing::Kind::FitContentPercent,
             limit.value}};
  }
  static TrackSize minmax(MinTrackSizing lo, MaxTrackSizing hi) { return {lo, hi}; }
  friend bool operator==(const TrackSize&, const TrackSize&) = default;
};

struct RepeatCount {
  enum class Kind : uint8_t { Count, AutoFill, AutoFit };
  Kind kind = Kind::Count;
  uint16_t count = 1;
  static RepeatCount times(uint16_t n) { return {Kind::Count, n}; }
  static RepeatCount auto_fill() { return {Kind::AutoFill, 1}; }
  static RepeatCount auto_fit() { return {Kind::AutoFit, 1}; }
  friend bool operator==(const RepeatCount&, const RepeatCount&) = default;
};

struct TrackRepetition {
  RepeatCount count;
  std::vector<TrackSize> tracks;
  friend bool operator==(const TrackRepetition&, const TrackRepetition&) = default;
};

using GridTemplateComponent = std::variant<TrackSize, TrackRepetition>;

// One side of a grid-row or grid-column value: auto, a line number (never 0) or a span (>= 1).
struct GridPlacement {
  enum class Kind : uint8_t { Auto, Line, Span };
  Kind kind = Kind::Auto;
  int32_t value = 0;
  static GridPlacement automatic() { return {}; }
  static GridPlacement line(int16_t n) { return {Kind::Line, n}; }
  static GridPlacement span(uint16_t n) { return {Kind::Span, n}; }
  friend bool operator==(const GridPlacement&, const GridPlacement&) = default;
};

// The grid values of a style: a grid container's tracks and flow, a grid item's placement.
struct GridStyle {
  std::vector<GridTemplateComponent> grid_template_rows;
  std::vector<GridTemplateComponent> grid_template_columns;
  std::vector<TrackSize> grid_auto_rows;
  std::vector<TrackSize> grid_auto_columns;
  GridAutoFlow grid_auto_flow = GridAutoFlow::Row;
  Line<GridPlacement> grid_row;
  Line<GridPlacement> grid_column;
  friend bool operator==(const GridStyle&, const GridStyle&) = default;
};

// Most boxes are neither a grid nor placed in one, and then carry a null pointer.
using GridValues = OutOfLine<GridStyle>;

struct Style {
  Display display = Display::Flex;
  Position position = Position::Relative;
  Edges<Dimension> inset;
  Size<Dimension> size;
  Size<Dimension> min_size;
  Size<Dimension> max_size;
  std::optional<float> aspect_ratio;  // width / height
  Edges<Dimension> margin = {Dimension::px(0), Dimension::px(0), Dimension::px(0),
                             Dimension::px(0)};
  Edges<LengthPercentage> padding;
  Edges<LengthPercentage> border;
  Size<LengthPercentage> gap;  // width is the column gap, height the row gap

  FlexDirection flex_direction = FlexDirection::Row;
  FlexWrap flex_wrap = FlexWrap::NoWrap;
  Dimension flex_basis;
  float flex_grow = 0;
  float flex_shrink = 1;

  std::optional<AlignItems> align_items;
  std::optional<AlignItems> justify_items;
  std::optional<AlignItems> align_self;
  std::optional<AlignItems> justify_self;
  std::optional<AlignContent> align_content;
  std::optional<AlignContent> justify_content;

  GridValues grid;

  friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace engine_core::layout
