// Layout passes of the Tree: the main pass, scroll-view and virtual-list positioning, anchored
// layer placement, and coordinate mapping through paint transforms.
#include <gtest/gtest.h>

#include <cmath>

#include "engine-core/src/tree/mod.h"
#include "tests/cpp/core/styles.h"

namespace engine_core {
namespace {

using engine_core::testing::placed;
using engine_core::testing::sized;
using layout::AvailableSpace;
using layout::Dimension;
using layout::FlexDirection;
using layout::LengthPercentage;
using layout::Position;
using layout::Style;

// Unit scale leaves the mapping through paint unchanged, so positions are those of layout until a
// test alters the paint.
PaintProperties plain_paint() {
  PaintProperties p;
  p.scale.set(1);
  p.opacity.set(1);
  return p;
}

// Members are initialized in declaration order, so tree has to stay above root, whose initializer
// inserts into it. The window size handed to layout is separate from the root's own style: a test
// that wants another window changes both.
struct LayoutTest : ::testing::Test {
  Tree tree;
  float width = 600, height = 400;
  NodeId root = tree.insert(BoxKind{}, sized(600, 400), plain_paint());

  // The parent may itself be detached. The node takes part in lay_out only once its chain of
  // parents reaches root.
  NodeId add(NodeId parent, NodeKind kind, const Style& style) {
    NodeId id = tree.insert(std::move(kind), style, plain_paint());
    EXPECT_TRUE(tree.add_child(parent, id));
    return id;
  }
  NodeId add(NodeId parent, const Style& style) { return add(parent, BoxKind{}, style); }
  void lay_out() {
    tree.compute_layout(root, {AvailableSpace::definite(width), AvailableSpace::definite(height)});
  }
  Vec2 at(NodeId id) { return tree.absolute_position(id); }
  // The node is looked up anew at each call, so a read after lay_out sees the clamped value. The
  // id must belong to a scroll view.
  Animated<double>& offset_of(NodeId view) {
    return kind_get<ScrollViewState>(tree.get_mut(view)->kind).scroll_offset;
  }
};

TEST_F(LayoutTest, WindowRootPlacesChildrenInsideItsPaddingAndGaps) {
  Style rs = sized(800, 600);
  auto pad = LengthPercentage::px(16);
  rs.padding = {pad, pad, pad, pad};
  rs.gap = {pad, pad};
  tree.set_layout_style(root, rs);
  NodeId a = add(root, sized(100, 50)), b = add(root, sized(80, 30)), c = add(root, sized(10, 10));
  width = 800;
  height = 600;
  lay_out();
  // Children run in a row from the padding edge: 16, then 16 + 100 + 16 = 132, then 132 + 80 + 16
  // = 228.
  EXPECT_EQ(tree.layout(a).location, (layout::Point{16, 16}));
  EXPECT_EQ(tree.layout(b).location, (layout::Point{132, 16}));
  EXPECT_EQ(tree.layout(c).location, (layout::Point{228, 16}));
  EXPECT_EQ(tree.layout(root).padding.left, 16);
  EXPECT_EQ(at(b), (Vec2{132, 16}));
}

TEST_F(LayoutTest, VerticalViewClampsOffsetAndMovesContent) {
  NodeId view = add(root, ScrollViewState{}, sized(300, 200));
  NodeId content = add(view, sized(300, 500));
  offset_of(view).set(400);
  // A running animation is clamped where it stands but keeps heading for its target.
  offset_of(view).animate(LinearCurve{}, Instant{}, std::chrono::seconds(1), 1000, std::nullopt);
  lay_out();
  // Content of 500 in a view of 200 leaves a range of 300, so the 400 set above is cut to 300.
  EXPECT_EQ(offset_of(view).value, 300);
  EXPECT_EQ(offset_of(view).target(), 1000);
  // Scrolling works by rewriting the content's own style: it is taken out of the flow and pinned
  // at minus the offset. The right inset stays automatic so that it puts no constraint on the
  // width.
  const Style& cs = *tree.layout_style(content);
  EXPECT_EQ(cs.position, Position::Absolute);
  EXPECT_EQ(cs.inset.top, Dimension::px(-300));
  EXPECT_EQ(cs.inset.left, Dimension::px(0));
  EXPECT_EQ(cs.inset.right, Dimension::automatic());
  EXPECT_EQ(at(content).y, at(view).y - 300);
  EXPECT_EQ(tree.max_scroll(view), 300);
}

// Content sized by its children was once measured as an in-flow flex item of its view, shrunk
// or stretched to the viewport, so an offset set before the first layout was clamped away.
TEST_F(LayoutTest, OffsetSetBeforeFirstLayoutSurvivesWhenContentIsSizedByItsChildren) {
  struct Case {
    bool horizontal;
    FlexDirection view_direction;
    FlexDirection content_direction;
  };
  for (Case c : {Case{true, FlexDirection::Row, FlexDirection::Row},
                 Case{true, FlexDirection::Column, FlexDirection::Row},
                 Case{false, FlexDirection::Row, FlexDirection::Column}}) {
    SCOPED_TRACE(c.horizontal ? "horizontal" : "vertical");
    Style vs = sized(200, 100);
    vs.flex_direction = c.view_direction;
    ScrollViewState state;
    state.horizontal = c.horizontal;
    state.scroll_offset.set(120);
    NodeId view = add(root, state, vs);
    Style content_style;
    content_style.flex_direction = c.content_direction;
    NodeId content = add(view, content_style);
    // Five children add up to 500 px across or 250 px down, against a view of 200 by 100. The
    // ranges are 300 and 150, so 120 is valid in both directions; content squeezed to the viewport
    // would have a range of 0.
    for (int i = 0; i < 5; ++i) add(content, c.horizontal ? sized(100, 50) : sized(150, 50));
    lay_out();
    std::optional<Tree::ScrollExtents> e = tree.scroll_view_extents(view);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->horizontal, c.horizontal);
    EXPECT_EQ(e->content, c.horizontal ? 500 : 250);
    EXPECT_EQ(offset_of(view).value, 120);
    Vec2 shift = at(content) - at(view);
    EXPECT_EQ(c.horizontal ? shift.x : shift.y, -120);
    tree.destroy(view);
  }
}

TEST_F(LayoutTest, DetachedViewKeepsItsOffsetUntilItIsLaidOut) {
  NodeId view = tree.insert(ScrollViewState{}, sized(100, 100), plain_paint());
  NodeId content = add(view, sized(100, 400));
  offset_of(view).set(250);
  // This pass starts at root and does not reach the view. Clamping against a content size not yet
  // measured, zero for instance, would lose the 250. The content still being Relative shows that
  // its style was not rewritten either.
  lay_out();
  EXPECT_EQ(offset_of(view).value, 250);
  EXPECT_EQ(tree.layout_style(content)->position, Position::Relative);
  ASSERT_TRUE(tree.add_child(root, view));
  lay_out();
  // Now the range is known, 400 - 100 = 300, and 250 lies within it.
  EXPECT_EQ(offset_of(view).value, 250);
  EXPECT_EQ(at(content).y, at(view).y - 250);
}

TEST_F(LayoutTest, ViewWithoutContentIsLeftAlone) {
  NodeId view = add(root, ScrollViewState{}, sized(100, 100));
  offset_of(view).set(50);
  lay_out();
  // With no content there is no range to clamp against: the offset is kept rather than forced to
  // 0, and max_scroll gives no value.
  EXPECT_EQ(offset_of(view).value, 50);
  EXPECT_FALSE(tree.max_scroll(view));
}

TEST_F(LayoutTest, VirtualListRowsStackFromTheirStartsLessTheOffset) {
  VirtualListState fixed;
  fixed.item_extent = 20;
  fixed.item_count = 100;
  fixed.scroll_offset.set(30);
  NodeId list = add(root, fixed, sized(200, 100));
  VirtualListState hinted;
  hinted.extent_mode = ExtentMode::SizeHint;
  hinted.item_count = 3;
  // Each pair is an item index and its start. The last pair is one past the final item and
  // supplies its end: item 2 runs from 45 to 60 and is 15 high.
  hinted.resolved_offsets = {{0, 0}, {1, 15}, {2, 45}, {3, 60}};
  NodeId hlist = add(root, hinted, sized(200, 100));
  std::vector<NodeId> rows, hrows;
  // Rows are inserted without a parent, since virtual_list_adopt ties them to the list under their
  // item index. Index 0 is left out on purpose here, and index 1 below: a row's place comes from
  // its index, not from which other rows exist.
  for (std::size_t i : {1u, 2u, 3u}) {
    rows.push_back(tree.insert(BoxKind{}, Style{}, plain_paint()));
    ASSERT_TRUE(tree.virtual_list_adopt(list, i, rows.back()));
  }
  for (std::size_t i : {0u, 2u}) {
    hrows.push_back(tree.insert(BoxKind{}, Style{}, plain_paint()));
    ASSERT_TRUE(tree.virtual_list_adopt(hlist, i, hrows.back()));
  }
  // A materialized row that was freed meanwhile is skipped.
  NodeId gone = tree.insert(BoxKind{}, Style{}, plain_paint());
  ASSERT_TRUE(tree.virtual_list_adopt(list, 4, gone));
  tree.remove(gone);
  lay_out();
  // Row k holds item k + 1, so the tops are 20 - 30 = -10, then 10 and 30. The rows have no size
  // of their own: the width comes from the list and the height from item_extent.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(tree.layout(rows[k]).location,
              (layout::Point{0, 20.0f * static_cast<float>(k + 1) - 30}));
    EXPECT_EQ(tree.layout(rows[k]).size, (layout::Size<float>{200, 20}));
  }
  EXPECT_EQ(tree.layout(hrows[0]).location.y, 0);
  EXPECT_EQ(tree.layout(hrows[0]).size.height, 15);
  EXPECT_EQ(tree.layout(hrows[1]).location.y, 45);
  EXPECT_EQ(tree.layout(hrows[1]).size.height, 15);
}

TEST_F(LayoutTest, AnchoredLayersFlipAndShiftToFitTheWindow) {
  struct Case {
    const char* name;
    Placement requested;
    Style anchor, layer;
    Placement chosen;
    Vec2 position;
  };
  // The window is 600 by 400. When flipped above, the layer's top is 300 - 100 = 200. When shifted
  // up it is 400 - 100 = 300, which overlaps the anchor ending at 360. In the tie both sides have
  // 150 px for a layer of 200, so 150 - 200 = -50 is moved to 0.
  const Case cases[] = {
      // 40 px free below, 300 above: flips.
      {"flip above",
       Placement::Below,
       placed(100, 300, 50, 60),
       sized(80, 100),
       Placement::Above,
       {100, 200}},
      // 40 px free below, only 30 above: stays and is shifted up.
      {"shift up",
       Placement::Below,
       placed(100, 30, 50, 330),
       sized(80, 100),
       Placement::Below,
       {100, 300}},
      // 10 px free to the left, 500 to the right: flips to the end.
      {"flip end",
       Placement::Start,
       placed(10, 50, 90, 20),
       sized(50, 40),
       Placement::End,
       {100, 50}},
      {"wider than the window",
       Placement::Below,
       placed(100, 50, 50, 20),
       sized(700, 40),
       Placement::Below,
       {0, 70}},
      // Equal room on both sides: the requested side is kept.
      {"tie",
       Placement::Above,
       placed(100, 150, 50, 100),
       sized(50, 200),
       Placement::Above,
       {100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeId anchor = add(root, c.anchor);
    Style ls = c.layer;
    // An absolute layer takes no room in the root's row and is measured at its own size.
    ls.position = Position::Absolute;
    NodeId layer = add(root, ls);
    tree.layers.push_back({layer, OverlayMeta{.anchor = anchor, .placement = c.requested}});
    lay_out();
    EXPECT_EQ(tree.overlay_meta(layer)->chosen_side, c.chosen);
    EXPECT_EQ(at(layer), c.position);
    // The result is written into the layer's style as insets. Bottom is automatic so that the
    // layer's own height still counts.
    const Style& written = *tree.layout_style(layer);
    EXPECT_EQ(written.inset.left, Dimension::px(static_cast<float>(c.position.x)));
    EXPECT_EQ(written.inset.bottom, Dimension::automatic());
    // The list is emptied before its nodes are destroyed, so the next case lays out only its own
    // layer.
    tree.layers.clear();
    tree.destroy(anchor);
    tree.destroy(layer);
  }
}

TEST_F(LayoutTest, LayerWithoutAnchorKeepsItsOwnPosition) {
  NodeId layer = add(root, placed(30, 40, 50, 50));
  NodeId anchor = add(root, sized(10, 10));
  tree.layers.push_back({layer, OverlayMeta{}});
  NodeId orphaned = add(root, placed(5, 6, 50, 50));
  tree.layers.push_back({orphaned, OverlayMeta{.anchor = anchor}});
  // The anchor is removed after the layer has named it, so layout meets an id that no longer
  // resolves. It then treats the layer as one with no anchor: its insets stay and no side is
  // chosen.
  tree.remove(anchor);
  lay_out();
  EXPECT_EQ(at(layer), (Vec2{30, 40}));
  EXPECT_FALSE(tree.overlay_meta(layer)->chosen_side);
  EXPECT_EQ(at(orphaned), (Vec2{5, 6}));
  EXPECT_FALSE(tree.overlay_meta(orphaned)->chosen_side);
}

TEST_F(LayoutTest, RotationAndScaleTurnAboutTheBoxCentre) {
  NodeId parent = add(root, placed(40, 30, 300, 300));
  NodeId box = add(parent, placed(10, 20, 100, 50));
  lay_out();
  // The box starts at (40 + 10, 30 + 20) = (50, 50), and half its size is (50, 25), hence (100,
  // 75).
  Vec2 centre = tree.local_to_window(box, 50, 25);
  EXPECT_EQ(centre, (Vec2{100, 75}));
  tree.get_mut(box)->paint.rotation_deg.edit().set(90);
  Vec2 turned = tree.local_to_window(box, 50, 25);
  EXPECT_NEAR(turned.x, centre.x, 1e-9);
  EXPECT_NEAR(turned.y, centre.y, 1e-9);
  // The top-left corner turns clockwise on screen about the centre.
  Vec2 corner = tree.local_to_window(box, 0, 0);
  // From the centre the corner lies at (-50, -25). With y pointing down, a clockwise quarter turn
  // takes (x, y) to (-y, x), here (25, -50), which gives (125, 25). Sine and cosine are not exact,
  // hence the tolerance.
  EXPECT_NEAR(corner.x, 125, 1e-9);
  EXPECT_NEAR(corner.y, 25, 1e-9);
  tree.get_mut(box)->paint.rotation_deg.edit().set(0);
  tree.get_mut(box)->paint.scale.set(2);
  // Doubling the distance from the centre gives (100 - 100, 75 - 50). The rotation was set back to
  // 0 first, so only scale acts.
  EXPECT_EQ(tree.local_to_window(box, 0, 0), (Vec2{0, 25}));
  tree.get_mut(box)->paint.scale.set(1);
  tree.get_mut(box)->paint.translate_x.edit().set(7);
  tree.get_mut(parent)->paint.translate_y.edit().set(-3);
  // The parent's translation carries over to the child: 50 + 7 across and 50 - 3 down.
  EXPECT_EQ(tree.absolute_position(box), (Vec2{57, 47}));
}

TEST_F(LayoutTest, WindowToLocalUndoesLocalToWindow) {
  NodeId parent = add(root, placed(40, 30, 300, 300));
  NodeId box = add(parent, placed(10, 20, 100, 50));
  lay_out();
  PaintProperties& p = tree.get_mut(box)->paint;
  // Rotation, translation and the base transform do not commute, so an inverse that undoes them in
  // the wrong order, or leaves out the parent's rotation, misses the tolerance.
  p.rotation_deg.edit().set(33);
  p.scale.set(1.5);
  p.translate_x.edit().set(4);
  p.base_transform.edit().set(Affine{{1, 0.2, 0, 1, 3, 0}});
  tree.get_mut(parent)->paint.rotation_deg.edit().set(-70);
  // One point lies outside the box: the mapping does not clamp to its bounds.
  for (Vec2 q : {Vec2{0, 0}, Vec2{12.5, -8}, Vec2{100, 50}}) {
    Vec2 w = tree.local_to_window(box, q.x, q.y);
    Vec2 back = tree.window_to_local(box, w.x, w.y);
    EXPECT_NEAR(back.x, q.x, 1e-9);
    EXPECT_NEAR(back.y, q.y, 1e-9);
  }
  // At scale 0 the whole box falls on one point and no inverse exists. At least one coordinate
  // then comes back infinite or NaN, so a caller has to check both before using them.
  tree.get_mut(box)->paint.scale.set(0);
  Vec2 flat = tree.window_to_local(box, 60, 60);
  EXPECT_FALSE(std::isfinite(flat.x) && std::isfinite(flat.y));
}

TEST_F(LayoutTest, UnknownNodesAreInternalErrors) {
  NodeId gone = tree.insert(BoxKind{}, Style{}, plain_paint());
  tree.remove(gone);
  // Returning "no error" makes a call that does not throw fail as a plain text mismatch. Other
  // exception types are not caught here and pass on to the test framework.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const InternalError& e) {
      // The text is copied into a string because the pointer from what() must not outlive the
      // exception.
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { tree.layout(gone); }), "layout: NodeId not found in this Tree");
  EXPECT_EQ(message([&] { tree.compute_layout(gone, {}); }),
            "compute_layout: root NodeId not found in this Tree");
  EXPECT_EQ(message([&] { tree.absolute_position(gone); }),
            "absolute_position: NodeId not found in this Tree");
  EXPECT_EQ(message([&] { tree.set_layout_style(gone, Style{}); }),
            "set_layout_style: NodeId not found in this Tree");
}

}  // namespace
}  // namespace engine_core
