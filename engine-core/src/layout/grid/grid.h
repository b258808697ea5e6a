// The grid layout algorithm's state and its phases, after https://www.w3.org/TR/css-grid-1/:
// the explicit grid (explicit_grid.cpp), item placement (placement.cpp), the track sizing
// algorithm (track_sizing.cpp), and alignment (alignment.cpp); grid_layout.cpp runs them.
#pragma once

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "engine-core/src/layout/context.h"

namespace engine_core::layout::detail {

LayoutOutput layout_grid_container(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                                   const BoxModel& box, const StyledSizes& styled);

namespace grid {

enum class Axis : uint8_t { Column, Row };

// The grid is limited to this many tracks on each side of the explicit grid's first line, the
// same limit browsers keep, so that hostile repeat counts and line numbers stay within bounded
// memory and work while every grid a browser lays out is laid out alike; lines beyond it are
// clamped onto it.
inline constexpr int kMaxTracks = 1000000;

struct GridTrack {
  TrackSize given;  // as the style says; `min` and `max` are resolved from it for each run
  MinTrackSizing min;
  MaxTrackSizing max;
  bool collapsed = false;  // an empty auto-fit repetition
  float base = 0;
  float limit = 0;  // growth limit; kInfinity while unknown
  bool infinitely_growable = false;
  // Unset until an item of the group being accommodated affects the track.
  OptF planned_increase;
  float item_incurred_increase = 0;
  float position = 0;  // of the track's start, from the content box's start edge
  // The base size and growth limit the items gave the track, before the free space was shared.
  float intrinsic_base = 0;
  float intrinsic_limit = 0;
  // How many tracks of the grid this one stands for: a run of empty tracks that repeats a
  // pattern is sized once, each of its tracks standing for all its repetitions (see TrackRun).
  int repeat = 1;
  int run_length = 0;  // on a run's first track: the tracks of one repetition
  // The entry of the template or the implicit track list the track comes from: the tracks a
  // repetition makes of one entry share it.
  int definition = 0;
  int set = 0;  // the set of tracks it grows with (see `assign_track_sets`)
  float size() const { return base; }
};

// A stretch of the grid's tracks that no item lies in or touches and that repeats the same
// `length` track sizes `times` times, kept as one repetition: the tracks from `track` on (in
// the kept numbering) each with `repeat == times`. Hostile templates repeat a pattern up to the
// grid's limit of tracks; kept this way they cost what a single repetition does.
struct TrackRun {
  int track = 0;   // the first kept track
  int length = 0;  // tracks in one repetition
  int times = 0;
  int line = 0;  // the grid's own index of the first track
};

struct GridItem {
  NodeHandle node = 0;
  const Style* style = nullptr;
  Line<int> column;  // [start, end) track indices, after placement
  Line<int> row;
  std::optional<float> ratio;
  AlignItems justify = AlignItems::Stretch;  // justify-self, `normal` folded
  AlignItems align = AlignItems::Stretch;    // align-self, `normal` folded
  // `normal` self-alignment on an item with a ratio: folded to stretch, which then yields to a
  // size the ratio gives that side (see `stretches_width`).
  bool justify_normal = false;
  bool align_normal = false;
  // Its width may change with the height it is given (see `width_free_of_height`).
  bool height_dependent = false;
  float baseline_shim = 0;  // added before the item for baseline alignment

  // Contributions in each axis, memoised across runs of the track sizing algorithm while the
  // item and the tracks it is measured against stay as they were. An item whose width may
  // follow its height keeps its column contributions in the sized rows (see `row_area` in
  // track_sizing.cpp) apart from those the columns were first sized with.
  struct Contributions {
    OptF min_content;
    OptF max_content;
    OptF minimum;
  };
  std::array<Contributions, 3> contributions;
  // Its column contributions in the sized rows differ from the first ones: the columns are
  // sized again.
  bool widened_by_rows = false;

  Contributions& contributions_in(Axis a, bool rows_sized = false) {
    if (a == Axis::Row) return contributions[1];
    return contributions[rows_sized && height_dependent ? 2 : 0];
  }
  Line<int>& span_of(Axis a) { return a == Axis::Column ? column : row; }
  const Line<int>& span_of(Axis a) const { return a == Axis::Column ? column : row; }
  int span(Axis a) const { return span_of(a).end - span_of(a).start; }
};

struct GridContainer {
  NodeHandle node = 0;
  const Style* style = nullptr;
  const LayoutInput* input = nullptr;
  BoxModel box;
  StyledSizes styled;
  // The height auto rows stretch to where the container's own is not known: its minimum, which
  // holds also where its content is measured without its own sizes.
  OptF stretch_min_height;
  Size<OptF> inner;  // definite content-box sizes
  float column_gap = 0;
  float row_gap = 0;
  std::vector<GridTrack> columns;
  std::vector<GridTrack> rows;
  // The rows are sized: an item's column contribution is measured in its row area from then on,
  // and before in the size its rows' definite maxima give it.
  bool rows_sized = false;
  bool any_height_dependent = false;  // some item's width may follow its height
  // How many sets of tracks each axis has, and whether each holds a single track (see
  // `assign_track_sets`).
  std::array<int, 2> set_count{};
  std::array<bool, 2> single_track_sets{true, true};
  std::vector<TrackRun> column_runs;  // in order of `line`
  std::vector<TrackRun> row_runs;
  std::vector<GridItem> items;
  std::vector<NodeHandle> absolute_children;
  // Lines of the explicit grid's start edge in the final track numbering.
  int explicit_column_start = 0;
  int explicit_row_start = 0;
  int explicit_column_count = 0;
  int explicit_row_count = 0;

  std::vector<GridTrack>& tracks(Axis a) { return a == Axis::Column ? columns : rows; }
  const std::vector<GridTrack>& tracks(Axis a) const { return a == Axis::Column ? columns : rows; }
  float gap(Axis a) const { return a == Axis::Column ? column_gap : row_gap; }
  const std::vector<TrackRun>& runs(Axis a) const {
    return a == Axis::Column ? column_runs : row_runs;
  }
};

// The kept index of the grid's line `line` (line i starts track i), which lies outside every
// run or on a run's edge; the number of the grid's tracks when `line` is their count.
int kept_line(const std::vector<TrackRun>& runs, int line);
// How many tracks the grid has, counting every repetition of its runs.
int grid_track_count(const GridContainer& gc, Axis axis);

// ---- item sizing ----

// Whether an item's auto width fills its column area: stretch alignment, no auto margin, and
// for an item with a ratio aligned `normal`, no height of its own (one that resolves against
// its row area's height) or stretched to give the width through the ratio, where that height is
// known.
bool stretches_width(const GridItem& item, const BoxModel& box, OptF area_height);
// The same for its auto height, given its column area's width, where known, and whether its
// width is stretched.
bool stretches_height(const GridItem& item, const BoxModel& box, OptF area_width,
                      bool width_stretched);

// The size an item stretched on one axis takes in an area `area` long: its margins left out,
// within its limits and, where its ratio gives the other side from this one (`other_given`
// false), within those of the other side too.
float stretched_size(const GridItem& item, Axis axis, float area, const StyledSizes& styled,
                     const BoxModel& box, bool other_given);

// ---- explicit grid ----

// The explicit grid's tracks as the template lists them: each piece holds `sizes[first, first +
// length)` repeated `times` times, so that a huge repeat count costs no memory.
struct ExplicitTracks {
  struct Piece {
    std::size_t first = 0;
    int length = 0;
    int times = 0;
    bool auto_fit = false;
  };
  std::vector<TrackSize> sizes;
  std::vector<Piece> pieces;
  int count = 0;  // tracks in all, at most kMaxTracks
};
// Expands a template, repeating an auto-fill or auto-fit repetition as often as fits.
ExplicitTracks expand_template(const std::vector<GridTemplateComponent>& components,
                               OptF inner_size, OptF inner_max, OptF inner_min, float gap);
// The size of the implicit track `index`, counted from the explicit grid's end (0, 1, ...) or
// before its start (-1, -2, ...).
TrackSize implicit_track_size(const std::vector<TrackSize>& auto_tracks, int index);

// ---- placement ----

// Places every item, sets its track spans, and creates the grid's tracks. The lines the
// absolutely positioned children name (`absolute`, column and row per child) stay outside runs.
void place_grid_items(
    GridContainer& gc, const ExplicitTracks& columns, const ExplicitTracks& rows,
    const std::vector<std::pair<Line<GridPlacement>, Line<GridPlacement>>>& absolute);

// Resolves an absolutely positioned child's lines against the finished grid; auto or out of
// range lines stay unset.
Line<std::optional<int>> resolve_absolute_lines(const Line<GridPlacement>& lines,
                                                int explicit_start, int explicit_count,
                                                int track_count);

// ---- track sizing ----

// Browsers size as one set the tracks of an axis that come from one entry of a track list and
// lie between the same two lines where items start or end; numbers the sets once the items are
// placed.
void assign_track_sets(GridContainer& gc, Axis axis);

// Sizes the tracks of one axis. With `keep_contributions` the items' memoised contributions in
// that axis are taken as they stand; otherwise they are measured afresh.
// `only_tracks`, when given, names the tracks whose intrinsic sizes are resolved again; it
// holds only while every item spans a single track in this axis.
void run_track_sizing_algorithm(LayoutContext& ctx, GridContainer& gc, Axis axis,
                                AvailableSpace available, bool keep_contributions = false,
                                const std::vector<bool>* only_tracks = nullptr);
// Measures the column contributions of an item whose width may follow its height in the sized
// rows, those the first sizing of the columns asked for, and tells whether any differs from the
// first.
bool measure_columns_in_sized_rows(LayoutContext& ctx, GridContainer& gc, AvailableSpace available,
                                   GridItem& item);
// Measures again the contributions the last run in `axis` asked of an item whose content or
// style changed since, and tells whether any differs from the one the tracks were sized with.
bool remeasure_contributions(LayoutContext& ctx, GridContainer& gc, Axis axis,
                             AvailableSpace available, GridItem& item);

// ---- alignment ----

void align_tracks(GridContainer& gc, Axis axis, float inner_size);
void compute_baseline_shims(LayoutContext& ctx, GridContainer& gc);
// The item whose baseline becomes the container's, if any.
const GridItem* baseline_item(const GridContainer& gc);
// The width of an item's column area, or the height of its row area, once the tracks are sized.
float area_size(const GridContainer& gc, const GridItem& item, Axis axis);
float line_position(const GridContainer& gc, Axis axis, int line);
// The height of an item's row area where every row it spans has a definite maximum, which is
// then its size, before the rows are sized.
OptF definite_row_area(const GridContainer& gc, const GridItem& item);

// Records a child whose style or subtree changed since the memo's layout.
void note_changed_child(GridMemo& memo, NodeHandle child);

}  // namespace grid

// A grid container's last full layout, kept so that a change to a few children re-sizes only
// the axes their contributions reach and re-lays out only the items whose areas moved. It
// holds while the container's request, its style and its list of children stay the same and no
// changed child alters its placement or whether it is an item at all.
struct GridMemo {
  LayoutInput input;
  Style style;
  std::vector<NodeHandle> children;
  enum class Kind : uint8_t { Item, Absolute, Hidden };
  std::vector<Kind> kinds;                         // per child
  std::vector<Line<GridPlacement>> columns_given;  // per item
  std::vector<Line<GridPlacement>> rows_given;
  grid::GridContainer gc;
  AvailableSpace column_space;
  AvailableSpace row_space;
  std::optional<std::size_t> baseline_item;  // the item that gives the container its baseline
  // False when the layout took a path the in-place re-layout does not repeat (baseline
  // alignment, percentage or flexible rows sized again in the container's own height) or too
  // many children changed for it to pay.
  bool reusable = true;
  std::vector<NodeHandle> changed_children;
};

}  // namespace engine_core::layout::detail
