// Text field editing: the editing keys on single-line and multiline fields, selection and its
// anchor, the sticky column, folded ranges, caret and selection calls from the pointer and the
// clipboard, the line helpers and asking for the caret to be kept in view.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "engine-core/src/tree/mod.h"

namespace engine_core {
namespace {

using layout::AvailableSpace;
using layout::Dimension;
using layout::LengthPercentage;
using layout::Style;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

std::optional<std::size_t> opt(std::size_t v) {
  return v == kNone ? std::nullopt : std::optional<std::size_t>(v);
}

Style sized(float w, float h, float pad = 0) {
  Style s;
  s.size = {Dimension::px(w), Dimension::px(h)};
  const LengthPercentage p = LengthPercentage::px(pad);
  s.padding = {p, p, p, p};
  return s;
}

PaintProperties plain_paint() {
  PaintProperties p;
  p.scale.set(1);
  return p;
}

struct TextEditingTest : ::testing::Test {
  Tree tree;

  NodeId field(std::string text, bool multiline, float font_size = 16,
               const Style& style = sized(200, 100)) {
    TextFieldState state = TextFieldState::make(std::move(text), "", 400, font_size);
    state.multiline = multiline;
    NodeId id = tree.insert(std::move(state), style, plain_paint());
    tree.compute_layout(id, {AvailableSpace::max_content(), AvailableSpace::max_content()});
    return id;
  }
  TextFieldState& state(NodeId id) { return kind_get<TextFieldState>(tree.get_mut(id)->kind); }
};

enum class Expect { NotHandled, None, Changed };

struct KeyCase {
  bool multiline;
  const char* text;
  std::size_t caret;
  std::size_t anchor;
  uint8_t key;
  bool shift;
  const char* out_text;
  std::size_t out_caret;
  std::size_t out_anchor;
  Expect expect;
};

std::string describe(const KeyCase& c) {
  std::ostringstream s;
  s << (c.multiline ? "multiline " : "single-line ") << '"' << c.text << "\" caret " << c.caret
    << " key " << int{c.key} << (c.shift ? " shift" : "");
  return s.str();
}

TEST_F(TextEditingTest, KeyTable) {
  using namespace key;
  const bool S = false, M = true;
  const KeyCase cases[] = {
      // Backspace and delete: by whole characters, a selection first, nothing at the ends.
      {S, "ab", 2, kNone, kBackspace, false, "a", 1, kNone, Expect::Changed},
      {S, "ab", 0, kNone, kBackspace, false, "ab", 0, kNone, Expect::None},
      {S, "héllo", 3, kNone, kBackspace, false, "hllo", 1, kNone, Expect::Changed},
      {S, "héllo", 1, kNone, kDelete, false, "hllo", 1, kNone, Expect::Changed},
      {S, "abc", 3, kNone, kDelete, false, "abc", 3, kNone, Expect::None},
      {S, "abcdef", 4, 1, kBackspace, false, "aef", 1, kNone, Expect::Changed},
      {S, "abcdef", 1, 4, kDelete, false, "aef", 1, kNone, Expect::Changed},
      // An empty selection is dropped and the key then acts on its own.
      {S, "abcdef", 2, 2, kBackspace, false, "acdef", 1, kNone, Expect::Changed},
      {S, "abcdef", 6, 6, kDelete, false, "abcdef", 6, kNone, Expect::None},
      // Space replaces the selection, in either kind of field.
      {S, "abcdef", 4, 1, kSpace, false, "a ef", 2, kNone, Expect::Changed},
      {M, "ab", 1, kNone, kSpace, true, "a b", 2, kNone, Expect::Changed},
      // Left and right: whole characters, within the text, collapsing a selection first.
      {S, "héllo", 1, kNone, kArrowRight, false, "héllo", 3, kNone, Expect::None},
      {S, "héllo", 3, kNone, kArrowLeft, false, "héllo", 1, kNone, Expect::None},
      {S, "ab", 0, kNone, kArrowLeft, false, "ab", 0, kNone, Expect::None},
      {S, "ab", 2, kNone, kArrowRight, false, "ab", 2, kNone, Expect::None},
      {S, "abcdef", 3, kNone, kArrowLeft, true, "abcdef", 2, 3, Expect::None},
      {S, "abcdef", 2, 3, kArrowLeft, false, "abcdef", 2, kNone, Expect::None},
      {S, "abcdef", 2, 3, kArrowRight, false, "abcdef", 3, kNone, Expect::None},
      {S, "abcdef", 2, 3, kArrowRight, true, "abcdef", 3, 3, Expect::None},
      {S, "abcdef", 4, 4, kArrowRight, false, "abcdef", 4, kNone, Expect::None},
      // Home and end drop the selection without shift and extend it with shift.
      {S, "abcdef", 4, 1, kHome, false, "abcdef", 0, kNone, Expect::None},
      {S, "abcdef", 1, 4, kEnd, false, "abcdef", 6, kNone, Expect::None},
      {S, "abcdef", 4, kNone, kHome, true, "abcdef", 0, 4, Expect::None},
      {S, "abcdef", 0, 1, kEnd, true, "abcdef", 6, 1, Expect::None},
      {S, "ab\ncd", 4, kNone, kHome, false, "ab\ncd", 0, kNone, Expect::None},
      {M, "ab\ncd", 4, kNone, kHome, false, "ab\ncd", 3, kNone, Expect::None},
      {M, "ab\ncd", 4, kNone, kEnd, false, "ab\ncd", 5, kNone, Expect::None},
      {M, "ab\ncd", 1, kNone, kEnd, true, "ab\ncd", 2, 1, Expect::None},
      {M, "ab\ncd", 3, kNone, kHome, false, "ab\ncd", 3, kNone, Expect::None},
      // Tab and enter: not the single-line field's; text in a multiline one.
      {S, "ab", 1, kNone, kTab, false, "ab", 1, kNone, Expect::NotHandled},
      {S, "ab", 1, 0, kEnter, false, "ab", 1, 0, Expect::None},
      {M, "ab", 1, kNone, kTab, false, "a\tb", 2, kNone, Expect::Changed},
      {M, "abc", 2, 1, kEnter, false, "a\nc", 2, kNone, Expect::Changed},
      // Up and down: nothing in a single-line field; lines in a multiline one.
      {S, "abc", 1, 0, kArrowUp, false, "abc", 1, 0, Expect::None},
      {S, "abc", 1, kNone, kArrowDown, true, "abc", 1, kNone, Expect::None},
      {M, "ab\ncd", 4, kNone, kArrowUp, false, "ab\ncd", 1, kNone, Expect::None},
      {M, "ab\ncd", 1, kNone, kArrowDown, false, "ab\ncd", 4, kNone, Expect::None},
      {M, "ab\ncd", 1, kNone, kArrowUp, false, "ab\ncd", 1, kNone, Expect::None},
      {M, "ab\ncd", 4, kNone, kArrowDown, false, "ab\ncd", 4, kNone, Expect::None},
      {M, "ab\ncd", 4, 1, kArrowUp, false, "ab\ncd", 1, kNone, Expect::None},
      {M, "ab\ncd", 4, 1, kArrowDown, false, "ab\ncd", 4, kNone, Expect::None},
      {M, "ab\ncd", 4, kNone, kArrowUp, true, "ab\ncd", 1, 4, Expect::None},
      {M, "hé\nxyz", 6, kNone, kArrowUp, false, "hé\nxyz", 3, kNone, Expect::None},
      // Keys that belong to dispatch.
      {S, "ab", 1, 0, kEscape, false, "ab", 1, 0, Expect::NotHandled},
      {M, "ab", 1, kNone, kPageUp, false, "ab", 1, kNone, Expect::NotHandled},
      {M, "ab", 1, kNone, kPageDown, true, "ab", 1, kNone, Expect::NotHandled},
      {M, "ab", 1, kNone, 14, false, "ab", 1, kNone, Expect::NotHandled},
      // A caret or anchor left beyond a replaced text, or inside a character, is brought back.
      {S, "ab", 10, kNone, kArrowLeft, false, "ab", 1, kNone, Expect::None},
      {S, "é", 1, kNone, kArrowRight, false, "é", 2, kNone, Expect::None},
      {S, "abc", 1, 10, kBackspace, false, "a", 1, kNone, Expect::Changed},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(describe(c));
    NodeId id = field(c.text, c.multiline);
    state(id).caret = c.caret;
    state(id).anchor = opt(c.anchor);
    std::optional<DispatchOutcome> got = tree.dispatch_text_field_key(id, c.key, c.shift);
    switch (c.expect) {
      case Expect::NotHandled:
        EXPECT_FALSE(got.has_value());
        break;
      case Expect::None:
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(std::holds_alternative<outcome::None>(*got));
        break;
      case Expect::Changed: {
        ASSERT_TRUE(got.has_value());
        const auto* changed = std::get_if<outcome::TextChanged>(&*got);
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(changed->node, id);
        // The edit leads back to the text before it.
        EXPECT_EQ(text_before(state(id).text, changed->edit), c.text);
        break;
      }
    }
    EXPECT_EQ(state(id).text, c.out_text);
    EXPECT_EQ(state(id).caret, c.out_caret);
    EXPECT_EQ(state(id).anchor, opt(c.out_anchor));
  }
}

TEST_F(TextEditingTest, StickyColumnLastsAcrossUpAndDownOnly) {
  NodeId id = field("abcdef\nxy\nlonger line", true);
  TextFieldState& f = state(id);
  f.caret = 5;
  const std::pair<uint8_t, std::size_t> moves[] = {
      {key::kArrowDown, 9},   // the short line's end
      {key::kArrowDown, 15},  // column 5 again
      {key::kArrowDown, 15},  // no line below: nothing moves, the column stays
      {key::kArrowUp, 9},    {key::kArrowUp, 5},
  };
  for (const auto& [k, caret] : moves) {
    tree.dispatch_text_field_key(id, k, false);
    EXPECT_EQ(f.caret, caret);
    EXPECT_EQ(f.sticky_column, std::optional<std::size_t>(5));
  }
  tree.dispatch_text_field_key(id, key::kArrowLeft, false);
  EXPECT_EQ(f.sticky_column, std::nullopt);
  tree.dispatch_text_field_key(id, key::kArrowDown, false);
  EXPECT_EQ(f.sticky_column, std::optional<std::size_t>(4));
  // Collapsing a selection with up clears the column too.
  f.anchor = 0;
  tree.dispatch_text_field_key(id, key::kArrowUp, false);
  EXPECT_EQ(f.sticky_column, std::nullopt);
  EXPECT_EQ(f.caret, 0u);
  // Every other key clears it, also one the field does not handle.
  f.sticky_column = 3;
  EXPECT_FALSE(tree.dispatch_text_field_key(id, key::kPageDown, false));
  EXPECT_EQ(f.sticky_column, std::nullopt);
  f.sticky_column = 3;
  tree.set_text_field_cursor(id, 1);
  EXPECT_EQ(f.sticky_column, std::nullopt);
}

TEST_F(TextEditingTest, FoldsArePartOfTheLineTheyAreDrawnIn) {
  // Lines "abc", "def", "ghi"; the fold (3, 6) hides "\nde", so two lines are drawn: "abc⋯f"
  // (the fold one character, columns 0 to 5) and "ghi".
  NodeId id = field("abc\ndef\nghi", true);
  TextFieldState& f = state(id);
  f.folded_ranges = {{3, 6}};
  struct Case {
    std::size_t caret;
    uint8_t key;
    std::size_t out;
  };
  const Case cases[] = {
      {7, key::kHome, 0},  // after the mark: the start of the line as drawn
      {6, key::kHome, 0},
      {5, key::kHome, 0},  // inside the fold, drawn after its mark
      {1, key::kArrowDown, 9},
      {10, key::kArrowUp, 2},
      {11, key::kArrowUp, 3},    // column 3: before the mark
      {5, key::kArrowDown, 11},  // inside the fold: column 4, after the mark, on "ghi" its end
      {0, key::kArrowDown, 8},
      {4, key::kArrowRight, 5},  // left and right step into folds
      {6, key::kArrowLeft, 5},
      {1, key::kEnd, 3},  // the fold starts at the end, which is not inside it
  };
  for (const Case& c : cases) {
    f.caret = c.caret;
    f.sticky_column.reset();
    tree.dispatch_text_field_key(id, c.key, false);
    EXPECT_EQ(f.caret, c.out) << "caret " << c.caret << " key " << int{c.key};
  }
  // Up from "ghi" at column 5 lands after the "f", past the mark; down again keeps the column.
  f.folded_ranges = {{3, 6}};
  f.caret = 7;
  f.sticky_column = 5;
  tree.dispatch_text_field_key(id, key::kArrowDown, false);
  EXPECT_EQ(f.caret, 11u);
  tree.dispatch_text_field_key(id, key::kArrowUp, false);
  EXPECT_EQ(f.caret, 7u);

  // Overlapping, empty and overlong ranges are not folds: (0, 2) and (4, 6) are, drawn as "⋯c",
  // "⋯f" and "ghi".
  f.folded_ranges = {{0, 2}, {1, 9}, {5, 5}, {8, 99}, {4, 6}};
  const Case ignored[] = {
      {9, key::kArrowUp, 6},  // column 1: after the mark
      {5, key::kArrowDown, 9},
      {5, key::kHome, 4},
      {3, key::kHome, 0},
  };
  for (const Case& c : ignored) {
    f.caret = c.caret;
    f.sticky_column.reset();
    tree.dispatch_text_field_key(id, c.key, false);
    EXPECT_EQ(f.caret, c.out) << "caret " << c.caret << " key " << int{c.key};
  }
}

TEST_F(TextEditingTest, UpAndDownCrossFoldedLines) {
  // "line 1" to "line 8" with lines 3 to 6 folded into line 2, drawn as "line 2⋯".
  std::string text;
  for (int i = 1; i <= 8; ++i) text += (i > 1 ? "\nline " : "line ") + std::to_string(i);
  auto at = [&](int line) { return text.find("line " + std::to_string(line)); };
  NodeId id = field(text, true);
  TextFieldState& f = state(id);
  f.folded_ranges = {{at(3) - 1, at(7) - 1}};
  f.caret = at(7) + 3;
  const std::pair<uint8_t, std::size_t> moves[] = {
      {key::kArrowUp, at(2) + 3},   {key::kArrowUp, at(1) + 3},   {key::kArrowDown, at(2) + 3},
      {key::kArrowDown, at(7) + 3}, {key::kArrowDown, at(8) + 3}, {key::kArrowUp, at(7) + 3},
  };
  for (const auto& [k, caret] : moves) {
    tree.dispatch_text_field_key(id, k, false);
    EXPECT_EQ(f.caret, caret) << "key " << int{k};
  }
  // From the fold's end, after the mark: column 7 of "line 2⋯", kept on the shorter lines.
  f.caret = at(7) - 1;
  f.sticky_column.reset();
  tree.dispatch_text_field_key(id, key::kArrowUp, false);
  EXPECT_EQ(f.caret, at(1) + 6);
  tree.dispatch_text_field_key(id, key::kArrowDown, false);
  EXPECT_EQ(f.caret, at(7) - 1);
  tree.dispatch_text_field_key(id, key::kHome, false);
  EXPECT_EQ(f.caret, at(2));
}

TEST_F(TextEditingTest, PointerCaretAndDragSelection) {
  NodeId id = field("héllo", false);
  TextFieldState& f = state(id);
  f.anchor = 0;
  f.sticky_column = 2;
  tree.dirty = false;
  EXPECT_TRUE(tree.set_text_field_cursor(id, 2));  // inside é
  EXPECT_TRUE(tree.dirty);
  EXPECT_EQ(f.caret, 1u);
  EXPECT_EQ(f.anchor, std::nullopt);
  EXPECT_EQ(f.sticky_column, std::nullopt);
  EXPECT_TRUE(tree.set_text_field_cursor(id, 99));
  EXPECT_EQ(f.caret, 6u);

  f.caret = 1;
  f.sticky_column = 2;
  EXPECT_TRUE(tree.extend_text_field_selection(id, 5));
  EXPECT_EQ(f.anchor, std::optional<std::size_t>(1));
  EXPECT_EQ(f.caret, 5u);
  EXPECT_EQ(f.sticky_column, std::nullopt);
  EXPECT_TRUE(tree.extend_text_field_selection(id, 0));  // the anchor stays put
  EXPECT_EQ(f.anchor, std::optional<std::size_t>(1));
  EXPECT_EQ(f.caret, 0u);
  EXPECT_EQ(tree.text_field_selected_text(id), std::optional<std::string>("h"));
  EXPECT_TRUE(tree.extend_text_field_selection(id, 2));
  EXPECT_EQ(f.caret, 1u);
  EXPECT_EQ(tree.text_field_selected_text(id), std::nullopt);

  EXPECT_TRUE(tree.select_all_text_field(id));
  EXPECT_EQ(f.anchor, std::optional<std::size_t>(0));
  EXPECT_EQ(f.caret, 6u);
  EXPECT_EQ(tree.text_field_selected_text(id), std::optional<std::string>("héllo"));
}

TEST_F(TextEditingTest, SelectedTextAndCut) {
  NodeId id = field("abcdef", false);
  TextFieldState& f = state(id);
  f.caret = 1;
  EXPECT_EQ(tree.text_field_selected_text(id), std::nullopt);
  EXPECT_EQ(tree.cut_text_field_selection(id), std::nullopt);
  EXPECT_EQ(f.text, "abcdef");

  f.anchor = 4;  // anchor after the caret: the range still reads forwards
  EXPECT_EQ(tree.text_field_selected_text(id), std::optional<std::string>("bcd"));
  f.sticky_column = 1;
  EXPECT_EQ(tree.cut_text_field_selection(id), std::optional<std::string>("bcd"));
  EXPECT_EQ(f.text, "aef");
  EXPECT_EQ(f.caret, 1u);
  EXPECT_EQ(f.anchor, std::nullopt);
  EXPECT_EQ(f.sticky_column, std::nullopt);

  // A password never leaves the field, by copy or by cut.
  f.obscured = true;
  EXPECT_TRUE(tree.select_all_text_field(id));
  EXPECT_EQ(tree.text_field_selected_text(id), std::nullopt);
  EXPECT_EQ(tree.cut_text_field_selection(id), std::nullopt);
  EXPECT_EQ(f.text, "aef");
  EXPECT_EQ(f.anchor, std::optional<std::size_t>(0));
}

TEST_F(TextEditingTest, OtherKindsAndStaleIdsAreLeftAlone) {
  NodeId box = tree.insert(BoxKind{}, sized(10, 10), plain_paint());
  NodeId gone = field("abc", true);
  state(gone).anchor = 0;
  tree.destroy(gone);
  for (NodeId id : {box, gone}) {
    EXPECT_FALSE(tree.dispatch_text_field_key(id, key::kBackspace, false));
    EXPECT_FALSE(tree.select_all_text_field(id));
    EXPECT_FALSE(tree.set_text_field_cursor(id, 0));
    EXPECT_FALSE(tree.extend_text_field_selection(id, 1));
    EXPECT_EQ(tree.text_field_selected_text(id), std::nullopt);
    EXPECT_EQ(tree.cut_text_field_selection(id), std::nullopt);
    tree.scroll_text_field_caret_into_view(id);
  }
}

TEST(TextFieldSelection, DeleteSelection) {
  struct Case {
    const char* text;
    std::size_t caret;
    std::size_t anchor;
    bool deleted;
    const char* out;
    std::size_t out_caret;
  };
  const Case cases[] = {
      {"abcdef", 4, 1, true, "aef", 1},     {"abcdef", 1, 4, true, "aef", 1},
      {"abcdef", 3, 3, false, "abcdef", 3}, {"abcdef", 3, kNone, false, "abcdef", 3},
      {"aé", 3, 2, true, "a", 1},  // an anchor inside é is moved back to its start
  };
  for (const Case& c : cases) {
    TextFieldState f = TextFieldState::make(c.text, "", 400, 16);
    f.caret = c.caret;
    f.anchor = opt(c.anchor);
    f.sticky_column = 2;
    EXPECT_EQ(Tree::delete_selection(f).has_value(), c.deleted) << c.text << " " << c.caret;
    EXPECT_EQ(f.text, c.out);
    EXPECT_EQ(f.caret, c.out_caret);
    EXPECT_EQ(f.anchor, std::nullopt);
    EXPECT_EQ(f.sticky_column, c.deleted ? std::nullopt : std::optional<std::size_t>(2));
  }
}

TEST(TextFieldLines, LineHelpers) {
  const std::string_view t = "ab\ncd";
  const std::tuple<std::size_t, std::size_t, std::size_t, std::size_t> lines[] = {
      // position, line_start, line_end, real_column
      {0, 0, 2, 0}, {2, 0, 2, 2}, {3, 3, 5, 0}, {5, 3, 5, 2}, {99, 3, 5, 2},
  };
  for (const auto& [pos, start, end, column] : lines) {
    EXPECT_EQ(Tree::line_start(t, pos), start) << pos;
    EXPECT_EQ(Tree::line_end(t, pos), end) << pos;
    EXPECT_EQ(Tree::real_column(t, pos), column) << pos;
  }
  EXPECT_EQ(Tree::line_start("ab\n", 3), 3u);
  EXPECT_EQ(Tree::line_end("ab\n", 3), 3u);
  EXPECT_EQ(Tree::line_end("", 0), 0u);
  EXPECT_EQ(Tree::real_column("hé\nxéz", 7), 2u);

  struct Move {
    std::string_view text;
    std::size_t pos;
    bool up;
    std::size_t column;
    std::optional<std::size_t> out;
  };
  const std::string_view three = "abcdef\nxy\nlonger line";
  const Move moves[] = {
      {three, 5, false, 5, 9},  {three, 9, false, 5, 15},   {three, 15, true, 5, 9},
      {three, 2, true, 0, {}},  {three, 12, false, 0, {}},  {three, 8, true, 0, 0},
      {"é\néa", 4, true, 1, 2}, {"ab\néa", 0, false, 1, 5}, {"", 0, true, 0, {}},
      {"", 0, false, 3, {}},    {"\n", 0, false, 3, 1},     {"a\n\nb", 4, true, 4, 2},
  };
  for (const Move& m : moves) {
    EXPECT_EQ(Tree::move_to_line(m.text, m.pos, m.up, m.column), m.out)
        << m.text << " " << m.pos << (m.up ? " up " : " down ") << m.column;
  }

  // The lines as drawn: "a⋯d" (folding "b\nc\n", its line breaks included) and "ef".
  const std::string_view folded = "ab\nc\nd\nef";
  const std::vector<ByteRange> folds =
      Tree::folds_in_effect(folded, std::vector<ByteRange>{{1, 5}});
  const std::tuple<std::size_t, std::size_t, std::size_t, std::size_t> drawn[] = {
      // position, line_start, line_end, real_column
      {0, 0, 6, 0}, {1, 0, 6, 1}, {3, 0, 6, 2}, {5, 0, 6, 2}, {6, 0, 6, 3}, {8, 7, 9, 1},
  };
  for (const auto& [pos, start, end, column] : drawn) {
    EXPECT_EQ(Tree::line_start(folded, pos, folds), start) << pos;
    EXPECT_EQ(Tree::line_end(folded, pos, folds), end) << pos;
    EXPECT_EQ(Tree::real_column(folded, pos, folds), column) << pos;
  }
  EXPECT_EQ(Tree::move_to_line(folded, 8, true, 1, folds), std::optional<std::size_t>(1));
  EXPECT_EQ(Tree::move_to_line(folded, 8, true, 2, folds), std::optional<std::size_t>(5));
  EXPECT_EQ(Tree::move_to_line(folded, 3, false, 2, folds), std::optional<std::size_t>(9));
  EXPECT_EQ(Tree::move_to_line(folded, 3, true, 2, folds), std::nullopt);
}

TEST(TextFieldLines, FoldsInEffect) {
  // As drawing takes them: in order, apart, not empty, within the text and on character
  // boundaries ("é" is two bytes at 1 and 2).
  const std::vector<ByteRange> ranges{{0, 2}, {1, 4}, {3, 3}, {4, 6}, {5, 99}, {6, 7}};
  EXPECT_EQ(Tree::folds_in_effect("aébcdef", ranges),
            (std::vector<ByteRange>{{1, 4}, {4, 6}, {6, 7}}));
  EXPECT_EQ(Tree::folds_in_effect("abcdefgh", ranges),
            (std::vector<ByteRange>{{0, 2}, {4, 6}, {6, 7}}));
}

TEST_F(TextEditingTest, CaretMovesAskForTheCaretToBeRevealed) {
  // Where the caret stands is known once the text is laid out: these calls only ask.
  struct Case {
    const char* name;
    bool (*call)(Tree&, NodeId);
  };
  const Case cases[] = {
      {"cursor", [](Tree& t, NodeId id) { return t.set_text_field_cursor(id, 2); }},
      {"drag", [](Tree& t, NodeId id) { return t.extend_text_field_selection(id, 3); }},
      {"select all", [](Tree& t, NodeId id) { return t.select_all_text_field(id); }},
      {"cut",
       [](Tree& t, NodeId id) {
         t.select_all_text_field(id);
         kind_get<TextFieldState>(t.get_mut(id)->kind).reveal_caret = false;
         return t.cut_text_field_selection(id).has_value();
       }},
  };
  for (const Case& c : cases) {
    for (bool multiline : {true, false}) {
      NodeId id = field("ab\ncd", multiline);
      ASSERT_TRUE(c.call(tree, id)) << c.name;
      // A single-line field wraps instead of scrolling: there is nothing to reveal.
      EXPECT_EQ(state(id).reveal_caret, multiline) << c.name;
      EXPECT_EQ(state(id).scroll_y, 0) << c.name;
    }
  }
}

TEST(FieldText, ChangesReachBackOverLoggedEditsOnly) {
  FieldText text("abc");
  const uint64_t start = text.stamp();
  text.insert(3, "d");
  const std::string before = text.str();
  const TextEdit edit = text.replace(0, 2, "XYZ");
  EXPECT_EQ(text, "XYZcd");
  EXPECT_EQ(text_before(text, edit), before);
  const auto changes = text.changes_since(start);
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].second, (TextSplice{3, 0, 1}));
  EXPECT_EQ((*changes)[1].second, (TextSplice{0, 2, 3}));
  EXPECT_EQ(text.changes_since(text.stamp())->size(), 0u);
  // Setting the whole text is no edit; an edit before the log's reach is forgotten.
  const uint64_t before_set = text.stamp();
  text = "whole";
  EXPECT_FALSE(text.changes_since(before_set).has_value());
  EXPECT_FALSE(text.changes_since(start).has_value());
  const uint64_t early = text.stamp();
  for (int i = 0; i < 40; ++i) text.insert(0, "x");
  EXPECT_FALSE(text.changes_since(early).has_value());
  // Equal texts made apart are told apart.
  EXPECT_NE(FieldText("same").stamp(), FieldText("same").stamp());
}

}  // namespace
}  // namespace engine_core
