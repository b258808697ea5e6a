// The engine's entry points: the per-node cache in front of the formatting contexts, the sizing
// of leaves and of containers' automatic widths, and laying out a root.
#include <array>
#include <limits>
#include <utility>

#include "engine-core/src/layout/context.h"
#include "engine-core/src/layout/flex/flex.h"
#include "engine-core/src/layout/grid/grid.h"

namespace engine_core::layout {

namespace detail {

namespace {

// Equal but for the run mode. Compared field by field: copying a request that was just written
// field by field costs more than the comparison.
bool same_request(const LayoutInput& a, const LayoutInput& b) {
  return a.ignore_own_size == b.ignore_own_size && a.want_baseline == b.want_baseline &&
         a.width_only == b.width_only && a.indefinite_height == b.indefinite_height &&
         a.ratio_height == b.ratio_height && a.known == b.known && a.parent_size == b.parent_size &&
         a.available == b.available;
}

void write_own_box(LayoutContext& ctx, NodeHandle node, Size<float> size, const BoxModel& box) {
  Layout& l = ctx.layout(node);
  l.size = size;
  l.padding = box.padding;
  l.border = box.border;
}

// A box without children has no content: it is as large as its style, padding and border make
// it.
LayoutOutput layout_leaf(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                         const BoxModel& box, const StyledSizes& styled) {
  Size<float> pb = box.pb();
  Size<float> size{
      in.known.width.value_or(clamp_size(pb.width, styled.min.width, styled.max.width, pb.width)),
      in.known.height.value_or(
          clamp_size(pb.height, styled.min.height, styled.max.height, pb.height))};
  if (in.run_mode == RunMode::PerformLayout) write_own_box(ctx, node, size, box);
  return {size, std::nullopt};
}

// An empty flex container is a plain box; an empty grid still has its explicit tracks.
bool is_plain_box(LayoutContext& ctx, NodeHandle node) {
  return ctx.children(node).empty() && ctx.style(node).display == Display::Flex;
}

// Lays the box's content out under `in` as if it had no aspect ratio, for the size the content
// asks for on a side `in` leaves open.
LayoutOutput content_size(LayoutContext& ctx, NodeHandle node, LayoutInput in, const BoxModel& box,
                          const StyledSizes& styled) {
  in.run_mode = RunMode::ComputeSize;
  in.want_baseline = false;
  in.width_only = false;
  if (is_plain_box(ctx, node)) return layout_leaf(ctx, node, in, box, styled);
  return ctx.style(node).display == Display::Grid
             ? layout_grid_container(ctx, node, in, box, styled)
             : layout_flex_container(ctx, node, in, box, styled);
}

float fit_content_width(LayoutContext& ctx, NodeHandle node, const LayoutInput& in,
                        const BoxModel& box) {
  LayoutInput probe = in;
  probe.run_mode = RunMode::ComputeSize;
  probe.want_baseline = false;
  probe.width_only = true;
  probe.available.width = AvailableSpace::min_content();
  float min_content = compute_node_layout(ctx, node, probe).size.width;
  probe.available.width = AvailableSpace::max_content();
  float max_content = compute_node_layout(ctx, node, probe).size.width;
  return fit_content(min_content, max_content, in.available.width.value - box.margin_width());
}

// https://www.w3.org/TR/css-sizing-4/#aspect-ratio
// "the box's automatic sizes are calculated using the same formulas as for replaced elements
// with a natural aspect ratio and no natural size": the width is the side the ratio depends on
// only when the height alone is given; otherwise the width comes first, from the parent or the
// style or else from the content, within the limits the height's own limits set through the
// ratio, and the height follows from it. "the automatic minimum size in the ratio-dependent
// axis of a box with a preferred aspect ratio that is neither a replaced element nor a scroll
// container is its min-content size capped by its maximum size": content that does not fit the
// ratio's size stretches the box.
void size_by_aspect_ratio(LayoutContext& ctx, NodeHandle node, LayoutInput& in, const BoxModel& box,
                          const StyledSizes& styled, float ratio) {
  const Style& style = ctx.style(node);
  Size<float> pb = box.pb();
  // The sides the style gives itself, not those its ratio derives from them.
  if (!in.ignore_own_size) {
    if (!in.known.width) {
      if (OptF w = resolve(style.size.width, in.parent_size.width)) {
        in.known.width = clamp_size(*w, styled.min.width, styled.max.width, pb.width);
      }
    }
    if (!in.known.height) {
      if (OptF h = resolve(style.size.height, in.parent_size.height)) {
        in.known.height = clamp_size(*h, styled.min.height, styled.max.height, pb.height);
      }
    }
  }
  if (in.known.width && in.known.height) return;
  // A height the style gives makes the width the side that depends on it, which its content
  // may stretch, and so does any height the content's own width is measured at (a stretched
  // flex item's minimum width); one the parent gives for the box's layout (a column's flexed
  // main size) leaves the width to the ratio alone.
  const bool height_from_style = resolve(style.size.height, in.parent_size.height).has_value();
  // AD-HOC: so does a percentage of an unknown height, which otherwise behaves as auto, as
  // browsers size the box.
  const bool height_given = style.size.height.unit != Dimension::Unit::Auto;
  const bool contentless = is_plain_box(ctx, node);
  // AD-HOC: only where the side's own size is auto, as browsers apply it; a percentage of an
  // unknown height behaves as auto but does not bring the content's minimum with it.
  auto automatic_min = [&](Dimension size, Dimension min) {
    return !contentless && size.unit == Dimension::Unit::Auto && min.unit == Dimension::Unit::Auto;
  };
  if (in.known.height) {
    float width =
        clamp_size(*in.known.height * ratio, styled.min.width, styled.max.width, pb.width);
    // A content measure leaves the box's own width out: there it is auto, and the content's
    // minimum holds (a stretched flex item is never narrower than its content on its own). So
    // it does where a percentage of an unknown width behaves as auto.
    const bool own_width_auto =
        in.ignore_own_size || !resolve(style.size.width, in.parent_size.width);
    Dimension own_width = own_width_auto ? Dimension::automatic() : style.size.width;
    if ((height_given || in.ignore_own_size) && automatic_min(own_width, style.min_size.width)) {
      LayoutInput probe = in;
      probe.available.width = AvailableSpace::min_content();
      float content = content_size(ctx, node, probe, box, styled).size.width;
      width = std::max(width, clamp_between(content, std::nullopt, styled.max.width));
    }
    in.known.width = width;
    return;
  }
  if (!in.known.width) {
    // The content's own measure is bound by the limits the height carries over, not by the
    // width's own: a flex item's basis leaves those to its hypothetical size.
    StyledSizes carried = styled;
    if (in.ignore_own_size) carried.min.width = carried.max.width = std::nullopt;
    float width = pb.width;
    if (contentless) {
    } else if (in.available.width.is_definite()) {
      width = fit_content_width(ctx, node, in, box);
    } else {
      width = content_size(ctx, node, in, box, carried).size.width;
    }
    SizeLimits limits = width_limits_through_ratio(carried, box, ratio);
    in.known.width = clamp_size(width, limits.min, limits.max, pb.width);
  }
  float height =
      clamp_size(*in.known.width / ratio, styled.min.height, styled.max.height, pb.height);
  // So is a height of its own that resolves; one that does not behaves as auto for the ratio
  // without the content's minimum.
  Dimension own_height =
      in.ignore_own_size && height_from_style ? Dimension::automatic() : style.size.height;
  // AD-HOC: percentages inside the box resolve against the height its ratio makes, as browsers
  // resolve them, also where its content makes it taller, and so does the measure of its
  // content's height; the measure of a flex item's content, taken at no height, leaves them
  // behaving as auto.
  in.ratio_height = height;
  LayoutInput measure = in;
  if (in.ignore_own_size) {
    measure.ratio_height.reset();
    measure.indefinite_height = true;
  }
  if (automatic_min(own_height, style.min_size.height)) {
    // AD-HOC: a row's content is measured laid out in the ratio's height, as browsers measure
    // it: items stretched into that height reach no further, while those taller on their own
    // stretch the box; measured for a flex item's minimum, the content has no such height. A
    // wrapping column's lines break at that height, its items keeping their own heights; a
    // single column's is the height its items ask for.
    const bool row = style.flex_direction == FlexDirection::Row ||
                     style.flex_direction == FlexDirection::RowReverse;
    LayoutInput probe = measure;
    probe.run_mode = RunMode::ComputeSize;
    float content;
    if (style.display == Display::Flex && row && !in.ignore_own_size) {
      probe.known.height = height;
      content = row_content_height(ctx, node, probe, box, styled);
    } else if (wraps_columns(style)) {
      // Measured without its own sizes, the column still breaks its lines at a height of its
      // own in pixels, as it does without a ratio.
      float break_at = height;
      if (in.ignore_own_size && style.size.height.unit == Dimension::Unit::Px) {
        break_at =
            clamp_size(style.size.height.value, styled.min.height, styled.max.height, pb.height);
      }
      content = wrapped_column_height(ctx, node, probe, box, styled, break_at);
    } else {
      content = content_size(ctx, node, measure, box, styled).size.height;
    }
    height = std::max(height, clamp_between(content, std::nullopt, styled.max.height));
  }
  in.known.height = height;
}

LayoutOutput compute_uncached(LayoutContext& ctx, NodeHandle node, const LayoutInput& input) {
  const Style& style = ctx.style(node);
  // A grid's memo describes the records its last layout left; a box that is no longer a grid
  // lays its children out some other way, and a grid it turns into again must start afresh.
  if (style.display != Display::Grid) ctx.cache(node).grid.reset();
  if (style.display == Display::None) {
    if (input.run_mode == RunMode::PerformLayout) hide_subtree(ctx, node);
    return {};
  }
  BoxModel box = resolve_box(style, input.parent_size.width);
  StyledSizes styled;
  if (!input.ignore_own_size) {
    styled = resolve_styled_sizes(style, input.parent_size, box);
  } else if (aspect_ratio(style)) {
    // Content measured without the box's own sizes still keeps within its limits where they
    // shape it: a ratio carries those of the height over to the width, and a column that wraps
    // breaks its lines at its maximum height (or its minimum, where that is larger), or at a
    // height of its own in pixels, which its content may then exceed (see
    // `determine_main_size_of_container`).
    styled = resolve_styled_sizes(style, input.parent_size, box);
    styled.size = {};
  } else if (wraps_columns(style)) {
    StyledSizes own = resolve_styled_sizes(style, input.parent_size, box);
    styled.min.height = own.min.height;
    styled.max.height = own.max.height;
    if (style.size.height.unit == Dimension::Unit::Px) styled.size.height = own.size.height;
  }

  LayoutInput in = input;
  if (auto ratio = aspect_ratio(style)) {
    size_by_aspect_ratio(ctx, node, in, box, styled, *ratio);
  } else {
    if (!in.known.width) in.known.width = styled.size.width;
    if (!in.known.height && !input.ignore_own_size) in.known.height = styled.size.height;
  }

  if (is_plain_box(ctx, node)) return layout_leaf(ctx, node, in, box, styled);

  // https://www.w3.org/TR/css-sizing-3/#fit-content-size
  // "If the available space in a given axis is definite, equal to
  // clamp(min-content size, stretch-fit size, max-content size)".
  if (!in.known.width && in.available.width.is_definite()) {
    in.known.width = fit_content_width(ctx, node, in, box);
  }

  // Only a flex container whose width no height changes is asked for its width alone.
  if (in.width_only) return flex_container_width(ctx, node, in, box, styled);
  LayoutOutput out = style.display == Display::Grid
                         ? layout_grid_container(ctx, node, in, box, styled)
                         : layout_flex_container(ctx, node, in, box, styled);
  if (in.run_mode == RunMode::PerformLayout) write_own_box(ctx, node, out.size, box);
  return out;
}

// Drops every cached result under a node whose style or children changed, top-down along the
// dirty path.
void clear_dirty(LayoutContext& ctx, NodeHandle node) {
  std::vector<NodeHandle> stack{node};
  while (!stack.empty()) {
    NodeHandle n = stack.back();
    stack.pop_back();
    if (!ctx.dirty(n)) continue;
    NodeCache& cache = ctx.cache(n);
    cache.clear();
    ctx.set_clean(n);
    for (NodeHandle c : ctx.children(n)) {
      if (!ctx.dirty(c)) continue;
      if (cache.grid) grid::note_changed_child(*cache.grid, c);
      stack.push_back(c);
    }
  }
}

constexpr uint16_t kEveryReader = 0xFFFF;

// What a request holds on an axis whose space does not matter to the node.
constexpr AvailableSpace kUnusedSpace = AvailableSpace::definite(0);

// Brings the dirty nodes under `node` (dirty itself, `level` nodes below the root, its parent
// `parent`) up to date from the bottom up, and tells which of the results its parent got from it
// no longer hold, as the bits of the parent's results that read them (see `CacheEntry::read_by`):
// none when its style and children are as they were and every request it answered gets the same
// answer now. Only the node's own results that read a changed answer are asked again; the others
// stand, and a child whose answers stand but whose content moved lays itself out again in place.
// So a change that leaves a box's size alone costs no layout above that box.
uint16_t settle(LayoutContext& ctx, NodeHandle node, NodeHandle parent, std::size_t level) {
  NodeCache& cache = ctx.cache(node);
  if (cache.changed || level >= kMaxDepth) {
    clear_dirty(ctx, node);
    return kEveryReader;
  }
  if (ctx.style(node).display == Display::None) {
    // Nothing under a box that is not rendered shows in its results.
    clear_dirty(ctx, node);
    return 0;
  }
  uint16_t stale = 0;
  bool lost_height_free = false;
  for (NodeHandle c : ctx.children(node)) {
    if (!ctx.dirty(c)) continue;
    const uint16_t differ = settle(ctx, c, node, level + 1);
    if (differ && cache.grid) grid::note_changed_child(*cache.grid, c);
    stale |= differ;
    lost_height_free |= (cache.traits & NodeCache::kHeightFree) && in_flow(ctx.style(c)) &&
                        !width_free_of_height(ctx, c);
  }
  ctx.set_clean(node);
  // Its answers at given heights were shared across heights: none of them holds for sure now.
  if (lost_height_free) {
    cache.clear();
    return kEveryReader;
  }
  if (!stale) return 0;
  // A grid keeps what it learned of its items beside their answers: it is asked everything.
  if (cache.grid || ctx.style(node).display == Display::Grid) stale = kEveryReader;
  // Only a node that still holds every answer its parent may have used can tell which of them
  // changed; the root has no parent. Results the last layout that reached the node did not touch
  // may be left from layouts long past (another window size), which cost as much to ask again as
  // the current ones: the parent is laid out again instead.
  uint32_t last = cache.laid_out ? cache.laid_out->used : 0;
  for (const CacheEntry& entry : cache.sizes) last = std::max(last, entry.used);
  bool current = !cache.laid_out || cache.laid_out->used == last;
  for (const CacheEntry& entry : cache.sizes) current &= entry.used == last;
  if (cache.evicted || level == 0 || !current || (!cache.laid_out && cache.sizes.empty())) {
    // Its traits still hold: its style and children are as they were, and so are theirs.
    const uint8_t traits = cache.traits;
    cache.clear();
    cache.traits = traits;
    return kEveryReader;
  }
  // Which results to ask again: those that read a changed answer, and with any of them those that
  // read another result of the node.
  const std::size_t count = cache.sizes.size();
  uint16_t redo = 0;
  for (std::size_t slot = 0; slot < count; ++slot) redo |= stale & (1u << slot);
  if (cache.laid_out) redo |= stale & CacheEntry::kLaidOutReader;
  if (redo) {
    for (std::size_t slot = 0; slot < count; ++slot) {
      if (cache.sizes[slot].reads_own) redo |= 1u << slot;
    }
    if (cache.laid_out && cache.laid_out->reads_own) redo |= CacheEntry::kLaidOutReader;
  }
  // Copied out, so that the answers asked again go back to the slots their readers name.
  std::vector<CacheEntry>& earlier = ctx.earlier_sizes;
  earlier.assign(cache.sizes.begin(), cache.sizes.end());
  std::optional<CacheEntry> laid_out;
  if (redo & CacheEntry::kLaidOutReader) laid_out = std::exchange(cache.laid_out, std::nullopt);
  // Until asked again they match no request; the slots of those left out below take the next
  // results the node stores.
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (redo & (1u << slot)) cache.sizes[slot] = CacheEntry{};
  }
  cache.holes |= static_cast<uint8_t>(redo);
  const NodeHandle outer = std::exchange(ctx.innermost, parent);
  const std::size_t depth = std::exchange(ctx.depth, level);
  const uint16_t reader = std::exchange(ctx.reader, 0);
  uint16_t changed = 0;
  // Sizes the node gave in answers that changed since: a request made at one of them most likely
  // came from that answer, and its reader will ask at the new size instead.
  std::array<Size<float>, NodeCache::kSlots> gone;
  std::size_t gone_count = 0;
  const auto at_gone_size = [&](const LayoutInput& in) {
    for (std::size_t i = 0; i < gone_count; ++i) {
      if (in.known.width == gone[i].width || in.known.height == gone[i].height) return true;
    }
    return false;
  };
  // A result is left out when its readers all run again anyway, or (reported as changed, which
  // always holds) when it was asked at a size that is gone: asking it now would likely be wasted.
  const auto left_out = [&](const CacheEntry& entry) {
    if (!entry.read_by) return false;
    if (!(entry.read_by & ~changed)) return true;
    if (!at_gone_size(entry.input)) return false;
    changed |= entry.read_by;
    return true;
  };
  ctx.bounded_axis = CacheEntry::kUnread;
  for (std::size_t slot = 0; slot < count; ++slot) {
    const CacheEntry& entry = earlier[slot];
    // A slot left empty by an earlier pass holds no answer.
    if (!(redo & (1u << slot)) || entry.input.run_mode == RunMode::PerformLayout ||
        left_out(entry)) {
      continue;
    }
    ctx.cache(node).holes &= static_cast<uint8_t>(~(1u << slot));
    ctx.reuse_slot = static_cast<int8_t>(slot);
    LayoutOutput now = compute_node_layout(ctx, node, entry.input);
    ctx.reuse_slot = -1;
    // A different answer only the readers that used this very one notice, when the others have
    // shown they would not.
    const auto side = [&](Size<float> s) { return entry.bound_axis == 0 ? s.width : s.height; };
    const bool same = now == entry.output;
    const bool within = same || side(now.size) <= entry.bound;
    if (!same) {
      changed |= within ? entry.exact_by : entry.read_by;
      // Only the sides that moved; NaN never equals a requested size.
      const float nan = std::numeric_limits<float>::quiet_NaN();
      gone[gone_count++] = {
          now.size.width != entry.output.size.width ? entry.output.size.width : nan,
          now.size.height != entry.output.size.height ? entry.output.size.height : nan};
    }
    CacheEntry& stored = ctx.cache(node).sizes[slot];
    if (!(stored.input == entry.input)) {
      // Answered from elsewhere (the full layout's result): the readers' bits are lost with it.
      ctx.cache(node).evicted = true;
      continue;
    }
    stored.read_by = entry.read_by;
    stored.exact_by = entry.exact_by;
    // The readers keep their outcomes, so the new answer keeps their bound.
    if (within) {
      stored.bound = entry.bound;
      stored.bound_axis = entry.bound_axis;
    }
  }
  ctx.bounded_axis = -1;
  if (laid_out && !left_out(*laid_out)) {
    if (compute_node_layout(ctx, node, laid_out->input) != laid_out->output) {
      changed |= laid_out->read_by;
    }
    if (NodeCache& now = ctx.cache(node); now.laid_out) now.laid_out->read_by = laid_out->read_by;
  }
  // What was not asked again still holds, as current as what was.
  NodeCache& after = ctx.cache(node);
  for (CacheEntry& entry : after.sizes) entry.used = ctx.pass();
  if (after.laid_out) after.laid_out->used = ctx.pass();
  ctx.reader = reader;
  ctx.innermost = outer;
  ctx.depth = depth;
  return changed;
}

// Narrows what answers the readers of the entry in `slot` would not notice, for the one reading
// it now.
void note_reader(LayoutContext& ctx, NodeHandle node, NodeCache& cache, uint8_t slot) {
  CacheEntry& entry = cache.sizes[slot];
  const int8_t axis = ctx.bounded_axis;
  if (axis == CacheEntry::kUnread) return;
  if (axis < 0 && node != ctx.innermost && ctx.reader) {
    // The parent's other readers keep their bound.
    entry.exact_by |= ctx.reader;
    return;
  }
  if (axis < 0) {
    entry.bound = -kInfinity;
    entry.bound_axis = 0;
    return;
  }
  if (entry.bound_axis == CacheEntry::kUnread) {
    // Bounded by the reader once it knows how it used the answer.
    entry.bound = kInfinity;
    entry.bound_axis = static_cast<uint8_t>(axis);
  } else if (entry.bound_axis != axis) {
    entry.bound = -kInfinity;
  }
  ctx.bounded_slot = static_cast<int8_t>(slot);
}

// Leaves the bit of the run reading now on the result it read, or notes that it read its own.
void note_read(LayoutContext& ctx, NodeHandle node, CacheEntry& entry) {
  if (node == ctx.innermost) {
    ctx.read_own = true;
  } else {
    entry.read_by |= ctx.reader;
  }
}

// Whether the box's own style lets its width, when not given, come out the same at every height:
// no aspect ratio turns a height into a width, no column wraps into more lines as it gets
// shorter, and no grid places its items by the heights of its rows.
bool own_width_free_of_height(const Style& s) {
  return s.display == Display::Flex && !aspect_ratio(s) && !wraps_columns(s);
}

uint8_t request_traits(LayoutContext& ctx, NodeHandle node);

// Works out the traits of the node and of the boxes below it whose traits are not known yet and
// that it needs, those below first: whether a width is free of heights depends on the boxes in
// the node's flow, unless the node's own style already says it is not.
void work_out_traits(LayoutContext& ctx, NodeHandle node) {
  // Most boxes are leaves, or need nothing of the boxes below: no list to make for them.
  if (ctx.children(node).empty() || !own_width_free_of_height(ctx.style(node))) {
    ctx.cache(node).traits = request_traits(ctx, node);
    return;
  }
  std::vector<NodeHandle> order{node};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!own_width_free_of_height(ctx.style(order[i]))) continue;
    for (NodeHandle c : ctx.children(order[i])) {
      if (ctx.cache(c).traits == 0) order.push_back(c);
    }
  }
  for (auto n = order.rbegin(); n != order.rend(); ++n) {
    ctx.cache(*n).traits = request_traits(ctx, *n);
  }
}

}  // namespace

bool wraps_columns(const Style& s) {
  const bool column =
      s.flex_direction == FlexDirection::Column || s.flex_direction == FlexDirection::ColumnReverse;
  return s.display == Display::Flex && column && s.flex_wrap != FlexWrap::NoWrap;
}

bool width_free_of_height(LayoutContext& ctx, NodeHandle node) {
  if (ctx.cache(node).traits == 0) work_out_traits(ctx, node);
  return ctx.cache(node).traits & NodeCache::kHeightFree;
}

namespace {

// What of a node's style and children decides which parts of a request matter to it; the traits
// of its children are known.
uint8_t request_traits(LayoutContext& ctx, NodeHandle node) {
  const Style& s = ctx.style(node);
  uint8_t traits = NodeCache::kKnown;
  bool height_free = own_width_free_of_height(s);
  for (NodeHandle c : ctx.children(node)) {
    if (!height_free) break;
    height_free = !in_flow(ctx.style(c)) || (ctx.cache(c).traits & NodeCache::kHeightFree);
  }
  if (height_free) traits |= NodeCache::kHeightFree;
  if (ctx.children(node).empty() && s.display != Display::Grid) traits |= NodeCache::kContentless;
  auto pct = [](Dimension d) { return d.unit == Dimension::Unit::Percent; };
  auto pct_lp = [](LengthPercentage l) { return l.unit == LengthPercentage::Unit::Percent; };
  auto any_edges = [](const auto& e, auto f) {
    return f(e.left) || f(e.right) || f(e.top) || f(e.bottom);
  };
  if (pct(s.size.width) || pct(s.size.height) || pct(s.min_size.width) || pct(s.min_size.height) ||
      pct(s.max_size.width) || pct(s.max_size.height) || any_edges(s.margin, pct) ||
      any_edges(s.padding, pct_lp) || any_edges(s.border, pct_lp)) {
    traits |= NodeCache::kPercentages;
  }
  auto automatic = [](Dimension d) { return d.unit == Dimension::Unit::Auto; };
  // A ratio box's content measure leaves out more than its sizes (see `size_by_aspect_ratio`).
  if (automatic(s.size.width) && automatic(s.size.height) && automatic(s.min_size.width) &&
      automatic(s.min_size.height) && automatic(s.max_size.width) && automatic(s.max_size.height) &&
      !aspect_ratio(s)) {
    traits |= NodeCache::kAutoSizes;
  }
  return traits;
}

}  // namespace

// Drops the parts of a request that cannot change this node's result, so that equivalent
// requests share one cache entry: the available space on an axis whose size is known, whether a
// height not given is definite, all of it (and the baseline) for a box without children, the
// containing block for a style without percentages, and the own-size switch for a style without
// sizes. Rewritten in place: a copy of the request read back whole right after its fields were
// written stalls on every call.
void make_canonical(LayoutContext& ctx, NodeHandle node, LayoutInput& in) {
  NodeCache& cache = ctx.cache(node);
  if (cache.traits == 0) work_out_traits(ctx, node);
  // https://www.w3.org/TR/css-sizing-3/#min-content-block-size
  // "The min-content block size of a box is ... equivalent to its max-content block size."
  if (in.available.height.kind == AvailableSpace::Kind::MinContent) {
    in.available.height = AvailableSpace::max_content();
  }
  if (in.known.width) in.available.width = kUnusedSpace;
  if (in.known.height) in.available.height = kUnusedSpace;
  if (!in.known.height) in.indefinite_height = false;
  if (cache.traits & NodeCache::kContentless) {
    in.available = {kUnusedSpace, kUnusedSpace};
    in.want_baseline = false;
    in.indefinite_height = false;
  }
  if (!(cache.traits & NodeCache::kPercentages)) in.parent_size = {};
  if (cache.traits & NodeCache::kAutoSizes) in.ignore_own_size = false;
}

LayoutOutput compute_node_layout(LayoutContext& ctx, NodeHandle node, const LayoutInput& request) {
  const bool descends = node != ctx.innermost;
  if (descends && ctx.depth >= kMaxDepth) {
    // Checked before the cache: a subtree moved deeper keeps results from where it was.
    if (request.run_mode == RunMode::PerformLayout) hide_subtree(ctx, node);
    ctx.cut_deep = true;
    return {};
  }
  // A size the parent already fixed needs no work unless the parent wants the baseline too.
  if (request.run_mode == RunMode::ComputeSize && request.known.width && request.known.height &&
      !request.want_baseline) {
    return {{*request.known.width, *request.known.height}, std::nullopt};
  }
  LayoutInput input = request;
  make_canonical(ctx, node, input);
  NodeCache& cache = ctx.cache(node);
  // A container whose width no height changes answers a request that reads its width alone, or
  // gives its height, as one request for its width alone, which works out no height. Such a
  // request that gave a height is told that height, never less than the container's padding and
  // border, as its own layout would make it.
  OptF given;
  if (input.run_mode == RunMode::ComputeSize && !input.want_baseline &&
      (input.width_only || (input.known.height && !input.known.width)) &&
      (cache.traits & NodeCache::kHeightFree) && !(cache.traits & NodeCache::kContentless)) {
    // A width that is given is the answer, as when both sides are.
    if (input.known.width) return {{*input.known.width, 0}, std::nullopt};
    given = input.known.height;
    input.known.height.reset();
    input.indefinite_height = false;
    input.available.height = kUnusedSpace;
    input.width_only = true;
  } else {
    input.width_only = false;
  }
  const auto reply = [&](LayoutOutput out) {
    if (given) {
      const float pb = resolve_box(ctx.style(node), input.parent_size.width).pb_height();
      out.size.height = non_negative(*given - pb) + pb;
    }
    return out;
  };
  if (cache.laid_out && same_request(cache.laid_out->input, input)) {
    // A full layout with the same request left its results in the subtree's records.
    cache.laid_out->used = ctx.pass();
    note_read(ctx, node, *cache.laid_out);
    return reply(cache.laid_out->output);
  }
  const bool size_only = input.run_mode == RunMode::ComputeSize;
  if (size_only) {
    for (std::size_t slot = 0; slot < cache.sizes.size(); ++slot) {
      CacheEntry& entry = cache.sizes[slot];
      if (entry.input == input) {
        entry.used = ctx.pass();
        note_read(ctx, node, entry);
        note_reader(ctx, node, cache, static_cast<uint8_t>(slot));
        return reply(entry.output);
      }
    }
  }
  // The slot the result goes to, taken now by a node with children, which read results while it
  // runs; `settle` asks an earlier request again into its own slot, unless a run of the node took
  // it meanwhile.
  int slot = -1;
  if (size_only) {
    const int8_t reuse = std::exchange(ctx.reuse_slot, -1);
    if (reuse >= 0 &&
        cache.sizes[static_cast<std::size_t>(reuse)].input.run_mode == RunMode::PerformLayout) {
      slot = reuse;
    } else if (!ctx.children(node).empty()) {
      slot = cache.reserve();
    }
  }
  ctx.reuse_slot = -1;
  const NodeHandle outer = std::exchange(ctx.innermost, node);
  const int8_t axis = std::exchange(ctx.bounded_axis, -1);
  const uint16_t reader =
      std::exchange(ctx.reader, !size_only ? CacheEntry::kLaidOutReader
                                           : static_cast<uint16_t>(slot >= 0 ? 1u << slot : 0u));
  const bool read_own = std::exchange(ctx.read_own, false);
  if (descends) ++ctx.depth;
  LayoutOutput out = compute_uncached(ctx, node, input);
  if (descends) --ctx.depth;
  ctx.innermost = outer;
  ctx.bounded_axis = axis;
  ctx.reader = reader;
  CacheEntry entry{input, out, ctx.pass()};
  entry.reads_own = std::exchange(ctx.read_own, read_own);
  NodeCache& after = ctx.cache(node);
  if (!size_only) {
    // A full layout under another request replaces the last one: if other runs of the parent
    // read that, their bits go with it.
    if (after.laid_out && (after.laid_out->read_by & ~CacheEntry::kLaidOutReader)) {
      after.evicted = true;
    }
    after.laid_out = entry;
    note_read(ctx, node, *after.laid_out);
  } else {
    entry.bound_axis = CacheEntry::kUnread;
    if (slot >= 0) {
      after.sizes[static_cast<std::size_t>(slot)] = entry;
    } else {
      slot = after.store(entry);
    }
    note_read(ctx, node, after.sizes[static_cast<std::size_t>(slot)]);
    note_reader(ctx, node, after, static_cast<uint8_t>(slot));
  }
  return reply(out);
}

void hide_subtree(LayoutContext& ctx, NodeHandle node) {
  std::vector<NodeHandle> stack{node};
  while (!stack.empty()) {
    NodeHandle n = stack.back();
    stack.pop_back();
    ctx.layout(n) = Layout{};
    ctx.cache(n).laid_out.reset();
    ctx.cache(n).grid.reset();
    for (NodeHandle c : ctx.children(n)) stack.push_back(c);
  }
}

}  // namespace detail

bool LayoutTree::compute(NodeHandle root, Size<AvailableSpace> available) {
  using namespace detail;
  if (!entry(root)) return false;
  // Another root's layout may have left results in this subtree that its ancestors' caches do
  // not describe; they must lay it out again, and their parents cannot tell which of their
  // results read the ones dropped.
  for (NodeHandle up = entries_[root].parent; up != kNone; up = entries_[up].parent) {
    entries_[up].cache.laid_out.reset();
    entries_[up].cache.evicted = true;
    entries_[up].cache.grid.reset();
  }
  auto sanitize = [](AvailableSpace a) {
    if (a.kind == AvailableSpace::Kind::Definite && !std::isfinite(a.value)) {
      return AvailableSpace::max_content();
    }
    if (a.kind == AvailableSpace::Kind::Definite) a.value = non_negative(a.value);
    return a;
  };
  available = {sanitize(available.width), sanitize(available.height)};

  ++passes_;
  LayoutContext ctx(*this);
  if (dirty_[root]) settle(ctx, root, kNone, 0);
  const Style& style = entries_[root].style;
  Size<OptF> containing{
      available.width.is_definite() ? OptF(available.width.value) : std::nullopt,
      available.height.is_definite() ? OptF(available.height.value) : std::nullopt};
  BoxModel box = resolve_box(style, containing.width);
  StyledSizes styled = resolve_styled_sizes(style, containing, box);

  LayoutInput in;
  in.run_mode = RunMode::PerformLayout;
  in.parent_size = containing;
  in.available = available;
  // https://www.w3.org/TR/CSS2/visudet.html#blockwidth
  // A root stands as a block in its available space: an auto width fills it.
  if (!styled.size.width && containing.width && style.display != Display::None) {
    in.known.width = clamp_size(*containing.width - box.margin_width(), styled.min.width,
                                styled.max.width, box.pb_width());
  }
  compute_node_layout(ctx, root, in);
  Point offset = relative_offset(style, containing);
  entries_[root].layout.location = {box.margin.left + offset.x, box.margin.top + offset.y};
  return ctx.cut_deep;
}

}  // namespace engine_core::layout
