// Line breaking, alignment, the ellipsis, line metrics, font choice and bidi, measured with the
// mono face at sizes where every expected number is exact.
#include <gtest/gtest.h>
#include <hb-ot.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine-core/src/strings.h"
#include "engine-render/src/fonts.h"
#include "engine-render/src/text_renderer.h"
#include "tests/cpp/render/text_fixtures.h"

namespace engine_render {
namespace {

using engine_core::Color;
using engine_core::TextAlign;
using engine_core::TextOverflow;
using engine_core::TextWrap;
using testing::kMonoLine;
using testing::mono;
using testing::mono_style;

const Color kBlack{0, 0, 0, 1};

class TextLayoutTest : public ::testing::Test {
 protected:
  TextLayout layout(std::string_view text, const ShapeStyle& style, float max_width,
                    TextAlign align = TextAlign::Start) {
    return build_text_layout(renderer.font_context(), renderer.layout_context(), text, style, align,
                             {}, max_width, kBlack);
  }
  // The directions of a line's visual runs, merging neighbours of one direction: "LRL".
  static std::string run_order(const LayoutLine& line) {
    std::string order;
    float x = -FLT_MAX;
    for (const VisualRun& run : line.runs) {
      EXPECT_GE(run.x, x);
      x = run.x;
      char d = run.rtl ? 'R' : 'L';
      if (order.empty() || order.back() != d) order += d;
    }
    return order;
  }
  std::vector<std::string> line_texts(const TextLayout& l) {
    std::vector<std::string> out;
    for (const LayoutLine& line : l.lines)
      out.push_back(l.text.substr(line.start, line.end - line.start));
    return out;
  }
  TextRenderer renderer;
};

TEST_F(TextLayoutTest, WrapsAtWordsWithHangingWhitespace) {
  struct Case {
    const char* text;
    float max_width;
    std::vector<std::string> lines;
    float width;
  };
  const Case cases[] = {
      // "aaa bbb" is exactly seven cells: it fits.
      {"aaa bbb ccc", mono(7), {"aaa bbb ", "ccc"}, mono(7)},
      {"aaa bbb ccc", mono(7) - 0.5f, {"aaa ", "bbb ", "ccc"}, mono(3)},
      // Trailing spaces hang past the edge and never force a break.
      {"aaa      ", mono(3), {"aaa      "}, mono(3)},
      // A word wider than the line breaks between characters.
      {"aaaaaaaaaa", mono(3), {"aaa", "aaa", "aaa", "a"}, mono(3)},
      {"a b", 0, {"a ", "b"}, mono(1)},
      {"a b", -10, {"a ", "b"}, mono(1)},
      {"a b", std::nanf(""), {"a b"}, mono(3)},
      {"a b", INFINITY, {"a b"}, mono(3)},
      {"ab\r\ncd\ne", FLT_MAX, {"ab\r\n", "cd\n", "e"}, mono(2)},
      {"ab\n", FLT_MAX, {"ab\n", ""}, mono(2)},
      {"", 100, {""}, 0},
      // A tab is as wide as four spaces of its face.
      {"a\tb", FLT_MAX, {"a\tb"}, mono(6)},
  };
  for (const Case& c : cases) {
    TextLayout l = layout(c.text, mono_style(), c.max_width);
    EXPECT_EQ(line_texts(l), c.lines) << c.text << " @ " << c.max_width;
    EXPECT_EQ(l.width, c.width) << c.text;
    EXPECT_EQ(l.height(), kMonoLine * static_cast<float>(c.lines.size())) << c.text;
  }
}

TEST_F(TextLayoutTest, MeasuredWidthLaidOutAgainDoesNotWrap) {
  ShapeStyle style;  // Roboto at 16 px: fractional advances
  const char* texts[] = {"The quick brown fox jumps over the lazy dog",
                         "Ligatures ffi fl, kerning AVAVA To Ty",
                         "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 hi"};
  for (const char* text : texts) {
    TextSize size = renderer.measure(text, style, std::nullopt);
    EXPECT_EQ(renderer.measure(text, style, size.width), size) << text;
    EXPECT_GT(renderer.measure(text, style, std::nextafter(size.width, 0.0f)).height, size.height);
  }
}

TEST_F(TextLayoutTest, WrapNoneBreaksOnlyAtHardBreaks) {
  ShapeStyle style = mono_style();
  style.options.wrap = TextWrap::None;
  TextLayout l = layout("aaa bbb\nc", style, mono(2));
  EXPECT_EQ(line_texts(l), (std::vector<std::string>{"aaa bbb\n", "c"}));
  EXPECT_EQ(l.width, mono(7));
}

TEST_F(TextLayoutTest, LineHeightMultipliesTheFontSize) {
  ShapeStyle style = mono_style();
  style.line_height = 1.5f;
  TextLayout l = layout("a\nb", style, FLT_MAX);
  ASSERT_EQ(l.lines.size(), 2u);
  EXPECT_EQ(l.lines[0].bottom, 3072);
  EXPECT_EQ(l.lines[1].bottom, 6144);
  // The extra space is split above and below the font's ascent and descent.
  EXPECT_EQ(l.lines[0].baseline, (3072 - kMonoLine) / 2 + 1901);
  for (float odd : {std::nanf(""), INFINITY}) {
    style.line_height = odd;
    EXPECT_EQ(layout("a", style, FLT_MAX).height(), kMonoLine);
  }
  style.line_height = -2;
  EXPECT_EQ(layout("a", style, FLT_MAX).height(), 0);
}

TEST_F(TextLayoutTest, EllipsisCutsTheLastKeptLine) {
  ShapeStyle style = mono_style();
  style.options.overflow = TextOverflow::Ellipsis;
  style.options.max_lines = 2;
  // Three wrapped lines, two kept: the second ends in an ellipsis that fits three cells.
  TextLayout l = layout("aaa bbb ccc", style, mono(3));
  EXPECT_EQ(l.text, "aaa \nbb\xE2\x80\xA6");
  EXPECT_EQ(l.lines.size(), 2u);
  EXPECT_EQ(renderer.measure("aaa bbb ccc", style, mono(3)), (TextSize{mono(3), 2 * kMonoLine}));

  // Trailing spaces before the ellipsis are removed.
  EXPECT_EQ(layout("ab  cdef xyz", style, mono(4)).text, "ab  \ncde\xE2\x80\xA6");
  EXPECT_EQ(layout("a    b c d e f", style, mono(5)).text, "a    \nb c\xE2\x80\xA6");

  // One line and max_lines 1: nothing to cut.
  style.options.max_lines = 1;
  EXPECT_EQ(layout("abc", style, mono(5)).text, "abc");
}

TEST_F(TextLayoutTest, EllipsisWithoutWrapCutsEachWideLine) {
  ShapeStyle style = mono_style();
  style.options.overflow = TextOverflow::Ellipsis;
  style.options.wrap = TextWrap::None;
  // Hard lines ending in CR LF stay one line each after the rebuild.
  TextLayout l = layout("aaaa\r\nbb\r\ncccccc", style, mono(3));
  EXPECT_EQ(l.text, "aa\xE2\x80\xA6\nbb\ncc\xE2\x80\xA6");
  EXPECT_EQ(l.lines.size(), 3u);
  // Not even the ellipsis fits: it stands alone.
  EXPECT_EQ(layout("abc", style, mono(0.5f)).text, "\xE2\x80\xA6");
  // Every kept length from none to all but one character of a long line.
  const std::string long_line(200, 'x');
  for (std::size_t kept : {0u, 1u, 2u, 3u, 5u, 64u, 100u, 127u, 128u, 129u, 198u}) {
    EXPECT_EQ(layout(long_line, style, mono(static_cast<float>(kept) + 1.5f)).text,
              std::string(kept, 'x') + "\xE2\x80\xA6")
        << kept;
  }
  // A colour-spanned text that needs an ellipsis is drawn in the base colour only.
  ColorSpan red{0, 2, Color{1, 0, 0, 1}};
  TextLayout spanned =
      build_text_layout(renderer.font_context(), renderer.layout_context(), "abcdef", style,
                        TextAlign::Start, {&red, 1}, mono(3), kBlack);
  for (const GlyphRun& run : spanned.lines[0].glyph_runs) EXPECT_EQ(run.color, to_rgba8(kBlack));
}

TEST_F(TextLayoutTest, AlignmentUsesTheWidthLimitOnlyWhenWrapping) {
  ShapeStyle style = mono_style();
  TextLayout centred = layout("aa\nbbbb", style, mono(10), TextAlign::Center);
  EXPECT_EQ(centred.lines[0].x, mono(4));
  EXPECT_EQ(centred.lines[1].x, mono(3));
  EXPECT_EQ(layout("aa", style, mono(10), TextAlign::End).lines[0].x, mono(8));

  style.options.wrap = TextWrap::None;
  EXPECT_EQ(layout("aa", style, mono(10), TextAlign::Center).lines[0].x, 0);
  TextLayout within = layout("aa\nbbbb", style, mono(10), TextAlign::End);
  EXPECT_EQ(within.lines[0].x, mono(2));
  EXPECT_EQ(within.lines[1].x, 0);
}

TEST_F(TextLayoutTest, LetterSpacingFollowsEveryCharacter) {
  ShapeStyle style = mono_style();
  style.options.letter_spacing = 100;
  EXPECT_EQ(layout("abc", style, FLT_MAX).width, mono(3) + 300);
  style.options.letter_spacing = std::nanf("");
  EXPECT_EQ(layout("abc", style, FLT_MAX).width, mono(3));
}

TEST_F(TextLayoutTest, WeightAndStyleChooseTheFace) {
  const auto& builtin = builtin_font_blobs();
  struct Case {
    float weight;
    engine_core::FontStyle style;
    uint64_t blob;
    int slant;
  };
  const Case cases[] = {
      {400, engine_core::FontStyle::Normal, builtin[0]->id, 0},
      {500, engine_core::FontStyle::Normal, builtin[1]->id, 0},
      {800, engine_core::FontStyle::Normal, builtin[1]->id, 0},
      {400, engine_core::FontStyle::Italic, builtin[0]->id, kSyntheticSlantDegrees},
  };
  for (const Case& c : cases) {
    ShapeStyle style;
    style.font_family = "Roboto";
    style.font_weight = c.weight;
    style.options.font_style = c.style;
    TextLayout l = layout("Hello", style, FLT_MAX);
    ASSERT_EQ(l.lines[0].glyph_runs.size(), 1u);
    const GlyphRun& run = l.lines[0].glyph_runs[0];
    EXPECT_EQ(run.blob->id, c.blob) << c.weight;
    EXPECT_EQ(run.synthetic_slant_degrees, c.slant);
    EXPECT_EQ(run.glyphs.size(), 5u);
  }
}

TEST_F(TextLayoutTest, ArabicFallsBackAndRunsRightToLeft) {
  const auto& builtin = builtin_font_blobs();
  ShapeStyle style;  // Roboto, which has no Arabic letters
  const std::string arabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";  // مرحبا
  TextLayout l = layout(arabic, style, 300);
  ASSERT_EQ(l.lines.size(), 1u);
  const LayoutLine& line = l.lines[0];
  EXPECT_TRUE(line.rtl);
  ASSERT_EQ(line.glyph_runs.size(), 1u);
  EXPECT_EQ(line.glyph_runs[0].blob->id, builtin[2]->id);
  // Start alignment is the right edge in a right-to-left paragraph.
  EXPECT_FLOAT_EQ(line.x + line.width(), 300);

  // Mixed: the Latin words stay left to right around the Arabic one, which is in its own face.
  TextLayout mixed = layout("abc " + arabic + " def", style, FLT_MAX);
  const LayoutLine& m = mixed.lines[0];
  EXPECT_FALSE(m.rtl);
  EXPECT_EQ(run_order(m), "LRL");
  bool saw_arabic_face = false;
  for (const GlyphRun& run : m.glyph_runs) saw_arabic_face |= run.blob->id == builtin[2]->id;
  EXPECT_TRUE(saw_arabic_face);
}

// Text after an emoji from a fallback face goes back to the text's own face: a colour emoji face
// also has a space and digits, each as wide as an emoji. A skin tone or a flag's second half
// stays with the emoji.
TEST_F(TextLayoutTest, TextAfterAFallbackEmojiTakesTheTextsFace) {
  auto data = testing::read_file(VYR_TEST_FIXTURES "/Pictographs.ttf");
  ASSERT_FALSE(data.empty());
  fonts::register_font(std::move(data));
  ASSERT_TRUE(renderer.sync_registered_fonts());
  ShapeStyle style;
  style.font_size = 100;
  TextLayout plain = layout("a 1", style, FLT_MAX);
  const std::string wave = "\xF0\x9F\x91\x8B", tone = "\xF0\x9F\x8F\xBD";
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // F, R
  for (const std::string& emoji : {wave, wave + tone, flag}) {
    for (const std::string& tail : {std::string(" 1"), std::string("1 ")}) {
      TextLayout l = layout(emoji + tail, style, FLT_MAX);
      std::size_t n = l.advances.size();
      ASSERT_GE(n, 3u);
      float lead = 0;
      for (std::size_t i = 0; i + 2 < n; ++i) lead += l.advances[i];
      EXPECT_FLOAT_EQ(lead, 90 * float(n - 2)) << emoji << tail;
      EXPECT_FLOAT_EQ(l.advances[n - 2] + l.advances[n - 1], plain.advances[1] + plain.advances[2])
          << emoji << tail;
    }
  }
}

// Every number a layout holds, floats by their bits, so two layouts compare exactly. Flags are
// shown through `flag_mask`.
std::string exact_dump(const TextLayout& l, uint8_t flag_mask = 0xFF) {
  std::string out;
  auto put = [&out](auto v) {
    if constexpr (std::is_same_v<decltype(v), float>) {
      out += std::to_string(std::bit_cast<uint32_t>(v));
    } else {
      out += std::to_string(v);
    }
    out += ' ';
  };
  put(l.width);
  for (float a : l.advances) put(a);
  for (uint8_t f : l.flags) put(f & flag_mask);
  for (auto v : l.levels) put(v);
  for (auto [first, level] : l.paragraphs) put(first), put(level);
  for (const ShapedItem& item : l.items) {
    out += "\nitem ";
    for (auto v : {item.first, item.last}) put(v);
    for (float v : {item.ascent, item.descent, item.line_gap}) put(v);
    for (const ShapedGlyph& g : item.glyphs) {
      for (uint32_t v : {g.id, g.cluster}) put(v);
      for (float v : {g.advance, g.x_offset, g.y_offset}) put(v);
      put(g.visible);
    }
  }
  for (const LayoutLine& line : l.lines) {
    out += "\nline ";
    for (auto v : {line.start, line.end, line.first, line.last}) put(v);
    for (float v : {line.advance, line.trailing_whitespace, line.content_width, line.top,
                    line.bottom, line.baseline, line.x})
      put(v);
    for (const VisualRun& run : line.runs) {
      for (auto v : {run.first, run.last}) put(v);
      for (float v : {run.x, run.width}) put(v);
    }
    for (const GlyphRun& run : line.glyph_runs) {
      out += "| ";
      put(run.blob->id);
      put(run.font_size);
      for (const Glyph& g : run.glyphs) {
        put(g.id);
        put(g.x);
        put(g.y);
      }
    }
  }
  return out;
}

TEST_F(TextLayoutTest, KeptShapedRunsChangeNoResult) {
  const std::string ar1 = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";  // مرحبا
  const std::string ar2 = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";          // سلام
  struct Case {
    std::string text;
    float letter_spacing = 0;
    float max_width = FLT_MAX;
    bool ellipsis = false;
  };
  // Repeats in different surroundings: the same word alone, after a space, beside Arabic, in a
  // right-to-left paragraph, spaced out, wrapped and cut.
  const std::vector<Case> cases = {
      {"office"},
      {"an office"},
      {"office office"},
      {"AV office"},
      {ar1},
      {ar1 + " " + ar2},
      {ar2 + " " + ar1},
      {"abc " + ar1 + " def"},
      {ar1 + " abc 12 " + ar2},
      {"abc " + ar1 + " def", 3},
      {"office office", 2},
      {"the quick brown fox jumps over the lazy dog", 0, 120},
      {ar1 + " " + ar2 + " " + ar1 + " " + ar2, 0, 60},
      {"the quick brown fox jumps over the lazy dog", 1.5f, 150, true},
      {"tab\there\nand " + ar1 + "\xE2\x80\x8F", 0, 200, true},
  };
  auto run_all = [&](bool keep) {
    renderer.layout_context().keep_shaped_runs(keep);
    std::vector<std::string> out;
    for (const Case& c : cases) {
      ShapeStyle style;
      style.font_size = 15;
      style.options.letter_spacing = c.letter_spacing;
      if (c.ellipsis) {
        style.options.overflow = TextOverflow::Ellipsis;
        style.options.max_lines = 2;
      }
      out.push_back(exact_dump(layout(c.text, style, c.max_width)));
    }
    return out;
  };
  std::vector<std::string> fresh = run_all(false);
  std::vector<std::string> cold = run_all(true);
  run_all(true);  // runs are kept when they come a second time
  std::vector<std::string> warm = run_all(true);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cold[i], fresh[i]);
    EXPECT_EQ(warm[i], fresh[i]);
  }
}

// Words are shaped apart and joined only where the shaper says nothing reaches across; the
// joined glyphs must be the glyphs of the whole item, bit for bit, in every face at hand. The
// "Joins" face has lookups that reach across a space forward, backward and by positioning.
TEST_F(TextLayoutTest, WordsShapedApartJoinAsTheWholeWould) {
  for (const char* file :
       {VYR_TEST_FIXTURES "/Joins.ttf", VYR_TEST_NOTO "/NotoSans-Regular.ttf",
        VYR_TEST_NOTO "/NotoSerif-Regular.ttf", VYR_TEST_NOTO "/NotoSansHebrew-Regular.ttf",
        VYR_TEST_NOTO "/NotoSansDevanagari-Regular.ttf",
        VYR_TEST_NOTO "/NotoSansThai-Regular.ttf"}) {
    auto data = testing::read_file(file);
    ASSERT_FALSE(data.empty()) << file;
    fonts::register_font(std::move(data));
  }
  TextRenderer whole;
  whole.layout_context().keep_shaped_runs(false);
  whole.sync_registered_fonts();  // a renderer made now may have them already
  ASSERT_TRUE(renderer.sync_registered_fonts());

  const std::string ar1 = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";  // مرحبا
  const std::string ar2 = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";          // سلام
  const std::string he = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";           // שלום
  const std::string deva =
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87";
  const std::string thai =
      "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5";
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // ZWJ
  std::vector<std::string> texts = {
      "office fi ffl AV To Ta Wa Yo",
      "the quick brown fox jumps over the lazy dog 1234",
      "a bc bc o a To a ba o",
      "bc o bc o",
      "T T  T",
      "a  bc",
      "(quoted), 3.14 - 42% #7!",
      "one  two   three ",
      " lead and trail ",
      "cafe\xCC\x81 e \xCC\x81x a \xCC\x81",
      "a \xE2\x80\x8D"
      "b a \xE2\x80\x8C"
      "c x \xEF\xB8\x8F",
      "tab\there \tand",
      "ctrl \x01 x",
      ar1 + " " + ar2 + " " + ar1 + " 12",
      "abc " + ar1 + " " + ar2 + " def",
      he + " " + he + " 5",
      deva + " " + deva + " " + deva,
      thai + " " + thai,
      family + " " + family + " x",
      "nb\xC2\xA0"
      "space and\xE2\x80\x83"
      "em",
  };
  // A random walk over words that meet in every order.
  const std::vector<std::string> words = {"office", "AV",   "To", "a", "bc", "o",   "T",    "12",
                                          "fi,",    "Wave", ar1,  ar2, he,   "(x)", "yes.", "fox"};
  uint32_t seed = 17;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int k = 0, n = 2 + i % 5; k < n; ++k) {
      seed = seed * 1664525 + 1013904223;
      text += (k ? " " : "") + words[(seed >> 16) % words.size()];
    }
    texts.push_back(text);
  }

  const std::string families[] = {
      "", std::string(kMonospaceFamily),
      "Noto Sans, Noto Sans Hebrew, Noto Sans Devanagari, Noto Sans Thai", "Noto Serif",
      "Vyr Test Joins"};
  std::size_t joined = 0;
  for (const std::string& font : families) {
    for (float spacing : {0.0f, 1.5f}) {
      ShapeStyle style;
      style.font_family = font;
      style.font_size = 15;
      style.options.letter_spacing = spacing;
      for (int pass = 0; pass < 2; ++pass) {  // the words shaped, then kept
        for (const std::string& text : texts) {
          SCOPED_TRACE(font + " | " + text + " | spacing " + std::to_string(spacing));
          std::size_t before = renderer.layout_context().items_joined();
          TextLayout apart = layout(text, style, FLT_MAX);
          joined += renderer.layout_context().items_joined() - before;
          TextLayout together =
              build_text_layout(whole.font_context(), whole.layout_context(), text, style,
                                TextAlign::Start, {}, FLT_MAX, kBlack);
          ASSERT_EQ(exact_dump(apart), exact_dump(together));
        }
      }
    }
  }
  // Most faces allow joining Latin words; the walk alone joins thousands of items.
  EXPECT_GT(joined, 1000u);
  EXPECT_EQ(whole.layout_context().items_joined(), 0u);
}

// Plain text skips the grapheme, line and bidi iterators where their answer is known, and
// measuring places no glyphs; none of it may change a single number.
TEST_F(TextLayoutTest, ShortcutsChangeNoResult) {
  const std::string ar1 = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";  // مرحبا
  const std::string ar2 = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";          // سلام
  const std::string quick = "the quick brown fox jumps over the lazy dog";
  struct Case {
    std::string text;
    float font_size = 15;
    float letter_spacing = 0;
    std::optional<float> max_width;
    TextWrap wrap = TextWrap::Word;
    std::optional<std::size_t> max_lines;
    bool ellipsis = false;
  };
  std::vector<Case> cases = {
      {"plain words, digits 1234 and (punctuation)!"},
      {"cafe\xCC\x81 and e\xCC\x81\xCC\x82"},                                               // marks
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family"},  // ZWJ
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAB flags, \xF0\x9F\x98\x80 smile"},
      {"one\r\ntwo\rthree\nfour\r\n"},
      {"line\xE2\x80\xA8separator, next\xC2\x85line, form\x0C"
       "feed"},
      {ar1 + " " + ar2},
      {"abc " + ar1 + " 12 def"},
      {"Arabic digits \xD9\xA3\xD9\xA4 in Latin"},
      {"a\xE2\x80\xAB"
       "b\xE2\x80\xAC"
       "c \xE2\x81\xA7"
       "isolate\xE2\x81\xA9 d\xE2\x80\x8E"},
      {"tab\there\tand there"},
      {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xE1\x84\x80\xE1\x85\xA1"},             // Hangul
      {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"},  // Devanagari
      {"non\xC2\xA0"
       "breaking, soft\xC2\xAD"
       "hyphen, a\xE2\x80\x8D"
       "b, Greek \xCE\xB1\xCE\xB2"},
      {"bad \xFF\xC3( bytes"},
      {""},
      {quick, 15, 0, 120},
      {quick, 15, 1.5f, 150, TextWrap::Word, 2, true},
      {ar1 + " " + ar2 + " " + ar1 + " " + ar2, 15, 0, 60},
      {quick + "\n" + quick, 15, 0, 90, TextWrap::None, std::nullopt, true},
      {"cafe\xCC\x81\xCC\x81\xCC\x81 supercalifragilistic", 15, 0, 40},
      // Advances that overflow to infinity exceed even the largest width limit.
      {"huge text", 3e38f},
      {"huge\ntext", 3e38f, 0, 100},
      {"spaced out", 15, 3e38f},
      {"tight", 15, -3e38f},
      // A running width above the limit that comes back below it.
      {"WWWWWWWWWWWWWWWWWWWW iiiiiiiiiiiiiiiiiiii", 40, -30, 60},
  };
  // Limits at the text's own width and just below it.
  for (const std::string& text : {quick, ar1 + " abc " + ar2}) {
    ShapeStyle style;
    style.font_size = 15;
    float w = layout(text, style, FLT_MAX).width;
    cases.push_back({text, 15, 0, w});
    cases.push_back({text, 15, 0, std::nextafter(w, 0.0f)});
  }

  TextRenderer full;
  full.layout_context().take_shortcuts(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " size " + std::to_string(c.font_size) + " spacing " +
                 std::to_string(c.letter_spacing));
    ShapeStyle style;
    style.font_size = c.font_size;
    style.options.letter_spacing = c.letter_spacing;
    style.options.wrap = c.wrap;
    style.options.max_lines = c.max_lines;
    if (c.ellipsis) style.options.overflow = TextOverflow::Ellipsis;
    float limit = c.max_width.value_or(FLT_MAX);
    TextLayout quick_way = layout(c.text, style, limit);
    TextLayout long_way = build_text_layout(full.font_context(), full.layout_context(), c.text,
                                            style, TextAlign::Start, {}, limit, kBlack);
    const auto all_but_breaks = static_cast<uint8_t>(~kBreakBefore);
    EXPECT_EQ(exact_dump(quick_way, all_but_breaks), exact_dump(long_way, all_but_breaks));

    TextSize measured = renderer.measure(c.text, style, c.max_width);
    TextSize expected;
    for (std::size_t i = 0; i < kept_line_count(long_way, style.options); ++i) {
      expected.width = std::max(expected.width, long_way.lines[i].width());
      expected.height = long_way.lines[i].bottom;
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(measured.width), std::bit_cast<uint32_t>(expected.width));
    EXPECT_EQ(std::bit_cast<uint32_t>(measured.height), std::bit_cast<uint32_t>(expected.height));
  }
}

// The shortcuts judge characters by their properties: each character, between letters, doubled
// and after a line break, must get the graphemes and levels the iterators give it.
TEST_F(TextLayoutTest, ShortcutsAgreeWithTheIteratorsCharacterByCharacter) {
  TextRenderer full;
  full.layout_context().take_shortcuts(false);
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x01, 0x3000}, {0xFB00, 0xFFFF}, {0x1F000, 0x1FAFF}, {0xE0000, 0xE0080}};
  std::vector<std::string> differing;
  ShapeStyle style;
  for (auto [first, last] : ranges) {
    for (char32_t c = first; c < last; ++c) {
      if (c >= 0xD800 && c < 0xE000) continue;
      std::string ch;
      engine_core::append_utf8(ch, c);
      const std::string text = "a" + ch + ch + "b\r" + ch + "\n";
      TextLayout quick_way =
          shape_text(renderer.font_context(), renderer.layout_context(), text, style, {}, kBlack);
      TextLayout long_way =
          shape_text(full.font_context(), full.layout_context(), text, style, {}, kBlack);
      bool same =
          quick_way.levels == long_way.levels && quick_way.paragraphs == long_way.paragraphs;
      for (std::size_t i = 0; i < quick_way.flags.size(); ++i)
        same =
            same && (quick_way.flags[i] & kGraphemeStart) == (long_way.flags[i] & kGraphemeStart);
      if (!same && differing.size() < 10) differing.push_back(std::to_string(c));
    }
  }
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
}

TEST_F(TextLayoutTest, RightToLeftParagraphKeepsLatinRunsInOrder) {
  const std::string word = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";  // four letters
  TextLayout l = layout(word + " abc " + word, ShapeStyle{}, FLT_MAX);
  const LayoutLine& line = l.lines[0];
  EXPECT_TRUE(line.rtl);
  EXPECT_EQ(run_order(line), "RLR");
  // Visually: the second Arabic word first, then abc, then the first Arabic word.
  EXPECT_EQ(line.runs.front().last, 13u);
  EXPECT_EQ(line.runs.back().first, 0u);
}

TEST_F(TextLayoutTest, EachParagraphTakesItsOwnDirection) {
  const std::string word = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";
  // Paragraphs end after LF, CR LF (one break), CR and U+2029; a line separator ends none.
  TextLayout l = layout("abc\n" + word + "\r\nx\r" + word + "\xE2\x80\xA9" + word +
                            "\xE2\x80\xA8"
                            "abc",
                        ShapeStyle{}, FLT_MAX);
  std::vector<bool> rtl;
  for (const LayoutLine& line : l.lines) rtl.push_back(line.rtl);
  EXPECT_EQ(rtl, (std::vector<bool>{false, true, false, true, true, true}));
  ASSERT_EQ(l.paragraphs.size(), 5u);
  EXPECT_EQ(l.paragraphs[1], (std::pair<std::size_t, uint8_t>{4, 1}));
  EXPECT_EQ(l.paragraphs[2], (std::pair<std::size_t, uint8_t>{10, 0}));
  // The Latin word after the line separator stays in the right-to-left paragraph.
  EXPECT_EQ(run_order(l.lines.back()), "L");
  EXPECT_EQ(l.levels.back(), 2);
}

TEST_F(TextLayoutTest, OddInputHasDefinedResults) {
  ShapeStyle style = mono_style();
  // Malformed UTF-8 reads as one replacement character per bad byte.
  TextLayout bad = layout("a\xFF\xC3(b\xE2\x82", style, FLT_MAX);
  EXPECT_EQ(bad.char_count(), 7u);
  EXPECT_GT(bad.width, mono(6));
  // A character no face has is drawn from the leading face.
  TextLayout cjk = layout("\xE4\xB8\xAD", ShapeStyle{}, FLT_MAX);
  ASSERT_EQ(cjk.lines[0].glyph_runs.size(), 1u);
  EXPECT_EQ(cjk.lines[0].glyph_runs[0].blob->id, builtin_font_blobs()[0]->id);
  for (float size : {0.0f, -3.0f, std::nanf(""), INFINITY}) {
    style.font_size = size;
    TextLayout l = layout("abc", style, 10);
    EXPECT_EQ(l.width, 0) << size;
    EXPECT_EQ(l.height(), 0) << size;
  }
  // Controls other than tabs and line breaks take no room and draw nothing.
  TextLayout controls = layout(std::string("a\x01\x1B"
                                           "b",
                                           4),
                               mono_style(), FLT_MAX);
  EXPECT_EQ(controls.width, mono(2));
  EXPECT_EQ(controls.lines[0].glyph_runs[0].glyphs.size(), 2u);
}

// Every face of Debian's Noto set, one at a time, on text of words drawn from its own characters
// that meet in every order: joined words must match the whole items there too. Last in this file,
// as it registers many faces.
TEST_F(TextLayoutTest, WordsShapedApartJoinAsTheWholeWouldInEveryNotoFace) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VYR_TEST_NOTO)) {
    if (entry.path().extension() == ".ttf") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 100u);
  TextRenderer whole;
  whole.layout_context().keep_shaped_runs(false);
  uint32_t seed = 99;
  auto random = [&seed](std::size_t n) {
    seed = seed * 1664525 + 1013904223;
    return (seed >> 8) % n;
  };
  std::size_t joined = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> data = testing::read_file(file);
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()),
                                     static_cast<unsigned>(data.size()), HB_MEMORY_MODE_READONLY,
                                     nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, 0);
    char family[256];
    unsigned family_size = sizeof family;
    hb_ot_name_get_utf8(face, HB_OT_NAME_ID_FONT_FAMILY, HB_LANGUAGE_INVALID, &family_size, family);
    hb_set_t* covered = hb_set_create();
    hb_face_collect_unicodes(face, covered);
    std::vector<char32_t> chars;
    for (hb_codepoint_t c = HB_SET_VALUE_INVALID; hb_set_next(covered, &c);) {
      if (c > 0x20 && !(c >= 0x7F && c < 0xA0)) chars.push_back(c);
    }
    hb_set_destroy(covered);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    if (chars.size() < 4) continue;
    fonts::register_font(std::move(data));
    whole.sync_registered_fonts();
    renderer.sync_registered_fonts();

    std::vector<std::string> words(12);
    for (std::string& word : words) {
      for (std::size_t k = 0, n = 1 + random(5); k < n; ++k)
        engine_core::append_utf8(word, chars[random(chars.size())]);
    }
    ShapeStyle style;
    style.font_family = std::string(family, family_size);
    style.font_size = 15;
    std::size_t before = renderer.layout_context().items_joined();
    for (int t = 0; t < 60; ++t) {
      std::string text;
      for (std::size_t k = 0, n = 2 + random(5); k < n; ++k)
        text += (k == 0 ? "" : random(7) ? " " : "  ") + words[random(words.size())];
      TextLayout apart = layout(text, style, FLT_MAX);
      TextLayout together = build_text_layout(whole.font_context(), whole.layout_context(), text,
                                              style, TextAlign::Start, {}, FLT_MAX, kBlack);
      ASSERT_EQ(exact_dump(apart), exact_dump(together)) << text;
    }
    joined += renderer.layout_context().items_joined() - before;
  }
  EXPECT_GT(joined, 1000u);
}

}  // namespace
}  // namespace engine_render
