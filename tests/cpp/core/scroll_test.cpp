// Scroll views and virtual lists: offset limits, key scrolling, thumbs and their drags,
// scrolling a node into view, visible rows and the rows that exist as nodes.
#include <gtest/gtest.h>

#include "engine-core/src/tree/mod.h"
#include "tests/cpp/core/styles.h"

namespace engine_core {
namespace {

using engine_core::testing::placed;
using engine_core::testing::sized;
using layout::AvailableSpace;
using layout::Dimension;
using layout::FlexDirection;
using layout::Position;
using layout::Style;

constexpr uint8_t kTab = 0, kArrowLeft = 6, kArrowRight = 7, kArrowUp = 8, kArrowDown = 9,
                  kHome = 10, kEnd = 11, kPageUp = 12, kPageDown = 13;

Style column() {
  Style s;
  s.flex_direction = FlexDirection::Column;
  return s;
}

PaintProperties plain_paint() {
  PaintProperties p;
  p.scale.set(1);
  return p;
}

struct ScrollTest : ::testing::Test {
  Tree tree;
  NodeId root = tree.insert(BoxKind{}, sized(600, 400), plain_paint());

  NodeId add(NodeId parent, NodeKind kind, const Style& style) {
    NodeId id = tree.insert(std::move(kind), style, plain_paint());
    EXPECT_TRUE(tree.add_child(parent, id));
    return id;
  }
  NodeId add(NodeId parent, const Style& style) { return add(parent, BoxKind{}, style); }
  // A view with one content child of the given size along its axis.
  NodeId view(NodeId parent, const Style& style, float content, bool horizontal = false) {
    ScrollViewState state;
    state.horizontal = horizontal;
    NodeId v = add(parent, state, style);
    add(v, horizontal ? sized(content, 10) : sized(10, content));
    return v;
  }
  NodeId list(const Style& style, std::size_t count, double extent) {
    VirtualListState state;
    state.item_count = count;
    state.item_extent = extent;
    return add(root, state, style);
  }
  void lay_out() {
    tree.compute_layout(root, {AvailableSpace::definite(600), AvailableSpace::definite(400)});
  }
  double offset(NodeId id) {
    const Node* n = tree.get(id);
    if (auto* v = kind_if<ScrollViewState>(&n->kind)) return v->scroll_offset.value;
    return kind_get<VirtualListState>(n->kind).scroll_offset.value;
  }
  void set_offset(NodeId id, double value) {
    Node* n = tree.get_mut(id);
    if (auto* v = kind_if<ScrollViewState>(&n->kind)) {
      v->scroll_offset.set(value);
    } else {
      kind_get<VirtualListState>(n->kind).scroll_offset.set(value);
    }
  }
};

TEST_F(ScrollTest, VisibleRowsMeetTheViewport) {
  struct Case {
    const char* name;
    std::size_t count;
    double extent;
    double offset;
    std::pair<std::size_t, std::size_t> range;
  };
  const Case cases[] = {
      {"middle", 100, 20, 30, {1, 7}},
      {"on a row boundary", 100, 20, 40, {2, 7}},
      {"near the end", 100, 20, 1950, {97, 100}},
      {"empty", 0, 20, 0, {0, 0}},
      {"past the last row", 10, 20, 500, {10, 10}},
      {"rows of no height", 10, 0, 0, {10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeId l = list(sized(100, 100), c.count, c.extent);
    set_offset(l, c.offset);
    lay_out();
    EXPECT_EQ(tree.virtual_list_visible(l), c.range);
    tree.destroy(l);
  }
  EXPECT_EQ(tree.virtual_list_visible(root), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(ScrollTest, SizeHintRowsUseResolvedStarts) {
  VirtualListState state;
  state.extent_mode = ExtentMode::SizeHint;
  state.item_count = 4;
  NodeId l = add(root, state, sized(100, 25));
  lay_out();
  EXPECT_EQ(tree.virtual_list_visible(l).first, 4u);  // nothing resolved yet: every row is empty
  tree.set_virtual_list_resolved_offsets(l, {{0, 0}, {1, 10}, {2, 30}, {3, 60}, {4, 100}});
  set_offset(l, 15);
  EXPECT_EQ(tree.virtual_list_visible(l), (std::pair<std::size_t, std::size_t>{1, 3}));
  EXPECT_EQ(total_extent(kind_get<VirtualListState>(tree.get(l)->kind)), 100);
  tree.scroll_virtual_list_by(l, 1000);
  EXPECT_EQ(offset(l), 75);
}

TEST_F(ScrollTest, AdoptedRowsFillTheirSlotAndReleasedRowsLeave) {
  NodeId l = list(sized(100, 100), 10, 20);
  std::vector<NodeId> rows;
  for (std::size_t i = 0; i < 4; ++i) {
    rows.push_back(tree.insert(BoxKind{}, sized(5, 5), plain_paint()));
    ASSERT_TRUE(tree.virtual_list_adopt(l, i, rows.back()));
  }
  const Style& rs = *tree.layout_style(rows[0]);
  EXPECT_EQ(rs.size.width, Dimension::percent(1));
  EXPECT_EQ(rs.size.height, Dimension::px(20));
  EXPECT_EQ(tree.get(l)->children, rows);

  tree.focused = rows[3];
  EXPECT_EQ(tree.virtual_list_release_outside(l, 1, 3), (std::vector<NodeId>{rows[0], rows[3]}));
  EXPECT_EQ(tree.get(l)->children, (std::vector<NodeId>{rows[1], rows[2]}));
  EXPECT_FALSE(tree.get(rows[0])->parent);
  EXPECT_FALSE(tree.focused);
  const auto& materialized = kind_get<VirtualListState>(tree.get(l)->kind).materialized;
  EXPECT_EQ(materialized.size(), 2u);
  EXPECT_EQ(materialized.at(1), rows[1]);

  EXPECT_FALSE(tree.virtual_list_adopt(l, 0, root));  // an ancestor cannot be a row
  EXPECT_FALSE(tree.virtual_list_adopt(root, 0, rows[0]));
  EXPECT_TRUE(tree.virtual_list_release_outside(root, 0, 0).empty());
}

TEST_F(ScrollTest, KeysScrollWithinLimits) {
  struct Case {
    uint8_t key;
    double from, to;
    bool changed;
  };
  // Viewport 200 over 450: maximum 250.
  const Case cases[] = {
      {kPageDown, 100, 250, true},   {kPageDown, 250, 250, false}, {kPageUp, 100, 0, true},
      {kArrowUp, 100, 60, true},     {kArrowLeft, 100, 60, true},  {kArrowDown, 100, 140, true},
      {kArrowRight, 240, 250, true}, {kHome, 100, 0, true},        {kEnd, 100, 250, true},
      {kHome, 0, 0, false},          {kTab, 100, 100, false},
  };
  NodeId v = view(root, sized(100, 200), 450);
  lay_out();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.key));
    set_offset(v, c.from);
    tree.dirty = false;
    EXPECT_EQ(tree.scroll_by_key(v, c.key), c.changed);
    EXPECT_EQ(offset(v), c.to);
    EXPECT_EQ(tree.dirty, c.changed);
  }
  EXPECT_FALSE(tree.scroll_by_key(root, kEnd));
}

TEST_F(ScrollTest, KeyFindsTheNearestViewThatCanMoveThatWay) {
  Style outer_style = placed(0, 0, 300, 200);
  NodeId outer = add(root, ScrollViewState{}, outer_style);
  NodeId outer_content = add(outer, column());
  ScrollViewState h;
  h.horizontal = true;
  NodeId inner = add(outer_content, h, sized(200, 100));
  NodeId inner_content = add(inner, sized(400, 100));
  NodeId leaf = add(inner_content, sized(10, 10));
  add(outer_content, sized(300, 400));
  lay_out();
  set_offset(outer, 50);
  struct Case {
    uint8_t key;
    std::optional<NodeId> found;
  };
  const Case cases[] = {
      {kArrowLeft, std::nullopt}, {kArrowRight, inner}, {kHome, outer},       {kEnd, inner},
      {kArrowUp, outer},          {kPageDown, outer},   {kTab, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.key));
    EXPECT_EQ(tree.scroll_view_for_key(leaf, c.key), c.found);
  }
}

TEST_F(ScrollTest, ContentNoLargerThanItsViewDoesNotScroll) {
  NodeId v = view(root, placed(0, 0, 100, 200), 200);
  lay_out();
  EXPECT_EQ(tree.max_scroll(v), 0);
  EXPECT_FALSE(tree.can_scroll(v, 1));
  EXPECT_FALSE(tree.can_scroll(v, -1));
  EXPECT_FALSE(tree.scroll_view_thumb(v));
  EXPECT_FALSE(tree.grabs_scroll_view_thumb(v, 96, 50));
  EXPECT_FALSE(tree.can_scroll(root, 1));
  EXPECT_FALSE(tree.max_scroll(root));
}

TEST_F(ScrollTest, LongContentStillGetsAThumbOneCanGrabAndDrag) {
  NodeId v = view(root, placed(0, 0, 50, 100), 10000);
  lay_out();
  EXPECT_EQ(tree.scroll_view_thumb(v), (Rect{44, 2, 48, 34}));
  ThumbGeometry end = thumb_geometry(100, 10000, 9900, 9900);
  EXPECT_EQ(end.length, 32);
  EXPECT_EQ(end.position, 66);
  EXPECT_EQ(thumb_geometry(4, 100, 0, 96).track, 0);

  EXPECT_TRUE(tree.grabs_scroll_view_thumb(v, 38, 40));  // 6 px slop on each side
  EXPECT_FALSE(tree.grabs_scroll_view_thumb(v, 37.9, 10));
  EXPECT_FALSE(tree.grabs_scroll_view_thumb(v, 46, 40.1));

  EXPECT_FALSE(tree.grab_thumb(v, 10, 10));
  EXPECT_FALSE(tree.thumb_drag);
  ASSERT_TRUE(tree.grab_thumb(v, 46, 10));
  EXPECT_EQ(tree.thumb_drag, v);
  tree.drag_thumb(0, 20);
  EXPECT_DOUBLE_EQ(offset(v), 10 * 9900.0 / 64);
  tree.drag_thumb(0, 500);
  EXPECT_EQ(offset(v), 9900);
  tree.release_thumb();
  EXPECT_FALSE(tree.thumb_drag);
  EXPECT_FALSE(kind_get<ScrollViewState>(tree.get(v)->kind).grab);
  tree.drag_thumb(0, 0);
  EXPECT_EQ(offset(v), 9900);
}

TEST_F(ScrollTest, HorizontalThumbLiesAlongTheBottomEdge) {
  NodeId v = view(root, placed(20, 10, 200, 60), 800, true);
  set_offset(v, 600);
  lay_out();
  // Track 196, thumb 196 * 200 / 800 = 49 long, at the end of the track.
  EXPECT_EQ(tree.scroll_view_thumb(v), (Rect{149, 54, 198, 58}));
  EXPECT_TRUE(tree.grabs_scroll_view_thumb(v, 20 + 150, 10 + 56));
  ASSERT_TRUE(tree.grab_thumb(v, 20 + 150, 10 + 56));
  tree.drag_thumb(20 + 150 - 49, 0);
  EXPECT_DOUBLE_EQ(offset(v), 600 - 49 * 600.0 / 147);
}

TEST_F(ScrollTest, ListThumbAndWheelLimits) {
  NodeId l = list(placed(0, 0, 200, 100), 100, 20);
  lay_out();
  EXPECT_EQ(tree.virtual_list_thumb(l), (Rect{194, 2, 198, 34}));
  EXPECT_TRUE(tree.grabs_virtual_list_thumb(l, 196, 20));
  EXPECT_FALSE(tree.grabs_virtual_list_thumb(l, 150, 20));
  EXPECT_FALSE(tree.can_scroll(l, -1));
  EXPECT_TRUE(tree.can_scroll(l, 1));
  tree.scroll_virtual_list_by(l, 5000);
  EXPECT_EQ(offset(l), 1900);
  EXPECT_FALSE(tree.can_scroll(l, 1));
  EXPECT_EQ(tree.virtual_list_thumb(l), (Rect{194, 66, 198, 98}));
  ASSERT_TRUE(tree.grab_thumb(l, 196, 80));
  tree.drag_thumb(0, 80 - 32);
  EXPECT_DOUBLE_EQ(offset(l), 1900 - 32 * 1900.0 / 64);
  tree.scroll_virtual_list_by(l, -1e9);
  EXPECT_EQ(offset(l), 0);

  NodeId short_list = list(placed(0, 0, 200, 100), 5, 20);
  lay_out();
  EXPECT_FALSE(tree.virtual_list_thumb(short_list));
  EXPECT_FALSE(tree.grabs_virtual_list_thumb(short_list, 196, 20));
}

TEST_F(ScrollTest, ScrollIntoViewAlignsTheNearerEdge) {
  struct Case {
    const char* name;
    float before, size;
    double offset;
    double window_y;
  };
  // View at y = 20, 100 tall.
  const Case cases[] = {
      {"taller than the view: tops aligned", 150, 300, 150, 20},
      {"below: bottoms aligned", 150, 50, 100, 70},
      {"already visible", 30, 50, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeId v = add(root, ScrollViewState{}, placed(50, 20, 200, 100));
    NodeId content = add(v, column());
    add(content, sized(200, c.before));
    NodeId target = add(content, sized(200, c.size));
    add(content, sized(200, 1000));
    lay_out();
    EXPECT_EQ(tree.scroll_into_view(target), c.offset != 0);
    EXPECT_EQ(offset(v), c.offset);
    lay_out();
    EXPECT_EQ(tree.absolute_position(target).y, c.window_y);
    tree.destroy(v);
  }
}

TEST_F(ScrollTest, ScrollIntoViewMovesEveryEnclosingView) {
  NodeId outer = add(root, ScrollViewState{}, placed(0, 0, 300, 200));
  NodeId outer_content = add(outer, column());
  add(outer_content, sized(300, 300));
  NodeId inner = add(outer_content, ScrollViewState{}, sized(300, 100));
  NodeId inner_content = add(inner, column());
  add(inner_content, sized(300, 200));
  NodeId target = add(inner_content, sized(300, 40));
  lay_out();
  EXPECT_TRUE(tree.scroll_into_view(target));
  EXPECT_EQ(offset(inner), 140);
  EXPECT_EQ(offset(outer), 200);
  lay_out();
  EXPECT_EQ(tree.absolute_position(target).y, 160);
  EXPECT_FALSE(tree.scroll_into_view(target));
}

TEST_F(ScrollTest, ChangesAreReportedOnceAndAnimatedOffsetsTick) {
  NodeId v = view(root, sized(100, 100), 1000);
  lay_out();
  EXPECT_TRUE(tree.take_scroll_changes().empty());
  tree.scroll_scroll_view_by(v, 50);
  std::vector<Tree::ScrollChange> changes = tree.take_scroll_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].node, v);
  EXPECT_EQ(changes[0].old_offset, 0);
  EXPECT_EQ(changes[0].new_offset, 50);
  EXPECT_TRUE(tree.take_scroll_changes().empty());

  auto& anim = kind_get<ScrollViewState>(tree.get_mut(v)->kind).scroll_offset;
  anim.animate(LinearCurve{}, Instant{}, std::chrono::seconds(1), 150, std::nullopt);
  tree.dirty = false;
  EXPECT_TRUE(tree.tick_all(Instant{} + std::chrono::milliseconds(500)).running);
  EXPECT_TRUE(tree.dirty);
  EXPECT_EQ(offset(v), 100);
}

TEST_F(ScrollTest, ChangesFollowViewsThroughFreedAndReusedSlots) {
  NodeId a = view(root, sized(100, 100), 1000);
  NodeId b = view(root, sized(100, 100), 1000);
  lay_out();
  tree.scroll_scroll_view_by(b, 10);
  tree.scroll_scroll_view_by(a, 20);
  std::vector<Tree::ScrollChange> changes = tree.take_scroll_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].node, a);  // in slot order
  EXPECT_EQ(changes[1].node, b);

  tree.scroll_scroll_view_by(a, 20);
  tree.destroy(a);
  EXPECT_TRUE(tree.take_scroll_changes().empty());  // a freed view reports nothing
  // Its slots go to a plain box and a new view's content.
  NodeId box = add(root, BoxKind{}, sized(10, 10));
  NodeId c = view(root, sized(100, 100), 1000);
  lay_out();
  EXPECT_TRUE(tree.take_scroll_changes().empty());
  tree.scroll_scroll_view_by(c, 5);
  changes = tree.take_scroll_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].node, c);
  EXPECT_TRUE(tree.contains(box));
}

TEST_F(ScrollTest, WrongKindsAndStaleIdsAreInternalErrors) {
  NodeId gone = tree.insert(BoxKind{}, Style{}, plain_paint());
  tree.remove(gone);
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const InternalError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string root_text = root.debug();
  EXPECT_EQ(message([&] { tree.scroll_scroll_view_by(gone, 1); }),
            "scroll_scroll_view_by: NodeId not found in this Tree");
  EXPECT_EQ(message([&] { tree.scroll_scroll_view_by(root, 1); }),
            "scroll_scroll_view_by: " + root_text + " is not a NodeKind::ScrollView");
  EXPECT_EQ(message([&] { tree.scroll_virtual_list_by(gone, 1); }),
            "scroll_virtual_list_by: NodeId not found in this Tree");
  EXPECT_EQ(message([&] { tree.scroll_virtual_list_by(root, 1); }),
            "scroll_virtual_list_by: " + root_text + " is not a NodeKind::VirtualList");
  EXPECT_EQ(message([&] { tree.set_virtual_list_resolved_offsets(gone, {}); }),
            "set_virtual_list_resolved_offsets: NodeId not found in this Tree");
  EXPECT_EQ(message([&] { tree.set_virtual_list_resolved_offsets(root, {}); }),
            "set_virtual_list_resolved_offsets: " + root_text + " is not a NodeKind::VirtualList");
  // Queries answer quietly.
  EXPECT_FALSE(tree.scroll_into_view(gone));
  EXPECT_FALSE(tree.can_scroll(gone, 1));
  EXPECT_FALSE(tree.scroll_view_for_key(gone, kHome));
  EXPECT_FALSE(tree.scroll_by_key(gone, kHome));
}

}  // namespace
}  // namespace engine_core
