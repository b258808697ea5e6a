// The flex layout algorithm's state and its steps, one function per step of
// https://www.w3.org/TR/css-flexbox-1/#layout-algorithm; the files of this folder hold them by
// phase and flex_layout.cpp runs them in order.
#pragma once

#include <vector>

#include "engine-core/src/layout/context.h"

namespace engine_core::layout::detail {

LayoutOutput layout_flex_container(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                                   const BoxModel& box, const StyledSizes& styled);
// How tall a row's content is when it is laid out in the sizes `in` gives it: the sum of its
// lines' heights, each that of its tallest margin box, with its padding and border.
float row_content_height(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                         const BoxModel& box, const StyledSizes& styled);
// How tall a wrapping column's content is when its lines break at the border-box height
// `break_at`: its longest line, the items at their hypothetical main sizes, with its padding and
// border.
float wrapped_column_height(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                            const BoxModel& box, const StyledSizes& styled, float break_at);
// The width alone of a flex container whose width no height changes, with no height worked out.
LayoutOutput flex_container_width(LayoutContext& ctx, NodeHandle node, LayoutInput in,
                                  const BoxModel& box, const StyledSizes& styled);

namespace flex {

struct FlexItem {
  NodeHandle node = 0;
  const Style* style = nullptr;
  BoxModel box;
  StyledSizes styled;
  std::optional<float> ratio;
  AlignItems align_self = AlignItems::Stretch;
  float grow = 0;
  float shrink = 1;

  float flex_base_size = 0;     // border-box
  bool content_based = false;   // the flex base size is the content's main size
  bool definite_basis = false;  // the used flex basis is a definite size
  float hypothetical_main_size = 0;
  OptF automatic_min;  // the content-based minimum, computed when first needed
  bool min_main_is_auto = false;
  // The cache slot of the min-content answer the automatic minimum came from (-1: none), and the
  // largest minimum this run would have come to the same outcome with (see
  // `bound_min_content_readers`); `min_sets_hypothetical`: the minimum raised the hypothetical
  // main size.
  float min_bound = kInfinity;
  int8_t min_slot = -1;
  bool min_sets_hypothetical = false;

  float target_main_size = 0;
  bool frozen = false;
  float violation = 0;

  float hypothetical_cross_size = 0;
  float cross_size = 0;
  std::optional<float> baseline;  // from the border box's top edge, as laid out
  float baseline_offset = 0;      // from the margin box's cross-start edge, for baseline alignment

  // Used margins, physical; auto margins are resolved by steps 12 and 13.
  Edges<float> margin;
  // Flex-relative offsets of the margin box from the content box's main-start and the line's
  // cross-start edges.
  float main_offset = 0;
  float cross_offset = 0;
};

struct FlexLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  float cross_size = 0;
  float cross_offset = 0;  // from the content box's cross-start edge
  // The shared alignment baseline of the line's baseline-aligned items, and the most any of them
  // reaches below it; in a column, how far they reach left and right of their left edges.
  float max_baseline = 0;
  float max_below = 0;
  bool has_baseline_items = false;
  float grow_slack = -1;  // how far the line's items stayed below its size, when they grew
};

struct FlexContainer {
  NodeHandle node = 0;
  const Style* style = nullptr;
  const LayoutInput* input = nullptr;
  BoxModel box;
  StyledSizes styled;

  bool row = true;  // main axis is horizontal
  bool main_reverse = false;
  bool wrap = false;
  bool wrap_reverse = false;

  Size<OptF> inner;  // content-box sizes known before the algorithm
  // Those of them that are definite, which percentages of the items resolve against: a height
  // given as the container's used size but not a definite one is left out, and a container with
  // an aspect ratio has the height its ratio makes.
  Size<OptF> definite;
  Size<AvailableSpace> available;  // for the items, step 2
  float main_gap = 0;
  float cross_gap = 0;

  float inner_main = 0;   // decided by step 4
  float inner_cross = 0;  // decided by step 15

  std::vector<FlexItem> items;
  std::vector<NodeHandle> absolute_children;
  std::vector<FlexLine> lines;

  // Axis helpers.
  template <typename T>
  T& main(Size<T>& s) const {
    return row ? s.width : s.height;
  }
  template <typename T>
  T& cross(Size<T>& s) const {
    return row ? s.height : s.width;
  }
  template <typename T>
  const T& main(const Size<T>& s) const {
    return row ? s.width : s.height;
  }
  template <typename T>
  const T& cross(const Size<T>& s) const {
    return row ? s.height : s.width;
  }
  float main_margins(const FlexItem& i) const {
    return row ? i.margin.left + i.margin.right : i.margin.top + i.margin.bottom;
  }
  float cross_margins(const FlexItem& i) const {
    return row ? i.margin.top + i.margin.bottom : i.margin.left + i.margin.right;
  }
  bool cross_start_margin_auto(const FlexItem& i) const {
    return row ? i.box.margin_auto.top : i.box.margin_auto.left;
  }
  bool cross_end_margin_auto(const FlexItem& i) const {
    return row ? i.box.margin_auto.bottom : i.box.margin_auto.right;
  }
  float pb_main() const { return row ? box.pb_width() : box.pb_height(); }
  float pb_cross() const { return row ? box.pb_height() : box.pb_width(); }
  Size<OptF> percentage_basis() const { return definite; }
};

// Steps 1 and 2: the items and the space available to them.
FlexContainer generate_flex_items(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                                  const BoxModel& box, const StyledSizes& styled);
void determine_available_space(FlexContainer& fc);

// Step 3 and the automatic minimum size of flex items.
void determine_flex_base_size_and_hypothetical_main_size(LayoutContext& ctx, FlexContainer& fc);
float min_main_size(LayoutContext& ctx, const FlexContainer& fc, FlexItem& item);
// Tells the items' cached min-content answers how far they may grow before this run's outcome
// could change; `resolved`: step 6 ran.
void bound_min_content_readers(LayoutContext& ctx, const FlexContainer& fc, bool resolved);
OptF max_main_size(const FlexContainer& fc, const FlexItem& item);
OptF definite_cross_size(const FlexContainer& fc, const FlexItem& item);
// Whether align-self: stretch gives the item its line's cross size.
bool stretched(const FlexContainer& fc, const FlexItem& item);
// Whether a row's item with a ratio, measured at a height of its own that its line stretches no
// further, keeps that height as its own when laid out.
bool keeps_ratio_height(const FlexContainer& fc, const FlexItem& item);
// Whether the item's height is its main size in a column and, flexed, not a definite size.
bool indefinite_flexed_height(const FlexContainer& fc, const FlexItem& item);
// The item's content-based main size under a main-axis constraint, ignoring its own sizing
// properties, as the flex base size, the content size suggestion and the contributions need it.
float measure_main_content(LayoutContext& ctx, const FlexContainer& fc, const FlexItem& item,
                           AvailableSpace constraint);

// Step 4 and the container's intrinsic main sizes.
void determine_main_size_of_container(LayoutContext& ctx, FlexContainer& fc);

// Step 5, and the main size of a wrapping column of unknown height that its lines make.
void collect_flex_items_into_flex_lines(FlexContainer& fc);
void fit_column_to_its_lines(FlexContainer& fc);
// The longest of the lines' sums of their items' outer hypothetical main sizes and gaps.
float longest_line(const FlexContainer& fc);

// Step 6.
void resolve_flexible_lengths(LayoutContext& ctx, FlexContainer& fc, FlexLine& line);

// Steps 7 to 11.
// Whether the item shares its line's baseline: a row's item aligned by it without auto margins.
bool participates_in_baseline_alignment(const FlexContainer& fc, const FlexItem& item);
void determine_hypothetical_cross_size(LayoutContext& ctx, FlexContainer& fc);
void calculate_cross_size_of_each_flex_line(FlexContainer& fc);
void handle_align_content_stretch(FlexContainer& fc);
void determine_used_cross_size_of_each_item(FlexContainer& fc);
// Gives the items a multi-line column does not stretch the widths their lines make them.
void fit_column_items_to_their_lines(LayoutContext& ctx, FlexContainer& fc);
// Measures the baseline of the item the container takes its own from again at its stretched size.
void measure_startmost_baseline(LayoutContext& ctx, FlexContainer& fc);

// Steps 12 to 16.
void distribute_remaining_free_space(FlexContainer& fc);
void resolve_cross_axis_auto_margins(FlexContainer& fc);
void align_items_along_cross_axis(FlexContainer& fc);
void determine_container_cross_size(FlexContainer& fc);
void align_flex_lines(FlexContainer& fc);

// The line the container's first baseline comes from: the first, or in a wrap-reverse container
// the last, which lies nearest its top or left edge, as browsers take it; none when it is empty.
const FlexLine* baseline_line(const FlexContainer& fc);
// The index of the item of a non-empty line whose baseline the container takes when none of the
// line's items is aligned by its baseline.
std::size_t startmost_item(const FlexContainer& fc, const FlexLine& line);
// The container's first baseline, from its border box's top edge.
std::optional<float> container_baseline(const FlexContainer& fc);

}  // namespace flex
}  // namespace engine_core::layout::detail
