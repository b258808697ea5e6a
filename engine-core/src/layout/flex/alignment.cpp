// Steps 12 to 16 of the flex layout algorithm: main-axis alignment with auto margins and
// justify-content, cross-axis alignment of items and lines, and the container's cross size.
#include "engine-core/src/layout/flex/flex.h"

namespace engine_core::layout::detail::flex {

void distribute_remaining_free_space(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-main-align
  for (FlexLine& line : fc.lines) {
    std::size_t count = line.end - line.begin;
    if (count == 0) continue;
    float used = fc.main_gap * static_cast<float>(count - 1);
    int auto_margins = 0;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      const FlexItem& item = fc.items[i];
      used += item.target_main_size + fc.main_margins(item);
      auto_margins += fc.row ? item.box.margin_auto.left + item.box.margin_auto.right
                             : item.box.margin_auto.top + item.box.margin_auto.bottom;
    }
    float free = fc.inner_main - used;
    // "1. If the remaining free space is positive and at least one main-axis margin on this line
    // is auto, distribute the free space equally among these margins. Otherwise, set all auto
    // margins to zero."
    Distribution d;
    if (free > 0 && auto_margins > 0) {
      float share = free / static_cast<float>(auto_margins);
      for (std::size_t i = line.begin; i < line.end; ++i) {
        FlexItem& item = fc.items[i];
        if (fc.row) {
          if (item.box.margin_auto.left) item.margin.left = share;
          if (item.box.margin_auto.right) item.margin.right = share;
        } else {
          if (item.box.margin_auto.top) item.margin.top = share;
          if (item.box.margin_auto.bottom) item.margin.bottom = share;
        }
      }
    } else {
      // "2. Align the items along the main-axis per justify-content." `normal` and stretch
      // behave as flex-start.
      d = distribute_content(fc.style->justify_content, free, count, fc.main_reverse);
    }
    float offset = d.leading;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      item.main_offset = offset;
      offset += item.target_main_size + fc.main_margins(item) + fc.main_gap + d.between;
    }
  }
}

void resolve_cross_axis_auto_margins(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-cross-margins
  // "If a flex item has auto cross-axis margins: If its outer cross size (treating those auto
  // margins as zero) is less than the cross size of its flex line, distribute the difference in
  // those sizes equally to the auto margins. Otherwise, if the block-start or inline-start margin
  // (whichever is in the cross axis) is auto, set it to zero. Set the opposite margin so that the
  // outer cross size of the item equals the cross size of its flex line."
  for (const FlexLine& line : fc.lines) {
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      bool start_auto = fc.cross_start_margin_auto(item);
      bool end_auto = fc.cross_end_margin_auto(item);
      if (!start_auto && !end_auto) continue;
      float& start = fc.row ? item.margin.top : item.margin.left;
      float& end = fc.row ? item.margin.bottom : item.margin.right;
      float free = line.cross_size - (item.cross_size + start + end);
      if (free > 0) {
        if (start_auto && end_auto) {
          start = end = free / 2;
        } else if (start_auto) {
          start = free;
        } else {
          end = free;
        }
      } else if (start_auto) {
        start = 0;
        end = line.cross_size - item.cross_size;
      } else {
        end = line.cross_size - item.cross_size - start;
      }
    }
  }
}

void align_items_along_cross_axis(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-cross-align
  // "Align all flex items along the cross-axis per align-self, if neither of the item's
  // cross-axis margins are auto." Offsets run from the line's cross-start edge, which
  // wrap-reverse puts on the physical end side.
  for (const FlexLine& line : fc.lines) {
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      item.cross_offset = 0;
      if (fc.cross_start_margin_auto(item) || fc.cross_end_margin_auto(item)) continue;
      float free = line.cross_size - item.cross_size - fc.cross_margins(item);
      switch (item.align_self) {
        case AlignItems::FlexEnd:
          item.cross_offset = free;
          break;
        case AlignItems::Center:
          item.cross_offset = free / 2;
          break;
        case AlignItems::Start:
          item.cross_offset = fc.wrap_reverse ? free : 0;
          break;
        case AlignItems::End:
          item.cross_offset = fc.wrap_reverse ? 0 : free;
          break;
        case AlignItems::Baseline:
          // The items' baselines line up, and the group sits at the line's cross-start edge,
          // which is its bottom edge in a wrap-reverse container: there each item lies as far
          // above that edge as the group reaches below the baseline beyond the item.
          if (fc.row) {
            float below = item.cross_size + fc.cross_margins(item) - item.baseline_offset;
            item.cross_offset =
                fc.wrap_reverse ? line.max_below - below : line.max_baseline - item.baseline_offset;
          } else {
            // A column's group lines up its items' left edges (see
            // `calculate_cross_size_of_each_flex_line`).
            item.cross_offset = fc.wrap_reverse
                                    ? line.max_below - item.cross_size - item.margin.right
                                    : line.max_baseline - item.margin.left;
          }
          break;
        default:
          break;
      }
    }
  }
}

void determine_container_cross_size(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-cross-container
  // "If the cross size property is a definite size, use that, clamped by the used min and max
  // cross sizes of the flex container. Otherwise, use the sum of the flex lines' cross sizes,
  // clamped by the used min and max cross sizes of the flex container."
  if (OptF inner = fc.cross(fc.inner)) {
    fc.inner_cross = *inner;
    return;
  }
  float sum = fc.lines.empty() ? 0 : fc.cross_gap * static_cast<float>(fc.lines.size() - 1);
  for (const FlexLine& line : fc.lines) sum += line.cross_size;
  // https://www.w3.org/TR/css-flexbox-1/#intrinsic-cross-sizes
  // "if the flex container is flex-flow: column wrap;, then it's sized by first finding the
  // largest min-content/max-content cross-size contribution among the flex items".
  // AD-HOC: browsers take that largest min-content contribution as the container's min-content
  // width, its lines overflowing it, and the sum of its lines as its max-content width. A
  // contribution counts auto margins as zero, not as the space they took in the lines.
  if (!fc.row && fc.wrap && fc.cross(fc.available).kind == AvailableSpace::Kind::MinContent) {
    sum = 0;
    for (const FlexItem& item : fc.items) {
      sum = std::max(sum, item.hypothetical_cross_size + item.box.margin_width());
    }
  }
  float pb = fc.pb_cross();
  fc.inner_cross = clamp_size(sum + pb, fc.cross(fc.styled.min), fc.cross(fc.styled.max), pb) - pb;
}

void align_flex_lines(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-line-align
  // "Align all flex lines per align-content." A single-line container's line fills it.
  if (!fc.wrap) {
    for (FlexLine& line : fc.lines) line.cross_offset = 0;
    return;
  }
  float used = fc.lines.empty() ? 0 : fc.cross_gap * static_cast<float>(fc.lines.size() - 1);
  for (const FlexLine& line : fc.lines) used += line.cross_size;
  Distribution d = distribute_content(fc.style->align_content, fc.inner_cross - used,
                                      fc.lines.size(), fc.wrap_reverse);
  float offset = d.leading;
  for (FlexLine& line : fc.lines) {
    line.cross_offset = offset;
    offset += line.cross_size + fc.cross_gap + d.between;
  }
}

}  // namespace engine_core::layout::detail::flex
