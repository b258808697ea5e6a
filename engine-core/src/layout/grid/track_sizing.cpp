// The grid track sizing algorithm for one axis: initial sizes, intrinsic sizes from the items'
// contributions (spanning items included), maximizing, flexible tracks and stretched auto
// tracks.
#include <algorithm>
#include <cmath>

#include "engine-core/src/layout/grid/grid.h"

namespace engine_core::layout::detail::grid {

namespace {

using MinKind = MinTrackSizing::Kind;
using MaxKind = MaxTrackSizing::Kind;

bool min_is_intrinsic(const GridTrack& t) {
  return t.min.kind == MinKind::Auto || t.min.kind == MinKind::MinContent ||
         t.min.kind == MinKind::MaxContent;
}
bool is_fit_content(const GridTrack& t) {
  return t.max.kind == MaxKind::FitContentLength || t.max.kind == MaxKind::FitContentPercent;
}
bool max_is_intrinsic(const GridTrack& t) {
  return t.max.kind == MaxKind::Auto || t.max.kind == MaxKind::MinContent ||
         t.max.kind == MaxKind::MaxContent || is_fit_content(t);
}
bool max_is_max_content(const GridTrack& t) {
  return t.max.kind == MaxKind::Auto || t.max.kind == MaxKind::MaxContent || is_fit_content(t);
}
bool is_flexible(const GridTrack& t) {
  return t.max.kind == MaxKind::Fraction;
}

// The fit-content() argument, or infinity.
float fit_content_limit(const GridTrack& t) {
  return is_fit_content(t) ? t.max.value : kInfinity;
}

// A fit-content() track whose growth limit has reached its argument "is treated as having a
// fixed sizing function of that argument" while growth limits grow.
bool fit_content_reached(const GridTrack& t) {
  return is_fit_content(t) && !std::isinf(t.limit) && t.limit >= t.max.value;
}

struct Sizing {
  LayoutContext& ctx;
  GridContainer& gc;
  Axis axis;
  AvailableSpace available;
  std::vector<GridTrack>& tracks;
  float gap;
  // The items the intrinsic sizes are resolved from; all of them unless a re-run resolves only
  // some tracks again.
  std::vector<GridItem*> intrinsic_items;
  // Per set of tracks, its place in the shares being worked out (see `share_by_sets`); -1
  // between them.
  std::vector<int> share_of_set;

  // AD-HOC: only the columns are sized under a min- or max-content constraint, when the
  // container's width is being found; rows are sized in the space the container's height gives
  // them, indefinite where it is not known, as browsers size them.
  bool min_constraint() const {
    return axis == Axis::Column && available.kind == AvailableSpace::Kind::MinContent;
  }
  bool max_constraint() const {
    return axis == Axis::Column && available.kind == AvailableSpace::Kind::MaxContent;
  }
  bool under_constraint() const { return min_constraint() || max_constraint(); }

  float gaps_within(const GridItem& item) const {
    Line<int> s = item.span_of(axis);
    int open = 0;
    for (int i = s.start; i < s.end; ++i) open += !tracks[static_cast<std::size_t>(i)].collapsed;
    return gap * static_cast<float>(std::max(open - 1, 0));
  }

  // ---- contributions ----

  // https://www.w3.org/TR/css-grid-2/#algo-grid-sizing
  // The height of the item's row area while the columns are sized: "If calculating the layout
  // of a grid item in this step depends on the available space in the block axis, assume the
  // available space that it would have if any row with a definite max track sizing function had
  // that size and all other rows were infinite"; once the rows are sized, their sizes.
  OptF row_area(const GridItem& item) const {
    if (item.height_dependent && gc.rows_sized) return area_size(gc, item, Axis::Row);
    return definite_row_area(gc, item);
  }

  // The item's outer size in this axis under a min-content or max-content constraint.
  float contribution(GridItem& item, bool min_content, bool ignore_own_size = false) {
    const Style& s = *item.style;
    LayoutInput in;
    in.run_mode = RunMode::ComputeSize;
    in.ignore_own_size = ignore_own_size;
    AvailableSpace constraint =
        min_content ? AvailableSpace::min_content() : AvailableSpace::max_content();
    if (axis == Axis::Column) {
      in.available = {constraint, AvailableSpace::max_content()};
      BoxModel box = resolve_box(s, std::nullopt);
      // An item whose width follows its height is measured in its row area's height, which it
      // fills where it stretches: a ratio then gives the width. Its content's size, for its
      // automatic minimum, is the one at its own height where it has one: only its own width
      // is left aside.
      if (item.height_dependent) {
        const OptF rows = row_area(item);
        if (rows) {
          in.parent_size.height = *rows;
          in.available.height = AvailableSpace::definite(*rows);
        }
        StyledSizes styled = resolve_styled_sizes(s, in.parent_size, box);
        if (rows && stretches_height(item, box, std::nullopt, false)) {
          in.known.height =
              stretched_size(item, Axis::Row, *rows, styled, box, styled.size.width.has_value());
        } else if (ignore_own_size && !item.ratio && styled.size.height) {
          in.known.height = clamp_size(*styled.size.height, styled.min.height, styled.max.height,
                                       box.pb_height());
        }
      }
      return compute_node_layout(ctx, item.node, in).size.width + box.margin_width();
    }
    // Rows are sized once the columns are known: the item is as wide as its column area lets it
    // be. Its content's height, for its automatic minimum, is the one at that same width: only
    // its own height is left aside then.
    float area_width = area_size(gc, item, Axis::Column);
    BoxModel box = resolve_box(s, area_width);
    in.parent_size = {area_width, std::nullopt};
    in.available = {AvailableSpace::definite(area_width), constraint};
    const bool auto_width = s.size.width.unit == Dimension::Unit::Auto;
    if (stretches_width(item, box, std::nullopt)) {
      StyledSizes styled = resolve_styled_sizes(s, in.parent_size, box);
      in.known.width = stretched_size(item, Axis::Column, area_width, styled, box,
                                      styled.size.height.has_value());
    } else if (ignore_own_size && !auto_width) {
      StyledSizes styled = resolve_styled_sizes(s, in.parent_size, box);
      in.known.width = clamp_size(resolve(s.size.width, area_width).value_or(0), styled.min.width,
                                  styled.max.width, box.pb_width());
    }
    return compute_node_layout(ctx, item.node, in).size.height + box.margin_height() +
           item.baseline_shim;
  }
  float min_content(GridItem& item) {
    OptF& memo = item.contributions_in(axis, gc.rows_sized).min_content;
    if (!memo) memo = contribution(item, true);
    return *memo;
  }
  float max_content(GridItem& item) {
    OptF& memo = item.contributions_in(axis, gc.rows_sized).max_content;
    if (!memo) memo = contribution(item, false);
    return *memo;
  }

  // https://www.w3.org/TR/css-grid-1/#min-size-auto
  // The automatic minimum size applies to an item that "spans at least one track in that axis
  // whose min track sizing function is auto, and if that item spans more than one track in that
  // axis, none of those tracks are flexible".
  bool automatic_minimum_applies(const GridItem& item) const {
    Line<int> s = item.span_of(axis);
    bool any_auto = false;
    bool any_flexible = false;
    for (int i = s.start; i < s.end; ++i) {
      const GridTrack& t = tracks[static_cast<std::size_t>(i)];
      any_auto |= t.min.kind == MinKind::Auto;
      any_flexible |= is_flexible(t);
    }
    return any_auto && (s.end - s.start == 1 || !any_flexible);
  }

  // "The minimum contribution of an item is the smallest outer size it can have. Specifically,
  // if the item's computed preferred size behaves as auto or depends on the size of its
  // containing block in the relevant axis, its minimum contribution is the outer size that would
  // result from assuming the item's used minimum size as its preferred size; else the item's
  // minimum contribution is its min-content contribution."
  float minimum_contribution(GridItem& item) {
    OptF& memo = item.contributions_in(axis, gc.rows_sized).minimum;
    if (memo) return *memo;
    const Style& s = *item.style;
    Dimension preferred = axis == Axis::Column ? s.size.width : s.size.height;
    if (preferred.unit == Dimension::Unit::Px) {
      memo = min_content(item);
      return *memo;
    }
    OptF basis = axis == Axis::Column ? std::nullopt : OptF(area_size(gc, item, Axis::Column));
    BoxModel box = resolve_box(s, basis);
    float pb = axis == Axis::Column ? box.pb_width() : box.pb_height();
    float margins = axis == Axis::Column ? box.margin_width() : box.margin_height();
    // A baseline shim is extra margin on the item's top.
    const float shim = axis == Axis::Row ? item.baseline_shim : 0;
    Dimension min = axis == Axis::Column ? s.min_size.width : s.min_size.height;
    float used_min = 0;
    if (min.unit != Dimension::Unit::Auto) {
      used_min = resolve_or_zero(min, std::nullopt);
    } else if (automatic_minimum_applies(item)) {
      // https://www.w3.org/TR/css-grid-1/#content-based-minimum-size
      // The content size suggestion, clamped by the maximum size and, "if the item's spanned
      // tracks all have a fixed max track sizing function", by their sum. A box with a ratio
      // and a definite size on the other axis is at least as large as the ratio makes it.
      used_min = contribution(item, true, true) - margins - shim;
      // The other side resolves against the item's area there: its row area, where its width
      // follows its height (see `row_area`).
      Size<OptF> area{basis, std::nullopt};
      if (axis == Axis::Column && item.height_dependent) area.height = row_area(item);
      StyledSizes styled = resolve_styled_sizes(s, area, box);
      OptF other = axis == Axis::Column ? styled.size.height : styled.size.width;
      if (item.ratio && other) {
        used_min = std::max(used_min, axis == Axis::Column ? *width_from_height(item.ratio, other)
                                                           : *height_from_width(item.ratio, other));
      }
      Dimension max = axis == Axis::Column ? s.max_size.width : s.max_size.height;
      if (OptF m = resolve(max, std::nullopt)) used_min = std::min(used_min, *m);
      Line<int> sp = item.span_of(axis);
      float fixed_sum = gaps_within(item);
      bool all_fixed = true;
      for (int i = sp.start; i < sp.end && all_fixed; ++i) {
        const GridTrack& t = tracks[static_cast<std::size_t>(i)];
        all_fixed = t.max.kind == MaxKind::Length;
        if (all_fixed) fixed_sum += t.max.value;
      }
      if (all_fixed) used_min = std::min(used_min, std::max(fixed_sum - margins, 0.0f));
    }
    memo = std::max(used_min, pb) + margins + shim;
    return *memo;
  }

  // Measures afresh each contribution `before` holds and tells whether any differs from it. One
  // the last run never asked for cannot have steered it; the next run measures it when it asks.
  bool measured_anew_differs(GridItem& item, const GridItem::Contributions& before) {
    bool changed = false;
    if (before.min_content) changed |= *before.min_content != min_content(item);
    if (before.max_content) changed |= *before.max_content != max_content(item);
    if (before.minimum) changed |= *before.minimum != minimum_contribution(item);
    return changed;
  }

  // AD-HOC: where the standard takes an item's limited min- or max-content contribution (an auto
  // minimum under a min- or max-content constraint, step 1 of the spanning items under any
  // constraint), the minimum contribution is taken, as browsers size tracks. An item that may
  // shrink below its content lets the grid's min-content size shrink with it; its max-content
  // contribution reaches auto tracks through their growth limits alone, so a spanning item's
  // content past the fixed limits it spans grows its auto tracks by what their limits lack, not
  // by what their base sizes lack; and the share of a flexible track in an item's content comes
  // from the flex fraction alone.

  // ---- the steps ----

  void initialize_track_sizes() {
    // https://www.w3.org/TR/css-grid-1/#algo-init
    // Percentages against an indefinite size "must be treated as auto".
    OptF basis = axis == Axis::Column ? gc.inner.width : gc.inner.height;
    for (GridTrack& t : tracks) {
      t.min = t.given.min;
      t.max = t.given.max;
      if (t.min.kind == MinKind::Percent) {
        t.min = basis ? MinTrackSizing{MinKind::Length,
                                       percentage_of(non_negative(t.min.value), *basis)}
                      : MinTrackSizing{MinKind::Auto, 0};
      }
      if (t.max.kind == MaxKind::Percent) {
        t.max = basis ? MaxTrackSizing{MaxKind::Length,
                                       percentage_of(non_negative(t.max.value), *basis)}
                      : MaxTrackSizing{MaxKind::Auto, 0};
      }
      if (t.max.kind == MaxKind::FitContentPercent) {
        t.max = basis ? MaxTrackSizing{MaxKind::FitContentLength,
                                       percentage_of(non_negative(t.max.value), *basis)}
                      : MaxTrackSizing{MaxKind::MaxContent, 0};
      }
      if (t.min.kind == MinKind::Length) t.min.value = non_negative(t.min.value);
      if (t.max.kind == MaxKind::Length || t.max.kind == MaxKind::FitContentLength) {
        t.max.value = non_negative(t.max.value);
      }
      if (t.max.kind == MaxKind::Fraction) t.max.value = flex_factor(t.max.value);
      if (t.collapsed) {
        // "collapsed tracks are treated as having a fixed track sizing function of 0px".
        t.min = {MinKind::Length, 0};
        t.max = {MaxKind::Length, 0};
      }
      // "For each track, if the track's min track sizing function is: A fixed sizing function:
      // Resolve to an absolute length and use that size as the track's initial base size. An
      // intrinsic sizing function: Use an initial base size of zero."
      t.base = t.min.kind == MinKind::Length ? t.min.value : 0;
      // "For each track, if the track's max track sizing function is: A fixed sizing function:
      // Resolve to an absolute length and use that size as the track's initial growth limit. An
      // intrinsic sizing function: Use an initial growth limit of infinity. A flexible sizing
      // function: Use an initial growth limit of infinity."
      t.limit = t.max.kind == MaxKind::Length ? t.max.value : kInfinity;
      // "In all cases, if the growth limit is less than the base size, increase the growth limit
      // to match the base size."
      t.limit = std::max(t.limit, t.base);
      t.infinitely_growable = false;
    }
  }

  bool spans_flexible_track(const GridItem& item) const {
    Line<int> s = item.span_of(axis);
    for (int i = s.start; i < s.end; ++i) {
      if (is_flexible(tracks[static_cast<std::size_t>(i)])) return true;
    }
    return false;
  }

  bool spans_growing_flexible_track(const GridItem& item) const {
    Line<int> s = item.span_of(axis);
    for (int i = s.start; i < s.end; ++i) {
      const GridTrack& t = tracks[static_cast<std::size_t>(i)];
      if (is_flexible(t) && t.max.value > 0) return true;
    }
    return false;
  }

  void size_tracks_to_fit_non_spanning_items() {
    // https://www.w3.org/TR/css-grid-1/#algo-single-span-items
    // "For each track with an intrinsic track sizing function and not a flexible sizing
    // function, consider the items in it with a span of 1".
    for (GridItem* each : intrinsic_items) {
      GridItem& item = *each;
      if (item.span(axis) != 1) continue;
      GridTrack& t = tracks[static_cast<std::size_t>(item.span_of(axis).start)];
      if (is_flexible(t) || t.collapsed) continue;
      // "For min-content minimums: ... set its base size to the maximum of the items' min-content
      // contributions, floored at zero. For max-content minimums: ... max-content contributions.
      // For auto minimums: If the track has an auto min track sizing function and the grid
      // container is being sized under a min-/max-content constraint, set the track's base size
      // to the maximum of its items' limited min-/max-content contributions (respectively),
      // floored at zero. Otherwise, set the track's base size to the maximum of its items'
      // minimum contributions, floored at zero."
      switch (t.min.kind) {
        case MinKind::MinContent:
          t.base = std::max(t.base, min_content(item));
          break;
        case MinKind::MaxContent:
          t.base = std::max(t.base, max_content(item));
          break;
        case MinKind::Auto:
          // Under a min- or max-content constraint too, the minimum contribution (the AD-HOC
          // note).
          t.base = std::max(t.base, minimum_contribution(item));
          break;
        default:
          break;
      }
      // "For min-content maximums: ... set its growth limit to the maximum of the items'
      // min-content contributions. For max-content maximums: ... set its growth limit to the
      // maximum of the items' max-content contributions. For fit-content() maximums, furthermore
      // clamp this growth limit by the fit-content() argument."
      float grow_to = -1;
      if (t.max.kind == MaxKind::MinContent) {
        grow_to = min_content(item);
      } else if (max_is_max_content(t)) {
        grow_to = std::min(max_content(item), fit_content_limit(t));
      }
      if (grow_to >= 0) t.limit = std::isinf(t.limit) ? grow_to : std::max(t.limit, grow_to);
    }
    // "In all cases, if a track's growth limit is now less than its base size, increase the
    // growth limit to match the base size."
    for (GridTrack& t : tracks) t.limit = std::max(t.limit, t.base);
  }

  enum class Affects : uint8_t { Base, Limit };
  enum class Beyond : uint8_t { IntrinsicMax, MaxContentMax, All };

  // https://www.w3.org/TR/css-grid-1/#extra-space
  template <typename Filter, typename Contribution>
  void distribute_extra_space(const std::vector<GridItem*>& group,
                              const std::vector<std::size_t>& touched, Affects affects,
                              Filter filter, Contribution contribution, Beyond beyond,
                              bool by_flex_factor) {
    // "1. Maintain separately for each affected track a planned increase, initially set to 0."
    for (std::size_t i : touched) tracks[i].planned_increase.reset();
    std::vector<GridTrack*> affected;
    for (GridItem* item : group) {
      Line<int> s = item->span_of(axis);
      affected.clear();
      float spanned = gaps_within(*item);
      for (int i = s.start; i < s.end; ++i) {
        GridTrack& t = tracks[static_cast<std::size_t>(i)];
        float size = affects == Affects::Base || std::isinf(t.limit) ? t.base : t.limit;
        spanned += size;
        if (!t.collapsed && filter(t)) affected.push_back(&t);
      }
      if (affected.empty()) continue;
      // "2.1 Find the space to distribute: Subtract the corresponding size (base size or growth
      // limit) of every spanned track from the item's size contribution to find the item's
      // remaining size contribution. ... This is the space to distribute. Floor it at zero."
      float space = std::max(contribution(*item) - spanned, 0.0f);
      for (GridTrack* t : affected) t->item_incurred_increase = 0;
      if (space > 0 && by_flex_factor) {
        share_by_flex_factor(affected, space);
      } else if (space > 0) {
        auto affected_size = [&](const GridTrack& t) {
          return affects == Affects::Base || std::isinf(t.limit) ? t.base : t.limit;
        };
        // "2.2 Distribute space up to limits: Find the item-incurred increase for each spanned
        // track with an affected size by: distributing the space equally among such tracks,
        // freezing a track's item-incurred increase as its affected size + item-incurred
        // increase reaches its limit". For growth limits the limit is infinity if the track is
        // infinitely growable, else the growth limit itself, and "the max track sizing function
        // of a fit-content() track is treated as max-content until it reaches the limit
        // specified as the fit-content() argument, after which it is treated as having a fixed
        // sizing function of that argument".
        // AD-HOC: base sizes grow up to the growth limit alone, a fit-content() argument
        // neither capping a track's share nor keeping it out of the space beyond the limits, as
        // browsers size them: a fit-content() track spanned with tracks whose limits smaller
        // items fixed takes what they cannot.
        auto limit_of = [&](const GridTrack& t) {
          if (affects == Affects::Base) return t.limit;
          return t.infinitely_growable ? fit_content_limit(t) : t.limit;
        };
        space = share_by_sets(affected, space, affected_size, limit_of);
        // "2.3 Distribute space beyond limits: If space remains after all tracks are frozen,
        // unfreeze and continue to distribute space to the item-incurred increase of ..." the
        // tracks the kind of contribution names, else all affected tracks.
        if (space > 0) {
          std::vector<GridTrack*> beyond_tracks;
          for (GridTrack* t : affected) {
            bool pick = beyond == Beyond::All ||
                        (beyond == Beyond::IntrinsicMax && max_is_intrinsic(*t)) ||
                        (beyond == Beyond::MaxContentMax && max_is_max_content(*t));
            if (pick) beyond_tracks.push_back(t);
          }
          if (beyond_tracks.empty()) beyond_tracks = affected;
          auto beyond_limit = [&](const GridTrack& t) {
            return affects == Affects::Limit ? fit_content_limit(t) : kInfinity;
          };
          space = share_by_sets(beyond_tracks, space, affected_size, beyond_limit);
          if (space > 0)
            share_out(beyond_tracks, space, affected_size,
                      [](const GridTrack&) { return kInfinity; });
        }
      }
      // "2.4 For each affected track, if the track's item-incurred increase is larger than the
      // track's planned increase set the track's planned increase to that value."
      for (GridTrack* t : affected) {
        t->planned_increase = std::max(t->planned_increase.value_or(0), t->item_incurred_increase);
      }
    }
    // "3. Update the tracks' affected sizes by adding in the planned increase, so that the next
    // round of space distribution will account for the increase. (If the affected size is an
    // infinite growth limit, set it to the track's base size plus the planned increase.)"
    // A track an item affected takes a finite growth limit even when it needed no increase: an
    // item spanning more tracks then grows it only beyond that limit.
    for (std::size_t i : touched) {
      GridTrack& t = tracks[i];
      if (!t.planned_increase) continue;
      if (affects == Affects::Base) {
        t.base += *t.planned_increase;
      } else if (std::isinf(t.limit)) {
        t.limit = t.base + *t.planned_increase;
      } else {
        t.limit += *t.planned_increase;
      }
    }
  }

  // Items crossing flexible tracks grow them "according to the ratios of their flexible sizing
  // functions rather than distributing space equally; and if the sum is less than one,
  // distributing that proportion of space according to the ratios of their flexible sizing
  // functions and the rest equally". Flexible tracks have no growth limit yet, so none freezes.
  // https://www.w3.org/TR/css-grid-2/#algo-spanning-flex-items
  // AD-HOC: factors summing below 1 share out the whole space by their ratios too, as browsers
  // share it; only factors that are all zero share it equally.
  static void share_by_flex_factor(const std::vector<GridTrack*>& subjects, float space) {
    float factor_sum = 0;
    for (const GridTrack* t : subjects) factor_sum += t->max.value;
    for (GridTrack* t : subjects) {
      t->item_incurred_increase += factor_sum > 0 ? space * (t->max.value / factor_sum)
                                                  : space / static_cast<float>(subjects.size());
    }
  }

  // Shares `space` equally among `subjects`, freezing each at its limit; returns what is left.
  template <typename SizeOf, typename LimitOf>
  float share_out(const std::vector<GridTrack*>& subjects, float space, SizeOf size_of,
                  LimitOf limit_of) {
    std::vector<GridTrack*> open;
    long weight = 0;  // a run's track counts once for each of its repetitions
    for (GridTrack* t : subjects) {
      if (size_of(*t) + t->item_incurred_increase < limit_of(*t)) {
        open.push_back(t);
        weight += t->repeat;
      }
    }
    while (space > 1e-6f && !open.empty()) {
      float share = space / static_cast<float>(weight);
      std::vector<GridTrack*> still;
      weight = 0;
      for (GridTrack* t : open) {
        float room = limit_of(*t) - (size_of(*t) + t->item_incurred_increase);
        float give = std::min(share, room);
        t->item_incurred_increase += give;
        space -= give * static_cast<float>(t->repeat);
        if (give < share || room - give <= 0) continue;
        still.push_back(t);
        weight += t->repeat;
      }
      if (still.size() == open.size()) break;  // nobody froze: everything was given out
      open = std::move(still);
    }
    return std::max(space, 0.0f);
  }

  // AD-HOC: space shared equally among tracks goes to the sets of tracks that grow as one (see
  // `assign_track_sets`), those with the least room first, each taking its share of what is
  // left or its room, as browsers share it: a set that fills up leaves what it cannot take to
  // the sets after it, never to those before. Where every set is a single track this is
  // sharing equally, freezing each at its limit. Returns what is left.
  template <typename SizeOf, typename LimitOf>
  float share_by_sets(const std::vector<GridTrack*>& subjects, float space, SizeOf size_of,
                      LimitOf limit_of) {
    if (share_of_set.empty()) return share_out(subjects, space, size_of, limit_of);
    struct Share {
      int set = 0;
      std::vector<GridTrack*> tracks;
      long count = 0;  // tracks, counting every repetition of a run
      float room = 0;  // up to their limits
    };
    std::vector<Share> shares;
    long remaining = 0;
    for (GridTrack* t : subjects) {
      int& index = share_of_set[static_cast<std::size_t>(t->set)];
      if (index < 0) {
        index = static_cast<int>(shares.size());
        shares.push_back({t->set, {}, 0, 0});
      }
      Share* share = &shares[static_cast<std::size_t>(index)];
      share->tracks.push_back(t);
      share->count += t->repeat;
      share->room += std::max(limit_of(*t) - (size_of(*t) + t->item_incurred_increase), 0.0f) *
                     static_cast<float>(t->repeat);
      remaining += t->repeat;
    }
    for (const Share& share : shares) share_of_set[static_cast<std::size_t>(share.set)] = -1;
    std::stable_sort(shares.begin(), shares.end(),
                     [](const Share& a, const Share& b) { return a.room < b.room; });
    for (Share& share : shares) {
      float give = std::min(space * static_cast<float>(share.count) / static_cast<float>(remaining),
                            share.room);
      space -= give - share_out(share.tracks, give, size_of, limit_of);
      remaining -= share.count;
    }
    return std::max(space, 0.0f);
  }

  // The indices of the tracks any item of `group` spans, in order.
  std::vector<std::size_t> tracks_spanned_by(const std::vector<GridItem*>& group) const {
    std::vector<Line<int>> spans;
    spans.reserve(group.size());
    for (const GridItem* item : group) spans.push_back(item->span_of(axis));
    std::sort(spans.begin(), spans.end(),
              [](const Line<int>& a, const Line<int>& b) { return a.start < b.start; });
    std::vector<std::size_t> out;
    int next = 0;  // the first track not yet listed
    for (const Line<int>& s : spans) {
      for (int i = std::max(s.start, next); i < s.end; ++i)
        out.push_back(static_cast<std::size_t>(i));
      next = std::max(next, s.end);
    }
    return out;
  }

  // The sub-steps of "Increase sizes to accommodate spanning items crossing content-sized
  // tracks" for one group of items, restricted to the tracks `eligible` lets through.
  template <typename Eligible>
  void accommodate(const std::vector<GridItem*>& group, Eligible eligible, bool by_flex_factor) {
    // Only the tracks the group spans can change, so a grid of a million tracks and a few items
    // costs what its items span.
    std::vector<std::size_t> touched = tracks_spanned_by(group);
    // "1. For intrinsic minimums: First increase the base size of tracks with an intrinsic min
    // track sizing function by distributing extra space as needed to accommodate these items'
    // minimum contributions. If the grid container is being sized under a min- or max-content
    // constraint, use the items' limited min-content contributions in place of their minimum
    // contributions here."
    distribute_extra_space(
        group, touched, Affects::Base,
        [&](const GridTrack& t) { return eligible(t) && min_is_intrinsic(t); },
        // The limited min-content contribution is the minimum one (the AD-HOC note).
        [&](GridItem& i) { return minimum_contribution(i); }, Beyond::IntrinsicMax, by_flex_factor);
    // "2. For content-based minimums: Next continue to increase the base size of tracks with a
    // min track sizing function of min-content or max-content by distributing extra space as
    // needed to account for these items' min-content contributions."
    distribute_extra_space(
        group, touched, Affects::Base,
        [&](const GridTrack& t) {
          return eligible(t) &&
                 (t.min.kind == MinKind::MinContent || t.min.kind == MinKind::MaxContent);
        },
        [&](GridItem& i) { return min_content(i); }, Beyond::IntrinsicMax, by_flex_factor);
    // "3. For max-content minimums: Next, if the grid container is being sized under a
    // max-content constraint, continue to increase the base size of tracks with a min track
    // sizing function of auto or max-content by distributing extra space as needed to account
    // for these items' limited max-content contributions. In all cases, continue to increase the
    // base size of tracks with a min track sizing function of max-content by distributing extra
    // space as needed to account for these items' max-content contributions."
    // The first part is left out: auto minimums take no max-content contribution (the AD-HOC
    // note).
    distribute_extra_space(
        group, touched, Affects::Base,
        [&](const GridTrack& t) { return eligible(t) && t.min.kind == MinKind::MaxContent; },
        [&](GridItem& i) { return max_content(i); }, Beyond::MaxContentMax, by_flex_factor);
    // "4. If at this point any track's growth limit is now less than its base size, increase its
    // growth limit to match its base size."
    for (std::size_t i : touched) tracks[i].limit = std::max(tracks[i].limit, tracks[i].base);
    // "5. For intrinsic maximums: Next increase the growth limit of tracks with an intrinsic max
    // track sizing function by distributing extra space as needed to account for these items'
    // min-content contributions. Mark any tracks whose growth limit changed from infinite to
    // finite in this step as infinitely growable for the next step."
    std::vector<bool> was_infinite(touched.size());
    for (std::size_t k = 0; k < touched.size(); ++k)
      was_infinite[k] = std::isinf(tracks[touched[k]].limit);
    distribute_extra_space(
        group, touched, Affects::Limit,
        [&](const GridTrack& t) {
          return eligible(t) && max_is_intrinsic(t) && !fit_content_reached(t);
        },
        [&](GridItem& i) { return min_content(i); }, Beyond::All, by_flex_factor);
    for (std::size_t k = 0; k < touched.size(); ++k) {
      GridTrack& t = tracks[touched[k]];
      t.infinitely_growable = was_infinite[k] && !std::isinf(t.limit);
    }
    // "6. For max-content maximums: Lastly continue to increase the growth limit of tracks with
    // a max track sizing function of max-content by distributing extra space as needed to
    // account for these items' max-content contributions." Auto and fit-content() maxima count
    // as max-content here.
    distribute_extra_space(
        group, touched, Affects::Limit,
        [&](const GridTrack& t) {
          return eligible(t) && max_is_max_content(t) && !fit_content_reached(t);
        },
        [&](GridItem& i) { return max_content(i); }, Beyond::All, by_flex_factor);
    for (std::size_t i : touched) {
      GridTrack& t = tracks[i];
      t.infinitely_growable = false;
      if (is_fit_content(t) && !std::isinf(t.limit)) {
        t.limit = std::max(std::min(t.limit, fit_content_limit(t)), t.base);
      }
    }
  }

  void increase_sizes_to_accommodate_spanning_items() {
    // https://www.w3.org/TR/css-grid-1/#algo-spanning-items
    // "Increase sizes to accommodate spanning items crossing content-sized tracks: Next,
    // consider the items with a span of 2 that do not span a track with a flexible sizing
    // function. ... Repeat incrementally for items with greater spans until all items have been
    // considered."
    std::vector<GridItem*> spanning;
    for (GridItem* each : intrinsic_items) {
      GridItem& item = *each;
      if (item.span(axis) >= 2 && !spans_flexible_track(item)) spanning.push_back(&item);
    }
    std::stable_sort(spanning.begin(), spanning.end(),
                     [&](GridItem* a, GridItem* b) { return a->span(axis) < b->span(axis); });
    std::size_t i = 0;
    std::vector<GridItem*> group;
    while (i < spanning.size()) {
      group.clear();
      int span = spanning[i]->span(axis);
      while (i < spanning.size() && spanning[i]->span(axis) == span) group.push_back(spanning[i++]);
      accommodate(
          group, [](const GridTrack&) { return true; }, false);
    }
    // "Increase sizes to accommodate spanning items crossing flexible tracks: Next, repeat the
    // previous step instead considering (together, rather than grouped by span size) all items
    // that do span a track with a flexible sizing function while distributing space only to
    // flexible tracks (i.e. treating all other tracks as having a fixed sizing function)".
    group.clear();
    for (GridItem* each : intrinsic_items) {
      GridItem& item = *each;
      if (spans_flexible_track(item)) group.push_back(&item);
    }
    if (!group.empty())
      accommodate(
          group, [](const GridTrack& t) { return is_flexible(t); }, true);
    // "If any track still has an infinite growth limit (because, for example, it had no items
    // placed in it or it is a flexible track), set its growth limit to its base size."
    for (GridTrack& t : tracks) {
      if (std::isinf(t.limit)) t.limit = t.base;
    }
  }

  float total_gaps() const {
    long open = 0;
    for (const GridTrack& t : tracks) open += t.collapsed ? 0 : t.repeat;
    return gap * static_cast<float>(std::max(open - 1, 0L));
  }
  float base_sum() const {
    float sum = 0;
    for (const GridTrack& t : tracks) sum += t.base * static_cast<float>(t.repeat);
    return sum;
  }

  OptF inner_limit(bool max) const {
    OptF outer = axis == Axis::Column ? (max ? gc.styled.max.width : gc.styled.min.width)
                                      : (max ? gc.styled.max.height : gc.stretch_min_height);
    float pb = axis == Axis::Column ? gc.box.pb_width() : gc.box.pb_height();
    return outer ? OptF(std::max(*outer - pb, 0.0f)) : std::nullopt;
  }

  void maximize_tracks() {
    // https://www.w3.org/TR/css-grid-1/#algo-grow-tracks
    // "If the free space is positive, distribute it equally to the base sizes of all tracks,
    // freezing tracks as they reach their growth limits (and continuing to grow the unfrozen
    // tracks as needed). For the purpose of this step: if sizing the grid container under a
    // max-content constraint, the free space is infinite; if sizing under a min-content
    // constraint, the free space is zero. If this would cause the grid to be larger than the grid
    // container's inner size as limited by its max-width/height, then redo this step, treating
    // the available grid space as equal to the grid container's inner size when it's sized to
    // its max-width/height."
    // Rows in a height not yet known grow to their limits too, with no redo: that height is no
    // constraint, and browsers grow them so.
    if (min_constraint()) return;
    float free = kInfinity;
    OptF max = max_constraint() ? inner_limit(true) : std::nullopt;
    if (available.is_definite()) {
      free = available.value - base_sum() - total_gaps();
    } else if (max) {
      float grown = total_gaps();
      for (const GridTrack& t : tracks) grown += t.limit * static_cast<float>(t.repeat);
      if (grown > *max) free = *max - base_sum() - total_gaps();
    }
    if (free <= 0) return;
    if (std::isinf(free)) {
      for (GridTrack& t : tracks) t.base = t.limit;
      return;
    }
    std::vector<GridTrack*> open;
    for (GridTrack& t : tracks) {
      t.item_incurred_increase = 0;
      if (!t.collapsed) open.push_back(&t);
    }
    share_by_sets(
        open, free, [](const GridTrack& t) { return t.base; },
        [](const GridTrack& t) { return t.limit; });
    for (GridTrack* t : open) t->base += t->item_incurred_increase;
  }

  // https://www.w3.org/TR/css-grid-1/#algo-find-fr-size
  float find_the_size_of_an_fr(std::size_t first, std::size_t last, float space) const {
    // "1. Let leftover space be the space to fill minus the base sizes of the non-flexible grid
    // tracks. 2. Let flex factor sum be the sum of the flex factors of the flexible tracks. If
    // this value is less than 1, set it to 1 instead. 3. Let the hypothetical fr size be the
    // leftover space divided by the flex factor sum. 4. If the product of the hypothetical fr
    // size and a flexible track's flex factor is less than the track's base size, restart this
    // algorithm treating all such tracks as inflexible. 5. Return the hypothetical fr size."
    std::vector<bool> inflexible(last - first, false);
    float fr = 0;
    for (std::size_t round = 0; round <= last - first; ++round) {
      float leftover = space;
      float factor_sum = 0;
      for (std::size_t i = first; i < last; ++i) {
        const GridTrack& t = tracks[i];
        if (is_flexible(t) && !inflexible[i - first]) {
          factor_sum += t.max.value * static_cast<float>(t.repeat);
        } else {
          leftover -= t.base * static_cast<float>(t.repeat);
        }
      }
      fr = leftover / std::max(factor_sum, 1.0f);
      // AD-HOC: a thousandth of a pixel of tolerance keeps float rounding from making a track
      // inflexible whose base size is the very share it gets (content sized from that share).
      constexpr float kTolerance = 1e-3f;
      bool restart = false;
      for (std::size_t i = first; i < last; ++i) {
        const GridTrack& t = tracks[i];
        if (is_flexible(t) && !inflexible[i - first] && fr * t.max.value < t.base - kTolerance) {
          inflexible[i - first] = true;
          restart = true;
        }
      }
      if (!restart) break;
    }
    return std::max(fr, 0.0f);
  }

  void expand_flexible_tracks() {
    // https://www.w3.org/TR/css-grid-1/#algo-flex-tracks
    bool any = false;
    for (const GridTrack& t : tracks) any |= is_flexible(t);
    if (!any) return;
    float fr = 0;
    // "If the free space is zero or if sizing the grid container under a min-content
    // constraint: The used flex fraction is zero."
    if (min_constraint()) {
      fr = 0;
    } else if (available.is_definite()) {
      // "Otherwise, if the free space is a definite length: The used flex fraction is the result
      // of finding the size of an fr using all of the grid tracks and a space to fill of the
      // available grid space."
      fr = find_the_size_of_an_fr(0, tracks.size(), available.value - total_gaps());
    } else {
      // "Otherwise, if the free space is an indefinite length: The used flex fraction is the
      // maximum of: For each flexible track, if the flexible track's flex factor is greater than
      // one, the result of dividing the track's base size by its flex factor; otherwise, the
      // track's base size. For each grid item that crosses a flexible track, the result of
      // finding the size of an fr using all the grid tracks that the item crosses and a space to
      // fill of the item's max-content contribution."
      for (const GridTrack& t : tracks) {
        if (is_flexible(t)) fr = std::max(fr, t.max.value > 1 ? t.base / t.max.value : t.base);
      }
      for (GridItem& item : gc.items) {
        // AD-HOC: an item whose flexible tracks all have a flex factor of zero gives no fraction,
        // as browsers size them: no fraction of any size grows those tracks to fit it.
        if (!spans_growing_flexible_track(item)) continue;
        Line<int> s = item.span_of(axis);
        float space = max_content(item) - gaps_within(item);
        fr = std::max(fr, find_the_size_of_an_fr(static_cast<std::size_t>(s.start),
                                                 static_cast<std::size_t>(s.end), space));
      }
      // "If using this flex fraction would cause the grid to be smaller than the grid
      // container's min-width/height (or larger than the grid container's max-width/height),
      // then redo this step, treating the free space as definite and the available grid space
      // as equal to the grid container's inner size when it's sized to its min-width/height
      // (max-width/height)."
      // AD-HOC: no redo, as browsers size the tracks: the free space is indefinite only while
      // the container's own size is found from its tracks, which its limits then clamp; the
      // tracks are sized again in the size it gets (see `layout_grid_container`).
    }
    // "For each flexible track, if the product of the used flex fraction and the track's flex
    // factor is greater than the track's base size, set its base size to that product."
    for (GridTrack& t : tracks) {
      if (is_flexible(t)) t.base = std::max(t.base, sane(fr * t.max.value));
    }
  }

  void stretch_auto_tracks() {
    // https://www.w3.org/TR/css-grid-1/#algo-stretch
    // "When the content-distribution property of the grid container is normal or stretch in
    // this axis, this step expands tracks that have an auto max track sizing function by
    // dividing any remaining positive, definite free space equally amongst them. If the free
    // space is indefinite, but the grid container has a definite min-width/height, use that size
    // to calculate the free space for this step instead."
    auto keyword = axis == Axis::Column ? gc.style->justify_content : gc.style->align_content;
    if (keyword && *keyword != AlignContent::Stretch) return;
    OptF space = available.is_definite() ? OptF(available.value) : std::nullopt;
    if (!space && !under_constraint()) space = inner_limit(false);
    if (!space) return;
    float free = *space - base_sum() - total_gaps();
    if (free <= 0) return;
    std::vector<GridTrack*> stretched;
    for (GridTrack& t : tracks) {
      t.item_incurred_increase = 0;
      if (!t.collapsed && t.max.kind == MaxKind::Auto) stretched.push_back(&t);
    }
    // AD-HOC: tracks that maximizing left short of their growth limits (a set of tracks that
    // filled up left the rest of its share unspent) grow to them first, and only then do all
    // share equally, as browsers stretch them.
    auto base = [](const GridTrack& t) { return t.base; };
    free = share_by_sets(stretched, free, base, [](const GridTrack& t) { return t.limit; });
    share_out(stretched, free, base, [](const GridTrack&) { return kInfinity; });
    for (GridTrack* t : stretched) t->base += t->item_incurred_increase;
  }
};

}  // namespace

void run_track_sizing_algorithm(LayoutContext& ctx, GridContainer& gc, Axis axis,
                                AvailableSpace available, bool keep_contributions,
                                const std::vector<bool>* only_tracks) {
  // https://www.w3.org/TR/css-grid-1/#algo-track-sizing
  Sizing s{ctx, gc, axis, available, gc.tracks(axis), gc.gap(axis), {}};
  if (!keep_contributions) {
    for (GridItem& item : gc.items) item.contributions_in(axis, gc.rows_sized) = {};
  }
  // "1. Initialize Track Sizes"
  s.initialize_track_sizes();
  if (!gc.single_track_sets[axis == Axis::Column ? 0 : 1]) {
    s.share_of_set.assign(static_cast<std::size_t>(gc.set_count[axis == Axis::Column ? 0 : 1]), -1);
  }
  // "2. Resolve Intrinsic Track Sizes"
  // With every item in a single track, each track's intrinsic size comes from its own items
  // alone: the tracks left out of `only_tracks` keep the sizes their items gave them last time.
  s.intrinsic_items.reserve(gc.items.size());
  for (GridItem& item : gc.items) {
    if (!only_tracks || (*only_tracks)[static_cast<std::size_t>(item.span_of(axis).start)]) {
      s.intrinsic_items.push_back(&item);
    }
  }
  for (std::size_t i = 0; only_tracks && i < s.tracks.size(); ++i) {
    if ((*only_tracks)[i]) continue;
    s.tracks[i].base = s.tracks[i].intrinsic_base;
    s.tracks[i].limit = s.tracks[i].intrinsic_limit;
  }
  s.size_tracks_to_fit_non_spanning_items();
  s.increase_sizes_to_accommodate_spanning_items();
  for (GridTrack& t : s.tracks) {
    t.intrinsic_base = t.base;
    t.intrinsic_limit = t.limit;
  }
  // "3. Maximize Tracks"
  s.maximize_tracks();
  // "4. Expand Flexible Tracks"
  s.expand_flexible_tracks();
  // "5. Expand Stretched auto Tracks"
  s.stretch_auto_tracks();
}

void assign_track_sets(GridContainer& gc, Axis axis) {
  std::vector<GridTrack>& tracks = gc.tracks(axis);
  std::vector<bool> cut(tracks.size() + 1);
  for (const GridItem& item : gc.items) {
    Line<int> s = item.span_of(axis);
    cut[static_cast<std::size_t>(s.start)] = cut[static_cast<std::size_t>(s.end)] = true;
  }
  int lowest = 0;
  int highest = 0;
  for (const GridTrack& t : tracks) {
    lowest = std::min(lowest, t.definition);
    highest = std::max(highest, t.definition);
  }
  // Per definition: the range between two cut lines it was last seen in, and its set there.
  std::vector<std::pair<int, int>> seen(static_cast<std::size_t>(highest - lowest + 1), {-1, 0});
  int range = 0;
  int sets = 0;
  bool single = true;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    range += cut[i];
    auto& [in_range, set] = seen[static_cast<std::size_t>(tracks[i].definition - lowest)];
    if (in_range == range && !tracks[i].collapsed) {
      single = false;
    } else {
      in_range = range;
      set = sets++;
    }
    tracks[i].set = set;
  }
  const std::size_t a = axis == Axis::Column ? 0 : 1;
  gc.set_count[a] = sets;
  gc.single_track_sets[a] = single;
}

bool measure_columns_in_sized_rows(LayoutContext& ctx, GridContainer& gc, AvailableSpace available,
                                   GridItem& item) {
  Sizing s{ctx, gc, Axis::Column, available, gc.columns, gc.column_gap, {}};
  const GridItem::Contributions& first = item.contributions_in(Axis::Column);
  item.contributions_in(Axis::Column, true) = {};
  return s.measured_anew_differs(item, first);
}

bool remeasure_contributions(LayoutContext& ctx, GridContainer& gc, Axis axis,
                             AvailableSpace available, GridItem& item) {
  Sizing s{ctx, gc, axis, available, gc.tracks(axis), gc.gap(axis), {}};
  GridItem::Contributions before = item.contributions_in(axis, gc.rows_sized);
  item.contributions_in(axis, gc.rows_sized) = {};
  return s.measured_anew_differs(item, before);
}

}  // namespace engine_core::layout::detail::grid
