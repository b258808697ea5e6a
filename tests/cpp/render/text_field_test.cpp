// Text inputs drawn from their kept paragraph layouts against the same fields drawn from one
// layout of their whole display text: after every random edit, every glyph, selection rectangle,
// preedit underline and caret must land on the same pixel coordinates; hit tests must agree; and
// an edit must lay out only the paragraphs it touched.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine-core/src/tree/mod.h"
#include "engine-render/src/text_field.h"
#include "engine-render/src/text_query.h"
#include "tests/cpp/core/styles.h"

namespace engine_render {
namespace {

using engine_core::Color;
using engine_core::NodeId;
using engine_core::TextFieldState;
namespace key = engine_core::key;

// What a scene shows, op by op: glyph runs with their glyphs, and filled rectangles.
std::vector<std::string> ops_of(const vector::Scene& scene) {
  std::vector<std::string> out;
  auto bits = [](double v) { return std::to_string(std::bit_cast<uint64_t>(v)); };
  for (const vector::SceneOp& op : scene.ops()) {
    std::string s;
    if (const auto* g = std::get_if<vector::GlyphRunOp>(&op)) {
      const vector::GlyphRun& run = g->run;
      s = "glyphs " + std::to_string(run.font.id) + "/" + std::to_string(run.font.index) + " " +
          bits(run.size) + " " + bits(run.color.r) + bits(run.color.g) + bits(run.color.a) + ":";
      for (const vector::Glyph& glyph : run.glyphs) {
        s += " " + std::to_string(glyph.id) + "@" + bits(glyph.x) + "," + bits(glyph.y);
      }
    } else if (const auto* f = std::get_if<vector::FillOp>(&op)) {
      s = "fill";
      if (const auto* c = std::get_if<vector::Color>(&f->brush)) {
        s += " " + bits(c->r) + bits(c->g) + bits(c->a);
      }
      for (const vector::PathElement& e : f->path.elements) {
        if (const auto* m = std::get_if<vector::MoveTo>(&e))
          s += " M" + bits(m->p.x) + bits(m->p.y);
        if (const auto* l = std::get_if<vector::LineTo>(&e))
          s += " L" + bits(l->p.x) + bits(l->p.y);
      }
    } else {
      s = "other";
    }
    out.push_back(s);
  }
  return out;
}

Color with_alpha(Color c, float factor) {
  c.a *= factor;
  return c;
}

// The field drawn from one layout of its whole display text, as drawing did before layouts were
// kept per paragraph.
vector::Scene drawn_whole(TextRenderer& text, SceneFonts& fonts, const TextFieldState& field,
                          const TextDrawParams& params, bool focused) {
  vector::Scene scene(400, 400);
  const FieldDisplay display = field_display(field, true);
  auto map = [&](std::size_t offset) { return field_display_offset(field, display, offset); };
  const std::size_t caret = map(display.caret);
  const std::size_t preedit_end =
      display.composing ? display.caret + field.preedit->size() : display.caret;
  const std::size_t caret_shown = display.composing ? preedit_end : caret;
  const bool placeholder = field.text.empty() && !display.composing && !field.placeholder.empty();
  std::vector<ColorSpan> spans;
  Color base = params.color;
  std::string laid_out = display.text;
  if (placeholder) {
    laid_out = field.placeholder;
    base = field.placeholder_fill ? *field.placeholder_fill : with_alpha(params.color, 0.6f);
  } else {
    for (const engine_core::SyntaxSpan& s : field.syntax_spans) {
      spans.push_back({map(s.start), map(s.end), s.color});
    }
  }
  ShapeStyle style;
  if (field.multiline) style.line_height = kFieldLineHeight;
  style.font_family = field.font_family;
  style.font_weight = field.font_weight;
  style.font_size = field.font_size;
  style.options.wrap = engine_core::TextWrap::Word;
  const float max_width = field.multiline ? FLT_MAX : std::max(params.max_width, 0.0f);
  TextLayout layout = build_text_layout(text.font_context(), text.layout_context(), laid_out, style,
                                        engine_core::TextAlign::Start, spans, max_width, base);
  if (field.multiline) {
    // Each line aligned to the field's width less the caret's, not to the widest line.
    for (LayoutLine& line : layout.lines) {
      align_line(line, room_in_box(line, std::max(params.max_width - 1.5f, 0.0f)),
                 engine_core::TextAlign::Start);
      place_glyphs(layout, line);
    }
  }
  const double ox = params.origin_x, oy = params.origin_y;
  if (field.anchor && !placeholder) {
    std::size_t source = std::min(*field.anchor, field.text.size());
    while (source > 0 && source < field.text.size() &&
           (static_cast<unsigned char>(field.text[source]) & 0xC0) == 0x80) {
      --source;
    }
    const std::size_t anchor = map(source);
    if (anchor != caret) {
      auto fill = scene_color(field.selection_fill ? *field.selection_fill
                                                   : with_alpha(params.color, 0.3f));
      for (const engine_core::Rect& r : selection_rects(layout, anchor, caret)) {
        fill_rect(scene, r.x0 + ox, r.y0 + oy, r.x1 + ox, r.y1 + oy, fill);
      }
    }
  }
  for (const LayoutLine& line : layout.lines) draw_line(scene, fonts, line, ox, oy);
  if (display.composing) {
    for (const engine_core::Rect& r : selection_rects(layout, display.caret, preedit_end)) {
      fill_rect(scene, r.x0 + ox, r.y1 - 1 + oy, r.x1 + ox, r.y1 + oy, scene_color(params.color));
    }
  }
  if (focused) {
    const engine_core::Rect r = caret_rect(layout, placeholder ? 0 : caret_shown, 1.5f);
    fill_rect(scene, r.x0 + ox, r.y0 + oy, r.x1 + ox, r.y1 + oy,
              scene_color(field.caret_color ? *field.caret_color : params.color));
  }
  return scene;
}

struct Case {
  const char* name;
  const char* text;
  bool multiline;
  float width;
  void (*setup)(TextFieldState&);
};

// Syntax colours over every other word-ish stretch of each line.
std::vector<engine_core::SyntaxSpan> spans_over(const std::string& text) {
  std::vector<engine_core::SyntaxSpan> spans;
  for (std::size_t i = 0; i < text.size(); i += 7) {
    spans.push_back({i, std::min(text.size(), i + 4), {float(i % 3) / 2, 0.2f, 0.6f, 1}});
  }
  return spans;
}

const Case kCases[] = {
    {"code with colours and a fold", "fn main() {\n\tlet x = 1;\n\tlet y = 2;\n}\n\nend", true, 300,
     [](TextFieldState& f) {
       f.syntax_spans = spans_over(f.text);
       f.folded_ranges = {{12, 34}};
       f.caret = 20;  // inside the fold, with a selection from before it
       f.anchor = 3;
     }},
    {"bidi, emoji, an empty last line",
     "abc \u05E9\u05DC\u05D5\u05DD\n\u0645\u0631\u062D\u0628\u0627 12\nsmile \U0001F600\n", true,
     300, [](TextFieldState&) {}},
    {"one line that wraps", "the quick brown fox jumps over the lazy dog, then again", false, 90,
     [](TextFieldState& f) { f.syntax_spans = spans_over(f.text); }},
    {"whitespace shown", "a b\tc\n  two  \n\tthree", true, 300,
     [](TextFieldState& f) {
       f.show_whitespace = true;
       f.syntax_spans = spans_over(f.text);
       f.caret = 0;  // what is typed moves every span
     }},
    {"obscured", "secret words", false, 300, [](TextFieldState& f) { f.obscured = true; }},
    {"placeholder", "", true, 300,
     [](TextFieldState& f) { f.placeholder = "type here\nor there"; }},
    {"composing", "before after\nnext", true, 300,
     [](TextFieldState& f) { f.preedit = "\u306B\u307B"; }},
};

const char* const kTyped[] = {"x", "\n", "ab c", "\t", "\U0001F600", "\u05E9", " ", "word "};

class FieldTest : public ::testing::Test {
 protected:
  engine_core::Tree tree;
  NodeId root = tree.insert(engine_core::BoxKind{}, engine_core::testing::placed(0, 0, 400, 400),
                            engine_core::testing::plain_paint());
  TextRenderer text;
  SceneFonts fonts;

  NodeId add_field(const Case& c) {
    TextFieldState state = TextFieldState::make(c.text, "Roboto", 400, 15);
    state.multiline = c.multiline;
    state.text_color.set({0.1f, 0.2f, 0.3f, 1});
    c.setup(state);
    NodeId id = tree.insert(std::move(state), engine_core::testing::placed(0, 0, c.width, 200),
                            engine_core::testing::plain_paint());
    tree.add_child(root, id);
    tree.set_focus_to(id);
    return id;
  }
  TextFieldState& field(NodeId id) { return kind_get<TextFieldState>(tree.get_mut(id)->kind); }
};

TEST_F(FieldTest, RandomEditsDrawAsTheWholeDisplayText) {
  for (const Case& c : kCases) {
    NodeId id = add_field(c);
    std::mt19937 rng(static_cast<uint32_t>(std::string_view(c.name).size()));
    for (int step = 0; step < 30; ++step) {
      TextFieldState& f = field(id);
      const TextDrawParams params{f.text_color.value, 3.5, -12.5, c.width};
      // Points hit the same offsets (before drawing: a hit test may be the first to see an
      // edit). While composing, hit tests lay out the whole display text: a preedit on a copy
      // makes that the answer to compare with.
      if (!f.preedit) {
        TextFieldState whole_copy = f;
        whole_copy.preedit = "z";
        for (double y : {-4.0, 9.0, 15.0, 33.0, 61.0, 90.0}) {
          for (double x : {-1.0, 12.0, 47.5, 200.0}) {
            ASSERT_EQ(hit_test_position(text, f, params, id, x, y),
                      hit_test_position(text, whole_copy, params, id, x, y))
                << c.name << ", step " << step << ", hit at " << x << ", " << y;
          }
        }
      }
      vector::Scene kept(400, 400);
      draw_field(kept, fonts, text, f, params, id, true);
      const vector::Scene whole = drawn_whole(text, fonts, f, params, true);
      ASSERT_EQ(ops_of(kept), ops_of(whole))
          << c.name << ", step " << step << ": \"" << f.text.str() << "\"";
      // The next edit: typing, deleting, moving with or without a selection, or new colours.
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          tree.dispatch(root, engine_core::input::TextInput{kTyped[rng() % std::size(kTyped)]});
          break;
        case 3:
          tree.dispatch_text_field_key(id, rng() % 2 ? key::kBackspace : key::kDelete, false);
          break;
        case 4:
          tree.dispatch_text_field_key(id, rng() % 2 ? key::kArrowLeft : key::kArrowUp, rng() % 2);
          break;
        case 5:
          tree.dispatch_text_field_key(id, rng() % 2 ? key::kHome : key::kArrowDown, rng() % 2);
          break;
        case 6:
          if (!f.syntax_spans.empty()) f.syntax_spans = spans_over(f.text.str() + "..");
          break;
        case 7:
          if (c.multiline) tree.dispatch_text_field_key(id, key::kEnter, false);
          break;
      }
    }
  }
}

// Changes made between two frames: the second frame draws what the whole display text drawn
// afresh shows. Edits reach a text shown as it stands as the edits it logged.
TEST_F(FieldTest, ChangesBetweenFramesDrawAsTheWholeDisplayText) {
  struct Change {
    const char* name;
    const char* text;
    std::vector<engine_core::ByteRange> folds;
    void (*change)(TextFieldState&);
  };
  const Change changes[] = {
      {"an edit, then a whole text of the length it left",
       "one\ntwo\nthree",
       {},
       [](TextFieldState& f) {
         f.text.insert(f.text.size(), "x");
         f.text = "ONE\ntwo\nthreex";
       }},
      {"two edits, the later one further on",
       "aaa\nbbb\nccc\nddd",
       {},
       [](TextFieldState& f) {
         f.text.replace(1, 1, "X");
         f.text.insert(10, "Y");
       }},
      {"two edits, the later one further back",
       "aaa\nbbb\nccc\nddd",
       {},
       [](TextFieldState& f) {
         f.text.insert(9, "Y");
         f.text.erase(1, 1);
       }},
      {"a fold moved",
       "abcdef\nghijkl\nmnopqr",
       {{2, 5}},
       [](TextFieldState& f) {
         f.folded_ranges = {{9, 12}};
       }},
      {"a new placeholder", "", {}, [](TextFieldState& f) { f.placeholder = "search"; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    NodeId id = add_field({c.name, c.text, true, 300, [](TextFieldState&) {}});
    field(id).folded_ranges = c.folds;
    field(id).placeholder = "type here";
    const TextDrawParams params{field(id).text_color.value, 0, 0, 300};
    vector::Scene first(400, 400);
    draw_field(first, fonts, text, field(id), params, id, true);
    c.change(field(id));
    vector::Scene kept(400, 400);
    draw_field(kept, fonts, text, field(id), params, id, true);
    EXPECT_EQ(ops_of(kept), ops_of(drawn_whole(text, fonts, field(id), params, true)));
  }
}

TEST_F(FieldTest, AnEditLaysOutOnlyTheParagraphsItTouched) {
  std::string text_of_lines;
  for (int i = 0; i < 2000; ++i) text_of_lines += "line " + std::to_string(i) + " of many\n";
  const Case c{"long", "", true, 300, [](TextFieldState&) {}};
  NodeId id = add_field(c);
  field(id).text = text_of_lines;
  field(id).caret = 100;
  const TextDrawParams params{{0, 0, 0, 1}, 0, 0, 300};
  const FieldBand visible{0, 200};
  auto draw = [&] {
    vector::Scene scene(400, 400);
    draw_field(scene, fonts, text, field(id), params, id, true, visible);
    return text.field_layout(id).paragraphs.layouts_built();
  };
  // Only the lines in view are laid out: ten lines of 15 x 1.35 px in 200 px.
  const std::size_t first = draw();
  EXPECT_EQ(first, 10u);
  tree.dispatch(root, engine_core::input::TextInput{"x"});
  EXPECT_EQ(draw(), first + 1);
  tree.dispatch_text_field_key(id, key::kEnter, false);
  EXPECT_EQ(draw(), first + 3);  // the two halves of the line
  tree.dispatch_text_field_key(id, key::kBackspace, false);
  EXPECT_EQ(draw(), first + 4);  // joined again; the line pushed out keeps its layout
  // A text set whole is compared with the paragraphs kept.
  std::string changed = field(id).text.str();
  changed[40] = 'Q';
  field(id).text = changed;
  EXPECT_EQ(draw(), first + 5);
}

// Scroll offsets settled against the laid-out text, as frames settle them: the caret brought
// into view on the lines as they are drawn and where its glyphs put it, and never a view past the
// text. The caret they are held to comes from one layout of the whole display text.
class FieldScrollTest : public FieldTest {
 protected:
  NodeId add(std::string content, bool multiline, float width, float height, float padding = 0) {
    TextFieldState state = TextFieldState::make(std::move(content), "Roboto", 400, 16);
    state.multiline = multiline;
    engine_core::layout::Style style = engine_core::testing::placed(0, 0, width, height);
    const auto pad = engine_core::layout::LengthPercentage::px(padding);
    style.padding = {pad, pad, pad, pad};
    NodeId id = tree.insert(std::move(state), style, engine_core::testing::plain_paint());
    tree.add_child(root, id);
    tree.set_focus_to(id);
    return id;
  }
  // A frame's settling, after its layout.
  void settle() {
    tree.compute_layout(root, {engine_core::layout::AvailableSpace::definite(800),
                               engine_core::layout::AvailableSpace::definite(800)});
    settle_field_scrolls(tree, root, text);
  }
  void key(NodeId id, uint8_t code) {
    tree.dispatch_text_field_key(id, code, false);
    tree.scroll_text_field_caret_into_view(id);
  }
  engine_core::Rect whole_caret(NodeId id) {
    const TextFieldState& f = field(id);
    const FieldDisplay display = field_display(f, true);
    ShapeStyle style;
    style.line_height = kFieldLineHeight;
    style.font_family = f.font_family;
    style.font_size = f.font_size;
    const TextLayout layout =
        build_text_layout(text.font_context(), text.layout_context(), display.text, style,
                          engine_core::TextAlign::Start, {}, FLT_MAX, f.text_color.value);
    return caret_rect(layout, field_display_offset(f, display, display.caret), 1.5f);
  }
  std::pair<double, double> offsets(NodeId id) { return {field(id).scroll_x, field(id).scroll_y}; }
};

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "\nline " : "line ") + std::to_string(i);
  return out;
}

TEST_F(FieldScrollTest, TheCaretIsBroughtIntoViewOnTheLinesAsDrawn) {
  // Lines 16 x 1.35 = 21.6 px apart; 8 px of padding round a 184 px tall content box.
  NodeId id = add("a\nb\nc\nd\ne\nf\ng\nh\ni\nj", true, 300, 200, 8);
  const std::pair<std::size_t, double> steps[] = {
      {14, 0},               // the eighth line ends at 172.8: still in view
      {16, 9 * 21.6 - 184},  // the ninth: just enough to show it whole
      {18, 10 * 21.6 - 184},
      {6, 10 * 21.6 - 184},  // back in view: nothing moves
      {2, 21.6},             // above the view: its top at the top
  };
  for (const auto& [caret, scroll] : steps) {
    tree.set_text_field_cursor(id, caret);
    settle();
    EXPECT_NEAR(field(id).scroll_y, scroll, 1e-3) << caret;
  }

  // Folds show as one line each: the caret on line 90 of 100 with lines 1 to 60 folded away
  // stands on the 31st line drawn, and that line ends at the bottom of the view.
  const std::string lines = numbered_lines(100);
  NodeId folded = add(lines, true, 380, 200);
  field(folded).folded_ranges = {{lines.find('\n'), lines.find('\n', lines.find("line 60"))}};
  tree.set_text_field_cursor(folded, lines.find("line 90"));
  key(folded, key::kEnd);
  settle();
  const engine_core::Rect caret = whole_caret(folded);
  EXPECT_NEAR(caret.y1, 31 * 21.6, 1e-3);
  EXPECT_NEAR(field(folded).scroll_y, caret.y1 - 200, 1e-3);
  // An offset that is not a number starts again from the top.
  field(folded).scroll_y = std::nan("");
  tree.set_text_field_cursor(folded, lines.find("line 95"));
  settle();
  EXPECT_NEAR(field(folded).scroll_y, whole_caret(folded).y1 - 200, 1e-3);
}

TEST_F(FieldScrollTest, TheCaretIsBroughtIntoViewWhereItsGlyphsPutIt) {
  // A proportional face, where no width per character holds: a line of wide capitals, and one
  // of narrow letters. The end of the line stands at the right edge, the caret inside it.
  for (const std::string& line : {"WIDE " + std::string(60, 'M') + " end", [] {
                                    std::string thin = "thin ";
                                    for (int i = 0; i < 80; ++i) thin += "il";
                                    return thin + " end";
                                  }()}) {
    NodeId id = add(line, true, 380, 60, 10);
    tree.set_text_field_cursor(id, 0);
    settle();
    EXPECT_EQ(offsets(id), std::make_pair(0.0, 0.0));
    key(id, key::kEnd);
    tree.dispatch(root, engine_core::input::TextInput{"x"});
    settle();
    const engine_core::Rect caret = whole_caret(id);
    EXPECT_GT(caret.x1, 360);
    EXPECT_NEAR(field(id).scroll_x, caret.x1 - 360, 1e-3) << line;
    key(id, key::kHome);
    settle();
    EXPECT_EQ(field(id).scroll_x, 0) << line;
  }
}

TEST_F(FieldScrollTest, NoViewShowsNothingOfItsText) {
  // A long first line and many short ones: from the end of the long line down to the last
  // short one, the long line leaves the view and the short lines it shows start at the left.
  std::string content = std::string(120, 'w');
  for (int i = 0; i < 40; ++i) content += "\nab";
  NodeId id = add(content, true, 300, 100);
  tree.set_text_field_cursor(id, 120);
  settle();
  EXPECT_GT(field(id).scroll_x, 500);
  tree.set_text_field_cursor(id, content.size());
  settle();
  EXPECT_EQ(field(id).scroll_x, 0);
  EXPECT_NEAR(field(id).scroll_y, 41 * 21.6 - 100, 1e-3);

  // Text set whole: a view at the end of 200 lines comes back to the two lines now there.
  NodeId file = add(numbered_lines(200), true, 300, 200);
  tree.set_text_field_cursor(file, 2000);
  settle();
  EXPECT_NEAR(field(file).scroll_y, 200 * 21.6 - 200, 1e-3);
  field(file).text = "a short\nnew file";
  field(file).caret = field(file).text.size();
  settle();
  EXPECT_EQ(offsets(file), std::make_pair(0.0, 0.0));
  // Offsets given from outside are brought within the text, and follow the box as it grows.
  field(file).text = numbered_lines(20);
  field(file).caret = 0;
  field(file).scroll_y = 300;
  settle();
  EXPECT_NEAR(field(file).scroll_y, 20 * 21.6 - 200, 1e-3);
  tree.set_layout_style(file, engine_core::testing::placed(0, 0, 300, 500));
  settle();
  EXPECT_EQ(field(file).scroll_y, 0);
  // A line cut short at its end keeps its new end at the right edge.
  NodeId cut = add(std::string(100, 'm'), true, 300, 40);
  key(cut, key::kEnd);
  settle();
  ASSERT_GT(field(cut).scroll_x, 1000);
  for (int i = 0; i < 40; ++i) key(cut, key::kBackspace);
  settle();
  EXPECT_NEAR(field(cut).scroll_x, whole_caret(cut).x1 - 300, 1e-3);
}

TEST_F(FieldScrollTest, ASingleLineFieldWrapsAndNeverScrolls) {
  // Scrolled sideways and down while multi-line, then made single-line and back: no offset is
  // left from before.
  const std::string content = numbered_lines(30) + "\nWIDE " + std::string(60, 'M') + " end";
  NodeId id = add(content, true, 300, 100);
  key(id, key::kEnd);
  settle();
  ASSERT_GT(field(id).scroll_x, 0);
  ASSERT_GT(field(id).scroll_y, 0);
  field(id).multiline = false;
  key(id, key::kEnd);
  settle();
  EXPECT_EQ(offsets(id), std::make_pair(0.0, 0.0));
  field(id).multiline = true;
  settle();
  EXPECT_EQ(offsets(id), std::make_pair(0.0, 0.0));
}

TEST_F(FieldScrollTest, EachLineIsAlignedToTheFieldsWidth) {
  // An Arabic line beside a Latin line of 20, 40 or 60 characters in a 600 px field: it starts
  // at the right edge, less room for the caret there, however long the other line is. Hit tests
  // find it where it is drawn.
  const std::string arabic = "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643";
  for (std::size_t n : {20, 40, 60}) {
    NodeId id = add(arabic + "\n" + std::string(n, 'x'), true, 600, 200);
    tree.set_text_field_cursor(id, 0);
    settle();
    ParagraphLayout& layout = text.field_layout(id).paragraphs;
    const LayoutLine& line = *layout.line(0, false).line;
    EXPECT_NEAR(line.x + line.advance, 598.5, 1e-3) << n;
    const engine_core::Rect caret = layout.caret_rect(0, 1.5f);
    EXPECT_NEAR(caret.x0, 598.5, 1e-3) << n;
    const TextDrawParams params = field_params(field(id), tree.layout(id));
    EXPECT_EQ(hit_test_position(text, field(id), params, id, 599, 10), 0u) << n;
    EXPECT_EQ(hit_test_position(text, field(id), params, id, line.x - 5, 10), arabic.size()) << n;
    EXPECT_EQ(offsets(id), std::make_pair(0.0, 0.0)) << n;
  }
}

TEST_F(FieldScrollTest, TheCaretAfterRightToLeftTrailingWhitespaceIsInTheField) {
  // The whitespace after a right-to-left word hangs at the line's left end, where the caret
  // after it stands; in a narrow field the line is as wide as its advance, starting at 0.
  for (const char* tail : {"", " ", "\t", "   \t "}) {
    for (float width : {200.0f, 30.0f}) {
      const std::string content = std::string("\u05E9\u05DC\u05D5\u05DD") + tail;
      NodeId id = add(content, true, width, 200);
      tree.set_text_field_cursor(id, content.size());
      settle();
      const engine_core::Rect caret =
          text.field_layout(id).paragraphs.caret_rect(content.size(), 1.5f);
      const double x = caret.x0 - field(id).scroll_x;
      EXPECT_GE(x, 0) << '"' << tail << "\" in " << width;
      EXPECT_LE(x + 1.5, width) << '"' << tail << "\" in " << width;
    }
  }
}

TEST_F(FieldScrollTest, ScrolledFullyRightTheCaretAfterTheWidestLineStaysInTheField) {
  // However far a field is scrolled, the view stops where the caret after its widest line fits,
  // with or without the caret there asking to be revealed.
  const std::string widest = "WIDE " + std::string(60, 'M') + " end";
  NodeId id = add("short\n" + widest + "\nshort", true, 300, 100);
  tree.set_text_field_cursor(id, 6 + widest.size());
  settle();
  const engine_core::Rect caret = whole_caret(id);
  EXPECT_NEAR(field(id).scroll_x, caret.x1 - 300, 1e-3);
  field(id).scroll_x = 1e9;
  settle();
  EXPECT_NEAR(field(id).scroll_x, caret.x1 - 300, 1e-3);
}

TEST_F(FieldScrollTest, ACaretInViewStaysInViewWhenTheFontOrSizeChanges) {
  // The caret on line 3,000 of 5,000 at 16 px, then at 10 px and 28 px: it keeps its place in
  // the view, as far as the view allows.
  NodeId id = add(numbered_lines(5000), true, 380, 200);
  tree.set_text_field_cursor(id, numbered_lines(3000).size() + 1);
  settle();
  auto in_view = [&] {
    const engine_core::Rect caret = whole_caret(id);
    const auto& box = tree.layout(id);
    return caret.y0 >= field(id).scroll_y && caret.y1 <= field(id).scroll_y + box.size.height &&
           caret.x0 >= field(id).scroll_x && caret.x1 <= field(id).scroll_x + box.size.width;
  };
  ASSERT_TRUE(in_view());
  auto place = [&] { return whole_caret(id).y0 - field(id).scroll_y; };
  const double before = place();
  ASSERT_GT(before, 150);  // near the bottom, where a taller line no longer fits
  field(id).font_size = 10;
  settle();
  EXPECT_TRUE(in_view());
  EXPECT_NEAR(place(), before, 1e-3);
  field(id).font_size = 28;
  settle();
  EXPECT_TRUE(in_view());
  EXPECT_NEAR(place(), 200 - 28 * 1.35, 0.01);

  // A caret out of view leaves the view where it was.
  field(id).font_size = 10;
  settle();
  const double scroll = field(id).scroll_y;
  field(id).caret = 0;
  settle();
  field(id).font_size = 12;
  settle();
  EXPECT_EQ(field(id).scroll_y, scroll);

  // Narrower and shorter, with the caret at the end of a long line.
  field(id).text = numbered_lines(3000) + "\n" + std::string(80, 'm') + "\n" + numbered_lines(10);
  tree.set_text_field_cursor(id, numbered_lines(3000).size() + 81);
  settle();
  ASSERT_TRUE(in_view());
  tree.set_layout_style(id, engine_core::testing::placed(0, 0, 260, 120));
  settle();
  EXPECT_TRUE(in_view());
}

TEST_F(FieldScrollTest, AFieldDrawsAsAFreshFieldInTheSameState) {
  // Random edits of obscured and whitespace-marked fields, folds set on an older text among
  // them: after every frame, a fresh field in the same state, scroll offsets included, drawn by
  // a renderer of its own, draws the same. Nothing the field went through shows but its state.
  const char* const typed[] = {"a", "bc", " ", "\t", "\u00E9", "\u4E2D", "\U0001F600", "\n"};
  const auto style = engine_core::testing::placed(0, 0, 120, 100);
  for (uint32_t seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    TextFieldState start = TextFieldState::make("", "Hack Nerd Font Mono", 400, 20);
    start.multiline = true;
    start.obscured = seed % 2;
    start.show_whitespace = seed % 3 != 0;
    NodeId id = tree.insert(std::move(start), style, engine_core::testing::plain_paint());
    tree.add_child(root, id);
    tree.set_focus_to(id);
    std::vector<std::string> older;
    for (int step = 0; step < 25; ++step) {
      TextFieldState& f = field(id);
      older.push_back(f.text.str());
      auto somewhere = [&](std::size_t length) { return rng() % (length + 1); };
      switch (rng() % 6) {
        case 0:
        case 1:
          tree.dispatch(root, engine_core::input::TextInput{typed[rng() % std::size(typed)]});
          break;
        case 2:
          key(id, rng() % 2 ? key::kEnter : key::kArrowLeft);
          break;
        case 3:
          tree.set_text_field_cursor(id, somewhere(f.text.size()));
          tree.extend_text_field_selection(id, somewhere(f.text.size()));
          break;
        case 4: {
          // Offsets of an older text, which may fall inside characters of this one.
          const std::size_t length = older[rng() % older.size()].size();
          std::size_t a = somewhere(length), b = somewhere(length), c = somewhere(length);
          f.folded_ranges = {{std::min(a, b), std::max(a, b)}, {std::min(b, c), std::max(b, c)}};
          break;
        }
        case 5:
          key(id, rng() % 2 ? key::kArrowUp : key::kHome);
          break;
      }
      settle();
      TextRenderer fresh;
      auto drawn = [&](TextRenderer& renderer) {
        vector::Scene scene(400, 400);
        const TextFieldState& now = field(id);
        draw_field(scene, fonts, renderer, now, field_params(now, tree.layout(id)), id, true);
        return ops_of(scene);
      };
      ASSERT_EQ(drawn(text), drawn(fresh)) << "seed " << seed << ", step " << step;
    }
    tree.destroy(id);
  }
}

}  // namespace
}  // namespace engine_render
