// The layout engine's public face: a tree of styled boxes laid out by the CSS Flexbox and Grid
// algorithms. Self-contained: it knows nothing of vyr's nodes, which mirror their structure here.
#pragma once

#include <cstdint>
#include <vector>

namespace engine_core::layout {

template <typename T>
struct Size {
  T width{};
  T height{};
  friend bool operator==(const Size&, const Size&) = default;
};

template <typename T>
struct Edges {
  T left{};
  T right{};
  T top{};
  T bottom{};
  friend bool operator==(const Edges&, const Edges&) = default;
};

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A length that may be a percentage of the containing block.
struct LengthPercentage {
  enum class Unit : uint8_t { Px, Percent };
  Unit unit = Unit::Px;
  float value = 0;
  static LengthPercentage px(float v) { return {Unit::Px, v}; }
  static LengthPercentage percent(float v) { return {Unit::Percent, v}; }
  friend bool operator==(const LengthPercentage&, const LengthPercentage&) = default;
};

// A length, a percentage or `auto`.
struct Dimension {
  enum class Unit : uint8_t { Auto, Px, Percent };
  Unit unit = Unit::Auto;
  float value = 0;
  static Dimension automatic() { return {}; }
  static Dimension px(float v) { return {Unit::Px, v}; }
  static Dimension percent(float v) { return {Unit::Percent, v}; }
  friend bool operator==(const Dimension&, const Dimension&) = default;
};

enum class Display : uint8_t { Flex, Grid, None };
enum class FlexDirection : uint8_t { Row, Column, RowReverse, ColumnReverse };

struct Style {
  Display display = Display::Flex;
  FlexDirection flex_direction = FlexDirection::Row;
  Size<Dimension> size;
  Edges<LengthPercentage> padding;
  Size<LengthPercentage> gap;
  friend bool operator==(const Style&, const Style&) = default;
};

// Computed box of one node: location relative to its parent's border box.
struct Layout {
  Point location;
  Size<float> size;
  Edges<float> padding;
  Edges<float> border;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// Space offered to a root on one axis.
struct AvailableSpace {
  enum class Kind : uint8_t { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  float value = 0;
  static AvailableSpace definite(float v) { return {Kind::Definite, v}; }
  static AvailableSpace min_content() { return {Kind::MinContent, 0}; }
  static AvailableSpace max_content() { return {Kind::MaxContent, 0}; }
};

using NodeHandle = uint32_t;

// Owns every layout node. Structural calls return false when they refuse (an unknown handle,
// an index past the end); the caller treats a refusal as a broken invariant.
class LayoutTree {
 public:
  explicit LayoutTree(std::size_t capacity = 16);

  NodeHandle new_leaf(const Style& style);
  bool insert_child_at(NodeHandle parent, std::size_t index, NodeHandle child);
  bool remove_child(NodeHandle parent, NodeHandle child);
  bool remove(NodeHandle node);
  bool set_style(NodeHandle node, const Style& style);

  bool contains(NodeHandle node) const;
  const Style* style(NodeHandle node) const;
  const Layout* layout(NodeHandle node) const;
  const std::vector<NodeHandle>* children(NodeHandle node) const;

  // Lays out the subtree under `root`, recomputing only what changed since the last call.
  void compute(NodeHandle root, Size<AvailableSpace> available);

 private:
  struct Entry {
    bool live = false;
    bool dirty = true;
    Style style;
    Layout layout;
    NodeHandle parent = kNone;
    std::vector<NodeHandle> children;
  };
  static constexpr NodeHandle kNone = UINT32_MAX;

  void mark_dirty(NodeHandle node);
  Entry* entry(NodeHandle node);
  const Entry* entry(NodeHandle node) const;

  std::vector<Entry> entries_;
  std::vector<NodeHandle> free_;
};

}  // namespace engine_core::layout
