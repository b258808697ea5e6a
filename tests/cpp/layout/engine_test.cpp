// The engine's own behaviour beyond what a browser fixture shows: re-layout only where styles
// changed (and to the same result as a fresh layout), hostile input, structure and roots.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>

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

TEST(LayoutEngine, AChangeThatKeepsABoxsSizeLeavesItsAncestorsAlone) {
  // Items are placed by their parent's layout, so a marker in a sibling's location survives only
  // if the parent was not laid out again: it is when the changed boxes keep their sizes, and is
  // not when a size moves or when the parent reads the changed style itself.
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; width: 400px; gap: 5px"));
  NodeHandle fixed = add(t, root, "display: flex; width: 100px; height: 50px; min-width: 0");
  NodeHandle inner = add(t, fixed, "display: flex; flex-direction: column; flex-grow: 1");
  NodeHandle leaf = add(t, inner, "width: 10px; height: 10px");
  NodeHandle hug = add(t, root, "display: flex");
  NodeHandle hugged = add(t, hug, "width: 10px; height: 10px");
  NodeHandle sibling = add(t, root, "width: 30px; height: 30px");
  t.compute(root, kWindow);
  EXPECT_EQ(t.layout(sibling)->location.x, 120);
  auto change = [&](NodeHandle n, const char* css) {
    const_cast<Layout*>(t.layout(sibling))->location.x = 999;
    ASSERT_TRUE(t.set_style(n, parse_style(css)));
    t.compute(root, kWindow);
  };

  change(leaf, "width: 20px; height: 12px");
  EXPECT_EQ(t.layout(leaf)->size.width, 20);
  EXPECT_EQ(t.layout(sibling)->location.x, 999);
  change(inner, "display: flex; flex-direction: column; flex-grow: 1; padding: 2px");
  EXPECT_EQ(t.layout(leaf)->location.x, 2);
  EXPECT_EQ(t.layout(sibling)->location.x, 999);

  change(hugged, "width: 30px; height: 10px");
  EXPECT_EQ(t.layout(sibling)->location.x, 140);
  change(fixed, "display: flex; width: 120px; height: 50px; min-width: 0");
  EXPECT_EQ(t.layout(sibling)->location.x, 160);
  ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root));
}

TEST(LayoutEngine, AMinContentChangeUnderAnUnboundAutomaticMinimumLeavesTheRowAlone) {
  // Columns that grow from nothing to their share keep their share while their min-content
  // width stays well below it: the row is not laid out again, so a marker survives. Widening
  // the content past the share, or past the row's slack, lays the row out again.
  LayoutTree t;
  NodeHandle row = t.new_leaf(parse_style("display: flex; width: 300px; gap: 4px"));
  NodeHandle col = add(t, row, "display: flex; flex-direction: column; flex: 1 1 0px");
  NodeHandle leaf = add(t, col, "width: 20px; height: 10px");
  add(t, row, "display: flex; flex-direction: column; flex: 1 1 0px; min-height: 5px");
  NodeHandle other = add(t, row, "width: 30px; height: 30px");
  t.compute(row, kWindow);
  auto change = [&](const char* css) {
    const_cast<Layout*>(t.layout(other))->location.x = 999;
    ASSERT_TRUE(t.set_style(leaf, parse_style(css)));
    t.compute(row, kWindow);
  };
  change("width: 40px; height: 10px");
  EXPECT_EQ(t.layout(leaf)->size.width, 40);
  EXPECT_EQ(t.layout(other)->location.x, 999);
  change("width: 200px; height: 10px");
  EXPECT_NE(t.layout(other)->location.x, 999);
  ASSERT_EQ(all_layouts(t, row), fresh_layouts(t, row));
  // A minimum that binds moves the column with it, however much room the row has left.
  change("width: 210px; height: 10px");
  EXPECT_EQ(t.layout(col)->size.width, 210);
  ASSERT_EQ(all_layouts(t, row), fresh_layouts(t, row));
}

TEST(LayoutEngine, AColumnWhoseRowsKeepTheirHeightsIsNotLaidOutAgain) {
  // A wider leaf changes its row's min-content width, which only the column's own min-content
  // sizing reads: the column keeps its layout (a marker on the other row survives) while the row
  // lays its leaves out again. A taller leaf changes what the column's layout read, and moves the
  // other row.
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; width: 300px"));
  NodeHandle col = add(t, root, "display: flex; flex-direction: column; flex: 1 1 0px");
  NodeHandle first = add(t, col, "display: flex");
  NodeHandle leaf = add(t, first, "width: 20px; height: 10px");
  NodeHandle next = add(t, first, "width: 5px; height: 10px");
  NodeHandle other = add(t, col, "display: flex");
  add(t, other, "width: 30px; height: 10px");
  t.compute(root, kWindow);
  auto change = [&](const char* css) {
    const_cast<Layout*>(t.layout(other))->location.x = 999;
    ASSERT_TRUE(t.set_style(leaf, parse_style(css)));
    t.compute(root, kWindow);
  };
  change("width: 40px; height: 10px");
  EXPECT_EQ(t.layout(next)->location.x, 40);
  EXPECT_EQ(t.layout(other)->location.x, 999);
  change("width: 40px; height: 25px");
  EXPECT_EQ(t.layout(other)->location.y, 25);
  ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root));
}

TEST(LayoutEngine, AnItemWhoseHeightTurnsDefiniteAtTheSameSizeIsLaidOutAgain) {
  // The grown item is 300 high either way, but only a column with a height of its own makes that
  // height definite for the percentages inside the item: its cached layout at 300 no longer
  // holds when the column's minimum height becomes its height, nor when it turns back.
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; align-items: flex-start"));
  NodeHandle col = add(t, root, "display: flex; flex-direction: column; min-height: 300px");
  NodeHandle item = add(t, col, "display: flex; flex-grow: 1");
  NodeHandle half = add(t, item, "width: 10px; height: 50%");
  for (auto [css, height] :
       {std::pair{"display: flex; flex-direction: column; min-height: 300px", 0},
        {"display: flex; flex-direction: column; height: 300px", 150},
        {"display: flex; flex-direction: column; min-height: 300px", 0}}) {
    ASSERT_TRUE(t.set_style(col, parse_style(css)));
    t.compute(root, kWindow);
    EXPECT_EQ(t.layout(item)->size.height, 300) << css;
    EXPECT_EQ(t.layout(half)->size.height, height) << css;
  }
}

TEST(LayoutEngine, AShrinkingColumnsMinimumWidthComesFromItsItemsWidthsAlone) {
  // A row's automatic minimum asks the column for its min-content width alone: the largest of
  // its items' widths, whether given, wrapped into lines or summed along a row, and whatever
  // heights the items would take.
  LayoutTree t;
  NodeHandle row = t.new_leaf(parse_style("display: flex; width: 100px; height: 50px"));
  NodeHandle col = add(t, row, "display: flex; flex-direction: column; width: 300px");
  NodeHandle given = add(t, col, "display: flex; width: 150px; height: 500px");
  add(t, given, "width: 10px; height: 10px");
  NodeHandle summed = add(t, col, "display: flex; gap: 4px; padding: 0 3px");
  add(t, summed, "width: 60px; height: 10px");
  add(t, summed, "width: 70px; height: 30px");
  NodeHandle wrapped = add(t, col, "display: flex; flex-wrap: wrap");
  add(t, wrapped, "width: 120px; height: 10px");
  add(t, wrapped, "width: 20px; height: 10px");
  t.compute(row, kWindow);
  EXPECT_EQ(t.layout(col)->size.width, 150);
  ASSERT_TRUE(t.set_style(given, parse_style("display: flex; width: 90px; height: 500px")));
  t.compute(row, kWindow);
  EXPECT_EQ(t.layout(col)->size.width, 140);
  ASSERT_TRUE(t.set_style(summed, parse_style("display: flex; gap: 4px; padding: 0 3px; "
                                              "flex-direction: column")));
  t.compute(row, kWindow);
  EXPECT_EQ(t.layout(col)->size.width, 120);
  ASSERT_EQ(all_layouts(t, row), fresh_layouts(t, row));
}

TEST(LayoutEngine, RelayoutMatchesAFreshOneWhileAutomaticMinimumsMove) {
  // Rows of growing columns whose content widens and narrows, several at once, around their
  // shares and the rows' slack, under wrapping, given minimums, maximums, fixed bases and
  // intrinsic leaves: whatever the engine skips must match a fresh layout. Two walks, the second
  // one reaching results left out of one relayout and asked for in a later one; then two more
  // with the tree as a shrinking item of a window-like row, which reads its minimum while its
  // own rows read their columns' minimums both exactly and bounded.
  const std::vector<std::string> leaf_styles = {
      "width: 5px; height: 10px",   "width: 15px; height: 10px",     "width: 25px; height: 10px",
      "width: 40px; height: 10px",  "width: 60px; height: 10px",     "width: 90px; height: 10px",
      "width: 150px; height: 10px", "width: 45px; height: 4px",      "width: 30px; height: 35px",
      "flex-grow: 1; height: 6px",  "aspect-ratio: 2; height: 20px", "aspect-ratio: 1"};
  const std::vector<std::string> col_styles = {
      "display: flex; flex-direction: column; flex: 1 1 0px",
      "display: flex; flex-direction: column; flex: 2 1 0px",
      "display: flex; flex-direction: column; flex: 0.3 1 0px",
      "display: flex; flex-direction: column; flex: 0.1 1 0px",
      "display: flex; flex-direction: column; flex: 1 1 0px; min-width: 30px",
      "display: flex; flex-direction: column; flex: 1 1 0px; max-width: 70px",
      "display: flex; flex-direction: column; flex: 0 1 0px",
      "display: flex; flex-direction: column; flex: 1 1 80px",
      "display: flex; flex-direction: column"};
  const std::vector<std::string> row_styles = {
      "display: flex; gap: 3px", "display: flex; flex-wrap: wrap; gap: 3px",
      "display: flex; width: 300px; gap: 9px", "display: flex; flex: 1 1 0px; gap: 3px",
      "display: flex; align-self: flex-start; gap: 3px"};
  for (auto [seed, in_window] : {std::pair{11u, false}, {8u, false}, {11u, true}, {3u, true}}) {
    SCOPED_TRACE(testing::Message() << seed << (in_window ? " in a window" : ""));
    LayoutTree t;
    NodeHandle root = t.new_leaf(parse_style(
        "display: flex; flex-direction: column; width: 420px; height: 200px; padding: 3px"));
    const NodeHandle top =
        in_window ? t.new_leaf(parse_style("display: flex; width: 436px; height: 240px; "
                                           "padding: 16px; gap: 16px"))
                  : root;
    if (in_window) {
      ASSERT_TRUE(t.insert_child_at(top, 0, root));
    }
    std::vector<NodeHandle> rows, cols, leaves;
    for (int r = 0; r < 3; ++r) {
      rows.push_back(add(
          t, root, r == 1 ? "display: flex; flex: 1 1 0px; gap: 3px" : "display: flex; gap: 3px"));
      for (int c = 0; c < 4; ++c) {
        NodeHandle col =
            add(t, rows.back(), "display: flex; flex-direction: column; flex: 1 1 0px");
        cols.push_back(col);
        for (int k = 0; k < 2; ++k) {
          NodeHandle inner = add(t, col, "display: flex; padding: 1px");
          leaves.push_back(add(t, inner, "width: 20px; height: 10px"));
          leaves.push_back(add(t, inner, "flex-grow: 1; height: 6px"));
        }
      }
    }
    t.compute(top, kWindow);
    ASSERT_EQ(all_layouts(t, top), fresh_layouts(t, top));
    std::mt19937 rng(seed);
    for (int step = 0; step < 600; ++step) {
      for (unsigned edits = 1 + rng() % 3; edits > 0; --edits) {
        unsigned pick = rng() % 20;
        if (pick < 17) {
          ASSERT_TRUE(t.set_style(leaves[rng() % leaves.size()],
                                  parse_style(leaf_styles[rng() % leaf_styles.size()])));
        } else if (pick < 19) {
          ASSERT_TRUE(t.set_style(cols[rng() % cols.size()],
                                  parse_style(col_styles[rng() % col_styles.size()])));
        } else {
          ASSERT_TRUE(t.set_style(rows[rng() % rows.size()],
                                  parse_style(row_styles[rng() % row_styles.size()])));
        }
      }
      t.compute(top, kWindow);
      ASSERT_EQ(all_layouts(t, top), fresh_layouts(t, top)) << "after step " << step;
    }
  }
}

TEST(LayoutEngine, IncrementalLayoutMatchesAFreshOneAfterDeepChanges) {
  // Edits at every depth of a nested tree, several between layouts, many of them leaving the
  // sizes above them as they were: whatever the engine keeps must match a fresh layout.
  const std::vector<std::string> boxes = {
      "display: flex; width: 60px; height: 40px; padding: 2px",
      "display: flex; flex-direction: column; gap: 3px",
      "display: flex; flex-wrap: wrap; width: 50%; align-items: baseline",
      "display: flex; flex-grow: 1; flex-basis: 0; min-width: 0",
      "display: grid; grid-template-columns: 20px auto; width: 90px",
      "display: none",
      "display: flex; position: absolute; right: 4px; top: 3px",
      "display: flex; aspect-ratio: 2; width: 30px; margin: 2px auto",
      "display: flex; aspect-ratio: 2; height: 40%; max-height: 20px",
      "display: flex; flex-direction: column; flex-wrap: wrap; max-height: 25px",
      "display: flex; flex-direction: column; flex-wrap: wrap; max-height: 30%",
      "display: flex; flex-direction: column; min-height: 30px; align-items: center",
      "display: flex; flex-grow: 1; height: 40%; max-width: 45px; align-items: baseline"};
  const std::vector<std::string> leaves = {"width: 12px; height: 10px",
                                           "width: 40px; height: 5px",
                                           "flex-grow: 1; height: 8px",
                                           "height: 3px",
                                           "width: 30%; height: 20px",
                                           "",
                                           "width: 9px; height: 50%",
                                           "width: 20px; flex-basis: 0px; min-height: 25%",
                                           "width: 100%; height: 6px",
                                           "width: 8px; height: 4px; padding: 10%",
                                           "aspect-ratio: 1; height: 12px; flex-basis: 0px",
                                           "aspect-ratio: 2; height: 30%; flex-grow: 1"};
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; flex-direction: column; width: 700px"));
  std::vector<NodeHandle> containers{root};
  std::vector<NodeHandle> items;
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < 30; ++i) {
    NodeHandle parent = containers[i / 3];
    NodeHandle c = add(t, parent, boxes[rng() % boxes.size()]);
    containers.push_back(c);
    items.push_back(c);
    for (int j = 0; j < 2; ++j) items.push_back(add(t, c, leaves[rng() % leaves.size()]));
  }
  t.compute(root, kWindow);
  ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root));
  for (int step = 0; step < 120; ++step) {
    for (unsigned edits = 1 + rng() % 3; edits > 0; --edits) {
      NodeHandle n = items[rng() % items.size()];
      bool container = t.children(n)->size() > 0;
      if (rng() % 8 == 0) {
        NodeHandle parent = *t.parent(n);
        ASSERT_TRUE(t.remove_child(parent, n));
        ASSERT_TRUE(t.insert_child_at(parent, rng() % (t.children(parent)->size() + 1), n));
      } else {
        const auto& table = container ? boxes : leaves;
        ASSERT_TRUE(t.set_style(n, parse_style(table[rng() % table.size()])));
      }
    }
    t.compute(root, kWindow);
    ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root)) << "after step " << step;
  }
}

TEST(LayoutEngine, GridRelayoutMatchesAFreshOneAfterEveryChange) {
  // A grid laid out again in place after its items change (in size, placement, kind or number)
  // or the content of some of them does (a box whose width follows the row's height) must land
  // where a fresh engine does, whether the grid's width is given or comes from its tracks, and
  // whether its parent gives it a height or it takes the one its rows sum to.
  const std::vector<std::string> containers = {
      "display: grid; grid-template-columns: 30px auto 1fr minmax(10px, 2fr); gap: 2px; "
      "width: 500px",
      "display: grid; grid-template-columns: auto 40px auto; grid-auto-rows: minmax(5px, auto); "
      "align-content: center; height: 300px; padding: 3px",
      "display: grid; grid-template-columns: repeat(3000, auto 5px 1fr); width: 9000px; "
      "grid-template-rows: repeat(2000, 2px auto); justify-content: space-around",
      "display: grid; grid-template-columns: 60px 0.4fr 0.3fr; grid-template-rows: 0.3fr 0.2fr "
      "20px; align-items: baseline; justify-content: center; align-content: space-between",
      "display: grid; grid-template-columns: max-content fit-content(40px) auto; "
      "grid-auto-rows: 30px; height: 200px",
      "display: grid; grid-template-columns: auto 1fr auto; width: 300px; height: 240px; row-gap: "
      "4px"};
  const std::vector<std::string> styles = {
      "width: 35px; height: 12px",
      "height: 40px",
      "width: 200px",
      "grid-column: span 2; height: 6px",
      "grid-row: 2 / 4",
      "display: none",
      "position: absolute; left: 3px; top: 4px; width: 5px; height: 5px",
      "position: absolute; grid-column: 40 / 42; left: 0; right: 0; height: 3px",
      "align-self: baseline; height: 9px",
      "aspect-ratio: 2; width: 14px",
      "aspect-ratio: 1",
      "aspect-ratio: 1.5; justify-self: start",
      "grid-column: 1 / -1; width: 90px",
      "justify-self: end; width: 8px; height: 8px",
      "margin-top: auto; align-self: baseline; height: 11px",
      "position: absolute; grid-column: 2; grid-row: 2; width: 6px; height: 6px",
      ""};
  const std::vector<std::string> contents = {"aspect-ratio: 1", "aspect-ratio: 2; height: 50%",
                                             "width: 6px; height: 4px",
                                             "flex-direction: column; flex-wrap: wrap"};
  const std::vector<std::string> parents = {
      "display: flex; align-items: flex-start",
      "display: grid; align-items: start; justify-items: start"};
  for (std::size_t walk = 0; walk < parents.size() * containers.size(); ++walk) {
    const std::string& parent = parents[walk % parents.size()];
    const std::string& container = containers[walk / parents.size()];
    LayoutTree t;
    NodeHandle root = t.new_leaf(parse_style(parent));
    NodeHandle grid = add(t, root, container);
    std::vector<NodeHandle> items;
    std::vector<NodeHandle> inside;
    for (int i = 0; i < 24; ++i) {
      items.push_back(add(t, grid, i % 3 ? "height: 10px" : "width: 12px; height: 7px"));
      if (i % 4 == 1) inside.push_back(add(t, items.back(), "width: 6px; height: 4px"));
    }
    t.compute(root, kWindow);
    std::mt19937 rng(11);
    for (int step = 0; step < 80; ++step) {
      NodeHandle item = items[rng() % items.size()];
      if (step % 9 == 8) {
        ASSERT_TRUE(t.remove_child(grid, item));
        ASSERT_TRUE(t.insert_child_at(grid, rng() % t.children(grid)->size(), item));
      } else if (step % 3 == 1) {
        ASSERT_TRUE(t.set_style(inside[rng() % inside.size()],
                                parse_style(contents[rng() % contents.size()])));
      } else {
        ASSERT_TRUE(t.set_style(item, parse_style(styles[rng() % styles.size()])));
      }
      t.compute(root, kWindow);
      ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root))
          << parent << " > " << container << ", after step " << step;
    }
  }
}

TEST(LayoutEngine, GridRelayoutSizesColumnsAgainFromTheRowsARatioFills) {
  // An item with a ratio, or a box with one inside an item, takes its column's width from its
  // row's height: a change that moves that row, or gives the box a ratio, reaches the columns as
  // it does in a fresh layout.
  for (bool nested : {false, true}) {
    LayoutTree t;
    NodeHandle root = t.new_leaf(parse_style("display: flex; align-items: flex-start"));
    NodeHandle grid =
        add(t, root, "display: grid; grid-template-columns: auto auto 1fr; width: 400px");
    NodeHandle first = add(t, grid, nested ? "" : "height: 10px");
    NodeHandle ratio = nested ? add(t, first, "height: 10px") : first;
    NodeHandle beside = add(t, grid, "height: 50px");
    add(t, grid, "height: 5px");
    t.compute(root, kWindow);
    for (auto [node, css] : {std::pair{ratio, "aspect-ratio: 1"}, std::pair{beside, "height: 30px"},
                             std::pair{beside, "height: 60px"}}) {
      ASSERT_TRUE(t.set_style(node, parse_style(css)));
      t.compute(root, kWindow);
      ASSERT_EQ(all_layouts(t, root), fresh_layouts(t, root)) << css << (nested ? ", nested" : "");
    }
    EXPECT_EQ(t.layout(first)->size.width, 60);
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

TEST(LayoutEngine, EmptyRepetitionsOfAHugeGridLieWhereEachTrackWouldPutThem) {
  // Items and absolutely positioned children far into long repetitions, before the explicit
  // grid and after it: every box lands where summing the tracks one by one puts it.
  struct Box {
    const char* style;
    float x, width;
  };
  struct Case {
    const char* grid;
    std::vector<Box> boxes;
    float grid_width;
  };
  const std::vector<Case> cases = {
      // 60,000 repetitions of 1px 2px 3px with 1px gaps: 9px a repetition.
      {"grid-template-columns: repeat(60000, 1px 2px 3px); column-gap: 1px",
       {{"grid-column: 30001", 10000 * 9, 1},
        {"grid-column: -30001", 50000 * 9, 1},
        {"grid-column: 7", 18, 1},
        {"position: absolute; grid-column: 20001 / 20003; left: 0; right: 0; height: 1px",
         6666 * 9 + 2 + 3, 5}},
       60000 * 6 + 179999},
      // The implicit tracks before the explicit grid alternate 2px and 1px going backwards.
      {"grid-template-columns: 5px; grid-auto-columns: 1px 2px",
       {{"grid-column: -20001", 0, 2}, {"grid-column: 1", 10000 * 2 + 9999, 5}},
       10000 * 2 + 9999 + 5},
      // Flexible tracks share the width; the items' tracks are as wide as the empty ones.
      {"grid-template-columns: repeat(50000, 1fr 0px); width: 1000px",
       {{"grid-column: -25001", 750, 0.02f}, {"grid-column: 2", 0.02f, 0}},
       1000},
      // space-between spreads 340,000px over 59,999 gaps.
      {"grid-template-columns: repeat(60000, 1px); width: 400000px; "
       "justify-content: space-between",
       {{"grid-column: -30000", 30001 * (1 + 340000.0f / 59999), 1}},
       400000},
      // Empty auto-fit tracks collapse, and so do their gaps.
      {"grid-template-columns: 10px repeat(auto-fit, 1px 2px); width: 30000px; column-gap: 1px; "
       "justify-content: start",
       {{"grid-column: 2", 11, 1}, {"grid-column: 6", 13, 1}},
       30000},
  };
  for (const Case& c : cases) {
    LayoutTree t;
    NodeHandle root = t.new_leaf(parse_style("display: flex; align-items: flex-start"));
    NodeHandle grid =
        add(t, root, std::string("display: grid; flex-shrink: 0; grid-auto-rows: 4px; ") + c.grid);
    std::vector<NodeHandle> boxes;
    for (const Box& b : c.boxes) boxes.push_back(add(t, grid, b.style));
    t.compute(root, kWindow);
    EXPECT_NEAR(t.layout(grid)->size.width, c.grid_width, 0.05) << c.grid;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_NEAR(t.layout(boxes[i])->location.x, c.boxes[i].x, 0.05) << c.boxes[i].style;
      EXPECT_NEAR(t.layout(boxes[i])->size.width, c.boxes[i].width, 0.01) << c.boxes[i].style;
    }
    // An absolutely positioned child moved onto lines that lay inside a run.
    if (std::string(c.boxes.back().style).find("absolute") == std::string::npos) continue;
    ASSERT_TRUE(t.set_style(boxes.back(), parse_style("position: absolute; grid-column: 25001 / "
                                                      "25003; left: 0; right: 0; height: 1px")));
    t.compute(root, kWindow);
    EXPECT_NEAR(t.layout(boxes.back())->location.x, 8333 * 9 + 2, 0.05);
  }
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

// Sizing a column container at a known width finds its height without placing its items; its
// first baseline still comes from its items when its parent's baseline needs it.
TEST(LayoutEngine, AColumnMeasuredAtAKnownWidthKeepsItsFirstBaseline) {
  LayoutTree t;
  NodeHandle root = t.new_leaf(parse_style("display: flex; align-items: baseline"));
  add(t, root, "width: 10px; height: 50px");
  NodeHandle row = add(t, root, "display: flex");
  NodeHandle column =
      add(t, row, "display: flex; flex-direction: column; padding-top: 20px; padding-bottom: 5px");
  add(t, column, "width: 10px; height: 10px");
  t.compute(root, kWindow);
  EXPECT_EQ(t.layout(column)->size, (Size<float>{10, 35}));
  // The row's baseline is the column's, its item's bottom edge 30px down, not the column's
  // bottom edge: it sits 50 - 30 px down to line up with the 50px box's.
  EXPECT_EQ(t.layout(row)->location, (Point{10, 20}));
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
