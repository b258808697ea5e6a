// What the flex and grid algorithms share: access to the tree's nodes, the cached per-node entry
// point `compute_node_layout`, and the box-model arithmetic every formatting context needs.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine-core/src/layout/layout.h"

namespace engine_core::layout::detail {

using OptF = std::optional<float>;

inline constexpr float kInfinity = std::numeric_limits<float>::infinity();
// AD-HOC: every resolved length is clamped to this magnitude so that sums of hostile values stay
// finite and no subtraction of two infinities can produce NaN.
inline constexpr float kMaxLength = 1.0e9f;

class LayoutContext {
 public:
  explicit LayoutContext(LayoutTree& tree) : tree_(tree) {}

  const Style& style(NodeHandle n) const { return tree_.entries_[n].style; }
  const std::vector<NodeHandle>& children(NodeHandle n) const { return tree_.entries_[n].children; }
  Layout& layout(NodeHandle n) { return tree_.entries_[n].layout; }
  NodeCache& cache(NodeHandle n) { return tree_.entries_[n].cache; }
  bool dirty(NodeHandle n) const { return tree_.dirty_[n]; }
  uint32_t pass() const { return tree_.passes_; }
  void set_clean(NodeHandle n) { tree_.dirty_[n] = 0; }

  // AD-HOC: the nodes whose layouts are in progress, one inside the other, are a path down
  // from the root (a node may size itself once more inside its own layout); boxes past
  // `kMaxDepth` levels get empty boxes, so that a hostile tree cannot overflow the stack.
  std::size_t depth = 0;              // nodes on that path
  NodeHandle innermost = UINT32_MAX;  // the last of them
  bool cut_deep = false;              // some subtree lay past the limit
  // The answers a node gave before, while it is asked again (see `settle` in compute.cpp).
  std::vector<CacheEntry> earlier_sizes;
  // While 0 (width) or 1 (height), the size being asked for is read only on that side, by a
  // reader that bounds the entry itself afterwards (see `bound_min_content_readers`); the
  // slot of the entry that held or took the answer is left in `bounded_slot`. `kUnread`:
  // `settle` asks, and nobody reads the answer yet.
  int8_t bounded_axis = -1;
  int8_t bounded_slot = -1;
  // The run reading children's results now, as the bit it leaves on them (see
  // `CacheEntry::read_by`); 0 while `settle` asks. `read_own`: that run read a result of its own
  // node. `reuse_slot`: the slot the next run of the node `settle` asks goes to.
  uint16_t reader = 0;
  bool read_own = false;
  int8_t reuse_slot = -1;

 private:
  LayoutTree& tree_;
};

// Sizes a node (and, in PerformLayout mode, writes the layout records of its subtree), going
// through the node's cache.
LayoutOutput compute_node_layout(LayoutContext& ctx, NodeHandle node, const LayoutInput& input);

// Whether the node's width, when not given, is the same whatever height it is given or offered:
// no ratio, wrapping column or grid in its flow turns a height into a width.
bool width_free_of_height(LayoutContext& ctx, NodeHandle node);

// Whether the style makes a flex container whose column lines wrap.
bool wraps_columns(const Style& s);

// Gives a node that is not rendered (display none) and its subtree empty boxes.
void hide_subtree(LayoutContext& ctx, NodeHandle node);

// ---- numbers ----

inline float sane(float v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -kMaxLength, kMaxLength);
}
inline float non_negative(float v) {
  return std::max(sane(v), 0.0f);
}
inline float clamp_between(float v, OptF lo, OptF hi) {
  if (hi) v = std::min(v, *hi);
  if (lo) v = std::max(v, *lo);
  return v;
}
inline OptF add(OptF a, float b) {
  return a ? OptF(*a + b) : std::nullopt;
}
inline OptF sub(OptF a, float b) {
  return a ? OptF(*a - b) : std::nullopt;
}
inline OptF maybe_max(OptF a, float b) {
  return a ? OptF(std::max(*a, b)) : std::nullopt;
}

// ---- lengths ----

// AD-HOC: a percentage of a length is cut to a whole 1/64 px towards zero, as browsers lay out
// in 1/64 px units: deep nests of percentages otherwise drift from theirs by more than a rounding.
inline float percentage_of(float fraction, float basis) {
  return std::trunc(sane(fraction * basis) * 64.0f) / 64.0f;
}

inline OptF resolve(Dimension d, OptF basis) {
  switch (d.unit) {
    case Dimension::Unit::Px:
      return sane(d.value);
    case Dimension::Unit::Percent:
      if (basis) return percentage_of(sane(d.value), *basis);
      return std::nullopt;
    case Dimension::Unit::Auto:
      return std::nullopt;
  }
  return std::nullopt;
}

// Percentages of an unknown basis count as zero (cyclic percentages in intrinsic sizing).
inline float resolve_or_zero(LengthPercentage l, OptF basis) {
  if (l.unit == LengthPercentage::Unit::Px) return non_negative(l.value);
  return basis ? non_negative(percentage_of(non_negative(l.value), *basis)) : 0;
}
inline float resolve_or_zero(Dimension d, OptF basis) {
  return resolve(d, basis).value_or(0);
}

inline std::optional<float> aspect_ratio(const Style& s) {
  if (!s.aspect_ratio) return std::nullopt;
  float r = *s.aspect_ratio;
  if (!std::isfinite(r) || r <= 0) return std::nullopt;
  return std::clamp(r, 1.0e-6f, 1.0e6f);
}

inline float flex_factor(float f) {
  if (!std::isfinite(f) || f < 0) return 0;
  return std::min(f, kMaxLength);
}

// ---- the box model ----

struct BoxModel {
  Edges<float> padding;
  Edges<float> border;
  Edges<float> margin;  // auto margins count as zero
  Edges<bool> margin_auto;

  float pb_width() const { return padding.left + padding.right + border.left + border.right; }
  float pb_height() const { return padding.top + padding.bottom + border.top + border.bottom; }
  Size<float> pb() const { return {pb_width(), pb_height()}; }
  float margin_width() const { return margin.left + margin.right; }
  float margin_height() const { return margin.top + margin.bottom; }
  Size<float> margin_sum() const { return {margin_width(), margin_height()}; }
};

// Padding, border and margins all resolve percentages against the containing block's width.
BoxModel resolve_box(const Style& s, OptF containing_width);

// The border-box size, minimum and maximum the style asks for, resolved against the containing
// block, with the aspect ratio transferring a known side to the other; sizes never fall below
// padding plus border.
struct StyledSizes {
  Size<OptF> size;
  Size<OptF> min;
  Size<OptF> max;
};
StyledSizes resolve_styled_sizes(const Style& s, Size<OptF> containing, const BoxModel& box);

inline float clamp_size(float v, OptF lo, OptF hi, float floor) {
  return std::max(clamp_between(v, lo, hi), floor);
}

// A minimum and a maximum; `clamp_between` lets the minimum win where they cross.
struct SizeLimits {
  OptF min;
  OptF max;
};
// The limits on one side of a box with an aspect ratio: its own, and those of its other side
// (never less than that side's padding and border) carried over through the ratio, which yield
// to its own.
SizeLimits width_limits_through_ratio(const StyledSizes& styled, const BoxModel& box, float ratio);
SizeLimits height_limits_through_ratio(const StyledSizes& styled, const BoxModel& box, float ratio);

// Converts through the aspect ratio (width / height) when one is set.
inline OptF height_from_width(std::optional<float> ratio, OptF width) {
  return ratio && width ? OptF(*width / *ratio) : std::nullopt;
}
inline OptF width_from_height(std::optional<float> ratio, OptF height) {
  return ratio && height ? OptF(*height * *ratio) : std::nullopt;
}

// Self-alignment keywords of one axis after `normal` and the flex-relative keywords are folded.
enum class SelfAlign : uint8_t { Start, End, Center, Stretch, Baseline };

// Offsets of the content-distribution keywords: space before the first item and between items.
struct Distribution {
  float leading = 0;
  float between = 0;
};
// `count` subjects share `free_space`; `reversed` turns flex-start into the far edge.
Distribution distribute_content(std::optional<AlignContent> keyword, float free_space,
                                std::size_t count, bool reversed);

// Shrink-to-fit: min(max-content, max(min-content, available)).
inline float fit_content(float min_content, float max_content, float available) {
  return std::min(max_content, std::max(min_content, available));
}

// Where an absolutely positioned box sits on an axis whose insets are both auto, as its
// container's self-alignment of a sole item places it: its margin box starts at `at` less
// `share` (0 at the start, 0.5 centred, 1 at the end) of its margin-box size.
struct StaticPosition {
  Point at;
  Point share;
};

// Positions and sizes one absolutely positioned child of a container whose border box is
// `size`. Its containing block is the container's padding box unless `area` narrows it (a grid
// area, relative to the border box); `static_position` is relative to the border box too.
struct ContainingArea {
  Point origin;
  Size<float> size;
};
void layout_absolute_child(LayoutContext& ctx, NodeHandle child, Size<float> size,
                           const BoxModel& container_box, std::optional<ContainingArea> area,
                           const StaticPosition& static_position);

// Moves a relatively positioned box by its insets.
Point relative_offset(const Style& s, Size<OptF> containing);

// An in-flow child: rendered and not absolutely positioned.
inline bool in_flow(const Style& s) {
  return s.display != Display::None && s.position != Position::Absolute;
}

}  // namespace engine_core::layout::detail
