// Runs the grid layout algorithm: the explicit grid, placement, track sizing in both axes,
// alignment, then lays out the items in their areas and places the absolutely positioned
// children.
#include "engine-core/src/layout/grid/grid.h"

namespace engine_core::layout::detail {

namespace grid {

namespace {

// https://www.w3.org/TR/css-grid-1/#grid-item-sizing
// normal: "If the grid item has no preferred aspect ratio, and no natural size in the relevant
// axis (if it is a replaced element), the grid item is sized as for align-self: stretch.
// Otherwise, the grid item is sized consistent with the size calculation rules for block-level
// elements for the corresponding axis": an auto width still fills the area, an auto height comes
// from the ratio and sits at the start. The flex-relative keywords mean start and end here.
AlignItems fold_self_alignment(std::optional<AlignItems> own, std::optional<AlignItems> container,
                               bool block_axis_with_ratio, bool baseline_allowed) {
  AlignItems a = own                     ? *own
                 : container             ? *container
                 : block_axis_with_ratio ? AlignItems::Start
                                         : AlignItems::Stretch;
  if (a == AlignItems::FlexStart) a = AlignItems::Start;
  if (a == AlignItems::FlexEnd) a = AlignItems::End;
  if (a == AlignItems::Baseline && !baseline_allowed) a = AlignItems::Start;
  return a;
}

float align_offset(AlignItems a, float free) {
  switch (a) {
    case AlignItems::End:
      return free;
    case AlignItems::Center:
      return free / 2;
    default:
      return 0;
  }
}

struct ItemBox {
  Point at;  // border box, relative to the container's border box
  Size<float> size;
  std::optional<float> baseline;
};

// https://www.w3.org/TR/css-grid-1/#grid-item-sizing
// https://www.w3.org/TR/css-align-3/#justify-self-property
// Lays the item out in its grid area and aligns it there.
ItemBox lay_out_item(LayoutContext& ctx, const GridContainer& gc, const GridItem& item,
                     RunMode mode) {
  float area_w = area_size(gc, item, Axis::Column);
  float area_h = area_size(gc, item, Axis::Row);
  Point origin{gc.box.border.left + gc.box.padding.left +
                   gc.columns[static_cast<std::size_t>(item.column.start)].position,
               gc.box.border.top + gc.box.padding.top +
                   gc.rows[static_cast<std::size_t>(item.row.start)].position};
  const Style& s = *item.style;
  BoxModel box = resolve_box(s, area_w);
  Size<OptF> area{area_w, area_h};
  StyledSizes styled = resolve_styled_sizes(s, area, box);
  LayoutInput in;
  in.run_mode = mode;
  in.want_baseline = mode == RunMode::ComputeSize;
  in.parent_size = area;
  in.available = {AvailableSpace::definite(area_w), AvailableSpace::definite(area_h)};
  bool stretch_w = item.justify == AlignItems::Stretch &&
                   s.size.width.unit == Dimension::Unit::Auto && !box.margin_auto.left &&
                   !box.margin_auto.right;
  bool stretch_h = item.align == AlignItems::Stretch &&
                   s.size.height.unit == Dimension::Unit::Auto && !box.margin_auto.top &&
                   !box.margin_auto.bottom;
  if (stretch_w) {
    in.known.width =
        clamp_size(area_w - box.margin_width(), styled.min.width, styled.max.width, box.pb_width());
  }
  if (stretch_h) {
    in.known.height = clamp_size(area_h - box.margin_height(), styled.min.height, styled.max.height,
                                 box.pb_height());
  }
  LayoutOutput out = compute_node_layout(ctx, item.node, in);

  // Auto margins take the free space first; otherwise the self-alignment keyword places the
  // margin box.
  auto axis_position = [](float area_size, float size, float m_start, float m_end, bool a_start,
                          bool a_end, AlignItems align, float shim) {
    float free = area_size - size - m_start - m_end;
    if (a_start || a_end) {
      float room = std::max(free, 0.0f);
      if (a_start && a_end) return m_start + room / 2;
      return a_start ? m_start + room : m_start;
    }
    if (align == AlignItems::Baseline) return m_start + shim;
    return m_start + align_offset(align, free);
  };
  ItemBox r;
  r.size = out.size;
  r.baseline = out.first_baseline;
  r.at.x = origin.x + axis_position(area_w, out.size.width, box.margin.left, box.margin.right,
                                    box.margin_auto.left, box.margin_auto.right, item.justify, 0);
  r.at.y = origin.y + axis_position(area_h, out.size.height, box.margin.top, box.margin.bottom,
                                    box.margin_auto.top, box.margin_auto.bottom, item.align,
                                    item.baseline_shim);
  return r;
}

bool has_percentages(const std::vector<GridTrack>& tracks, LengthPercentage gap) {
  if (gap.unit == LengthPercentage::Unit::Percent) return true;
  for (const GridTrack& t : tracks) {
    if (t.given.min.kind == MinTrackSizing::Kind::Percent ||
        t.given.max.kind == MaxTrackSizing::Kind::Percent ||
        t.given.max.kind == MaxTrackSizing::Kind::FitContentPercent) {
      return true;
    }
  }
  return false;
}

float sum_tracks(const std::vector<GridTrack>& tracks, float gap) {
  float sum = 0;
  int open = 0;
  for (const GridTrack& t : tracks) {
    if (t.collapsed) continue;
    sum += t.base;
    ++open;
  }
  return sum + gap * static_cast<float>(std::max(open - 1, 0));
}

}  // namespace

}  // namespace grid

LayoutOutput layout_grid_container(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                                   const BoxModel& box, const StyledSizes& styled) {
  using namespace grid;
  if (in.run_mode == RunMode::ComputeSize && in.known.width && in.known.height &&
      !in.want_baseline) {
    return {{*in.known.width, *in.known.height}, std::nullopt};
  }
  GridContainer gc;
  gc.node = node;
  gc.style = &ctx.style(node);
  gc.input = &in;
  gc.box = box;
  gc.styled = styled;
  const Style& s = *gc.style;
  Size<float> pb = box.pb();
  gc.inner = {in.known.width ? OptF(non_negative(*in.known.width - pb.width)) : std::nullopt,
              in.known.height ? OptF(non_negative(*in.known.height - pb.height)) : std::nullopt};
  gc.column_gap = resolve_or_zero(s.gap.width, gc.inner.width);
  gc.row_gap = resolve_or_zero(s.gap.height, gc.inner.height);

  // https://www.w3.org/TR/css-grid-1/#grid-items
  for (NodeHandle child : ctx.children(node)) {
    const Style& cs = ctx.style(child);
    if (cs.display == Display::None) {
      if (in.run_mode == RunMode::PerformLayout) hide_subtree(ctx, child);
      continue;
    }
    if (cs.position == Position::Absolute) {
      gc.absolute_children.push_back(child);
      continue;
    }
    GridItem item;
    item.node = child;
    item.style = &cs;
    item.ratio = aspect_ratio(cs);
    item.justify = fold_self_alignment(cs.justify_self, s.justify_items, false, false);
    item.align = fold_self_alignment(cs.align_self, s.align_items, item.ratio.has_value(), true);
    gc.items.push_back(item);
  }

  // https://www.w3.org/TR/css-grid-1/#explicit-grids
  auto inner_bound = [&](OptF outer, float axis_pb) {
    return outer ? OptF(non_negative(*outer - axis_pb)) : std::nullopt;
  };
  ExplicitTracks columns = expand_template(s.grid_template_columns, gc.inner.width,
                                           inner_bound(styled.max.width, pb.width),
                                           inner_bound(styled.min.width, pb.width), gc.column_gap);
  ExplicitTracks rows = expand_template(s.grid_template_rows, gc.inner.height,
                                        inner_bound(styled.max.height, pb.height),
                                        inner_bound(styled.min.height, pb.height), gc.row_gap);
  // https://www.w3.org/TR/css-grid-1/#placement
  place_grid_items(gc, columns, rows);

  // https://www.w3.org/TR/css-grid-1/#algo-overview
  // "1. First, the track sizing algorithm is used to resolve the sizes of the grid columns."
  auto indefinite = [](AvailableSpace a) {
    return a.kind == AvailableSpace::Kind::MinContent ? a : AvailableSpace::max_content();
  };
  AvailableSpace column_space =
      gc.inner.width ? AvailableSpace::definite(*gc.inner.width) : indefinite(in.available.width);
  run_track_sizing_algorithm(ctx, gc, Axis::Column, column_space);
  float inner_width =
      gc.inner.width.value_or(clamp_size(sum_tracks(gc.columns, gc.column_gap) + pb.width,
                                         styled.min.width, styled.max.width, pb.width) -
                              pb.width);
  align_tracks(gc, Axis::Column, inner_width);

  // "2. Next, the track sizing algorithm resolves the sizes of the grid rows." Baseline-aligned
  // items bring their shims into the rows' contributions.
  // AD-HOC: step 3's second pass over the columns (for items whose min-content width depends on
  // the rows) is skipped: leaves have no content whose width could depend on a height.
  compute_baseline_shims(ctx, gc);
  AvailableSpace row_space = gc.inner.height ? AvailableSpace::definite(*gc.inner.height)
                                             : indefinite(in.available.height);
  run_track_sizing_algorithm(ctx, gc, Axis::Row, row_space);
  float inner_height =
      gc.inner.height.value_or(clamp_size(sum_tracks(gc.rows, gc.row_gap) + pb.height,
                                          styled.min.height, styled.max.height, pb.height) -
                               pb.height);
  // https://www.w3.org/TR/css-grid-1/#track-sizes
  // "If the size of the grid container depends on the size of its tracks, then the <percentage>
  // must be treated as auto, for the purpose of calculating the intrinsic sizes of the grid
  // container and then resolve against that resulting grid container size for the purpose of
  // laying out the grid and its items."
  if (!gc.inner.height && in.run_mode == RunMode::PerformLayout &&
      has_percentages(gc.rows, s.gap.height)) {
    gc.inner.height = inner_height;
    gc.row_gap = resolve_or_zero(s.gap.height, gc.inner.height);
    run_track_sizing_algorithm(ctx, gc, Axis::Row, AvailableSpace::definite(inner_height));
  }
  // "4. Finally, the grid container's ... content-distribution properties align the tracks."
  align_tracks(gc, Axis::Row, inner_height);

  Size<float> size{inner_width + pb.width, inner_height + pb.height};
  LayoutOutput out{size, std::nullopt};
  if (const GridItem* first = baseline_item(gc)) {
    ItemBox b = lay_out_item(ctx, gc, *first, RunMode::ComputeSize);
    out.first_baseline = b.at.y + b.baseline.value_or(b.size.height);
  }
  if (in.run_mode == RunMode::ComputeSize) return out;

  for (const GridItem& item : gc.items) {
    ItemBox b = lay_out_item(ctx, gc, item, RunMode::PerformLayout);
    float area_w = area_size(gc, item, Axis::Column);
    float area_h = area_size(gc, item, Axis::Row);
    Point shift = relative_offset(*item.style, {area_w, area_h});
    ctx.layout(item.node).location = {b.at.x + shift.x, b.at.y + shift.y};
  }

  // https://www.w3.org/TR/css-grid-1/#abspos-items
  // "the containing block of an absolutely-positioned descendant of a grid container is its grid
  // area if its grid-placement properties name lines, and the padding edges otherwise."
  Point content{box.border.left + box.padding.left, box.border.top + box.padding.top};
  for (NodeHandle child : gc.absolute_children) {
    const Style& cs = ctx.style(child);
    auto cols =
        resolve_absolute_lines(cs.grid_column, gc.explicit_column_start, gc.explicit_column_count,
                               static_cast<int>(gc.columns.size()));
    auto rws = resolve_absolute_lines(cs.grid_row, gc.explicit_row_start, gc.explicit_row_count,
                                      static_cast<int>(gc.rows.size()));
    std::optional<ContainingArea> area;
    if (cols.start || cols.end || rws.start || rws.end) {
      auto start_edge = [&](Axis a, std::optional<int> line, float padding_edge, float origin) {
        return line ? origin + line_position(gc, a, *line) : padding_edge;
      };
      auto end_edge = [&](Axis a, std::optional<int> line, float padding_edge, float origin) {
        if (!line) return padding_edge;
        const auto& tracks = gc.tracks(a);
        if (*line == 0 || tracks.empty()) return origin + line_position(gc, a, *line);
        const GridTrack& before = tracks[static_cast<std::size_t>(*line - 1)];
        return origin + before.position + before.base;
      };
      float x0 = start_edge(Axis::Column, cols.start, box.border.left, content.x);
      float x1 = end_edge(Axis::Column, cols.end, size.width - box.border.right, content.x);
      float y0 = start_edge(Axis::Row, rws.start, box.border.top, content.y);
      float y1 = end_edge(Axis::Row, rws.end, size.height - box.border.bottom, content.y);
      area = ContainingArea{{x0, y0}, {non_negative(x1 - x0), non_negative(y1 - y0)}};
    }
    // "The static position of an absolutely-positioned child of a grid container is determined
    // as if it were the sole grid item in a grid area whose edges coincide with the padding edges
    // of the grid container."
    auto static_position = [&](Size<float> outer) {
      AlignItems j = fold_self_alignment(cs.justify_self, s.justify_items, true, false);
      AlignItems a = fold_self_alignment(cs.align_self, s.align_items, true, false);
      float padding_w = size.width - box.border.left - box.border.right;
      float padding_h = size.height - box.border.top - box.border.bottom;
      return Point{box.border.left + align_offset(j, padding_w - outer.width),
                   box.border.top + align_offset(a, padding_h - outer.height)};
    };
    layout_absolute_child(ctx, child, size, box, area, static_position);
  }
  return out;
}

}  // namespace engine_core::layout::detail
