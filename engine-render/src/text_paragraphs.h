// A long text laid out one paragraph at a time, as a text input's display text is. Paragraphs are
// shaped apart (`shape_text`), so a paragraph keeps its layout while the text changes elsewhere,
// and every line box, glyph, caret and selection rectangle stands where laying out the whole text
// puts it. When lines have a fixed height and never wrap, a paragraph's place follows from the
// number of lines before it, so only the paragraphs that are read are laid out; otherwise every
// paragraph is, and a change lays out again only the paragraphs it touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine-core/src/geometry.h"
#include "engine-render/src/fonts_collection.h"
#include "engine-render/src/text_layout.h"

namespace engine_render {

// Everything a paragraph's layout depends on besides its text and its colours.
struct ParagraphStyle {
  ShapeStyle shape;
  engine_core::TextAlign align = engine_core::TextAlign::Start;
  float max_width = 0;
  friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

using engine_core::TextSplice;

// Colour spans over a long text, found by the range they colour. Spans keep their order: where
// they overlap, the later one wins.
class SpanIndex {
 public:
  SpanIndex() = default;
  explicit SpanIndex(std::vector<ColorSpan> spans);
  // The spans that colour bytes of [start, end), cut to it, relative to `start`, in order.
  void slice(std::size_t start, std::size_t end, std::vector<ColorSpan>& out) const;
  bool empty() const { return spans_.empty(); }

 private:
  std::vector<ColorSpan> spans_;
  std::vector<uint32_t> by_start_;    // indexes of non-empty spans by start, ties in order
  std::vector<std::size_t> max_end_;  // the greatest end among by_start_[0..i]
};

// One line of the text: the layout of its paragraph holds it; `start` is the paragraph's first
// byte in the text (line and layout offsets are relative to it).
struct TextLine {
  const TextLayout* layout = nullptr;
  const LayoutLine* line = nullptr;
  std::size_t start = 0;
  uint64_t serial = 0;  // differs whenever the paragraph's glyphs or colours changed
};

class ParagraphLayout {
 public:
  // Lays out with the fonts and the scratch state of the renderer that keeps it.
  ParagraphLayout(FontCollection& fonts, LayoutContext& context);
  ~ParagraphLayout();
  ParagraphLayout(const ParagraphLayout&) = delete;
  ParagraphLayout& operator=(const ParagraphLayout&) = delete;

  // A new style drops every layout, keeping the text.
  void set_style(const ParagraphStyle& style);
  // The text, compared with the one laid out so that unchanged paragraphs keep their layouts.
  void set_text(std::string_view text);
  // The text after a known change of the one laid out.
  void splice(std::string_view text, const TextSplice& change);
  // Without a width limit lines are aligned within the widest line. Given a box's width, each
  // line is aligned within it instead (`room_in_box`), whatever the other lines hold; that moves
  // lines without laying anything out again.
  void set_align_width(std::optional<float> width);
  // The colours: a base colour and spans over the text. Paragraphs take them when their glyphs
  // are read, recoloured without being shaped again.
  void set_colors(const engine_core::Color& base, std::shared_ptr<const SpanIndex> spans);

  std::size_t size() const { return length_; }
  std::size_t line_count();
  std::size_t paragraph_count() const { return paragraphs_.size(); }
  // How many paragraphs have been laid out since this layout was made (tests read it).
  std::size_t layouts_built() const { return built_; }

  // Line `index` (below line_count()), placed; with `glyphs`, its glyphs placed and coloured.
  TextLine line(std::size_t index, bool glyphs);
  // From the top of the first line to the bottom of the last.
  double height();
  // The lines that meet the band y0 <= y < y1 (in layout coordinates), first and last + 1.
  std::pair<std::size_t, std::size_t> lines_between(double y0, double y1);
  // The lines of the paragraph holding `offset`, first and last + 1, without laying it out.
  std::pair<std::size_t, std::size_t> lines_at(std::size_t offset);
  // The queries of text_query.h over the whole text.
  engine_core::Rect caret_rect(std::size_t offset, float width);
  // Only the rectangles of lines that meet the band y0 <= y < y1.
  std::vector<engine_core::Rect> selection_rects(std::size_t from, std::size_t to, double y0,
                                                 double y1);
  std::size_t hit_test(double x, double y);

 private:
  struct Paragraph;

  bool lazy() const;
  std::size_t lines_of(std::size_t p) const;
  std::size_t paragraph_at(std::size_t offset) const;
  std::size_t paragraph_of_line(std::size_t line) const;
  std::size_t end_of(std::size_t p) const;
  void split(std::string_view text, std::size_t from, std::size_t to,
             std::vector<std::unique_ptr<Paragraph>>& out) const;
  void lay_out(std::size_t p);
  void lay_out_all();
  // Brings first_lines_ and tops_ up to date.
  void count();
  float room();
  void place(std::size_t p, bool glyphs);
  void color(std::size_t p);
  float line_edge(std::size_t index, bool bottom);
  std::size_t line_at_y(double y);

  FontCollection& fonts_;
  LayoutContext& context_;
  ParagraphStyle style_;
  bool styled_ = false;
  std::optional<float> fixed_;  // the fixed line height, when the style sets one
  float limit_ = 0;
  std::vector<std::unique_ptr<Paragraph>> paragraphs_;
  // Per paragraph, side by side so that a change moves them with plain passes: its first byte,
  // its lines laid out alone (foreseen until it is), and its width (0 until laid out).
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> alone_;
  std::vector<float> widths_;
  std::size_t unlaid_ = 0;  // paragraphs without a layout
  // Each paragraph's first line and, when lines are not of one height, its top; they hold for
  // the paragraphs before `counted_`.
  std::vector<std::size_t> first_lines_;
  std::vector<float> tops_;
  std::size_t counted_ = 0;
  std::size_t length_ = 0;
  engine_core::Color base_;
  std::shared_ptr<const SpanIndex> spans_;
  uint64_t colors_ = 1;        // counts changes of the colours
  std::optional<float> room_;  // the widest line, once known
  std::optional<float> align_width_;
  std::size_t built_ = 0;
  std::vector<ColorSpan> scratch_spans_;
};

}  // namespace engine_render
