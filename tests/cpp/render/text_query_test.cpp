// Caret rectangles, selection rectangles and hit testing, in one direction and in mixed text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine-render/src/text_query.h"
#include "engine-render/src/text_renderer.h"
#include "tests/cpp/render/text_fixtures.h"

namespace engine_render {
namespace {

using engine_core::Rect;
using testing::kMonoLine;
using testing::mono;
using testing::mono_style;

const std::string kSalam = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";  // سلام, four letters, 8 bytes

class TextQueryTest : public ::testing::Test {
 protected:
  TextLayout field(std::string_view text, float max_width = FLT_MAX,
                   std::string_view family = kMonospaceFamily) {
    return renderer.build_field_layout(text, family, 400, testing::kMonoSize, max_width);
  }
  TextRenderer renderer;
};

TEST_F(TextQueryTest, CaretsStandBetweenCharacters) {
  TextLayout l = field("ab\ncd");
  struct Case {
    std::size_t offset;
    double x;
    double top;
  };
  const Case cases[] = {
      {0, 0, 0},
      {2, mono(2), 0},
      {3, 0, kMonoLine},
      {5, mono(2), kMonoLine},
      {99, mono(2), kMonoLine},
  };
  for (const Case& c : cases) {
    Rect r = caret_rect(l, c.offset, 1.5f);
    EXPECT_EQ(r.x0, c.x) << c.offset;
    EXPECT_EQ(r.x1, c.x + 1.5) << c.offset;
    EXPECT_EQ(r.y0, c.top) << c.offset;
    EXPECT_EQ(r.y1, c.top + kMonoLine) << c.offset;
  }
  // After a wrap, the offset of the wrap stands at the start of the next line.
  TextLayout wrapped = field("aa bb", mono(3));
  EXPECT_EQ(line_at_offset(wrapped, 3), 1u);
  EXPECT_EQ(caret_rect(wrapped, 3, 1).x0, 0);
}

TEST_F(TextQueryTest, OffsetsInsideCharactersSnapBack) {
  TextLayout l = field("h\xC3\xA9llo");  // é is two bytes
  EXPECT_EQ(snap_to_char_boundary(l, 2), 1u);
  EXPECT_EQ(snap_to_char_boundary(l, 3), 3u);
  EXPECT_EQ(snap_to_char_boundary(l, 1000), 6u);
  EXPECT_EQ(caret_rect(l, 2, 1).x0, mono(1));
  EXPECT_EQ(selection_rects(l, 2, 2).size(), 0u);
}

TEST_F(TextQueryTest, HitTestsFindTheNearestBoundary) {
  TextLayout l = field("abc\r\nde\nfg h", mono(3));  // lines: "abc\r\n", "de\n", "fg ", "h"
  struct Case {
    double x, y;
    std::size_t offset;
  };
  const Case cases[] = {
      {mono(1.4f), 10, 1},
      {mono(1.6f), 10, 2},
      {-500, 10, 0},
      {mono(50), 10, 3},  // end of the first line: before the CR LF
      {mono(50), kMonoLine + 1, 7},
      {mono(50), 2 * kMonoLine + 1, 10},  // wrapped at the space: before it
      {mono(50), 1e9, 12},
      {mono(0.2f), -1e9, 0},
      {std::nan(""), std::nan(""), 12},
  };
  for (const Case& c : cases) EXPECT_EQ(hit_test(l, c.x, c.y), c.offset) << c.x << "," << c.y;
  // Clicking on a spot and placing the caret there agree.
  for (std::size_t offset : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    Rect r = caret_rect(l, offset, 0);
    EXPECT_EQ(hit_test(l, r.x0, (r.y0 + r.y1) / 2), offset) << offset;
  }
}

TEST_F(TextQueryTest, RightToLeftTextGrowsLeftwards) {
  TextLayout l = field(kSalam, FLT_MAX, "Noto Sans Arabic");
  const LayoutLine& line = l.lines[0];
  ASSERT_TRUE(line.rtl);
  double right = line.x + line.advance;
  EXPECT_FLOAT_EQ(caret_rect(l, 0, 0).x0, right);
  EXPECT_FLOAT_EQ(caret_rect(l, kSalam.size(), 0).x0, line.x);
  EXPECT_EQ(hit_test(l, right + 100, 1), 0u);
  EXPECT_EQ(hit_test(l, line.x - 100, 1), kSalam.size());
  double previous = right + 1;
  for (std::size_t offset = 0; offset <= kSalam.size(); offset += 2) {
    double x = caret_rect(l, offset, 0).x0;
    EXPECT_LT(x, previous) << offset;
    EXPECT_EQ(hit_test(l, x, 1), offset) << offset;
    previous = x;
  }
}

TEST_F(TextQueryTest, SelectionsFollowVisualRuns) {
  TextLayout plain = field("abcd\nef");
  std::vector<Rect> rects = selection_rects(plain, 6, 1);  // either order
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (Rect{mono(1), 0, mono(4), kMonoLine}));
  EXPECT_EQ(rects[1], (Rect{0, kMonoLine, mono(1), 2 * kMonoLine}));

  // "ab" + Arabic + "cd": selecting from inside "ab" into the Arabic word gives two
  // separate stretches on screen, because the Arabic word's logical start is its right end.
  std::string mixed = "ab " + kSalam + " cd";
  TextLayout m = renderer.build_field_layout(mixed, "Roboto", 400, 16, FLT_MAX);
  auto arabic_run = std::find_if(m.lines[0].runs.begin(), m.lines[0].runs.end(),
                                 [](const VisualRun& r) { return r.rtl; });
  ASSERT_NE(arabic_run, m.lines[0].runs.end());
  const VisualRun& arabic = *arabic_run;
  std::vector<Rect> parts = selection_rects(m, 1, 3 + 4);  // "b ", then two Arabic letters
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_FLOAT_EQ(parts[1].x1, arabic.x + arabic.width);
  EXPECT_LT(parts[1].x0, arabic.x + arabic.width);
  EXPECT_GT(parts[1].x0, arabic.x);
}

}  // namespace
}  // namespace engine_render
