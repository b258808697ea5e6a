// The terminal screen model: palette resolution, grid resizing, screen text and selections.
#include <gtest/gtest.h>

#include "engine-core/src/tree/mod.h"

namespace engine_core {
namespace {

Color rgb8(int r, int g, int b, int a = 255) {
  return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

// Writes `text` into one row of the grid from column 0, one character per cell.
void put_row(TerminalState& state, uint16_t row, std::u32string_view text) {
  for (std::size_t col = 0; col < text.size(); ++col) {
    state.cells[row * state.cols + col].ch = text[col];
  }
}

TEST(TerminalPalette, DefaultColours) {
  const TerminalPalette p = TerminalPalette::make_default();
  EXPECT_EQ(p.ansi[0], rgb8(0x1C, 0x1C, 0x21));
  EXPECT_EQ(p.ansi[7], rgb8(0xCC, 0xCC, 0xD1));
  EXPECT_EQ(p.ansi[15], rgb8(0xF2, 0xF2, 0xF7));
  EXPECT_EQ(p.foreground, rgb8(0x1C, 0x1B, 0x1F));
  EXPECT_EQ(p.background, (Color{0, 0, 0, 0}));
  EXPECT_EQ(p.cursor, rgb8(0x1C, 0x1B, 0x1F, 128));
  EXPECT_EQ(p.selection, rgb8(0x1C, 0x1B, 0x1F, 77));
}

TEST(TerminalPalette, ResolvesCellColours) {
  TerminalPalette p = TerminalPalette::make_default();
  p.foreground = rgb8(1, 2, 3);
  p.background = rgb8(4, 5, 6);
  const Color rgb = rgb8(10, 20, 30);
  struct Case {
    TerminalColor color;
    Color as_foreground;
    Color as_background;
  };
  const Case cases[] = {
      {TerminalDefaultColor{}, p.foreground, p.background},
      {rgb, rgb, rgb},
      {TerminalIndexedColor{7}, rgb8(0xCC, 0xCC, 0xD1), rgb8(0xCC, 0xCC, 0xD1)},
      {TerminalIndexedColor{16}, rgb8(0, 0, 0), rgb8(0, 0, 0)},
      {TerminalIndexedColor{196}, rgb8(255, 0, 0), rgb8(255, 0, 0)},
      {TerminalIndexedColor{110}, rgb8(135, 175, 215), rgb8(135, 175, 215)},
      {TerminalIndexedColor{231}, rgb8(255, 255, 255), rgb8(255, 255, 255)},
      {TerminalIndexedColor{232}, rgb8(8, 8, 8), rgb8(8, 8, 8)},
      {TerminalIndexedColor{244}, rgb8(128, 128, 128), rgb8(128, 128, 128)},
      {TerminalIndexedColor{255}, rgb8(238, 238, 238), rgb8(238, 238, 238)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color.index());
    EXPECT_EQ(p.foreground_of(c.color), c.as_foreground);
    EXPECT_EQ(p.background_of(c.color), c.as_background);
  }
}

TEST(TerminalState, MakeGivesBlankGrid) {
  const TerminalState s = TerminalState::make(4, 3, "Mono", 14);
  ASSERT_EQ(s.cells.size(), 12u);
  EXPECT_EQ(s.cells[11], TerminalCell{});
  EXPECT_EQ(s.cells[0].ch, U' ');
  EXPECT_EQ(s.font_family, "Mono");
  EXPECT_EQ(s.font_size, 14);
  EXPECT_EQ(s.palette, TerminalPalette::make_default());
  EXPECT_FALSE(s.selection_start || s.selection_end);
  EXPECT_EQ(s.cursor_col, 0);
  EXPECT_EQ(s.cursor_row, 0);
  EXPECT_TRUE(s.cursor_visible);
}

TEST(TerminalState, ResizeKeepsTopLeftCellsAndClampsCursor) {
  TerminalState s = TerminalState::make(2, 2, "Mono", 14);
  put_row(s, 0, U"ab");
  put_row(s, 1, U"cd");
  s.cursor_col = 1;
  s.cursor_row = 1;
  s.selection_start = GridPos{1, 1};

  s.resize_grid(3, 3);
  EXPECT_EQ(s.screen_text(), "ab\ncd\n");
  EXPECT_EQ(s.cells.size(), 9u);
  EXPECT_EQ(s.cursor_col, 1);

  s.resize_grid(1, 1);
  EXPECT_EQ(s.screen_text(), "a");
  EXPECT_EQ(s.cursor_col, 0);
  EXPECT_EQ(s.cursor_row, 0);
  EXPECT_EQ(s.selection_start, (GridPos{1, 1}));  // left for the binding to clear

  s.resize_grid(0, 0);
  EXPECT_TRUE(s.cells.empty());
  EXPECT_EQ(s.screen_text(), "");
}

TEST(TerminalState, ScreenTextTrimsEachRow) {
  TerminalState s = TerminalState::make(6, 3, "Mono", 14);
  put_row(s, 0, U"$ ls  ");
  put_row(s, 1, U"caf\u00e9\u3000 ");
  EXPECT_EQ(s.screen_text(), "$ ls\ncaf\u00e9\n");
}

TEST(TerminalState, WideCharactersStandOnceAndMarksStayWithTheirCharacter) {
  TerminalState s = TerminalState::make(8, 1, "Mono", 14);
  put_row(s, 0, U"\u4E2D \u6587 e ");
  s.cells[0].width = 2;
  s.cells[1].width = 0;
  s.cells[2].width = 2;
  s.cells[3].width = 0;
  s.cells[5].ch = U' ';  // a space carrying a mark is text, not trailing white space
  s.cells[4].marks = {U'\u0301', U'\u0323'};
  s.cells[5].marks = {U'\u0308'};
  EXPECT_EQ(s.screen_text(), "\u4E2D\u6587e\u0301\u0323 \u0308");
  s.selection_start = GridPos{0, 1};
  s.selection_end = GridPos{0, 5};
  EXPECT_EQ(s.selected_text(), "\u6587e\u0301\u0323");
}

TEST(TerminalState, SelectedText) {
  TerminalState s = TerminalState::make(80, 3, "Mono", 14);
  put_row(s, 0, U"hello world");
  put_row(s, 1, U"second line");
  struct Case {
    GridPos start;
    GridPos end;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{0, 2}, {0, 2}, std::nullopt},
      {{0, 2}, {0, 7}, "llo w"},
      {{0, 2}, {1, 3}, "llo world\nsec"},
      {{1, 3}, {0, 2}, "llo world\nsec"},
      {{0, 2}, {1, 5}, "llo world\nsecon"},
      {{1, 5}, {0, 2}, "llo world\nsecon"},
      {{1, 20}, {2, 0}, "\n"},
      {{0, 79}, {0, 200}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.start.row << "," << c.start.col << " to " << c.end.row << "," << c.end.col);
    s.selection_start = c.start;
    s.selection_end = c.end;
    EXPECT_EQ(s.selected_text(), c.text);
  }
  s.selection_end.reset();
  EXPECT_EQ(s.selected_text(), std::nullopt);
}

TEST(TerminalState, SelectionOutlivingAShrunkGridReadsOnlyRemainingCells) {
  TerminalState s = TerminalState::make(10, 3, "Mono", 14);
  put_row(s, 0, U"abcdefghij");
  put_row(s, 1, U"klmnopqrst");
  put_row(s, 2, U"uvwxyz");
  s.selection_start = GridPos{0, 2};
  s.selection_end = GridPos{2, 4};
  s.resize_grid(5, 2);
  EXPECT_EQ(s.selected_text(), "cde\nklmno\n");
}

struct TerminalTreeTest : ::testing::Test {
  Tree tree;
  NodeId terminal =
      tree.insert(TerminalState::make(20, 2, "Mono", 14), layout::Style{}, PaintProperties{});
  NodeId box = tree.insert(BoxKind{}, layout::Style{}, PaintProperties{});

  const TerminalState& state() { return kind_get<TerminalState>(tree.get(terminal)->kind); }
};

TEST_F(TerminalTreeTest, SelectionOperationsOnTerminalNodes) {
  put_row(kind_get<TerminalState>(tree.get_mut(terminal)->kind), 0, U"abcdef");

  tree.dirty = false;
  EXPECT_TRUE(extend_terminal_selection(tree, terminal, 0, 4));
  EXPECT_TRUE(tree.dirty);
  EXPECT_EQ(state().selection_start, (GridPos{0, 4}));  // no start yet: the start is placed too
  EXPECT_EQ(terminal_selected_text(tree, terminal), std::nullopt);

  EXPECT_TRUE(set_terminal_selection_start(tree, terminal, 0, 1));
  EXPECT_EQ(state().selection_end, (GridPos{0, 1}));
  EXPECT_TRUE(extend_terminal_selection(tree, terminal, 0, 3));
  EXPECT_EQ(state().selection_start, (GridPos{0, 1}));
  EXPECT_EQ(terminal_selected_text(tree, terminal), "bc");
}

TEST_F(TerminalTreeTest, SelectionOperationsRefuseOtherNodes) {
  const NodeId stale = tree.insert(BoxKind{}, layout::Style{}, PaintProperties{});
  tree.remove(stale);
  for (NodeId id : {box, stale}) {
    tree.dirty = false;
    EXPECT_FALSE(set_terminal_selection_start(tree, id, 0, 0));
    EXPECT_TRUE(tree.dirty);
    EXPECT_FALSE(extend_terminal_selection(tree, id, 0, 1));
    EXPECT_EQ(terminal_selected_text(tree, id), std::nullopt);
  }
}

}  // namespace
}  // namespace engine_core
