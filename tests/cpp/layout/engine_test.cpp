// The engine's own behaviour beyond what a browser fixture shows: re-layout only where styles
// changed (and to the same result as a fresh layout), hostile input, structure and roots.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "tests/cpp/layout/css.h"

namespace {

using namespace engine_core::layout;
using vyr_test::parse_style;

constexpr Size<AvailableSpace> kWindow{AvailableSpace::definite(800),
                                       AvailableSpace::definite(600)};

NodeHandle add(LayoutTree& t, NodeHandle parent, const std::string& css) {
  NodeHandle n = t.new_leaf(parse_style(css));
  EXPECT_TRUE(t.insert_child_at(parent, t.children(parent)->size(), n));
  return n;
}

std::vector<Layout> all_layouts(const LayoutTree& t, NodeHandle root) {
  std::vector<Layout> out;
  std::vector<NodeHandle> stack{root};
  while (!stack.empty()) {
    NodeHandle n = stack.back();
    stack.pop_back();
    out.push_back(*t.layout(n));
    for (NodeHandle c : *t.children(n)) stack.push_back(c);
  }
  return out;
}

// A copy of the tree under `root` in a fresh engine, laid out from nothing.
std::vector<Layout> fresh_layouts(const LayoutTree& t, NodeHandle root) {
  LayoutTree fresh;
  std::function<NodeHandle(NodeHandle)> copy = [&](NodeHandle n) {
    NodeHandle c = fresh.new_leaf(*t.style(n));
    for (NodeHandle k : *t.children(n))
      fresh.insert_child_at(c, fresh.children(c)->size(), copy(k));
    return c;
  };
  NodeHandle r = copy(root);
  fresh.compute(r, kWindow);
  return all_layouts(fresh, r);
}

TEST(LayoutEngine, IncrementalLayoutMatchesAFreshOneAfterEveryChange) {
  // A mixed tree of flex rows, columns and a grid; random style edits, insertions and removals
  // must leave the cached engine exactly where a fresh engine lands.
  LayoutTree t;
  NodeHandle root = t.new_leaf(
      parse_style("display: flex; flex-direction: column; width: 600px; padding: 8px; gap: 4px"));
  std::vector<NodeHandle> leaves;
  for (int i = 0; i < 4; ++i) {
    NodeHandle row =
        add(t, root,
            i == 2 ? "display: grid; grid-template-columns: auto 1fr 50px; gap: 3px"
                   : "display: flex; flex-wrap: wrap; align-items: baseline; gap: 2px");
    for (int j = 0; j < 5; ++j) {
      NodeHandle cell = add(t, row, "display: flex; flex-direction: column; padding: 1px");
      leaves.push_back(add(t, cell, "width: 20px; height: 10px"));
      leaves.push_back(add(t, cell, "flex-grow: 1; min-height: 5px"));
    }
  }
  t.compute(root, kWindow);
  ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root));

  const std::vector<std::string> styles = {
      "width: 35px; height: 12px",
      "flex-grow: 2; height: 7px",
      "width: 50%; height: 4px",
      "display: none",
      "width: 80px; height: 30px; margin: 3px auto",
      "aspect-ratio: 2; width: 14px",
      "position: absolute; left: 5px; top: 2px; width: 9px; height: 9px"};
  std::mt19937 rng(7);
  for (int step = 0; step < 60; ++step) {
    NodeHandle leaf = leaves[rng() % leaves.size()];
    if (step % 10 == 9) {
      NodeHandle parent = *t.parent(leaf);
      ASSERT_TRUE(t.remove_child(parent, leaf));
      ASSERT_TRUE(t.insert_child_at(parent, 0, leaf));
    } else {
      ASSERT_TRUE(t.set_style(leaf, parse_style(styles[rng() % styles.size()])));
    }
    t.compute(root, kWindow);
    ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root)) << "after step " << step;
  }
}

TEST(LayoutEngine, UnchangedSubtreesAreNotLaidOutAgain) {
  // A result left untouched by a later layout proves the subtree was served from its cache: a
  // node's record is rewritten only when it is laid out again.
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; width: 400px; height: 100px"));
  NodeHandle a = add(t, root, "width: 100px; display: flex");
  NodeHandle a_child = add(t, a, "width: 10px; height: 10px");
  NodeHandle b = add(t, root, "width: 100px");
  t.compute(root, kWindow);
  const_cast<Layout*>(t.layout(a_child))->size.width = 999;  // a marker a re-layout would overwrite
  ASSERT_TRUE(t.set_style(b, parse_style("width: 120px")));
  t.compute(root, kWindow);
  EXPECT_EQ(t.layout(b)->size.width, 120);
  EXPECT_EQ(t.layout(a_child)->size.width, 999);
  ASSERT_TRUE(t.set_style(a_child, parse_style("width: 11px; height: 10px")));
  t.compute(root, kWindow);
  EXPECT_EQ(t.layout(a_child)->size.width, 11);
}

TEST(LayoutEngine, GridRelayoutMatchesAFreshOneAfterEveryChange) {
  // A grid laid out again in place after its items change (in size, placement, kind or number)
  // must land where a fresh engine does, whether the grid's width is given or comes from its
  // tracks.
  const std::vector<std::string> containers = {
      "display: grid; grid-template-columns: 30px auto 1fr minmax(10px, 2fr); gap: 2px; "
      "width: 500px",
      "display: grid; grid-template-columns: auto 40px auto; grid-auto-rows: minmax(5px, auto); "
      "align-content: center; height: 300px; padding: 3px"};
  const std::vector<std::string> styles = {
      "width: 35px; height: 12px",
      "height: 40px",
      "width: 200px",
      "grid-column: span 2; height: 6px",
      "grid-row: 2 / 4",
      "display: none",
      "position: absolute; left: 3px; top: 4px; width: 5px; height: 5px",
      "align-self: baseline; height: 9px",
      "aspect-ratio: 2; width: 14px",
      "justify-self: end; width: 8px; height: 8px",
      ""};
  for (const std::string& container : containers) {
    LayoutTree t;
    NodeHandle root = t.new_leaf(parse_style("display: flex; align-items: flex-start"));
    NodeHandle grid = add(t, root, container);
    std::vector<NodeHandle> items;
    for (int i = 0; i < 24; ++i) {
      items.push_back(add(t, grid, i % 3 ? "height: 10px" : "width: 12px; height: 7px"));
    }
    t.compute(root, kWindow);
    std::mt19937 rng(11);
    for (int step = 0; step < 80; ++step) {
      NodeHandle item = items[rng() % items.size()];
      if (step % 9 == 8) {
        ASSERT_TRUE(t.remove_child(grid, item));
        ASSERT_TRUE(t.insert_child_at(grid, rng() % t.children(grid)->size(), item));
      } else {
        ASSERT_TRUE(t.set_style(item, parse_style(styles[rng() % styles.size()])));
      }
      t.compute(root, kWindow);
      ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root))
          << container << ", after step " << step;
    }
  }
}

TEST(LayoutEngine, GridRelayoutLeavesItemsWhoseTracksStayed) {
  // Items whose tracks neither moved nor changed size are not placed again (their records keep
  // a marker); a change that moves tracks places the items in them again.
  LayoutTree t;
  NodeHandle grid = t.new_leaf(
      parse_style("display: grid; grid-template-columns: auto 50px; justify-content: start; "
                  "grid-auto-rows: 20px; width: 300px"));
  std::vector<NodeHandle> items;
  for (int i = 0; i < 6; ++i) items.push_back(add(t, grid, "height: 10px; width: 10px"));
  t.compute(grid, kWindow);
  auto mark = [&](NodeHandle n) { const_cast<Layout*>(t.layout(n))->location.x = 999; };
  mark(items[0]);
  mark(items[1]);
  ASSERT_TRUE(t.set_style(items[2], parse_style("height: 15px; width: 10px")));
  t.compute(grid, kWindow);
  EXPECT_EQ(t.layout(items[2])->size.height, 15);
  EXPECT_EQ(t.layout(items[0])->location.x, 999);  // the auto column kept its width
  EXPECT_EQ(t.layout(items[1])->location.x, 999);
  ASSERT_TRUE(t.set_style(items[2], parse_style("height: 10px; width: 60px")));
  t.compute(grid, kWindow);
  EXPECT_EQ(t.layout(items[0])->location.x, 0);
  EXPECT_EQ(t.layout(items[1])->location.x, 60);  // the 50px column moved: its items followed
}

bool finite(const Layout& l) {
  return std::isfinite(l.location.x) && std::isfinite(l.location.y) &&
         std::isfinite(l.size.width) && std::isfinite(l.size.height) && l.size.width >= 0 &&
         l.size.height >= 0;
}

TEST(LayoutEngine, HostileGridsFinishWithFiniteBoxes) {
  struct Case {
    const char* name;
    const char* container;
    std::vector<const char*> items;
  };
  std::vector<Case> cases = {
      {"auto-fill of a zero track",
       "display: grid; grid-template-columns: repeat(auto-fill, 0px); width: 500px",
       {"", "", ""}},
      {"auto-fit of auto tracks",
       "display: grid; grid-template-columns: repeat(auto-fit, auto); grid-template-rows: "
       "repeat(auto-fill, minmax(0px, 1fr)); width: 500px; height: 100px",
       {""}},
      {"huge repeat counts",
       "display: grid; grid-template-columns: repeat(65535, 1px 2px 3px); grid-template-rows: "
       "repeat(65535, 0px); width: 300px",
       {"", "grid-column: span 65535"}},
      {"far lines and spans",
       "display: grid; width: 300px",
       {"grid-column: 32767; grid-row: -32768", "grid-row: span 65535 / -32768",
        "grid-column: -32768 / 32767"}},
      {"fr sums far below one",
       "display: grid; grid-template-columns: 0.000001fr 0fr minmax(0px, 0fr); width: 300px; "
       "height: 50px",
       {"width: 10px", "", ""}},
      {"dense flow around huge spans",
       "display: grid; grid-auto-flow: column dense; grid-template-rows: repeat(3, 1px)",
       {"grid-row: span 300", "", "grid-column: 200"}},
  };
  // Hundreds of items spanning thousands of lines, placed densely: each one searches the grid.
  Case crowd{"a crowd of tall items in dense flow",
             "display: grid; grid-auto-flow: row dense; grid-template-columns: repeat(20, 1px)",
             {}};
  for (int i = 0; i < 400; ++i) {
    crowd.items.push_back(i % 2 ? "grid-row: span 9000" : "grid-row: span 12; grid-column: span 3");
  }
  cases.push_back(crowd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutTree t;
    NodeHandle root = t.new_leaf(parse_style(c.container));
    for (const char* item : c.items) add(t, root, item);
    t.compute(root, kWindow);
    for (const Layout& l : all_layouts(t, root)) EXPECT_TRUE(finite(l));
  }
}

TEST(LayoutEngine, AHugeRepeatSizesItsSpannedTracksAsASmallGridDoes) {
  // Items spanning content-sized tracks in groups of different spans, and one far out over fixed
  // tracks; both grids overflow their width, so the tracks after the items change nothing.
  auto lay_out = [](const char* columns) {
    LayoutTree t;
    NodeHandle grid = t.new_leaf(parse_style(
        std::string(
            "display: grid; justify-content: start; width: 300px; grid-template-columns: ") +
        columns));
    std::vector<NodeHandle> items;
    for (const char* item :
         {"grid-column: 1 / span 2; width: 50px", "grid-column: 4 / span 2; width: 30px",
          "grid-column: 2 / span 3; width: 100px", "grid-column: 5; width: 7px"}) {
      items.push_back(add(t, grid, item));
    }
    t.compute(grid, kWindow);
    std::vector<Layout> out;
    for (NodeHandle n : items) out.push_back(*t.layout(n));
    return out;
  };
  std::vector<Layout> small = lay_out("auto auto 10px auto auto 1000px");
  EXPECT_EQ(lay_out("auto auto 10px auto auto repeat(200000, 10px 1px 2px 3px 4px)"), small);
  std::vector<float> x, width;
  for (const Layout& l : small) {
    x.push_back(l.location.x);
    width.push_back(l.size.width);
  }
  EXPECT_EQ(x, (std::vector<float>{0, 81, 25, 125}));
  EXPECT_EQ(width, (std::vector<float>{50, 30, 100, 7}));
}

TEST(LayoutEngine, AVeryDeepTreeFinishesWithoutExhaustingTheStack) {
  // Nodes past the depth limit are given empty boxes instead.
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("padding: 1px"));
  std::vector<NodeHandle> chain{root};
  for (int i = 0; i < 30000; ++i) {
    chain.push_back(
        add(t, chain.back(),
            i % 2 ? "display: grid; padding: 1px" : "flex-direction: column; padding: 1px"));
  }
  EXPECT_TRUE(t.compute(root, {AvailableSpace::max_content(), AvailableSpace::max_content()}));
  EXPECT_EQ(t.layout(root)->size.width, 2.0f * kMaxDepth);
  EXPECT_EQ(t.layout(chain[kMaxDepth - 1])->size.width, 2.0f);
  EXPECT_EQ(t.layout(chain[kMaxDepth])->size, (Size<float>{0, 0}));
  EXPECT_EQ(*t.layout(chain.back()), Layout{});
  // A shallow tree is not cut.
  EXPECT_FALSE(t.compute(chain[chain.size() - 3],
                         {AvailableSpace::max_content(), AvailableSpace::max_content()}));
}

TEST(LayoutEngine, NonFiniteStyleNumbersLayOutAsFiniteBoxes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  LayoutTree t;
  Style root = parse_style("display: flex; flex-wrap: wrap; width: 300px");
  NodeHandle r = t.new_leaf(root);
  Style a;
  a.size = {Dimension::px(nan), Dimension::px(inf)};
  a.flex_grow = inf;
  a.flex_shrink = nan;
  Style b;
  b.aspect_ratio = nan;
  b.margin = {Dimension::px(-inf), Dimension::percent(inf), Dimension::px(nan),
              Dimension::px(1e30f)};
  b.flex_basis = Dimension::percent(nan);
  Style c;
  c.display = Display::Grid;
  c.grid.edit().grid_template_columns = {TrackSize::fr(inf), TrackSize::px(nan),
                                         TrackSize::fr(nan)};
  c.gap = {LengthPercentage::px(inf), LengthPercentage::percent(nan)};
  c.aspect_ratio = 0;
  for (const Style& s : {a, b, c}) {
    NodeHandle n = t.new_leaf(s);
    t.insert_child_at(r, t.children(r)->size(), n);
    add(t, n, "width: 10px; height: 10px");
  }
  t.compute(r, {AvailableSpace::definite(inf), AvailableSpace::definite(nan)});
  for (const Layout& l : all_layouts(t, r)) EXPECT_TRUE(finite(l));
}

TEST(LayoutEngine, RootsSizeToTheirAvailableSpace) {
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; padding: 5px; margin: 3px 7px"));
  add(t, root, "width: 100px; height: 20px");
  add(t, root, "width: 60px; height: 30px; flex-shrink: 0");
  struct Case {
    Size<AvailableSpace> available;
    Size<float> size;
  };
  for (const Case& c : std::vector<Case>{
           {kWindow, {786, 40}},  // an auto width fills the space less the margins
           {{AvailableSpace::max_content(), AvailableSpace::max_content()}, {170, 40}},
           {{AvailableSpace::min_content(), AvailableSpace::max_content()}, {170, 40}},
           {{AvailableSpace::definite(100), AvailableSpace::definite(10)}, {86, 40}},
       }) {
    t.compute(root, c.available);
    EXPECT_EQ(t.layout(root)->size, c.size);
    EXPECT_EQ(t.layout(root)->location, (Point{7, 3}));
  }
}

TEST(LayoutEngine, TheWindowRootLaysOutItsChildrenInARow) {
  // The style the window gives its root: a fixed size, 16 px padding and gaps.
  Style root;
  root.size = {Dimension::px(480), Dimension::px(200)};
  auto pad = LengthPercentage::px(16);
  root.padding = {pad, pad, pad, pad};
  root.gap = {LengthPercentage::px(16), LengthPercentage::px(16)};
  LayoutTree t;
  NodeHandle r = t.new_leaf(root);
  NodeHandle a = add(t, r, "width: 100px");
  NodeHandle b = add(t, r, "flex-grow: 1");
  t.compute(r, kWindow);
  EXPECT_EQ(t.layout(r)->size, (Size<float>{480, 200}));
  EXPECT_EQ(t.layout(r)->padding, (Edges<float>{16, 16, 16, 16}));
  EXPECT_EQ(t.layout(a)->location, (Point{16, 16}));
  EXPECT_EQ(t.layout(a)->size, (Size<float>{100, 168}));
  EXPECT_EQ(t.layout(b)->location, (Point{132, 16}));
  EXPECT_EQ(t.layout(b)->size, (Size<float>{332, 168}));
}

TEST(LayoutEngine, StructuralCallsRefuseWhatWouldBreakTheTree) {
  LayoutTree t;
  NodeHandle a = t.new_leaf({});
  NodeHandle b = t.new_leaf({});
  NodeHandle c = t.new_leaf({});
  EXPECT_TRUE(t.insert_child_at(a, 0, b));
  EXPECT_TRUE(t.insert_child_at(b, 0, c));
  EXPECT_FALSE(t.insert_child_at(c, 0, a));  // a cycle
  EXPECT_FALSE(t.insert_child_at(a, 0, a));
  EXPECT_FALSE(t.insert_child_at(a, 5, t.new_leaf({})));  // past the end
  EXPECT_FALSE(t.insert_child_at(a, 0, c));               // c already has a parent
  EXPECT_FALSE(t.remove_child(a, c));                     // not a's child
  EXPECT_TRUE(t.remove(b));
  EXPECT_FALSE(t.contains(b));
  EXPECT_EQ(t.parent(c), std::nullopt);
  EXPECT_TRUE(t.children(a)->empty());
  EXPECT_FALSE(t.set_style(b, {}));
  t.compute(b, kWindow);  // an unknown root is ignored
}

TEST(LayoutEngine, DisplayNoneEmptiesTheWholeSubtree) {
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; width: 200px; height: 50px"));
  NodeHandle hidden = add(t, root, "width: 50px");
  NodeHandle inner = add(t, hidden, "width: 10px; height: 10px");
  t.compute(root, kWindow);
  EXPECT_EQ(t.layout(inner)->size.width, 10);
  ASSERT_TRUE(t.set_style(hidden, parse_style("display: none; width: 50px")));
  t.compute(root, kWindow);
  EXPECT_EQ(*t.layout(hidden), Layout{});
  EXPECT_EQ(*t.layout(inner), Layout{});
}

}  // namespace
