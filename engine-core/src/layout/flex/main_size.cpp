// Step 4 of the flex layout algorithm, the container's main size, with the intrinsic main sizes
// of a flex container that it falls back on when that size is not definite.
#include <cmath>

#include "engine-core/src/layout/flex/flex.h"

namespace engine_core::layout::detail::flex {

namespace {

// https://www.w3.org/TR/css-flexbox-1/#intrinsic-item-contributions
// "The main-size min-content contribution of a flex item is the larger of its outer min-content
// size and outer preferred size if that is not auto, clamped by its flex base size as a maximum
// (if it is not growable) and/or as a minimum (if it is not shrinkable), and then further
// clamped by its min/max main size."
// AD-HOC: as browsers do, a definite preferred size stands in for the content's size rather than
// only raising it, as it does in any box's contribution
// (https://www.w3.org/TR/css-sizing-3/#contributions): an item narrower than its content
// contributes its own width, and its automatic minimum goes no further than that width. Without
// `by_basis` the flex base size does not clamp it (see `intrinsic_main_size`).
float main_size_contribution(LayoutContext& ctx, FlexContainer& fc, FlexItem& item,
                             bool min_content, bool by_basis) {
  OptF preferred = fc.main(item.styled.size);
  float size = preferred ? *preferred
                         : measure_main_content(ctx, fc, item,
                                                min_content ? AvailableSpace::min_content()
                                                            : AvailableSpace::max_content());
  if (by_basis && item.grow == 0) size = std::min(size, item.flex_base_size);
  if (by_basis && item.shrink == 0) size = std::max(size, item.flex_base_size);
  if (OptF max = max_main_size(fc, item)) size = std::min(size, *max);
  size = std::max(size, min_main_size(ctx, fc, item));
  item.min_bound = -kInfinity;
  return size + fc.main_margins(item);
}

// https://www.w3.org/TR/css-flexbox-1/#intrinsic-main-sizes
// Sized as browsers size flex containers rather than by the desired flex fractions: a row is as
// wide as the sum of its items' contributions, so that an item whose basis is smaller than its
// content still gets its content's width, and a column is as tall as the sum of its items'
// hypothetical main sizes.
float intrinsic_main_size(LayoutContext& ctx, FlexContainer& fc, bool min_content) {
  if (fc.items.empty()) return 0;
  float total = fc.main_gap * static_cast<float>(fc.items.size() - 1);
  if (!fc.row) {
    for (const FlexItem& item : fc.items)
      total += item.hypothetical_main_size + fc.main_margins(item);
    return non_negative(total);
  }
  // "However, for a multi-line container, it is simply the largest min-content contribution of
  // all the non-collapsed flex items in the multi-line container."
  // AD-HOC: browsers take those contributions unclamped by the items' flex base sizes, and make
  // a multi-line row's max-content size, the sum of its items' contributions, no smaller: an
  // item with a basis of 0 still widens the row to its own width.
  float largest = 0;
  for (FlexItem& item : fc.items) {
    if (fc.wrap) largest = std::max(largest, main_size_contribution(ctx, fc, item, true, false));
    if (!fc.wrap || !min_content) total += main_size_contribution(ctx, fc, item, min_content, true);
  }
  if (fc.wrap && min_content) return largest;
  return std::max(non_negative(total), largest);
}

}  // namespace

void determine_main_size_of_container(LayoutContext& ctx, FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-main-container
  // "Determine the main size of the flex container using the rules of the formatting context in
  // which it participates." An automatic main size is the container's max-content size, or its
  // min-content size under a min-content constraint.
  if (OptF inner = fc.main(fc.inner)) {
    fc.inner_main = *inner;
    return;
  }
  bool min_content = fc.main(fc.available).kind == AvailableSpace::Kind::MinContent;
  float content = intrinsic_main_size(ctx, fc, min_content);
  float pb = fc.pb_main();
  float outer = clamp_size(content + pb, fc.main(fc.styled.min), fc.main(fc.styled.max), pb);
  fc.inner_main = outer - pb;
  // AD-HOC: a wrapping column breaks its lines at its maximum height alone, as browsers break
  // them, not at the sum of its items: items that negative margins pull together stay on one
  // line; a measure of its content, at a height of its own where it has one. Its lines then
  // make its height (see `fit_column_to_its_lines`).
  if (!fc.row && fc.wrap && !fc.items.empty()) {
    OptF at = fc.main(fc.styled.size) ? fc.main(fc.styled.size) : fc.main(fc.styled.max);
    fc.inner_main =
        at ? non_negative(std::max(*at, fc.main(fc.styled.min).value_or(0)) - pb) : kMaxLength;
  }
}

void collect_flex_items_into_flex_lines(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-line-break
  // "If the flex container is single-line, collect all the flex items into a single flex line."
  fc.lines.clear();
  if (!fc.wrap) {
    fc.lines.push_back({0, fc.items.size()});
    return;
  }
  // "Otherwise, starting from the first uncollected item, collect consecutive items one by one
  // until the first time that the next collected item would not fit into the flex container's
  // inner main size ... If the very first uncollected item wouldn't fit, collect just it into
  // the line. For this step, the size of a flex item is its outer hypothetical main size."
  // AD-HOC: a thousandth of a pixel of tolerance keeps float rounding from breaking a line that
  // fits exactly.
  constexpr float kTolerance = 1e-3f;
  // AD-HOC: a column with a ratio breaks its lines at the height the ratio makes of its width,
  // as browsers break them, also where its content makes it taller: the lines are then flexed
  // and aligned in that taller height.
  const float limit =
      !fc.row && fc.input->ratio_height ? fc.definite.height.value_or(0) : fc.inner_main;
  std::size_t begin = 0;
  while (begin < fc.items.size()) {
    std::size_t end = begin;
    float used = 0;
    while (end < fc.items.size()) {
      const FlexItem& item = fc.items[end];
      float outer = item.hypothetical_main_size + fc.main_margins(item);
      float next = end == begin ? outer : used + fc.main_gap + outer;
      if (end > begin && next > limit + kTolerance) break;
      used = next;
      ++end;
    }
    fc.lines.push_back({begin, end});
    begin = end;
  }
}

float longest_line(const FlexContainer& fc) {
  float longest = 0;
  for (const FlexLine& line : fc.lines) {
    if (line.begin == line.end) continue;
    float used = fc.main_gap * static_cast<float>(line.end - line.begin - 1);
    for (std::size_t i = line.begin; i < line.end; ++i) {
      used += fc.items[i].hypothetical_main_size + fc.main_margins(fc.items[i]);
    }
    longest = std::max(longest, used);
  }
  return longest;
}

void fit_column_to_its_lines(FlexContainer& fc) {
  // AD-HOC: a wrapping column whose height is not known is as tall as its longest line, within
  // its limits, as browsers size it: its items were broken into lines at the height those
  // limits allow, which their lines then need not fill.
  if (fc.row || !fc.wrap || fc.main(fc.inner) || fc.lines.empty()) return;
  float pb = fc.pb_main();
  fc.inner_main =
      clamp_size(longest_line(fc) + pb, fc.main(fc.styled.min), fc.main(fc.styled.max), pb) - pb;
}

}  // namespace engine_core::layout::detail::flex
