// A dock zone's container shows exactly its active panel.
#include "tests/cpp/core/input_fixture.h"

namespace engine_core {
namespace {

// Each test builds a zone over the same three panels, applies it to the container and reads the
// result back through the container's child list. The zone value is made afresh for each call, so
// what carries over from one call to the next is the tree itself. Parents and focus are checked
// beside the child list.
struct DockTest : testing::InputTree {
  NodeId container = box(root, 0, 0, 200, 600);
  NodeId a = loose_box(0, 0, 10, 10);
  NodeId b = loose_box(0, 0, 10, 10);
  NodeId c = loose_box(0, 0, 10, 10);

  DockZone zone(std::size_t active) {
    return DockZone{.size = 200, .panels = {a, b, c}, .active = active};
  }
  std::vector<NodeId> shown() { return tree.get(container)->children; }
};

TEST_F(DockTest, OnlyTheActivePanelIsAttached) {
  tree.apply_active_tab(container, zone(1));
  EXPECT_EQ(shown(), std::vector<NodeId>{b});

  tree.apply_active_tab(container, zone(2));
  EXPECT_EQ(shown(), std::vector<NodeId>{c});
  // Detached panels stay alive, held by the zone.
  EXPECT_TRUE(tree.contains(b));
  EXPECT_EQ(tree.get(b)->parent, std::nullopt);

  // Index 3 is one past the last of the three panels, so c is detached and nothing takes its
  // place.
  tree.apply_active_tab(container, zone(3));
  EXPECT_TRUE(shown().empty());
}

TEST_F(DockTest, AnActivePanelAlreadyShownStaysInPlace) {
  NodeId other = box(container, 0, 0, 10, 10);
  tree.add_child(container, b);
  NodeId after = box(container, 0, 0, 10, 10);
  // Neither neighbour is a panel of the zone, so both must survive. Detaching b and appending it
  // again would give other, after, b.
  tree.apply_active_tab(container, zone(1));
  EXPECT_EQ(shown(), (std::vector<NodeId>{other, b, after}));
}

TEST_F(DockTest, TakesTheActivePanelFromElsewhereAndForgetsTheDetachedOnesFocus) {
  NodeId elsewhere = box(root, 300, 0, 100, 100);
  tree.add_child(elsewhere, c);
  tree.add_child(container, a);
  focusable(a);
  tree.set_focus_to(a);
  tree.apply_active_tab(container, zone(2));
  EXPECT_EQ(shown(), std::vector<NodeId>{c});
  EXPECT_TRUE(tree.get(elsewhere)->children.empty());
  EXPECT_EQ(tree.focused, std::nullopt);
}

TEST_F(DockTest, AFreedContainerOrPanelIsLeftAlone) {
  tree.apply_active_tab(container, zone(0));
  tree.destroy(a);
  tree.apply_active_tab(container, zone(0));  // the active panel is gone
  EXPECT_TRUE(shown().empty());
  tree.destroy(container);
  tree.apply_active_tab(container, zone(1));
  EXPECT_EQ(tree.get(b)->parent, std::nullopt);
}

}  // namespace
}  // namespace engine_core
