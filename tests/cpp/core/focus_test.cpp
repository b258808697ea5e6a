// Focus: moving and clearing it directly, the Tab order of explicit indices and tree order, and
// the focus scopes of modal and non-modal layers.
#include "tests/cpp/core/input_fixture.h"

namespace engine_core {
namespace {

using Change = std::optional<outcome::FocusChanged>;

struct FocusTest : testing::InputTree {
  Change tab(bool backwards = false) { return tree.move_focus(root, backwards); }
  Change to(std::optional<NodeId> old_node, std::optional<NodeId> new_node) {
    return outcome::FocusChanged{old_node, new_node};
  }
};

TEST_F(FocusTest, PositiveIndicesComeFirstThenTreeOrder) {
  NodeId a = box(root, 0, 0, 10, 10);
  NodeId b = box(root, 20, 0, 10, 10);
  NodeId c = box(root, 40, 0, 10, 10);
  NodeId d = box(root, 60, 0, 10, 10);
  focusable(a, 0);
  focusable(b, 2);
  focusable(c, 1);
  focusable(d, 0);
  EXPECT_EQ(tab(), to(std::nullopt, c));
  EXPECT_EQ(tab(), to(c, b));
  EXPECT_EQ(tab(), to(b, a));
  EXPECT_EQ(tab(), to(a, d));
  EXPECT_EQ(tab(), to(d, c));  // wraps
  EXPECT_EQ(tab(true), to(c, d));

  tree.clear_focus();
  EXPECT_EQ(tab(true), to(std::nullopt, d));  // Shift+Tab from nothing: the last one
  // A focus outside the order starts it over.
  tree.set_focus_to(root);
  EXPECT_EQ(tab(), to(root, c));
}

TEST_F(FocusTest, WhoIsInTabOrder) {
  NodeId button = box(root, 0, 0, 10, 10);
  set_access(button, [](AccessNodeData& a) { a.role = role::kButton; });
  NodeId acting = box(root, 0, 0, 10, 10);
  set_access(acting, [](AccessNodeData& a) { a.actions = {AccessAction::Click}; });
  NodeId refused = box(root, 0, 0, 10, 10);
  set_access(refused, [](AccessNodeData& a) {
    a.actions = {AccessAction::Click};
    a.focusable = false;
  });
  NodeId skipped = box(root, 0, 0, 10, 10);
  focusable(skipped, -1);
  NodeId hidden = box(root, 0, 0, 10, 10);
  NodeId inside_hidden = box(hidden, 0, 0, 10, 10);
  focusable(inside_hidden);
  tree.get_mut(hidden)->visible = false;
  NodeId hidden_itself = box(root, 0, 0, 10, 10);
  focusable(hidden_itself);
  tree.get_mut(hidden_itself)->visible = false;
  NodeId field = text_field(root, 0, 0, "");

  std::vector<NodeId> order;
  tree.collect_interactive(root, true, order);
  EXPECT_EQ(order, (std::vector<NodeId>{acting, field}));

  // Out of Tab order is not out of reach: focusing directly still works.
  EXPECT_EQ(tree.set_focus_to(skipped), to(std::nullopt, skipped));
  EXPECT_EQ(tab(), to(skipped, acting));
}

TEST_F(FocusTest, DirectFocusAndClearing) {
  NodeId a = box(root, 0, 0, 10, 10);
  tree.dirty = false;
  EXPECT_EQ(tree.set_focus_to(NodeId{77, 1}), Change{});
  EXPECT_TRUE(tree.dirty);
  EXPECT_EQ(tree.focused, std::nullopt);
  EXPECT_EQ(tree.set_focus_to(a), to(std::nullopt, a));
  EXPECT_EQ(tree.set_focus_to(a), Change{});
  EXPECT_EQ(tree.clear_focus(), to(a, std::nullopt));
  EXPECT_EQ(tree.clear_focus(), Change{});
}

TEST_F(FocusTest, FocusingScrollsTheNodeIntoView) {
  ScrollViewState state;
  NodeId view = add(root, state, testing::placed(0, 0, 100, 100));
  NodeId content = add(view, BoxKind{}, testing::sized(100, 1000));
  NodeId far = box(content, 0, 500, 10, 20);
  focusable(far);
  lay_out();
  EXPECT_EQ(tab(), to(std::nullopt, far));
  EXPECT_EQ(kind_get<ScrollViewState>(tree.get(view)->kind).scroll_offset.value, 420);
}

TEST_F(FocusTest, LayersScopeTheTabOrder) {
  NodeId page = box(root, 0, 0, 10, 10);
  focusable(page);
  NodeId menu = loose_box(0, 100, 50, 50);
  NodeId item1 = box(menu, 0, 0, 10, 10);
  NodeId item2 = box(menu, 0, 20, 10, 10);
  focusable(item1);
  focusable(item2);
  ASSERT_TRUE(tree.show_layer(root, menu, meta(false, true)));

  // Without a modal layer and with the focus outside every layer, Tab never enters one.
  EXPECT_EQ(tab(), to(std::nullopt, page));
  EXPECT_EQ(tab(), Change{});  // the only candidate already has the focus
  // With the focus inside a non-modal layer, Tab cycles there.
  tree.set_focus_to(item2);
  EXPECT_EQ(tab(), to(item2, item1));
  EXPECT_EQ(tab(), to(item1, item2));

  // A modal layer is the scope wherever the focus is.
  NodeId dialog = loose_box(100, 100, 50, 50);
  NodeId ok = box(dialog, 0, 0, 10, 10);
  focusable(ok);
  ASSERT_TRUE(tree.show_layer(root, dialog, meta(true, false)));
  EXPECT_EQ(tab(), to(item2, ok));
  EXPECT_EQ(tab(true), Change{});

  // A modal layer with nothing to focus takes the focus away.
  NodeId empty = loose_box(200, 100, 50, 50);
  ASSERT_TRUE(tree.show_layer(root, empty, meta(true, false)));
  EXPECT_EQ(tab(), to(ok, std::nullopt));
  EXPECT_EQ(tab(), Change{});
}

}  // namespace
}  // namespace engine_core
