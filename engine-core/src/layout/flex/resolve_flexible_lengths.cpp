// Step 6 of the flex layout algorithm: growing and shrinking the items of one line to fill it,
// with the freeze loop that honours their minimum and maximum sizes.
#include <cmath>

#include "engine-core/src/layout/flex/flex.h"

namespace engine_core::layout::detail::flex {

void resolve_flexible_lengths(LayoutContext& ctx, FlexContainer& fc, FlexLine& line) {
  // https://www.w3.org/TR/css-flexbox-1/#resolve-flexible-lengths
  auto pb_of = [&](const FlexItem& item) {
    return fc.row ? item.box.pb_width() : item.box.pb_height();
  };
  std::size_t count = line.end - line.begin;
  if (count == 0) return;
  float gaps = fc.main_gap * static_cast<float>(count - 1);

  // "1. Determine the used flex factor. Sum the outer hypothetical main sizes of all items on the
  // line. If the sum is less than the flex container's inner main size, use the flex grow factor
  // for the rest of this algorithm; otherwise, use the flex shrink factor."
  float hypothetical_sum = gaps;
  for (std::size_t i = line.begin; i < line.end; ++i) {
    hypothetical_sum += fc.items[i].hypothetical_main_size + fc.main_margins(fc.items[i]);
  }
  bool growing = hypothetical_sum < fc.inner_main;
  line.grow_slack = growing ? fc.inner_main - hypothetical_sum : -1;

  // "2. Each item in the flex line has a target main size, initially set to its flex base size.
  // Each item is initially unfrozen and may become frozen. ... Size inflexible items. Freeze,
  // setting its target main size to its hypothetical main size: any item that has a flex factor
  // of zero; if using the flex grow factor: any item that has a flex base size greater than its
  // hypothetical main size; if using the flex shrink factor: any item that has a flex base size
  // smaller than its hypothetical main size."
  for (std::size_t i = line.begin; i < line.end; ++i) {
    FlexItem& item = fc.items[i];
    item.target_main_size = item.flex_base_size;
    float factor = growing ? item.grow : item.shrink;
    item.frozen = factor == 0 || (growing && item.flex_base_size > item.hypothetical_main_size) ||
                  (!growing && item.flex_base_size < item.hypothetical_main_size);
    if (item.frozen) item.target_main_size = item.hypothetical_main_size;
  }

  // "3. Calculate initial free space. Sum the outer sizes of all items on the line, and subtract
  // this from the flex container's inner main size. For frozen items, use their outer target
  // main size; for other items, use their outer flex base size."
  auto free_space = [&] {
    float used = gaps;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      const FlexItem& item = fc.items[i];
      used += (item.frozen ? item.target_main_size : item.flex_base_size) + fc.main_margins(item);
    }
    return fc.inner_main - used;
  };
  float initial_free_space = free_space();

  // "4. Loop". Every round freezes at least one item, so it ends within `count` rounds.
  for (std::size_t round = 0; round <= count; ++round) {
    // "a. Check for flexible items. If all the flex items on the line are frozen, free space has
    // been distributed; exit this loop."
    bool any_unfrozen = false;
    for (std::size_t i = line.begin; i < line.end; ++i) any_unfrozen |= !fc.items[i].frozen;
    if (!any_unfrozen) break;

    // "b. Calculate the remaining free space as for initial free space, above. If the sum of the
    // unfrozen flex items' flex factors is less than one, multiply the initial free space by
    // this sum. If the magnitude of this value is less than the magnitude of the remaining free
    // space, use this as the remaining free space."
    float remaining = free_space();
    float factor_sum = 0;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      const FlexItem& item = fc.items[i];
      if (!item.frozen) factor_sum += growing ? item.grow : item.shrink;
    }
    if (factor_sum < 1) {
      float scaled = initial_free_space * factor_sum;
      if (std::abs(scaled) < std::abs(remaining)) remaining = scaled;
    }

    // "c. Distribute free space proportional to the flex factors. If the remaining free space is
    // zero, do nothing. If using the flex grow factor: find the ratio of the item's flex grow
    // factor to the sum of the flex grow factors of all unfrozen items on the line. Set the
    // item's target main size to its flex base size plus a fraction of the remaining free space
    // proportional to the ratio. If using the flex shrink factor: for every unfrozen item on the
    // line, multiply its flex shrink factor by its inner flex base size, and note this as its
    // scaled flex shrink factor. Find the ratio of the item's scaled flex shrink factor to the
    // sum of the scaled flex shrink factors of all unfrozen items on the line. Set the item's
    // target main size to its flex base size minus a fraction of the absolute value of the
    // remaining free space proportional to the ratio."
    float scaled_sum = 0;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      const FlexItem& item = fc.items[i];
      if (!item.frozen) scaled_sum += item.shrink * (item.flex_base_size - pb_of(item));
    }
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      if (item.frozen) continue;
      item.target_main_size = item.flex_base_size;
      if (remaining == 0) continue;
      if (growing && factor_sum > 0) {
        item.target_main_size += remaining * (item.grow / factor_sum);
      } else if (!growing && scaled_sum > 0) {
        float scaled = item.shrink * (item.flex_base_size - pb_of(item));
        item.target_main_size -= std::abs(remaining) * (scaled / scaled_sum);
      }
    }

    // "d. Fix min/max violations. Clamp each non-frozen item's target main size by its used min
    // and max main sizes and floor its content-box size at zero. If the item's target main size
    // was made smaller by this, it's a max violation. If the item's target main size was made
    // larger by this, it's a min violation."
    float total_violation = 0;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      if (item.frozen) continue;
      float clamped = item.target_main_size;
      if (OptF max = max_main_size(fc, item)) clamped = std::min(clamped, *max);
      float min = min_main_size(ctx, fc, item);
      item.min_bound = min <= clamped ? std::min(item.min_bound, clamped) : -kInfinity;
      clamped = std::max(clamped, min);
      clamped = std::max(clamped, pb_of(item));
      item.violation = clamped - item.target_main_size;
      item.target_main_size = clamped;
      total_violation += item.violation;
    }

    // "e. Freeze over-flexed items. The total violation is the sum of the adjustments from the
    // previous step. If the total violation is: Zero: freeze all items. Positive: freeze all the
    // items with min violations. Negative: freeze all the items with max violations."
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      if (item.frozen) continue;
      if (total_violation == 0 || (total_violation > 0 && item.violation > 0) ||
          (total_violation < 0 && item.violation < 0)) {
        item.frozen = true;
      }
    }
  }
  // "5. Set each item's used main size to its target main size." The target holds it.
}

}  // namespace engine_core::layout::detail::flex
