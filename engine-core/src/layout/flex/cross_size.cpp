// Steps 7 to 11 of the flex layout algorithm: the cross sizes of the items and of the lines,
// with baseline alignment's share in a line's size and align-content: stretch, and the baseline of
// the item the container takes its own from.
#include "engine-core/src/layout/flex/flex.h"

namespace engine_core::layout::detail::flex {

bool participates_in_baseline_alignment(const FlexContainer& fc, const FlexItem& item) {
  // https://www.w3.org/TR/css-flexbox-1/#baseline-participation
  // A column container's items have no baseline parallel to its main axis: "If the item's
  // inline axis is the same as the cross axis, this value is identical to flex-start."
  return fc.row && item.align_self == AlignItems::Baseline && !fc.cross_start_margin_auto(item) &&
         !fc.cross_end_margin_auto(item);
}

void determine_hypothetical_cross_size(LayoutContext& ctx, FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-cross-item
  // "Determine the hypothetical cross size of each item by performing layout as if it were an
  // in-flow block-level box with the used main size and the given available space, treating
  // auto as fit-content."
  // The container's own first baseline may come from the startmost item of the line it takes
  // its baseline from. A stretched item whose sizes are both known would skip its layout, so it
  // is asked for its baseline whenever the container's is wanted.
  const FlexItem* startmost = nullptr;
  if (const FlexLine* line = baseline_line(fc)) {
    startmost = &fc.items[startmost_item(fc, *line)];
  }
  for (FlexItem& item : fc.items) {
    LayoutInput in;
    in.run_mode = RunMode::ComputeSize;
    fc.main(in.known) = item.target_main_size;
    in.indefinite_height = indefinite_flexed_height(fc, item);
    // A stretched item of a single-line container with a definite cross size takes that size
    // whatever its content says, so its content is not measured for it.
    fc.cross(in.known) = definite_cross_size(fc, item);
    in.want_baseline = participates_in_baseline_alignment(fc, item) ||
                       (&item == startmost && (fc.input->want_baseline || !fc.cross(in.known)));
    in.parent_size = fc.percentage_basis();
    fc.main(in.available) = AvailableSpace::definite(item.target_main_size + fc.main_margins(item));
    fc.cross(in.available) = fc.cross(fc.available);
    if (!fc.row && !in.known.width && !fc.inner.width) {
      // AD-HOC: while a column's width is found from its items, an item with a ratio counts
      // the width it has on its own, as browsers size it, not the one its ratio makes of the
      // height the column gives it: that height depends on the column's width in turn. So does
      // any other item, at the height of its own, if any: its content's ratios make no width of
      // the height the column flexed it to. Once the width is known, an item takes its width at
      // its flexed height, which is definite only as `indefinite_flexed_height` tells: one that
      // is not stretches nothing inside it to a definite size, and so turns no ratio into width.
      // https://www.w3.org/TR/css-flexbox-1/#definite-sizes
      LayoutInput own = in;
      own.known.height = item.ratio ? std::nullopt : item.styled.size.height;
      own.indefinite_height = false;
      own.want_baseline = false;
      in.known.width = compute_node_layout(ctx, item.node, own).size.width;
    }
    LayoutOutput out = compute_node_layout(ctx, item.node, in);
    item.hypothetical_cross_size = fc.cross(out.size);
    item.baseline = out.first_baseline;
  }
}

void calculate_cross_size_of_each_flex_line(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-cross-line
  // "If the flex container is single-line and has a definite cross size, the cross size of the
  // flex line is the flex container's inner cross size."
  OptF definite_cross = fc.cross(fc.inner);
  for (FlexLine& line : fc.lines) {
    // "Otherwise, for each flex line: 1. Collect all the flex items whose inline-axis is
    // parallel to the main-axis, whose align-self is baseline, and whose cross-axis margins are
    // both non-auto. Find the largest of the distances between each item's baseline and its
    // hypothetical outer cross-start edge, and the largest of the distances between each item's
    // baseline and its hypothetical outer cross-end edge, and sum these two values. 2. Among all
    // the items not collected by the previous step, find the largest outer hypothetical cross
    // size. 3. The used cross-size of the flex line is the largest of the numbers found in the
    // previous two steps and zero."
    // A baseline may lie above the item's top edge (a wrap-reverse item's lines overflow
    // upwards): the items' extents above and below it start from nothing, not from zero.
    float above = -kInfinity;
    float below = -kInfinity;
    float largest = 0;
    // AD-HOC: across a column there is no baseline to share; its baseline-aligned items line up
    // their border boxes' left edges, as browsers place them: the group reaches as far left of
    // that line as the widest left margin, and as far right as the widest border box and right
    // margin, and widens a wrapping column's line. A negative margin takes the group left of
    // the line's edge.
    float group_left = -kInfinity;
    float group_right = -kInfinity;
    line.has_baseline_items = false;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      float outer = item.hypothetical_cross_size + fc.cross_margins(item);
      if (!fc.row && item.align_self == AlignItems::Baseline && !fc.cross_start_margin_auto(item) &&
          !fc.cross_end_margin_auto(item)) {
        group_left = std::max(group_left, item.margin.left);
        group_right = std::max(group_right, item.hypothetical_cross_size + item.margin.right);
      }
      if (participates_in_baseline_alignment(fc, item)) {
        // "If the item does not have a baseline in the necessary axis, then one is synthesized
        // from the flex item's border box."
        item.baseline_offset =
            item.margin.top + item.baseline.value_or(item.hypothetical_cross_size);
        above = std::max(above, item.baseline_offset);
        below = std::max(below, outer - item.baseline_offset);
        line.has_baseline_items = true;
      } else {
        largest = std::max(largest, outer);
      }
    }
    if (group_left == -kInfinity) group_left = group_right = 0;
    line.max_baseline = line.has_baseline_items ? above : group_left;
    line.max_below = line.has_baseline_items ? below : group_right;
    line.cross_size = line.has_baseline_items ? std::max(largest, above + below) : largest;
    if (fc.wrap) line.cross_size = std::max(line.cross_size, group_left + group_right);
    if (!fc.wrap && definite_cross) {
      line.cross_size = *definite_cross;
    } else if (!fc.wrap) {
      // "If the flex container is single-line, then clamp the line's cross-size to be within the
      // container's computed min and max cross sizes."
      float pb = fc.pb_cross();
      line.cross_size =
          clamp_size(line.cross_size + pb, fc.cross(fc.styled.min), fc.cross(fc.styled.max), pb) -
          pb;
    }
  }
}

void handle_align_content_stretch(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-line-stretch
  // "If the flex container has a definite cross size, align-content is stretch, and the sum of
  // the flex lines' cross sizes is less than the flex container's inner cross size, increase the
  // cross size of each flex line by equal amounts such that the sum of their cross sizes exactly
  // equals the flex container's inner cross size."
  // `normal` behaves as stretch in a flex container.
  if (!fc.wrap || fc.lines.empty()) return;
  auto keyword = fc.style->align_content;
  if (keyword && *keyword != AlignContent::Stretch) return;
  OptF inner = fc.cross(fc.inner);
  if (!inner) {
    // AD-HOC: a container whose cross size comes from its lines but is raised by its minimum
    // cross size stretches its lines into that minimum, as browsers do.
    float sum = fc.cross_gap * static_cast<float>(fc.lines.size() - 1);
    for (const FlexLine& line : fc.lines) sum += line.cross_size;
    float pb = fc.pb_cross();
    float clamped = clamp_size(sum + pb, fc.cross(fc.styled.min), fc.cross(fc.styled.max), pb) - pb;
    if (clamped <= sum) return;
    inner = clamped;
  }
  float sum = fc.cross_gap * static_cast<float>(fc.lines.size() - 1);
  for (const FlexLine& line : fc.lines) sum += line.cross_size;
  if (sum >= *inner) return;
  float extra = (*inner - sum) / static_cast<float>(fc.lines.size());
  for (FlexLine& line : fc.lines) line.cross_size += extra;
}

void determine_used_cross_size_of_each_item(FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#algo-stretch
  // "If a flex item has align-self: stretch, its computed cross size property is auto, and
  // neither of its cross-axis margins are auto, the used outer cross size is the used cross size
  // of its flex line, clamped according to the item's used min and max cross sizes. Otherwise,
  // the used cross size is the item's hypothetical cross size."
  for (const FlexLine& line : fc.lines) {
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      if (stretched(fc, item)) {
        float pb = fc.row ? item.box.pb_height() : item.box.pb_width();
        item.cross_size = clamp_size(line.cross_size - fc.cross_margins(item),
                                     fc.cross(item.styled.min), fc.cross(item.styled.max), pb);
      } else {
        item.cross_size = item.hypothetical_cross_size;
      }
    }
  }
}

void fit_column_items_to_their_lines(LayoutContext& ctx, FlexContainer& fc) {
  // AD-HOC: a multi-line column lays an item it does not stretch out at the fit-content width of
  // its line's cross size, as browsers do, not of the container's: an item that wraps its
  // content spreads into a line a wider item widened. Its height stays the one measured at its
  // hypothetical cross size.
  if (fc.row || !fc.wrap) return;
  if (fc.input->run_mode != RunMode::PerformLayout && !fc.input->want_baseline) return;
  const AvailableSpace measured_in = fc.cross(fc.available);
  for (const FlexLine& line : fc.lines) {
    if (measured_in.is_definite() && measured_in.value == line.cross_size) continue;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      FlexItem& item = fc.items[i];
      if (stretched(fc, item) || item.ratio || item.styled.size.width) continue;
      LayoutInput in;
      in.run_mode = RunMode::ComputeSize;
      in.known.height = item.target_main_size;
      in.indefinite_height = indefinite_flexed_height(fc, item);
      in.parent_size = fc.percentage_basis();
      in.available.width = AvailableSpace::definite(line.cross_size);
      item.cross_size = compute_node_layout(ctx, item.node, in).size.width;
    }
  }
}

void measure_startmost_baseline(LayoutContext& ctx, FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#flex-baselines
  // The container's baseline is that of its startmost item as laid out: one stretched since its
  // hypothetical cross size was measured has its baseline where its stretched content puts it,
  // which a definite cross size may move even where the size stays (percentages inside it
  // resolve against it).
  if (!fc.input->want_baseline) return;
  const FlexLine* line = baseline_line(fc);
  if (!line || line->has_baseline_items) return;
  FlexItem& item = fc.items[startmost_item(fc, *line)];
  // One that keeps the height its ratio gave it is laid out as it was measured.
  if (keeps_ratio_height(fc, item)) return;
  const bool newly_definite = stretched(fc, item) && !definite_cross_size(fc, item);
  if (item.cross_size == item.hypothetical_cross_size && !newly_definite) return;
  LayoutInput in;
  in.run_mode = RunMode::ComputeSize;
  fc.main(in.known) = item.target_main_size;
  fc.cross(in.known) = item.cross_size;
  in.indefinite_height = indefinite_flexed_height(fc, item);
  in.want_baseline = true;
  in.parent_size = fc.percentage_basis();
  item.baseline = compute_node_layout(ctx, item.node, in).first_baseline;
}

}  // namespace engine_core::layout::detail::flex
