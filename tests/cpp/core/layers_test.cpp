// Popup layers: showing, re-showing, hiding and closing; outside presses, Escape and modal
// blocking, with anchors wherever they stand in the content.
#include "tests/cpp/core/input_fixture.h"

namespace engine_core {
namespace {

using testing::none;

struct LayersTest : testing::InputTree {
  std::vector<NodeId> shown() {
    std::vector<NodeId> out;
    for (const auto& [id, m] : tree.layers) out.push_back(id);
    return out;
  }
};

TEST_F(LayersTest, ShowingAttachesLastAndReShowingMovesToTheTop) {
  NodeId content = box(root, 0, 0, 100, 100);
  NodeId a = loose_box(10, 20, 50, 50);
  NodeId b = box(content, 0, 0, 50, 50);  // shown from inside the content
  EXPECT_FALSE(tree.show_layer(root, root, meta(false, false)));
  EXPECT_FALSE(tree.show_layer(content, root, meta(false, false)));  // an ancestor of the root
  EXPECT_TRUE(tree.layers.empty());

  ASSERT_TRUE(tree.show_layer(root, a, meta(false, true)));
  ASSERT_TRUE(tree.show_layer(root, b, meta(false, false)));
  EXPECT_EQ(tree.get(root)->children, (std::vector<NodeId>{content, a, b}));
  EXPECT_EQ(tree.content_children(root), std::vector<NodeId>{content});
  EXPECT_TRUE(tree.get(content)->children.empty());
  EXPECT_EQ(tree.layout_style(b)->position, layout::Position::Absolute);

  OverlayMeta again = meta(true, false);
  ASSERT_TRUE(tree.show_layer(root, a, again));
  EXPECT_EQ(shown(), (std::vector<NodeId>{b, a}));
  EXPECT_EQ(tree.get(root)->children, (std::vector<NodeId>{content, b, a}));
  EXPECT_TRUE(tree.overlay_meta(a)->modal);
  // New content goes before the layers.
  NodeId later = box(root, 0, 0, 10, 10);
  EXPECT_EQ(tree.get(root)->children, (std::vector<NodeId>{content, later, b, a}));

  // Without an anchor a layer stays where its own style puts it, and no side is chosen.
  lay_out();
  EXPECT_EQ(tree.layout(a).location, (layout::Point{10, 20}));
  EXPECT_EQ(tree.overlay_meta(a)->chosen_side, std::nullopt);
}

TEST_F(LayersTest, HidingAndClosing) {
  NodeId a = loose_box(0, 0, 50, 50);
  NodeId field = text_field(a, 0, 0, "");
  NodeId b = loose_box(0, 0, 50, 50);
  tree.collectible.clear();
  EXPECT_EQ(tree.hide_layer(a), std::nullopt);
  EXPECT_TRUE(tree.collectible.empty());

  OverlayMeta m = meta(false, true);
  m.restore_focus = root;
  tree.show_layer(root, a, m);
  tree.show_layer(root, b, meta(false, false));
  tree.set_focus_to(field);
  std::optional<OverlayMeta> hidden = tree.hide_layer(a);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->restore_focus, root);
  EXPECT_EQ(tree.focused, std::nullopt);
  EXPECT_EQ(tree.get(a)->parent, std::nullopt);
  EXPECT_TRUE(tree.collectible.contains(a));
  EXPECT_EQ(shown(), std::vector<NodeId>{b});
  EXPECT_EQ(tree.hide_layer(a), std::nullopt);

  EXPECT_FALSE(tree.close_overlay(a));
  EXPECT_TRUE(tree.close_overlay(b));
  EXPECT_EQ(tree.get(b)->parent, std::nullopt);
  EXPECT_FALSE(tree.collectible.contains(b));
  EXPECT_TRUE(tree.layers.empty());

  // Freeing a shown layer drops its entry.
  tree.show_layer(root, b, meta(false, false));
  tree.remove(b);
  EXPECT_TRUE(tree.layers.empty());
}

TEST_F(LayersTest, EscapeClosesWhatClosesAndQueuesTheTopmostDismissible) {
  NodeId lower = loose_box(0, 0, 50, 50);
  NodeId upper = loose_box(0, 0, 50, 50);
  NodeId closing = loose_box(0, 0, 50, 50);
  tree.show_layer(root, lower, meta(false, true));
  tree.show_layer(root, upper, meta(false, true));
  OverlayMeta m = meta(false, true);
  m.close_on_escape = true;
  tree.show_layer(root, closing, m);
  EXPECT_EQ(key(key::kEscape), none());
  EXPECT_EQ(tree.pending_dismiss, std::vector<NodeId>{upper});
  EXPECT_EQ(shown(), (std::vector<NodeId>{lower, upper}));
  EXPECT_EQ(tree.get(closing)->parent, std::nullopt);
}

TEST_F(LayersTest, OutsidePressesQueueDismissalAndRecordNoPress) {
  NodeId page = box(root, 0, 0, 800, 600);
  NodeId lower = loose_box(0, 0, 200, 200);
  NodeId upper = loose_box(300, 0, 100, 100);
  tree.show_layer(root, lower, meta(false, true));
  tree.show_layer(root, upper, meta(false, true));
  lay_out();

  EXPECT_EQ(press(50, 50), none());  // inside the lower one: only the upper one goes
  EXPECT_EQ(tree.pending_dismiss, std::vector<NodeId>{upper});
  EXPECT_EQ(tree.pressed_button, kNoPress);
  EXPECT_EQ(release(50, 50), none());

  tree.pending_dismiss.clear();
  EXPECT_EQ(press(600, 500), none());
  EXPECT_EQ(tree.pending_dismiss, (std::vector<NodeId>{upper, lower}));
  tree.pending_dismiss.clear();
  press(350, 50);  // inside the upper one: an ordinary press
  EXPECT_TRUE(tree.pending_dismiss.empty());
  EXPECT_EQ(tree.pressed_node, upper);

  // A press on a layer's anchor keeps it open.
  tree.hide_layer(lower);
  NodeId anchor = box(page, 500, 500, 50, 50);
  tree.show_layer(root, upper, meta(false, true, anchor));
  lay_out();
  press(510, 510);
  EXPECT_TRUE(tree.pending_dismiss.empty());
  EXPECT_EQ(tree.pressed_node, anchor);
}

TEST_F(LayersTest, OutsidePressesCloseLayersThatAskForIt) {
  NodeId anchor = box(root, 500, 500, 50, 50);
  NodeId menu = loose_box(0, 0, 100, 100);
  NodeId other = loose_box(200, 0, 100, 100);
  OverlayMeta m = meta(false, false, anchor);
  m.close_on_outside_press = true;
  tree.show_layer(root, menu, m);
  OverlayMeta o = meta(false, false);
  o.close_on_outside_press = true;
  tree.show_layer(root, other, o);
  lay_out();

  press(250, 50);  // inside a layer: nothing closes
  EXPECT_EQ(tree.layers.size(), 2u);
  EXPECT_EQ(tree.pressed_node, other);
  // On the anchor only the layers anchored elsewhere close, and the press is consumed.
  EXPECT_EQ(press(510, 510), none());
  EXPECT_EQ(shown(), std::vector<NodeId>{menu});
  EXPECT_EQ(tree.pressed_button, kNoPress);
  press(700, 300);
  EXPECT_TRUE(tree.layers.empty());
  EXPECT_TRUE(tree.pending_dismiss.empty());
}

TEST_F(LayersTest, ModalLayersBlockPressesOutsideThemAndTheirAnchor) {
  NodeId page = box(root, 0, 0, 800, 600);
  // The anchor sits inside a moved container: it is tested where it is drawn.
  NodeId bar = box(page, 0, 400, 800, 100);
  NodeId button = box(bar, 100, 20, 80, 40);
  NodeId dialog = loose_box(100, 100, 200, 200);
  NodeId inside = box(dialog, 10, 10, 50, 50);
  tree.show_layer(root, dialog, meta(true, false, button));
  lay_out();
  // The anchored layer sits just above the button; read its place back for the presses.
  const Vec2 origin = tree.absolute_position(dialog);

  EXPECT_TRUE(tree.press_blocked_by_modal_overlay(700, 50));
  EXPECT_FALSE(tree.press_blocked_by_modal_overlay(150, 440));
  EXPECT_FALSE(tree.press_blocked_by_modal_overlay(origin.x + 20, origin.y + 20));
  press(origin.x + 20, origin.y + 20);
  EXPECT_EQ(tree.pressed_node, inside);
  EXPECT_EQ(press(700, 50), none());
  EXPECT_EQ(tree.pressed_button, kNoPress);

  // Pointer input reaches only the modal layer; hover over the page finds nothing.
  EXPECT_EQ(tree.hit_test_input(root, 700, 50), std::nullopt);
  EXPECT_EQ(tree.hit_test(root, 700, 50), page);

  // A second modal dialog above the first takes presses anywhere on itself, and the first
  // one is then out of reach.
  NodeId confirm = loose_box(500, 50, 100, 100);
  tree.show_layer(root, confirm, meta(true, false));
  lay_out();
  EXPECT_FALSE(tree.press_blocked_by_modal_overlay(550, 100));
  EXPECT_TRUE(tree.press_blocked_by_modal_overlay(origin.x + 20, origin.y + 20));
  EXPECT_EQ(tree.hit_test_input(root, 550, 100), confirm);
  EXPECT_EQ(tree.hit_test_input(root, origin.x + 20, origin.y + 20), std::nullopt);
  // A menu opened above the dialog is reachable too.
  NodeId menu = loose_box(700, 500, 50, 50);
  tree.show_layer(root, menu, meta(false, false));
  lay_out();
  EXPECT_FALSE(tree.press_blocked_by_modal_overlay(710, 510));
  EXPECT_EQ(tree.hit_test_input(root, 710, 510), menu);
}

TEST_F(LayersTest, ADismissibleModalLayerIsDismissedNotJustBlocked) {
  NodeId below = loose_box(0, 0, 100, 100);
  NodeId dialog = loose_box(200, 200, 100, 100);
  tree.show_layer(root, below, meta(false, true));
  tree.show_layer(root, dialog, meta(true, true));
  lay_out();
  EXPECT_EQ(press(700, 500), none());
  // The walk stops at the modal layer: what lies under it is not dismissed.
  EXPECT_EQ(tree.pending_dismiss, std::vector<NodeId>{dialog});
}

// What pointer input can reach, the rule requests from outside the pointer are held to.
TEST_F(LayersTest, ReachableByInput) {
  NodeId content = box(root, 0, 0, 100, 100);
  NodeId inside = box(content, 0, 0, 10, 10);
  NodeId loose = loose_box(0, 0, 10, 10);
  NodeId below = loose_box(0, 0, 50, 50);
  NodeId dialog = loose_box(0, 0, 50, 50);
  NodeId in_dialog = box(dialog, 0, 0, 10, 10);
  NodeId above = loose_box(0, 0, 50, 50);
  EXPECT_TRUE(tree.reachable_by_input(root, inside));
  EXPECT_FALSE(tree.reachable_by_input(root, loose));  // not in the window's tree

  tree.show_layer(root, below, meta(false, false));
  tree.show_layer(root, dialog, meta(true, false));
  tree.show_layer(root, above, meta(false, false));
  EXPECT_FALSE(tree.reachable_by_input(root, inside));
  EXPECT_FALSE(tree.reachable_by_input(root, below));
  EXPECT_TRUE(tree.reachable_by_input(root, in_dialog));
  EXPECT_TRUE(tree.reachable_by_input(root, above));

  tree.get_mut(dialog)->visible = false;  // the whole subtree goes
  EXPECT_FALSE(tree.reachable_by_input(root, in_dialog));
  tree.hide_layer(dialog);
  EXPECT_TRUE(tree.reachable_by_input(root, inside));
  tree.destroy(inside);
  EXPECT_FALSE(tree.reachable_by_input(root, inside));
}

}  // namespace
}  // namespace engine_core
