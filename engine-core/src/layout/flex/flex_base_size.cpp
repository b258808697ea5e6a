// Step 3 of the flex layout algorithm, the flex base size and hypothetical main size of each
// item, with the automatic minimum size that clamps them.
#include <utility>

#include "engine-core/src/layout/flex/flex.h"

namespace engine_core::layout::detail::flex {

bool stretched(const FlexContainer& fc, const FlexItem& item) {
  // Only a cross size that is auto stretches: a percentage of a container's unknown cross size
  // behaves as auto but keeps the item at its content's size.
  Dimension cross = fc.row ? item.style->size.height : item.style->size.width;
  return item.align_self == AlignItems::Stretch && !fc.cross_start_margin_auto(item) &&
         !fc.cross_end_margin_auto(item) && cross.unit == Dimension::Unit::Auto;
}

bool keeps_ratio_height(const FlexContainer& fc, const FlexItem& item) {
  return fc.row && item.ratio && !definite_cross_size(fc, item) &&
         item.cross_size == item.hypothetical_cross_size;
}

namespace {

Size<float> measure_content(LayoutContext& ctx, const FlexContainer& fc, const FlexItem& item,
                            AvailableSpace constraint) {
  LayoutInput in;
  in.run_mode = RunMode::ComputeSize;
  in.ignore_own_size = true;
  fc.cross(in.known) = definite_cross_size(fc, item);
  in.parent_size = fc.percentage_basis();
  // AD-HOC: a column measures a wrapping column's content with no height for its percentages,
  // as browsers measure it: a percentage maximum height breaks none of its lines there, so its
  // items make one line, which that maximum then clamps; a maximum in pixels does break them.
  if (!fc.row && !item.ratio && wraps_columns(*item.style)) in.parent_size.height.reset();
  fc.main(in.available) = constraint;
  // "If a cross size is needed to determine the main size ... use fit-content as the flex
  // item's cross size": an indefinite cross size shrinks to fit the available cross space.
  fc.cross(in.available) = fc.cross(fc.available);
  in.width_only = fc.row;
  if (!fc.row && item.ratio && !in.known.width) {
    // The ratio makes the height of that width: the content's, within the item's own limits
    // as any cross size is.
    LayoutInput content = in;
    content.available.height = AvailableSpace::max_content();
    in.known.width = clamp_size(compute_node_layout(ctx, item.node, content).size.width,
                                item.styled.min.width, item.styled.max.width, item.box.pb_width());
  }
  Size<float> size = compute_node_layout(ctx, item.node, in).size;
  // The content measure leaves the item's own sizes out, but a column item's fit-content width
  // stays within its limits: content that wraps is measured at the width it will have. Under a
  // min-content or max-content constraint that width is the item's own min-content or
  // max-content width, which percentages inside it then resolve against.
  if (!fc.row && !in.known.width && !item.ratio) {
    float width =
        clamp_size(size.width, item.styled.min.width, item.styled.max.width, item.box.pb_width());
    if (width != size.width || !in.available.width.is_definite()) {
      in.known.width = width;
      size = compute_node_layout(ctx, item.node, in).size;
    }
  }
  return size;
}

}  // namespace

float measure_main_content(LayoutContext& ctx, const FlexContainer& fc, const FlexItem& item,
                           AvailableSpace constraint) {
  return fc.main(measure_content(ctx, fc, item, constraint));
}

bool indefinite_flexed_height(const FlexContainer& fc, const FlexItem& item) {
  // https://www.w3.org/TR/css-flexbox-1/#definite-sizes
  // "If the flex container has a definite main size, a flex item's post-flexing main size is
  // treated as definite".
  // AD-HOC: so is that of an item with a definite flex basis, as browsers treat it, and that of
  // an item with an aspect ratio, which its width makes definite.
  return !fc.row && !fc.definite.height && !item.definite_basis && !item.ratio;
}

OptF definite_cross_size(const FlexContainer& fc, const FlexItem& item) {
  // A cross size the ratio derives from a given main size is the item's own layout's to work
  // out: its content may stretch it.
  const bool derived = item.ratio && !resolve(fc.cross(item.style->size), fc.cross(fc.definite));
  if (OptF c = fc.cross(item.styled.size); c && !derived) return c;
  // https://www.w3.org/TR/css-flexbox-1/#definite-sizes
  // "If a single-line flex container has a definite cross size, the outer cross size of any
  // stretched flex items is the flex container's inner cross size (clamped to the flex item's
  // min and max cross size) and is considered definite."
  // A height the container was given without being definite is not.
  // AD-HOC: that of a container with a ratio is the height its ratio makes, which its content
  // may exceed, as browsers take it: the item is stretched to the line, but sized by its own
  // ratio from that height.
  if (!fc.wrap && fc.cross(fc.definite) && stretched(fc, item)) {
    return clamp_size(*fc.cross(fc.definite) - fc.cross_margins(item), fc.cross(item.styled.min),
                      fc.cross(item.styled.max),
                      fc.row ? item.box.pb_height() : item.box.pb_width());
  }
  return std::nullopt;
}

OptF max_main_size(const FlexContainer& fc, const FlexItem& item) {
  return fc.main(item.styled.max);
}

float min_main_size(LayoutContext& ctx, const FlexContainer& fc, FlexItem& item) {
  float pb = fc.row ? item.box.pb_width() : item.box.pb_height();
  if (!item.min_main_is_auto) return std::max(fc.main(item.styled.min).value_or(0), pb);
  if (item.automatic_min) return *item.automatic_min;
  // https://www.w3.org/TR/css-flexbox-1/#min-size-auto
  // "To provide a more reasonable default minimum size for flex items, the used value of a main
  // axis automatic minimum size on a flex item that is not a scroll container is a content-based
  // minimum size."
  // "The content size suggestion is the min-content size in the main axis, ... and then further
  // clamped by the max main size if that is definite."
  // A box without children and without an aspect ratio has no content: its content size is its
  // padding and border, which the minimum never goes below anyway.
  if (ctx.children(item.node).empty() && item.style->display != Display::Grid && !item.ratio) {
    item.automatic_min = pb;
    return pb;
  }
  // AD-HOC: while a wrapping column's width is found from its lines, an item with a ratio and a
  // height but no width of its own is as wide as the ratio makes of that height (within its
  // limits), and its content as tall, as browsers break the lines: the minimum is that height.
  // Laid out at the width found, it is measured as any item is.
  if (!fc.row && fc.wrap && item.ratio && !fc.inner.width && !fc.available.width.is_definite() &&
      resolve(item.style->size.height, fc.definite.height) &&
      !resolve(item.style->size.width, fc.definite.width)) {
    item.automatic_min = std::max(*item.styled.size.height, pb);
    return *item.automatic_min;
  }
  OptF max = max_main_size(fc, item);
  // The answer is read on the main side only, unless the aspect ratio turns its cross side
  // into the main size or a column item's width is held to its limits.
  const bool width_limited = !fc.row && (item.styled.min.width || item.styled.max.width);
  if (!item.ratio && !width_limited) ctx.bounded_axis = fc.row ? 0 : 1;
  ctx.bounded_slot = -1;
  float content = measure_main_content(ctx, fc, item, AvailableSpace::min_content());
  ctx.bounded_axis = -1;
  item.min_slot = std::exchange(ctx.bounded_slot, -1);
  // "... clamped, if it has a preferred aspect ratio, by any definite minimum and maximum cross
  // sizes converted through the aspect ratio, and then further clamped by the max main size if
  // that is definite."
  // AD-HOC: browsers leave the width of a row's item whose height is definite unclamped.
  if (item.ratio && (!fc.row || !definite_cross_size(fc, item))) {
    // A cross limit below the padding and border stands for them.
    const float cross_pb = fc.row ? item.box.pb_height() : item.box.pb_width();
    auto through_ratio = [&](OptF cross) {
      cross = maybe_max(cross, cross_pb);
      return fc.row ? width_from_height(item.ratio, cross) : height_from_width(item.ratio, cross);
    };
    content = clamp_between(content, through_ratio(fc.cross(item.styled.min)),
                            through_ratio(fc.cross(item.styled.max)));
  }
  if (max) content = std::min(content, *max);
  // "If the item's preferred main size is definite and not automatic, then the specified size
  // suggestion is that size. ... the content-based minimum size is the smaller of its content
  // size suggestion and its specified size suggestion."
  // AD-HOC: an item with an aspect ratio and a definite cross size has no transferred size
  // suggestion, as browsers size it: its content size suggestion, which the ratio's size already
  // bounds below, stands alone.
  float result = content;
  OptF specified = fc.main(item.styled.size);
  if (!resolve(fc.main(item.style->size), fc.main(fc.definite))) specified.reset();
  if (specified) {
    result = std::min(content, max ? std::min(*specified, *max) : *specified);
  }
  item.automatic_min = std::max(result, pb);
  return *item.automatic_min;
}

void determine_flex_base_size_and_hypothetical_main_size(LayoutContext& ctx, FlexContainer& fc) {
  for (FlexItem& item : fc.items) {
    // https://www.w3.org/TR/css-flexbox-1/#algo-main-item
    // "Determine the flex base size and hypothetical main size of each item"
    float pb = fc.row ? item.box.pb_width() : item.box.pb_height();
    Dimension basis = item.style->flex_basis;
    if (basis.unit == Dimension::Unit::Auto) basis = fc.main(item.style->size);
    OptF used = resolve(basis, fc.main(fc.definite));
    // A main size given through the aspect ratio from a definite cross size.
    // AD-HOC: while a row's width is being found from its items, a percentage basis stands for
    // auto, as browsers take it, where the standard makes it content: the item's own width is
    // used. A column of unknown height lays its items out so, and there it is content.
    // A main size the ratio derives from the cross size is left to B, unclamped.
    bool percent_basis = item.style->flex_basis.unit == Dimension::Unit::Percent;
    if (!used &&
        (item.style->flex_basis.unit == Dimension::Unit::Auto || (percent_basis && fc.row)) &&
        (!item.ratio || resolve(fc.main(item.style->size), fc.main(fc.definite)))) {
      used = fc.main(item.styled.size);
    }
    item.definite_basis = used.has_value();
    item.content_based = false;
    if (used) {
      // "A. If the item has a definite used flex basis, that's the flex base size."
      item.flex_base_size = std::max(*used, pb);
    } else if (OptF cross = definite_cross_size(fc, item); cross && item.ratio) {
      // "B. If the flex item has a preferred aspect ratio, a used flex basis of content, and a
      // definite cross size, then the flex base size is calculated from its used cross size and
      // the flex item's aspect ratio."
      item.flex_base_size = std::max(
          fc.row ? *width_from_height(item.ratio, cross) : *height_from_width(item.ratio, cross),
          pb);
    } else {
      // "C. If the used flex basis is content or depends on its available space, and the flex
      // container is being sized under a min-content or max-content constraint, size the item
      // under that constraint."
      // "E. Otherwise, size the item into the available space using its used flex basis in place
      // of its main size, treating a value of content as max-content."
      AvailableSpace constraint = fc.main(fc.available);
      if (constraint.is_definite()) constraint = AvailableSpace::max_content();
      Size<float> content = measure_content(ctx, fc, item, constraint);
      item.flex_base_size = fc.main(content);
      // A column's item with a ratio is as tall as the ratio makes it from its width: content
      // taller than that raises it through the item's automatic minimum, which for a flex item
      // stands in for the ratio's own.
      // https://www.w3.org/TR/css-flexbox-1/#min-size-auto
      if (!fc.row && item.ratio) {
        item.flex_base_size = clamp_size(*height_from_width(item.ratio, content.width),
                                         item.styled.min.height, item.styled.max.height, pb);
      }
      item.flex_base_size = std::max(item.flex_base_size, pb);
      item.content_based = true;
    }
    // "The hypothetical main size is the item's flex base size clamped according to its used
    // min and max main sizes (and flooring the content box size at zero)."
    // A content-based flex base size is never below the content-based minimum (but for the
    // ratio's in a column), so the minimum is only worked out for the others.
    float hypothetical = item.flex_base_size;
    if (OptF max = max_main_size(fc, item)) hypothetical = std::min(hypothetical, *max);
    if (!item.content_based || !item.min_main_is_auto || (!fc.row && item.ratio)) {
      float min = min_main_size(ctx, fc, item);
      if (min <= hypothetical) {
        item.min_bound = hypothetical;
      } else {
        hypothetical = min;
        item.min_sets_hypothetical = true;
      }
    }
    item.hypothetical_main_size = std::max(hypothetical, pb);
  }
}

void bound_min_content_readers(LayoutContext& ctx, const FlexContainer& fc, bool resolved) {
  // A minimum that raised an item's hypothetical size leaves the outcome alone while the line
  // still grows and the item stays unfrozen, which holds while all such items together grow by
  // less than the line's slack: each gets an equal part of half of it.
  const bool one_line = resolved && !fc.wrap && fc.main(fc.inner) && fc.lines.size() == 1;
  std::size_t raised = 0;
  for (const FlexItem& item : fc.items) raised += item.min_slot >= 0 && item.min_sets_hypothetical;
  for (const FlexItem& item : fc.items) {
    if (item.min_slot < 0) continue;
    // No use recorded: only the very same answer is safe.
    float bound = item.min_bound == kInfinity ? -kInfinity : item.min_bound;
    if (item.min_sets_hypothetical) {
      if (one_line && fc.lines[0].grow_slack > 0 && item.grow > 0 && !max_main_size(fc, item)) {
        float part = 0.5f * fc.lines[0].grow_slack / static_cast<float>(raised);
        bound = std::min(bound, item.hypothetical_main_size + part);
      } else {
        bound = -kInfinity;
      }
    }
    NodeCache& cache = ctx.cache(item.node);
    auto slot = static_cast<std::size_t>(item.min_slot);
    if (slot >= cache.sizes.size()) continue;
    CacheEntry& entry = cache.sizes[slot];
    // A slot that was written over may hold another answer now; making it exact is safe.
    const bool same_entry = !cache.evicted && entry.bound_axis == (fc.row ? 0 : 1);
    if (!same_entry) {
      entry.bound = -kInfinity;
    } else if (bound == -kInfinity && ctx.reader) {
      // Only this very answer is safe for this run: the parent's other runs keep their bound.
      entry.exact_by |= ctx.reader;
    } else {
      entry.bound = std::min(entry.bound, bound);
    }
  }
}

}  // namespace engine_core::layout::detail::flex
