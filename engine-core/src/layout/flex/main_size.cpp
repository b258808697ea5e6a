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
float main_size_contribution(LayoutContext& ctx, FlexContainer& fc, FlexItem& item,
                             bool min_content) {
  float size = measure_main_content(
      ctx, fc, item, min_content ? AvailableSpace::min_content() : AvailableSpace::max_content());
  if (OptF preferred = fc.main(item.styled.size)) size = std::max(size, *preferred);
  if (item.grow == 0) size = std::min(size, item.flex_base_size);
  if (item.shrink == 0) size = std::max(size, item.flex_base_size);
  if (OptF max = max_main_size(fc, item)) size = std::min(size, *max);
  size = std::max(size, min_main_size(ctx, fc, item));
  return size + fc.main_margins(item);
}

// https://www.w3.org/TR/css-flexbox-1/#intrinsic-main-sizes
float intrinsic_main_size(LayoutContext& ctx, FlexContainer& fc, bool min_content) {
  if (fc.items.empty()) return 0;
  std::vector<float> contributions;
  contributions.reserve(fc.items.size());
  for (FlexItem& item : fc.items) {
    contributions.push_back(main_size_contribution(ctx, fc, item, min_content));
  }
  // "However, for a multi-line container, it is simply the largest min-content contribution of
  // all the non-collapsed flex items in the multi-line container."
  if (min_content && fc.wrap) {
    float largest = 0;
    for (float c : contributions) largest = std::max(largest, c);
    return largest;
  }
  // A row's intrinsic width is the sum of its items' contributions, as browsers size it: the
  // flex base sizes and the flex factors do not enter, so an item whose basis is smaller than
  // its content still gets its content's width.
  if (fc.row) {
    float total = fc.main_gap * static_cast<float>(fc.items.size() - 1);
    for (float c : contributions) total += c;
    return non_negative(total);
  }
  // "1. For each flex item, subtract its outer flex base size from its max-content contribution
  // size. If that result is positive, divide it by the item's flex grow factor if the flex grow
  // factor is ≥ 1, or multiply it by the flex grow factor if the flex grow factor is < 1; if the
  // result is negative, divide it by the item's scaled flex shrink factor (if dividing by zero,
  // treat the result as negative infinity). This is the item's desired flex fraction."
  // "2. Place all flex items into lines of infinite length." A single line holds them all.
  float chosen = -kInfinity;
  float grow_sum = 0;
  float shrink_sum = 0;
  for (std::size_t i = 0; i < fc.items.size(); ++i) {
    const FlexItem& item = fc.items[i];
    float pb = fc.row ? item.box.pb_width() : item.box.pb_height();
    float diff = contributions[i] - (item.flex_base_size + fc.main_margins(item));
    float scaled_shrink = item.shrink * (item.flex_base_size - pb);
    float fraction = 0;
    if (diff > 0) {
      fraction = item.grow >= 1 ? diff / item.grow : diff * item.grow;
    } else if (diff < 0) {
      fraction = scaled_shrink > 0 ? diff / scaled_shrink : -kInfinity;
    }
    chosen = std::max(chosen, fraction);
    grow_sum += item.grow;
    shrink_sum += item.shrink;
  }
  // "3. If the chosen flex fraction is positive, and the sum of the line's flex grow factors is
  // less than 1, divide the chosen flex fraction by that sum. If the chosen flex fraction is
  // negative, and the sum of the line's flex shrink factors is less than 1, multiply the chosen
  // flex fraction by that sum."
  if (chosen > 0 && grow_sum < 1 && grow_sum > 0) chosen /= grow_sum;
  if (chosen < 0 && shrink_sum < 1) chosen *= shrink_sum;
  // "4. Add each item's flex base size to the product of its flex grow factor (scaled flex
  // shrink factor, if shrinking) and the chosen flex fraction, then clamp that result by the max
  // main size floored by the min main size."
  // "5. The flex container's max-content size is the largest sum (among all the lines) of the
  // afore-calculated sizes of all items within a single line."
  float total = fc.main_gap * static_cast<float>(fc.items.size() - 1);
  for (FlexItem& item : fc.items) {
    float pb = fc.row ? item.box.pb_width() : item.box.pb_height();
    float factor = chosen > 0 ? item.grow : item.shrink * (item.flex_base_size - pb);
    float product = factor * chosen;
    if (std::isnan(product)) product = 0;
    float size = item.flex_base_size + product;
    if (OptF max = max_main_size(fc, item)) size = std::min(size, *max);
    size = std::max(size, min_main_size(ctx, fc, item));
    total += std::max(size, pb) + fc.main_margins(item);
  }
  return non_negative(total);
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
  std::size_t begin = 0;
  while (begin < fc.items.size()) {
    std::size_t end = begin;
    float used = 0;
    while (end < fc.items.size()) {
      const FlexItem& item = fc.items[end];
      float outer = item.hypothetical_main_size + fc.main_margins(item);
      float next = end == begin ? outer : used + fc.main_gap + outer;
      if (end > begin && next > fc.inner_main + kTolerance) break;
      used = next;
      ++end;
    }
    fc.lines.push_back({begin, end});
    begin = end;
  }
}

}  // namespace engine_core::layout::detail::flex
