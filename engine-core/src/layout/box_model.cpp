// Box-model arithmetic shared by the formatting contexts: resolving padding, border, margins and
// preferred sizes, content distribution, relative offsets and absolutely positioned boxes.
#include "engine-core/src/layout/context.h"

namespace engine_core::layout::detail {

BoxModel resolve_box(const Style& s, OptF containing_width) {
  BoxModel b;
  auto pad = [&](LengthPercentage l) { return resolve_or_zero(l, containing_width); };
  b.padding = {pad(s.padding.left), pad(s.padding.right), pad(s.padding.top),
               pad(s.padding.bottom)};
  b.border = {pad(s.border.left), pad(s.border.right), pad(s.border.top), pad(s.border.bottom)};
  auto margin = [&](Dimension d, bool& is_auto) {
    is_auto = d.unit == Dimension::Unit::Auto;
    return resolve_or_zero(d, containing_width);
  };
  b.margin.left = margin(s.margin.left, b.margin_auto.left);
  b.margin.right = margin(s.margin.right, b.margin_auto.right);
  b.margin.top = margin(s.margin.top, b.margin_auto.top);
  b.margin.bottom = margin(s.margin.bottom, b.margin_auto.bottom);
  return b;
}

StyledSizes resolve_styled_sizes(const Style& s, Size<OptF> containing, const BoxModel& box) {
  StyledSizes r;
  Size<float> pb = box.pb();
  r.min = {maybe_max(resolve(s.min_size.width, containing.width), 0),
           maybe_max(resolve(s.min_size.height, containing.height), 0)};
  r.max = {maybe_max(resolve(s.max_size.width, containing.width), 0),
           maybe_max(resolve(s.max_size.height, containing.height), 0)};
  r.size = {resolve(s.size.width, containing.width), resolve(s.size.height, containing.height)};
  // https://www.w3.org/TR/css-sizing-4/#aspect-ratio
  // "the box's automatic sizes are calculated using the same formulas as for replaced elements
  // with a natural aspect ratio": a definite size on one side gives the other.
  auto ratio = aspect_ratio(s);
  if (r.size.width && !r.size.height) {
    r.size.height =
        height_from_width(ratio, clamp_size(*r.size.width, r.min.width, r.max.width, pb.width));
  } else if (r.size.height && !r.size.width) {
    r.size.width =
        width_from_height(ratio, clamp_size(*r.size.height, r.min.height, r.max.height, pb.height));
  }
  if (r.size.width) r.size.width = clamp_size(*r.size.width, r.min.width, r.max.width, pb.width);
  if (r.size.height) {
    r.size.height = clamp_size(*r.size.height, r.min.height, r.max.height, pb.height);
  }
  return r;
}

namespace {

// https://www.w3.org/TR/css-sizing-4/#aspect-ratio-size-transfers
// The other side's limits pass through the ratio to this side; where they conflict with this
// side's own, its own win, as its own minimum wins over its own maximum.
SizeLimits limits_through_ratio(OptF own_min, OptF own_max, OptF other_min, OptF other_max,
                                float other_pb, float scale) {
  SizeLimits l{own_min, own_max};
  float carried_min = std::max(other_min.value_or(0), other_pb) * scale;
  if (own_max) carried_min = std::min(carried_min, *own_max);
  l.min = std::max(own_min.value_or(0), carried_min);
  if (other_max) {
    float carried_max = *other_max * scale;
    if (own_min) carried_max = std::max(carried_max, *own_min);
    l.max = own_max ? std::min(*own_max, carried_max) : carried_max;
  }
  return l;
}

}  // namespace

SizeLimits width_limits_through_ratio(const StyledSizes& styled, const BoxModel& box, float ratio) {
  return limits_through_ratio(styled.min.width, styled.max.width, styled.min.height,
                              styled.max.height, box.pb_height(), ratio);
}

SizeLimits height_limits_through_ratio(const StyledSizes& styled, const BoxModel& box,
                                       float ratio) {
  return limits_through_ratio(styled.min.height, styled.max.height, styled.min.width,
                              styled.max.width, box.pb_width(), 1 / ratio);
}

Distribution distribute_content(std::optional<AlignContent> keyword, float free_space,
                                std::size_t count, bool reversed) {
  Distribution d;
  AlignContent k = keyword.value_or(AlignContent::FlexStart);
  // https://www.w3.org/TR/css-align-3/#distribution-values
  // space-between: "The default fallback alignment for this value is flex-start." space-around
  // and space-evenly: "The default fallback alignment for this value is safe center", which
  // overflowing content turns into start: the physical start side, even where a reversed flex
  // container puts flex-start on the other.
  if (k == AlignContent::SpaceBetween && (free_space < 0 || count <= 1)) {
    k = AlignContent::FlexStart;
  }
  if (k == AlignContent::SpaceAround || k == AlignContent::SpaceEvenly) {
    if (free_space < 0) {
      k = AlignContent::Start;
    } else if (count <= 1) {
      k = AlignContent::Center;
    }
  }
  if (reversed && k == AlignContent::Start) k = AlignContent::FlexEnd;
  if (reversed && k == AlignContent::End) k = AlignContent::FlexStart;
  if (!reversed && k == AlignContent::Start) k = AlignContent::FlexStart;
  if (!reversed && k == AlignContent::End) k = AlignContent::FlexEnd;
  switch (k) {
    case AlignContent::FlexEnd:
      d.leading = free_space;
      break;
    case AlignContent::Center:
      d.leading = free_space / 2;
      break;
    case AlignContent::SpaceBetween:
      d.between = free_space / static_cast<float>(count - 1);
      break;
    case AlignContent::SpaceAround:
      d.between = free_space / static_cast<float>(count);
      d.leading = d.between / 2;
      break;
    case AlignContent::SpaceEvenly:
      d.between = free_space / static_cast<float>(count + 1);
      d.leading = d.between;
      break;
    default:
      break;
  }
  return d;
}

Point relative_offset(const Style& s, Size<OptF> containing) {
  if (s.position != Position::Relative) return {};
  // https://www.w3.org/TR/css-position-3/#relpos-insets
  // "If opposing inset properties in an axis both compute to auto, their used values are zero.
  // If only one is auto, its used value becomes the negation of the other. If neither is auto,
  // the position is over-constrained: the computed end side value is ignored."
  Point p;
  if (auto l = resolve(s.inset.left, containing.width)) {
    p.x = *l;
  } else if (auto r = resolve(s.inset.right, containing.width)) {
    p.x = -*r;
  }
  if (auto t = resolve(s.inset.top, containing.height)) {
    p.y = *t;
  } else if (auto b = resolve(s.inset.bottom, containing.height)) {
    p.y = -*b;
  }
  return p;
}

namespace {

// The self-alignment that places an absolutely positioned box between its insets: start, end or
// center, the flex-relative keywords read as those, none for `normal`.
// AD-HOC: baseline has nothing to share a baseline with and places the box at the start; so does
// stretch, once the box has a size of its own to keep, as browsers place it.
std::optional<AlignItems> placing_alignment(std::optional<AlignItems> a) {
  if (!a) return std::nullopt;
  if (*a == AlignItems::FlexEnd) return AlignItems::End;
  if (*a == AlignItems::Center || *a == AlignItems::End) return a;
  return AlignItems::Start;
}

// The space an axis whose insets are both auto offers the box: from the static position to the
// far edge of the containing block `[lo, hi]` for a box placed at its start, from the near edge
// for one placed at its end, and twice the nearer for a centred one.
// https://www.w3.org/TR/css-position-3/#staticpos-rect
float static_space(float at, float share, float lo, float hi) {
  if (share == 0) return non_negative(hi - at);
  if (share == 1) return non_negative(at - lo);
  return non_negative(2 * std::min(at - lo, hi - at));
}

}  // namespace

void layout_absolute_child(LayoutContext& ctx, NodeHandle child, Size<float> size,
                           const BoxModel& container_box, std::optional<ContainingArea> area,
                           const StaticPosition& static_position) {
  // https://www.w3.org/TR/css-position-3/#abspos-layout
  // "the containing block is formed by the padding edge of the ancestor"; a grid area narrows it.
  ContainingArea cb;
  if (area) {
    cb = *area;
  } else {
    const Edges<float>& b = container_box.border;
    cb.origin = {b.left, b.top};
    cb.size = {non_negative(size.width - b.left - b.right),
               non_negative(size.height - b.top - b.bottom)};
  }
  const Style& s = ctx.style(child);
  Size<OptF> containing{cb.size.width, cb.size.height};
  BoxModel box = resolve_box(s, cb.size.width);
  StyledSizes styled = resolve_styled_sizes(s, containing, box);
  OptF left = resolve(s.inset.left, cb.size.width);
  OptF right = resolve(s.inset.right, cb.size.width);
  OptF top = resolve(s.inset.top, cb.size.height);
  OptF bottom = resolve(s.inset.bottom, cb.size.height);
  // https://www.w3.org/TR/css-position-3/#inset-modified-containing-block
  // The space between two insets; insets that cross each other leave a space of no size, not a
  // negative one.
  const float space_x = left && right ? non_negative(cb.size.width - *left - *right) : 0;
  const float space_y = top && bottom ? non_negative(cb.size.height - *top - *bottom) : 0;

  // https://www.w3.org/TR/css-position-3/#abspos-auto-size
  // "If both inset properties in an axis are non-auto, an automatic size stretches to fill the
  // inset-modified containing block; otherwise it shrinks to fit."
  Size<OptF> known = styled.size;
  auto ratio = aspect_ratio(s);
  // A side the ratio derives from the other, given one is the box's own layout's to work out:
  // its content may stretch it.
  if (ratio && !resolve(s.size.width, containing.width)) known.width.reset();
  if (ratio && !resolve(s.size.height, containing.height)) known.height.reset();
  // https://www.w3.org/TR/css-align-3/#justify-abspos
  // Between two insets, self-alignment other than normal or stretch keeps the box at its own
  // size and places it in that space. Stretch, asked for by name, stretches an automatic size
  // whatever the ratio would give it: a width within the limits the ratio carries over too, as
  // for any width, a height within its own alone, as browsers size it.
  const std::optional<AlignItems> justify =
      left && right ? placing_alignment(s.justify_self) : std::nullopt;
  const std::optional<AlignItems> align =
      top && bottom ? placing_alignment(s.align_self) : std::nullopt;
  const bool stretch_width = justify && s.justify_self == AlignItems::Stretch;
  const bool stretch_height = align && s.align_self == AlignItems::Stretch;
  if (stretch_width && !resolve(s.size.width, containing.width)) {
    SizeLimits l{styled.min.width, styled.max.width};
    if (ratio) l = width_limits_through_ratio(styled, box, *ratio);
    known.width = clamp_size(space_x - box.margin_width(), l.min, l.max, box.pb_width());
  }
  if (stretch_height && !resolve(s.size.height, containing.height)) {
    known.height = clamp_size(space_y - box.margin_height(), styled.min.height, styled.max.height,
                              box.pb_height());
  }
  const bool ratio_gives_width = ratio && known.height && !known.width;
  // https://www.w3.org/TR/css-sizing-4/#aspect-ratio-size-transfers
  // With a ratio, the height is the side that depends on the other: a width stretched between
  // its insets gives the height, even where the height's insets would stretch it too; a height
  // stretched between its insets gives the width only when the width is not stretched. The
  // dependent side's limits, carried over through the ratio, bound the stretched one; the box's
  // own layout then derives the other side.
  if (!known.width && left && right && !ratio_gives_width && !justify) {
    SizeLimits l{styled.min.width, styled.max.width};
    if (ratio && !known.height) l = width_limits_through_ratio(styled, box, *ratio);
    known.width = clamp_size(space_x - box.margin_width(), l.min, l.max, box.pb_width());
  }
  if (!known.height && top && bottom && !(ratio && known.width) && !align) {
    SizeLimits l{styled.min.height, styled.max.height};
    if (ratio) l = height_limits_through_ratio(styled, box, *ratio);
    known.height = clamp_size(space_y - box.margin_height(), l.min, l.max, box.pb_height());
  }

  LayoutInput in;
  in.run_mode = RunMode::PerformLayout;
  in.known = known;
  in.parent_size = containing;
  const Point& stat = static_position.at;
  in.available = {
      AvailableSpace::definite(
          !left && !right ? static_space(stat.x, static_position.share.x, cb.origin.x,
                                         cb.origin.x + cb.size.width)
                          : non_negative(cb.size.width - left.value_or(0) - right.value_or(0))),
      AvailableSpace::definite(
          !top && !bottom ? static_space(stat.y, static_position.share.y, cb.origin.y,
                                         cb.origin.y + cb.size.height)
                          : non_negative(cb.size.height - top.value_or(0) - bottom.value_or(0)))};
  // A height that is definite: its own, a stretched one, or one its insets could stretch it to
  // while the width is not stretched between insets of its own.
  const bool width_between_insets =
      left && right && (!justify || s.justify_self == AlignItems::Stretch);
  const bool definite_height = resolve(s.size.height, containing.height) || stretch_height ||
                               (top && bottom && !align && !width_between_insets);
  if (ratio && known.height && !known.width && !resolve(s.size.height, containing.height)) {
    // AD-HOC: a height stretched between insets gives the width through the ratio, which the
    // content's minimum width may widen; the height then follows from that width, and content
    // taller than it stretches it, as browsers size the box, unless stretch named for the
    // height holds it.
    LayoutInput probe = in;
    probe.run_mode = RunMode::ComputeSize;
    probe.ignore_own_size = true;
    in.known.width = compute_node_layout(ctx, child, probe).size.width;
    if (!stretch_height) in.known.height.reset();
  } else if (ratio && resolve(s.size.width, containing.width) && definite_height &&
             s.min_size.width.unit == Dimension::Unit::Auto && !ctx.children(child).empty()) {
    // AD-HOC: a width of its own beside a definite height is no narrower than the content's
    // minimum width, as browsers size the box; the ratio then gives the height from that width
    // where the height is not its own.
    LayoutInput probe = in;
    probe.run_mode = RunMode::ComputeSize;
    probe.ignore_own_size = true;
    probe.known = {};
    probe.available.width = AvailableSpace::min_content();
    float content = compute_node_layout(ctx, child, probe).size.width;
    in.known.width =
        std::max(*in.known.width, clamp_between(content, std::nullopt, styled.max.width));
  }
  LayoutOutput out = compute_node_layout(ctx, child, in);
  Size<float> sz = out.size;

  // https://www.w3.org/TR/css-position-3/#abspos-margins
  // Auto margins absorb what the box leaves of the space between its insets: all of it when its
  // size is its own, a ratio's or a clamped one, none when it stretched to fill that space.
  Edges<float> m = box.margin;
  if (left && right) {
    float free = space_x - sz.width - m.left - m.right;
    if (box.margin_auto.left && box.margin_auto.right) {
      if (free >= 0) {
        m.left = m.right = free / 2;
      } else {
        m.left = 0;
        m.right = free;
      }
    } else if (box.margin_auto.left) {
      m.left = free;
    } else if (box.margin_auto.right) {
      m.right = free;
    }
  }
  if (top && bottom) {
    float free = space_y - sz.height - m.top - m.bottom;
    if (box.margin_auto.top && box.margin_auto.bottom) {
      m.top = m.bottom = free / 2;
    } else if (box.margin_auto.top) {
      m.top = free;
    } else if (box.margin_auto.bottom) {
      m.bottom = free;
    }
  }

  // Without auto margins, the alignment places the margin box in the space the insets leave;
  // AD-HOC: one that overflows that space is kept within it and the container's padding box
  // together (a grid area may lie further in, or past the last track), the start side first, as
  // browsers place it.
  auto offset = [](std::optional<AlignItems> a, bool auto_margin, float free, float start,
                   float end) {
    if (!a || auto_margin) return 0.0f;
    float o = *a == AlignItems::End ? free : *a == AlignItems::Center ? free / 2 : 0.0f;
    return free < 0 ? std::max(std::min(o, free + non_negative(end)), -non_negative(start)) : o;
  };
  if (justify) {
    float start = cb.origin.x + *left - container_box.border.left;
    m.left += offset(
        justify, box.margin_auto.left || box.margin_auto.right,
        space_x - sz.width - m.left - m.right, start,
        size.width - container_box.border.left - container_box.border.right - start - space_x);
  }
  if (align) {
    float start = cb.origin.y + *top - container_box.border.top;
    m.top += offset(
        align, box.margin_auto.top || box.margin_auto.bottom,
        space_y - sz.height - m.top - m.bottom, start,
        size.height - container_box.border.top - container_box.border.bottom - start - space_y);
  }
  Point at;
  if (left) {
    at.x = cb.origin.x + *left + m.left;
  } else if (right) {
    at.x = cb.origin.x + cb.size.width - *right - m.right - sz.width;
  } else {
    at.x = stat.x - static_position.share.x * (sz.width + m.left + m.right) + m.left;
  }
  if (top) {
    at.y = cb.origin.y + *top + m.top;
  } else if (bottom) {
    at.y = cb.origin.y + cb.size.height - *bottom - m.bottom - sz.height;
  } else {
    at.y = stat.y - static_position.share.y * (sz.height + m.top + m.bottom) + m.top;
  }
  ctx.layout(child).location = at;
}

}  // namespace engine_core::layout::detail
