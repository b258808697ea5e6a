// Runs the grid layout algorithm: the explicit grid, placement, track sizing in both axes,
// alignment, then lays out the items in their areas and places the absolutely positioned
// children.
#include "engine-core/src/layout/grid/grid.h"

namespace engine_core::layout::detail {

namespace grid {

namespace {

// The flex-relative keywords mean start and end here; `normal` stretches an item, and places
// an absolutely positioned child at the start.
AlignItems fold_self_alignment(std::optional<AlignItems> own, std::optional<AlignItems> container,
                               AlignItems normal, bool baseline_allowed) {
  AlignItems a = own ? *own : container ? *container : normal;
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
  bool stretch_w = stretches_width(item, box, area_h);
  bool stretch_h = stretches_height(item, box, area_w, stretch_w);
  if (stretch_w) {
    in.known.width = stretched_size(item, Axis::Column, area_w, styled, box,
                                    stretch_h || styled.size.height.has_value());
  }
  if (stretch_h) {
    in.known.height = stretched_size(item, Axis::Row, area_h, styled, box,
                                     stretch_w || styled.size.width.has_value());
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

// Whether tracks sized in an indefinite space come out otherwise once the container's size is
// known: percentages resolve against it, and flexible tracks find their fraction in it.
bool sized_again_in_known_space(const std::vector<GridTrack>& tracks, LengthPercentage gap) {
  if (gap.unit == LengthPercentage::Unit::Percent) return true;
  for (const GridTrack& t : tracks) {
    if (t.given.min.kind == MinTrackSizing::Kind::Percent ||
        t.given.max.kind == MaxTrackSizing::Kind::Percent ||
        t.given.max.kind == MaxTrackSizing::Kind::FitContentPercent ||
        t.given.max.kind == MaxTrackSizing::Kind::Fraction) {
      return true;
    }
  }
  return false;
}

float sum_tracks(const std::vector<GridTrack>& tracks, float gap) {
  float sum = 0;
  long open = 0;
  for (const GridTrack& t : tracks) {
    if (t.collapsed) continue;
    sum += t.base * static_cast<float>(t.repeat);
    open += t.repeat;
  }
  return sum + gap * static_cast<float>(std::max(open - 1, 0L));
}

// The content box's size in one axis once its tracks are sized: the definite size, or the
// tracks' sum clamped by the container's minimum and maximum.
float inner_size(const GridContainer& gc, Axis axis) {
  bool columns = axis == Axis::Column;
  OptF definite = columns ? gc.inner.width : gc.inner.height;
  if (definite) return *definite;
  float pb = columns ? gc.box.pb_width() : gc.box.pb_height();
  return clamp_size(sum_tracks(gc.tracks(axis), gc.gap(axis)) + pb,
                    columns ? gc.styled.min.width : gc.styled.min.height,
                    columns ? gc.styled.max.width : gc.styled.max.height, pb) -
         pb;
}

// Sizes the rows in `space` and aligns them; returns the content box's height.
float size_rows(LayoutContext& ctx, GridContainer& gc, AvailableSpace space,
                bool keep_contributions) {
  run_track_sizing_algorithm(ctx, gc, Axis::Row, space, keep_contributions);
  float inner_height = inner_size(gc, Axis::Row);
  // "4. Finally, the grid container's ... content-distribution properties align the tracks."
  align_tracks(gc, Axis::Row, inner_height);
  return inner_height;
}

// The container's content height is known from here on: percentages of it resolve.
void keep_height(GridContainer& gc, float inner_height) {
  gc.inner.height = inner_height;
  gc.row_gap = resolve_or_zero(gc.style->gap.height, inner_height);
}

// https://www.w3.org/TR/css-grid-1/#track-sizes
// "If the size of the grid container depends on the size of its tracks, then the <percentage>
// must be treated as auto, for the purpose of calculating the intrinsic sizes of the grid
// container and then resolve against that resulting grid container size for the purpose of
// laying out the grid and its items."
// AD-HOC: flexible rows are sized again in that height too, as browsers size them: where the
// flex factors sum below 1, the fraction found in the height is smaller than the one the
// content gave, and the rows take that share of it. The columns are sized again from the rows
// before this, as the container's intrinsic height found them, as browsers size them too. The
// first baseline comes from the rows the items are laid out in, so it is found after this as
// well.
void size_rows_in_own_height(LayoutContext& ctx, GridContainer& gc, float inner_height,
                             GridMemo& memo) {
  const LayoutInput& in = *gc.input;
  if (gc.inner.height || !(in.run_mode == RunMode::PerformLayout || in.want_baseline) ||
      !(in.indefinite_height || sized_again_in_known_space(gc.rows, gc.style->gap.height))) {
    return;
  }
  keep_height(gc, inner_height);
  size_rows(ctx, gc, AvailableSpace::definite(inner_height), false);
  memo.reusable = false;
}

LayoutOutput container_output(LayoutContext& ctx, const GridContainer& gc, Size<float> inner,
                              const GridItem* first) {
  LayoutOutput out{{inner.width + gc.box.pb_width(), inner.height + gc.box.pb_height()},
                   std::nullopt};
  if (first) {
    ItemBox b = lay_out_item(ctx, gc, *first, RunMode::ComputeSize);
    out.first_baseline = b.at.y + b.baseline.value_or(b.size.height);
  }
  return out;
}

void lay_out_and_place(LayoutContext& ctx, const GridContainer& gc, const GridItem& item) {
  ItemBox b = lay_out_item(ctx, gc, item, RunMode::PerformLayout);
  float area_w = area_size(gc, item, Axis::Column);
  float area_h = area_size(gc, item, Axis::Row);
  Point shift = relative_offset(*item.style, {area_w, area_h});
  ctx.layout(item.node).location = {b.at.x + shift.x, b.at.y + shift.y};
}

void lay_out_absolute_children(LayoutContext& ctx, const GridContainer& gc, Size<float> size) {
  const Style& s = *gc.style;
  const BoxModel& box = gc.box;
  // https://www.w3.org/TR/css-grid-1/#abspos-items
  // "the containing block of an absolutely-positioned descendant of a grid container is its grid
  // area if its grid-placement properties name lines, and the padding edges otherwise."
  Point content{box.border.left + box.padding.left, box.border.top + box.padding.top};
  for (NodeHandle child : gc.absolute_children) {
    const Style& cs = ctx.style(child);
    auto kept = [&](Line<std::optional<int>> lines, Axis a) {
      for (std::optional<int>* line : {&lines.start, &lines.end}) {
        if (*line) **line = kept_line(gc.runs(a), **line);
      }
      return lines;
    };
    auto cols =
        kept(resolve_absolute_lines(cs.grid->grid_column, gc.explicit_column_start,
                                    gc.explicit_column_count, grid_track_count(gc, Axis::Column)),
             Axis::Column);
    auto rws = kept(resolve_absolute_lines(cs.grid->grid_row, gc.explicit_row_start,
                                           gc.explicit_row_count, grid_track_count(gc, Axis::Row)),
                    Axis::Row);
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
    // AD-HOC: a child whose placement names lines takes its static position in that grid area
    // instead, where content alignment moved it, as browsers place it: its containing block is
    // the area either way, the padding edges standing in on an axis without lines.
    ContainingArea room =
        area.value_or(ContainingArea{{box.border.left, box.border.top},
                                     {size.width - box.border.left - box.border.right,
                                      size.height - box.border.top - box.border.bottom}});
    AlignItems j = fold_self_alignment(cs.justify_self, s.justify_items, AlignItems::Start, false);
    AlignItems a = fold_self_alignment(cs.align_self, s.align_items, AlignItems::Start, false);
    Point share{align_offset(j, 1), align_offset(a, 1)};
    layout_absolute_child(
        ctx, child, size, box, area,
        {{room.origin.x + share.x * room.size.width, room.origin.y + share.y * room.size.height},
         share});
  }
}

// The tracks' places, to find the ones a re-run of the track sizing algorithm moved.
std::vector<std::pair<float, float>> track_places(const std::vector<GridTrack>& tracks) {
  std::vector<std::pair<float, float>> places;
  places.reserve(tracks.size());
  for (const GridTrack& t : tracks) places.emplace_back(t.position, t.base);
  return places;
}

// Re-sizes one axis with the memoised contributions, resolving again the intrinsic sizes of
// only the tracks holding `stale` items when every item sits in a single track, and flags the
// tracks whose size or position changed.
std::vector<bool> resize_axis(LayoutContext& ctx, GridContainer& gc, Axis axis,
                              AvailableSpace space, const std::vector<std::size_t>& stale) {
  auto before = track_places(gc.tracks(axis));
  bool single = std::all_of(gc.items.begin(), gc.items.end(),
                            [&](const GridItem& item) { return item.span(axis) == 1; });
  std::vector<bool> only(single ? before.size() : 0);
  for (std::size_t i : stale) {
    if (single) only[static_cast<std::size_t>(gc.items[i].span_of(axis).start)] = true;
  }
  run_track_sizing_algorithm(ctx, gc, axis, space, true, single ? &only : nullptr);
  align_tracks(gc, axis, inner_size(gc, axis));
  auto after = track_places(gc.tracks(axis));
  std::vector<bool> moved(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) moved[i] = before[i] != after[i];
  return moved;
}

bool spans_moved(const std::vector<bool>& moved, Line<int> span) {
  for (int i = span.start; i < span.end; ++i) {
    if (moved[static_cast<std::size_t>(i)]) return true;
  }
  return false;
}

// https://www.w3.org/TR/css-grid-2/#algo-grid-sizing
// "3. If the min-content contribution of any grid item has changed based on the row sizes and
// alignment calculated in step 2, re-resolve the sizes of the grid columns with the new
// min-content and max-content contributions (once only)." Only an item whose width may follow
// its height can have changed (see `row_area` in track_sizing.cpp): a ratio, its own or that of
// a box inside it, turns the row's height into a width. Those `measure` names are measured
// again, the others keep what they gave last time. Returns the columns' places before, where
// they moved; where they did not, the columns are left as first sized, which an in-place
// re-layout sizes again.
template <typename Measure>
std::optional<std::vector<std::pair<float, float>>> size_columns_again(LayoutContext& ctx,
                                                                       GridContainer& gc,
                                                                       AvailableSpace space,
                                                                       Measure measure) {
  gc.rows_sized = true;
  bool widened = false;
  for (std::size_t i = 0; gc.any_height_dependent && i < gc.items.size(); ++i) {
    GridItem& item = gc.items[i];
    if (!item.height_dependent) continue;
    if (measure(i)) item.widened_by_rows = measure_columns_in_sized_rows(ctx, gc, space, item);
    widened |= item.widened_by_rows;
  }
  if (!widened) return std::nullopt;
  std::vector<GridTrack> first = gc.columns;
  auto before = track_places(gc.columns);
  run_track_sizing_algorithm(ctx, gc, Axis::Column, space, true);
  align_tracks(gc, Axis::Column, inner_size(gc, Axis::Column));
  if (track_places(gc.columns) != before) return before;
  gc.columns = std::move(first);
  return std::nullopt;
}

// Reads what the item's style and content say of its sizing: its ratio and self-alignment, and
// whether its width may follow its height.
void read_item_style(LayoutContext& ctx, GridContainer& gc, GridItem& item) {
  const Style& container = *gc.style;
  // https://www.w3.org/TR/css-grid-1/#grid-item-sizing
  // normal: "If the grid item has no preferred aspect ratio, and no natural size in the relevant
  // axis (if it is a replaced element), the grid item is sized as for align-self: stretch.
  // Otherwise, the grid item is sized consistent with the size calculation rules for block-level
  // elements for the corresponding axis".
  // AD-HOC: an item with a ratio stretches on a side whose size the other side does not give
  // through the ratio, its width first, as browsers size it: a row's height gives the width of
  // an item whose own width is not stretched, and a column's width the height of one whose is.
  const Style& s = *item.style;
  item.ratio = aspect_ratio(s);
  item.justify =
      fold_self_alignment(s.justify_self, container.justify_items, AlignItems::Stretch, false);
  item.align = fold_self_alignment(s.align_self, container.align_items, AlignItems::Stretch, true);
  item.justify_normal = item.ratio && !s.justify_self && !container.justify_items;
  item.align_normal = item.ratio && !s.align_self && !container.align_items;
  item.height_dependent = item.ratio || !width_free_of_height(ctx, item.node);
  gc.any_height_dependent |= item.height_dependent;
}

GridMemo::Kind child_kind(const Style& s) {
  if (s.display == Display::None) return GridMemo::Kind::Hidden;
  if (s.position == Position::Absolute) return GridMemo::Kind::Absolute;
  return GridMemo::Kind::Item;
}

// Re-lays out a grid from its memo after some children changed, re-running track sizing only
// in the axes whose contributions changed and laying out again only the changed items and
// those whose areas moved. Returns nothing when the memo does not hold for this layout.
std::optional<LayoutOutput> relayout_in_place(LayoutContext& ctx, NodeHandle node,
                                              const LayoutInput& in, GridMemo& m) {
  if (!m.reusable || !(m.input == in) || m.children != ctx.children(node) ||
      !(m.style == ctx.style(node))) {
    return std::nullopt;
  }
  GridContainer& gc = m.gc;
  gc.style = &ctx.style(node);
  gc.input = &in;
  for (GridItem& item : gc.items) item.style = &ctx.style(item.node);

  // Changed children keep their kind and placement, or the grid is placed afresh.
  std::vector<std::size_t> changed;
  for (NodeHandle child : m.changed_children) {
    auto at = std::find(m.children.begin(), m.children.end(), child);
    if (at == m.children.end()) return std::nullopt;
    auto index = static_cast<std::size_t>(at - m.children.begin());
    const Style& cs = ctx.style(child);
    if (child_kind(cs) != m.kinds[index]) return std::nullopt;
    // The runs were cut around the lines the absolutely positioned children named.
    if (m.kinds[index] == GridMemo::Kind::Absolute &&
        !(gc.column_runs.empty() && gc.row_runs.empty())) {
      return std::nullopt;
    }
    if (m.kinds[index] == GridMemo::Kind::Hidden) hide_subtree(ctx, child);
    if (m.kinds[index] != GridMemo::Kind::Item) continue;
    auto item_index = static_cast<std::size_t>(
        std::count(m.kinds.begin(), m.kinds.begin() + static_cast<std::ptrdiff_t>(index),
                   GridMemo::Kind::Item));
    if (cs.grid->grid_column != m.columns_given[item_index] ||
        cs.grid->grid_row != m.rows_given[item_index]) {
      return std::nullopt;
    }
    GridItem& item = gc.items[item_index];
    read_item_style(ctx, gc, item);
    if (item.align == AlignItems::Baseline) return std::nullopt;
    changed.push_back(item_index);
  }
  m.changed_children.clear();

  std::vector<bool> relay(gc.items.size());
  for (std::size_t i : changed) relay[i] = true;
  // The columns are sized first as in a fresh layout, before the rows are known.
  gc.rows_sized = false;
  bool columns_changed = false;
  for (std::size_t i : changed) {
    columns_changed |= remeasure_contributions(ctx, gc, Axis::Column, m.column_space, gc.items[i]);
  }
  std::vector<std::size_t> stale_rows;
  if (columns_changed) {
    std::vector<bool> moved = resize_axis(ctx, gc, Axis::Column, m.column_space, changed);
    bool any_moved = std::find(moved.begin(), moved.end(), true) != moved.end();
    for (std::size_t i = 0; any_moved && i < gc.items.size(); ++i) {
      GridItem& item = gc.items[i];
      if (relay[i] || !spans_moved(moved, item.column)) continue;
      // Its area's width may have changed, and with it the item's height.
      relay[i] = true;
      item.contributions_in(Axis::Row) = {};
      stale_rows.push_back(i);
    }
  }
  bool rows_changed = !stale_rows.empty();
  for (std::size_t i : changed) {
    rows_changed |= remeasure_contributions(ctx, gc, Axis::Row, m.row_space, gc.items[i]);
  }
  if (rows_changed) {
    stale_rows.insert(stale_rows.end(), changed.begin(), changed.end());
    std::vector<bool> moved = resize_axis(ctx, gc, Axis::Row, m.row_space, stale_rows);
    bool any_moved = std::find(moved.begin(), moved.end(), true) != moved.end();
    for (std::size_t i = 0; any_moved && i < gc.items.size(); ++i) {
      relay[i] = relay[i] || spans_moved(moved, gc.items[i].row);
    }
  }
  // Items whose widths follow their heights measure them again in rows that moved; columns that
  // move with them take the fresh layout's steps.
  if (size_columns_again(ctx, gc, m.column_space, [&](std::size_t i) { return relay[i]; })) {
    return std::nullopt;
  }

  const GridItem* first = m.baseline_item ? &gc.items[*m.baseline_item] : nullptr;
  LayoutOutput out =
      container_output(ctx, gc, {inner_size(gc, Axis::Column), inner_size(gc, Axis::Row)}, first);
  for (std::size_t i = 0; i < gc.items.size(); ++i) {
    if (relay[i]) lay_out_and_place(ctx, gc, gc.items[i]);
  }
  lay_out_absolute_children(ctx, gc, out.size);
  return out;
}

}  // namespace

bool stretches_width(const GridItem& item, const BoxModel& box, OptF area_height) {
  const Style& s = *item.style;
  if (item.justify != AlignItems::Stretch || s.size.width.unit != Dimension::Unit::Auto ||
      box.margin_auto.left || box.margin_auto.right) {
    return false;
  }
  if (!item.justify_normal) return true;
  const bool height_stretched_first = area_height && item.align == AlignItems::Stretch &&
                                      !item.align_normal &&
                                      s.size.height.unit == Dimension::Unit::Auto &&
                                      !box.margin_auto.top && !box.margin_auto.bottom;
  return !resolve(s.size.height, area_height) && !height_stretched_first;
}

bool stretches_height(const GridItem& item, const BoxModel& box, OptF area_width,
                      bool width_stretched) {
  const Style& s = *item.style;
  if (item.align != AlignItems::Stretch || s.size.height.unit != Dimension::Unit::Auto ||
      box.margin_auto.top || box.margin_auto.bottom) {
    return false;
  }
  return !item.align_normal || (!resolve(s.size.width, area_width) && !width_stretched);
}

float stretched_size(const GridItem& item, Axis axis, float area, const StyledSizes& styled,
                     const BoxModel& box, bool other_given) {
  const bool columns = axis == Axis::Column;
  SizeLimits limits = columns ? SizeLimits{styled.min.width, styled.max.width}
                              : SizeLimits{styled.min.height, styled.max.height};
  // https://www.w3.org/TR/css-sizing-4/#aspect-ratio-size-transfers
  // Where the ratio gives the other side from this one, that side's limits bound this one too.
  // AD-HOC: only where `normal` stretches the side, an automatic size as browsers treat it; an
  // explicit stretch is a definite size, which the ratio does not bound.
  const bool normal = columns ? item.justify_normal : item.align_normal;
  if (item.ratio && normal && !other_given) {
    limits = columns ? width_limits_through_ratio(styled, box, *item.ratio)
                     : height_limits_through_ratio(styled, box, *item.ratio);
  }
  return clamp_size(area - (columns ? box.margin_width() : box.margin_height()), limits.min,
                    limits.max, columns ? box.pb_width() : box.pb_height());
}

void note_changed_child(GridMemo& memo, NodeHandle child) {
  // Past a few changed children, placing and sizing the grid afresh costs about as much.
  constexpr std::size_t kMostChanged = 64;
  if (memo.changed_children.size() >= kMostChanged) {
    memo.reusable = false;
    return;
  }
  memo.changed_children.push_back(child);
}

}  // namespace grid

LayoutOutput layout_grid_container(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                                   const BoxModel& box, const StyledSizes& styled) {
  using namespace grid;
  if (in.run_mode == RunMode::ComputeSize && in.known.width && in.known.height &&
      !in.want_baseline) {
    return {{*in.known.width, *in.known.height}, std::nullopt};
  }
  if (in.run_mode == RunMode::PerformLayout && ctx.cache(node).grid) {
    if (auto out = relayout_in_place(ctx, node, in, *ctx.cache(node).grid)) return *out;
  }
  auto memo = std::make_shared<GridMemo>();
  GridContainer& gc = memo->gc;
  gc.node = node;
  gc.style = &ctx.style(node);
  gc.input = &in;
  gc.box = box;
  gc.styled = styled;
  gc.stretch_min_height = in.ignore_own_size
                              ? resolve_styled_sizes(*gc.style, in.parent_size, box).min.height
                              : styled.min.height;
  const Style& s = *gc.style;
  Size<float> pb = box.pb();
  gc.inner = {in.known.width ? OptF(non_negative(*in.known.width - pb.width)) : std::nullopt,
              in.known.height ? OptF(non_negative(*in.known.height - pb.height)) : std::nullopt};
  gc.column_gap = resolve_or_zero(s.gap.width, gc.inner.width);
  gc.row_gap = resolve_or_zero(s.gap.height, gc.inner.height);

  // https://www.w3.org/TR/css-grid-1/#grid-items
  bool keep = in.run_mode == RunMode::PerformLayout;
  for (NodeHandle child : ctx.children(node)) {
    const Style& cs = ctx.style(child);
    GridMemo::Kind kind = child_kind(cs);
    if (keep) memo->kinds.push_back(kind);
    if (kind == GridMemo::Kind::Hidden) {
      if (in.run_mode == RunMode::PerformLayout) hide_subtree(ctx, child);
      continue;
    }
    if (kind == GridMemo::Kind::Absolute) {
      gc.absolute_children.push_back(child);
      continue;
    }
    GridItem item;
    item.node = child;
    item.style = &cs;
    read_item_style(ctx, gc, item);
    memo->reusable &= item.align != AlignItems::Baseline;
    if (keep) {
      memo->columns_given.push_back(cs.grid->grid_column);
      memo->rows_given.push_back(cs.grid->grid_row);
    }
    gc.items.push_back(item);
  }

  // https://www.w3.org/TR/css-grid-1/#explicit-grids
  auto inner_bound = [&](OptF outer, float axis_pb) {
    return outer ? OptF(non_negative(*outer - axis_pb)) : std::nullopt;
  };
  ExplicitTracks columns = expand_template(s.grid->grid_template_columns, gc.inner.width,
                                           inner_bound(styled.max.width, pb.width),
                                           inner_bound(styled.min.width, pb.width), gc.column_gap);
  ExplicitTracks rows = expand_template(s.grid->grid_template_rows, gc.inner.height,
                                        inner_bound(styled.max.height, pb.height),
                                        inner_bound(styled.min.height, pb.height), gc.row_gap);
  // https://www.w3.org/TR/css-grid-1/#placement
  std::vector<std::pair<Line<GridPlacement>, Line<GridPlacement>>> absolute_lines;
  for (NodeHandle child : gc.absolute_children) {
    absolute_lines.emplace_back(ctx.style(child).grid->grid_column,
                                ctx.style(child).grid->grid_row);
  }
  place_grid_items(gc, columns, rows, absolute_lines);
  assign_track_sets(gc, Axis::Column);
  assign_track_sets(gc, Axis::Row);
  // AD-HOC: a height the container is given that is not definite (a flexed item of a column
  // whose own height is not) is not there for the tracks until the columns have been sized
  // again from the rows: the rows are sized as for an unknown height first, as browsers size
  // them, and in the given height only for laying out the items.
  const OptF given_height = in.indefinite_height ? gc.inner.height : std::nullopt;
  if (given_height) {
    gc.inner.height.reset();
    gc.row_gap = resolve_or_zero(s.gap.height, std::nullopt);
  }

  // https://www.w3.org/TR/css-grid-1/#algo-overview
  // "1. First, the track sizing algorithm is used to resolve the sizes of the grid columns."
  auto indefinite = [](AvailableSpace a) {
    return a.kind == AvailableSpace::Kind::MinContent ? a : AvailableSpace::max_content();
  };
  memo->column_space =
      gc.inner.width ? AvailableSpace::definite(*gc.inner.width) : indefinite(in.available.width);
  run_track_sizing_algorithm(ctx, gc, Axis::Column, memo->column_space);
  float inner_width = inner_size(gc, Axis::Column);
  align_tracks(gc, Axis::Column, inner_width);

  // "2. Next, the track sizing algorithm resolves the sizes of the grid rows." Baseline-aligned
  // items bring their shims into the rows' contributions.
  compute_baseline_shims(ctx, gc);
  memo->row_space = gc.inner.height ? AvailableSpace::definite(*gc.inner.height)
                                    : indefinite(in.available.height);
  // AD-HOC: a height the container takes from its rows is the one they sum to here, before the
  // columns and rows are sized again from each other, as browsers size it: rows that grow
  // after that overflow it.
  const float rows_height = size_rows(ctx, gc, memo->row_space, false);
  const float inner_height = given_height.value_or(rows_height);

  // Steps 3 and 4; the in-place re-layout repeats them only while the columns stay put.
  std::optional<std::vector<std::pair<float, float>>> before =
      size_columns_again(ctx, gc, memo->column_space, [](std::size_t) { return true; });
  if (before) {
    memo->reusable = false;
    inner_width = inner_size(gc, Axis::Column);
    // "4. If the min-content contribution of any grid item has changed based on the column
    // sizes and alignment calculated in step 3, re-resolve the sizes of the grid rows with the
    // new min-content and max-content contributions (once only)."
    auto after = track_places(gc.columns);
    bool rows_changed = false;
    for (GridItem& item : gc.items) {
      Line<int> span = item.column;
      if (!std::equal(before->begin() + span.start, before->begin() + span.end,
                      after.begin() + span.start)) {
        rows_changed |= remeasure_contributions(ctx, gc, Axis::Row, memo->row_space, item);
      }
    }
    if (rows_changed) {
      // The container keeps the height the rows gave it above: they are sized again, and
      // aligned, in that height.
      if (!gc.inner.height) keep_height(gc, inner_height);
      compute_baseline_shims(ctx, gc);
      size_rows(ctx, gc, AvailableSpace::definite(*gc.inner.height), true);
    }
  }
  size_rows_in_own_height(ctx, gc, inner_height, *memo);

  const GridItem* first = baseline_item(gc);
  LayoutOutput out = container_output(ctx, gc, {inner_width, inner_height}, first);
  if (in.run_mode == RunMode::ComputeSize) return out;

  for (const GridItem& item : gc.items) lay_out_and_place(ctx, gc, item);
  lay_out_absolute_children(ctx, gc, out.size);

  if (first) memo->baseline_item = static_cast<std::size_t>(first - gc.items.data());
  memo->input = in;
  memo->style = s;
  memo->children = ctx.children(node);
  gc.input = nullptr;
  ctx.cache(node).grid = std::move(memo);
  return out;
}

}  // namespace engine_core::layout::detail
