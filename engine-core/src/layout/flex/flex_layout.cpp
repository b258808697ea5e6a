// Runs the flex layout algorithm's steps in order, then lays out the items in their final boxes
// and places the container's absolutely positioned children.
#include "engine-core/src/layout/flex/flex.h"

namespace engine_core::layout::detail {

namespace flex {

namespace {

// The item's border box relative to the container's border box.
Point item_position(const FlexContainer& fc, const FlexItem& item, const FlexLine& line) {
  float outer_main = item.target_main_size + fc.main_margins(item);
  float main_start =
      fc.main_reverse ? fc.inner_main - item.main_offset - outer_main : item.main_offset;
  main_start += fc.row ? item.margin.left : item.margin.top;
  float outer_cross = item.cross_size + fc.cross_margins(item);
  float cross = line.cross_offset + item.cross_offset;
  float cross_start = fc.wrap_reverse ? fc.inner_cross - cross - outer_cross : cross;
  cross_start += fc.row ? item.margin.top : item.margin.left;
  Point content{fc.box.border.left + fc.box.padding.left, fc.box.border.top + fc.box.padding.top};
  return fc.row ? Point{content.x + main_start, content.y + cross_start}
                : Point{content.x + cross_start, content.y + main_start};
}

// https://www.w3.org/TR/css-flexbox-1/#abspos-items
// "The static position of an absolutely-positioned child of a flex container is determined such
// that the child is positioned as if it were the sole flex item in the flex container".
StaticPosition static_position(const FlexContainer& fc, const Style& child) {
  // https://www.w3.org/TR/css-flexbox-1/#valdef-justify-content-space-around
  // "If the leftover free-space is negative or there is only a single flex item on the line, this
  // value is identical to center": the sole item is centred even where it overflows, unlike the
  // safe fallback that keeps an overflowing in-flow item at the start.
  std::optional<AlignContent> justify = fc.style->justify_content;
  if (justify == AlignContent::SpaceAround || justify == AlignContent::SpaceEvenly) {
    justify = AlignContent::Center;
  }
  // The share of the free space a sole item is given before it.
  float main = distribute_content(justify, 1, 1, fc.main_reverse).leading;
  if (fc.main_reverse) main = 1 - main;
  float cross = 0;
  switch (child.align_self.value_or(fc.style->align_items.value_or(AlignItems::Stretch))) {
    case AlignItems::FlexEnd:
      cross = 1;
      break;
    case AlignItems::Center:
      cross = 0.5f;
      break;
    // AD-HOC: with no baseline to share, baseline places the child at the start, as start does,
    // as browsers place it.
    case AlignItems::Start:
    case AlignItems::Baseline:
      cross = fc.wrap_reverse ? 1 : 0;
      break;
    case AlignItems::End:
      cross = fc.wrap_reverse ? 0 : 1;
      break;
    default:
      break;
  }
  if (fc.wrap_reverse) cross = 1 - cross;
  Point content{fc.box.border.left + fc.box.padding.left, fc.box.border.top + fc.box.padding.top};
  Point share = fc.row ? Point{main, cross} : Point{cross, main};
  Size<float> inner{fc.row ? fc.inner_main : fc.inner_cross,
                    fc.row ? fc.inner_cross : fc.inner_main};
  return {{content.x + share.x * inner.width, content.y + share.y * inner.height}, share};
}

}  // namespace

const FlexLine* baseline_line(const FlexContainer& fc) {
  if (fc.lines.empty()) return nullptr;
  // AD-HOC: the standard takes the first line, which wrap-reverse puts at the far edge; browsers
  // take the line at the near edge.
  const FlexLine& line = fc.wrap_reverse ? fc.lines.back() : fc.lines.front();
  return line.begin < line.end ? &line : nullptr;
}

std::size_t startmost_item(const FlexContainer& fc, const FlexLine& line) {
  // AD-HOC: the item nearest the line's top or left edge, as browsers take it, which in a
  // row-reverse or column-reverse container is the last one.
  return fc.main_reverse ? line.end - 1 : line.begin;
}

std::optional<float> container_baseline(const FlexContainer& fc) {
  // https://www.w3.org/TR/css-flexbox-1/#flex-baselines
  // "If any of the flex items on the flex container's first line participate in baseline
  // alignment, the flex container's main-axis baseline is the baseline of those flex items.
  // Otherwise, if the flex container has at least one flex item, the flex container's main-axis
  // baseline is the alignment baseline of the startmost flex item. (If that item has no
  // alignment baseline parallel to the flex container's main axis, then one is first synthesized
  // from its border edges.)"
  const FlexLine* from = baseline_line(fc);
  if (!from) return std::nullopt;
  const FlexLine& line = *from;
  if (line.has_baseline_items) {
    for (std::size_t i = line.begin; i < line.end; ++i) {
      const FlexItem& item = fc.items[i];
      if (participates_in_baseline_alignment(fc, item)) {
        Point at = item_position(fc, item, line);
        return at.y - item.margin.top + item.baseline_offset;
      }
    }
  }
  const FlexItem& first = fc.items[startmost_item(fc, line)];
  Point at = item_position(fc, first, line);
  float height = fc.row ? first.cross_size : first.target_main_size;
  return at.y + first.baseline.value_or(height);
}

// Steps 5 to 16: the lines, the items' sizes and their places in the lines.
void lay_out_lines(LayoutContext& ctx, FlexContainer& fc) {
  collect_flex_items_into_flex_lines(fc);
  fit_column_to_its_lines(fc);
  for (FlexLine& line : fc.lines) resolve_flexible_lengths(ctx, fc, line);
  bound_min_content_readers(ctx, fc, true);
  determine_hypothetical_cross_size(ctx, fc);
  calculate_cross_size_of_each_flex_line(fc);
  handle_align_content_stretch(fc);
  determine_used_cross_size_of_each_item(fc);
  fit_column_items_to_their_lines(ctx, fc);
  measure_startmost_baseline(ctx, fc);
  distribute_remaining_free_space(fc);
  resolve_cross_axis_auto_margins(fc);
  align_items_along_cross_axis(fc);
  determine_container_cross_size(fc);
  align_flex_lines(fc);
}

}  // namespace flex

float row_content_height(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                         const BoxModel& box, const StyledSizes& styled) {
  using namespace flex;
  FlexContainer fc = generate_flex_items(ctx, node, in, box, styled);
  determine_available_space(fc);
  determine_flex_base_size_and_hypothetical_main_size(ctx, fc);
  determine_main_size_of_container(ctx, fc);
  lay_out_lines(ctx, fc);
  // Each line is as tall as its items' margin boxes, those aligned by their baselines from the
  // line's top edge; other alignment inside the lines and between them moves nothing further,
  // and auto margins count as zero, not as what they took from or gave to the line.
  float lines = fc.cross_gap * static_cast<float>(fc.lines.empty() ? 0 : fc.lines.size() - 1);
  for (const FlexLine& line : fc.lines) {
    float extent = 0;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      const FlexItem& item = fc.items[i];
      float outer = item.cross_size + item.box.margin_height();
      if (item.align_self == AlignItems::Baseline) outer += item.cross_offset;
      extent = std::max(extent, outer);
    }
    lines += extent;
  }
  return lines + box.pb_height();
}

float wrapped_column_height(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                            const BoxModel& box, const StyledSizes& styled, float break_at) {
  using namespace flex;
  FlexContainer fc = generate_flex_items(ctx, node, in, box, styled);
  determine_available_space(fc);
  determine_flex_base_size_and_hypothetical_main_size(ctx, fc);
  fc.inner_main = non_negative(break_at - fc.pb_main());
  collect_flex_items_into_flex_lines(fc);
  return longest_line(fc) + fc.pb_main();
}

LayoutOutput layout_flex_container(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                                   const BoxModel& box, const StyledSizes& styled) {
  using namespace flex;
  Size<float> pb = box.pb();
  if (in.run_mode == RunMode::ComputeSize && in.known.width && in.known.height &&
      !in.want_baseline) {
    return {{*in.known.width, *in.known.height}, std::nullopt};
  }
  FlexContainer fc = generate_flex_items(ctx, node, in, box, styled);
  determine_available_space(fc);
  determine_flex_base_size_and_hypothetical_main_size(ctx, fc);
  determine_main_size_of_container(ctx, fc);
  // A size asked at a known cross size is settled by the main size: the later steps only place
  // the items inside it (and find the baseline, which was not asked for). A wrapping column's
  // lines may still make it shorter.
  const bool lines_set_main = !fc.row && fc.wrap && !fc.main(fc.inner);
  if (in.run_mode == RunMode::ComputeSize && !in.want_baseline && fc.cross(fc.inner) &&
      !lines_set_main) {
    Size<float> size;
    fc.main(size) = fc.inner_main + fc.main(pb);
    fc.cross(size) = *fc.cross(fc.inner) + fc.cross(pb);
    bound_min_content_readers(ctx, fc, false);
    return {size, std::nullopt};
  }
  lay_out_lines(ctx, fc);

  Size<float> size;
  fc.main(size) = fc.inner_main + fc.main(pb);
  fc.cross(size) = fc.inner_cross + fc.cross(pb);
  LayoutOutput out{size, container_baseline(fc)};
  if (in.run_mode == RunMode::ComputeSize) return out;

  Size<OptF> inner{size.width - pb.width, size.height - pb.height};
  for (const FlexLine& line : fc.lines) {
    for (std::size_t i = line.begin; i < line.end; ++i) {
      const FlexItem& item = fc.items[i];
      LayoutInput child;
      child.run_mode = RunMode::PerformLayout;
      fc.main(child.known) = item.target_main_size;
      fc.cross(child.known) = item.cross_size;
      child.parent_size = fc.percentage_basis();
      child.available = {AvailableSpace::definite(*inner.width),
                         AvailableSpace::definite(*inner.height)};
      // A height that is the item's own, its content's clamped by its limits, stays one its
      // content gave it, not one given to it (a grid's auto rows keep their content's sizes in
      // it): that of an item a row does not stretch, its hypothetical cross size, and that of an
      // item of a column of unknown height that kept its content-based hypothetical main size
      // (unless a ratio made that of a width it no longer has). A height of its own that does
      // not resolve behaves as auto. Any other height a column of unknown height gives an item
      // is its used size, definite only as `indefinite_flexed_height` tells.
      // AD-HOC: a row's item with a ratio, measured at a height of its own, that its line
      // stretches no further keeps that height as its own, as browsers keep it: percentages
      // inside it still resolve against the height its ratio makes.
      const bool own_height = fc.row ? !stretched(fc, item) || keeps_ratio_height(fc, item)
                                     : !fc.definite.height && !fc.wrap && item.content_based &&
                                           !item.ratio && !item.styled.size.height &&
                                           item.target_main_size == item.hypothetical_main_size;
      if (own_height) {
        child.known.height.reset();
        child.available.height = fc.available.height;
      } else {
        child.indefinite_height = indefinite_flexed_height(fc, item);
      }
      compute_node_layout(ctx, item.node, child);
      Point at = item_position(fc, item, line);
      Point shift = relative_offset(*item.style, fc.percentage_basis());
      ctx.layout(item.node).location = {at.x + shift.x, at.y + shift.y};
    }
  }
  for (NodeHandle child : fc.absolute_children) {
    layout_absolute_child(ctx, child, size, box, std::nullopt,
                          static_position(fc, ctx.style(child)));
  }
  return out;
}

// A row sizes its main axis only, at a height given to it for the purpose; a column takes the
// largest outer width among its items, each asked for its width alone, as the cross size of its
// one line.
LayoutOutput flex_container_width(LayoutContext& ctx, NodeHandle node, LayoutInput in,
                                  const BoxModel& box, const StyledSizes& styled) {
  using namespace flex;
  Size<float> pb = box.pb();
  if (in.known.width) return {{non_negative(*in.known.width - pb.width) + pb.width, pb.height}, {}};
  in.width_only = false;
  const FlexDirection direction = ctx.style(node).flex_direction;
  if (direction == FlexDirection::Row || direction == FlexDirection::RowReverse) {
    in.known.height = 0;
    return layout_flex_container(ctx, node, in, box, styled);
  }
  FlexContainer fc = generate_flex_items(ctx, node, in, box, styled);
  determine_available_space(fc);
  for (FlexItem& item : fc.items) {
    LayoutInput ask;
    ask.run_mode = RunMode::ComputeSize;
    ask.width_only = true;
    ask.known.width = definite_cross_size(fc, item);
    ask.parent_size = fc.percentage_basis();
    ask.available.width = fc.available.width;
    item.hypothetical_cross_size = compute_node_layout(ctx, item.node, ask).size.width;
  }
  collect_flex_items_into_flex_lines(fc);
  calculate_cross_size_of_each_flex_line(fc);
  determine_container_cross_size(fc);
  return {{fc.inner_cross + pb.width, pb.height}, std::nullopt};
}

}  // namespace engine_core::layout::detail
