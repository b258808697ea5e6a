// Text layout: shaping a styled text over a font collection (HarfBuzz), bidirectional ordering,
// grapheme and line breaks (ICU), line breaking with hanging whitespace, alignment and the
// ellipsis. One code path serves measuring, drawing and the caret and hit-test queries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine-core/src/node.h"
#include "engine-render/src/fonts.h"
#include "engine-render/src/fonts_collection.h"

namespace engine_render {

// The style of one piece of text.
struct ShapeStyle {
  std::optional<float> line_height;  // a multiple of the font size
  std::string font_family;           // read as a font-family list
  engine_core::TextOptions options;
  float font_weight = 400;
  float font_size = 16;  // pixels
  friend bool operator==(const ShapeStyle&, const ShapeStyle&) = default;
};

struct Rgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// Each channel min(floor(c * 255 + 0.5), 255); negative values and NaN give 0.
Rgba8 to_rgba8(const engine_core::Color& c);

// A byte range of the text drawn in another colour; later spans win where spans overlap.
struct ColorSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  engine_core::Color color;
  friend bool operator==(const ColorSpan&, const ColorSpan&) = default;
};

// One glyph at its pen position: x from the layout's left edge, y the baseline from the top of
// the first line.
struct Glyph {
  uint32_t id = 0;
  float x = 0;
  float y = 0;
};

// Glyphs of one face, size, colour and slant, in visual order, ready for a glyph renderer.
struct GlyphRun {
  FontBlobRef blob;  // the face's bytes; (blob->id, face_index) identifies the face
  uint32_t face_index = 0;
  float font_size = 0;
  std::vector<int16_t> coords;  // normalised variation coordinates, 2.14 fixed point
  // A synthetic oblique in whole degrees (0: none); drawn with the skew that maps (x, y) to
  // (x - tan(a * pi / 180) * y, y) around each glyph's baseline origin.
  int synthetic_slant_degrees = 0;
  Rgba8 color;
  std::vector<Glyph> glyphs;
};

// A stretch of one line in one direction and one shaped item, in visual order.
struct VisualRun {
  std::size_t first = 0;  // character range [first, last) of the layout
  std::size_t last = 0;
  bool rtl = false;
  float x = 0;  // left edge
  float width = 0;
};

struct LayoutLine {
  std::size_t start = 0;  // byte range in the text, line break characters included
  std::size_t end = 0;
  std::size_t first = 0;  // the same range in characters
  std::size_t last = 0;
  float advance = 0;              // width including trailing whitespace
  float trailing_whitespace = 0;  // width of the trailing whitespace
  float content_width = 0;        // width without it, summed exactly as line breaking sums it
  float top = 0;
  float bottom = 0;  // lower edge, from the top of the first line
  float baseline = 0;
  float height = 0;  // how much room the line takes
  float lead = 0;    // from its top to its baseline
  float x = 0;       // left edge of the line's first visual run after alignment
  bool rtl = false;  // paragraph direction
  std::vector<VisualRun> runs;
  std::vector<GlyphRun> glyph_runs;

  float width() const { return content_width; }
};

// A shaped item: a stretch of characters with one face, direction and script.
struct ShapedGlyph {
  uint32_t id = 0;
  uint32_t cluster = 0;  // index of the character that starts the glyph's cluster
  float advance = 0;     // pixels
  float x_offset = 0;
  float y_offset = 0;
  bool visible = true;
};

struct ShapedItem {
  std::size_t first = 0;
  std::size_t last = 0;
  uint32_t face = 0;
  int8_t slant_degrees = 0;
  std::vector<int16_t> coords;  // the face's variation coordinates for the style
  uint8_t level = 0;            // bidi embedding level
  float ascent = 0;             // whole pixels
  float descent = 0;
  float line_gap = 0;
  std::vector<ShapedGlyph> glyphs;  // in visual order within the item
};

enum CharFlag : uint8_t {
  kGraphemeStart = 1 << 0,
  kClusterStart = 1 << 1,
  kWhitespace = 1 << 2,
  kHardBreak = 1 << 3,    // a character after which a line must end
  kBreakBefore = 1 << 4,  // a line may start at this character
  kTab = 1 << 5,
  kInvisible = 1 << 6,  // controls and line or paragraph separators: no glyph is drawn
};

// A laid-out text. After `shape_text` it holds the characters, their advances and the shaped
// items; after `build_text_layout` also the lines.
struct TextLayout {
  std::string text;
  std::vector<std::size_t> offsets;  // byte offset of each character, then the text's length
  std::vector<float> advances;       // each character's share of its cluster's advance
  std::vector<uint8_t> flags;        // CharFlag bits per character
  std::vector<uint8_t> levels;       // bidi level per character
  std::vector<Rgba8> colors;         // per character
  std::vector<std::pair<std::size_t, uint8_t>> paragraphs;  // (first character, level)
  std::vector<ShapedItem> items;
  std::vector<std::pair<FontBlobRef, uint32_t>> faces;  // per collection face: blob, face index
  float font_size = 0;
  std::optional<float> line_height;
  float empty_ascent = 0;  // metrics of the leading face, for lines without characters
  float empty_descent = 0;
  float empty_line_gap = 0;

  // Whether every line break opportunity is marked (kBreakBefore). Until a line may have to
  // break at a width, only the starts after hard breaks are.
  bool breaks_marked = false;

  std::vector<LayoutLine> lines;
  float width = 0;  // the greatest line advance without trailing whitespace

  std::size_t char_count() const { return advances.size(); }
  float height() const { return lines.empty() ? 0 : lines.back().bottom; }
};

// Reusable scratch state for building layouts (shaping buffer, bidi and break iterators).
class LayoutContext {
 public:
  LayoutContext();
  ~LayoutContext();
  LayoutContext(const LayoutContext&) = delete;
  LayoutContext& operator=(const LayoutContext&) = delete;

  struct Scratch;
  Scratch& scratch() { return *scratch_; }

  // Shaped runs are kept (a bounded number) and reused when the same run comes again in the same
  // surroundings with the same font; so are words, shaped apart, from which a run is put together
  // where the shaper allows it. Both must be forgotten when the fonts change.
  void forget_shaped_runs();
  // Off: every run is shaped afresh and whole (tests compare the two).
  void keep_shaped_runs(bool keep);
  // How many items were put together from words shaped apart (tests read it).
  std::size_t items_joined() const;
  // Off: grapheme and line breaks always come from the break iterators and bidi levels from the
  // bidi algorithm, even where plain text makes the answer known (tests compare the two).
  void take_shortcuts(bool take);
  // A number no layout built with this context had before: a layout's serial, so that what was
  // drawn from one can tell it from another.
  uint64_t next_serial() { return ++serials_; }

 private:
  std::unique_ptr<Scratch> scratch_;
  uint64_t serials_ = 0;
};

// Texts are laid out up to this many bytes; the rest is left out, so that no caller can make a
// layout allocate without bound.
inline constexpr std::size_t kMaxLayoutBytes = std::size_t{16} << 20;

// Styled and shaped, not broken into lines. Paragraphs (see `next_paragraph`) are shaped apart:
// laid out alone, a paragraph gets the glyphs, advances and levels it gets inside the text.
TextLayout shape_text(FontCollection& fonts, LayoutContext& context, std::string_view text,
                      const ShapeStyle& style, std::span<const ColorSpan> spans,
                      const engine_core::Color& base_color);

// The text colour of every character: the base colour, then each span over its byte range in
// order. Colour changes no glyph and no advance.
void color_text(TextLayout& layout, std::span<const ColorSpan> spans,
                const engine_core::Color& base_color);

// How much of `text` is laid out: all of it up to kMaxLayoutBytes, then to the end of the
// character the budget ends in.
std::size_t laid_out_length(std::string_view text);

// A paragraph of a text: the bytes up to and including the next line feed, lone carriage return,
// next-line (U+0085) or paragraph separator (U+2029), or to the text's end; and how many hard line
// breaks it holds, its last character included.
struct ParagraphExtent {
  std::size_t end = 0;
  std::size_t hard_breaks = 0;
};
ParagraphExtent next_paragraph(std::string_view text, std::size_t from);

// The height of every line when the style sets a line height; lines of a fixed height stand at
// whole multiples of it, so that a line's top depends only on its index.
std::optional<float> fixed_line_height(const ShapeStyle& style);
std::optional<float> fixed_line_height(const TextLayout& layout);
inline float line_top(float height, std::size_t index) {
  return static_cast<float>(index) * height;
}

// What breaking into lines produces: the lines with their visual runs and placed glyphs, or
// only each line's ranges, widths, height and position, which is all a measurement reads.
enum class Placement : uint8_t { Glyphs, Lines };

// Shaped, broken into lines at `max_width` (when wrapping by word), aligned and ellipsized.
TextLayout build_text_layout(FontCollection& fonts, LayoutContext& context, std::string_view text,
                             const ShapeStyle& style, engine_core::TextAlign align,
                             std::span<const ColorSpan> spans, float max_width,
                             const engine_core::Color& base_color,
                             Placement placement = Placement::Glyphs);

// Breaks a shaped text into lines and aligns them. NaN or infinite `max_width` means no limit,
// a negative one 0; every line holds at least one grapheme, so breaking always ends.
void break_and_align(LayoutContext& context, TextLayout& layout, float max_width,
                     engine_core::TextWrap wrap, engine_core::TextAlign align,
                     Placement placement = Placement::Glyphs);

// The steps of `break_and_align`, for callers that place the lines of a text one piece at a time.
// The width lines break at: `max_width` when wrapping by word, else no limit.
float wrap_limit(float max_width, engine_core::TextWrap wrap);
// Whether a limit bounds the lines; lines are aligned within the widest line when it does not.
bool has_width_limit(float limit);
// Breaks a shaped text into lines with their widths and heights, neither stacked nor aligned;
// `visual` puts each line's runs in visual order with their widths.
void break_lines(LayoutContext& context, TextLayout& layout, float limit, bool visual);
// Stands the lines one under the other, the first being line `first_line` of its text with its
// top at `top` (lines of a fixed height stand at multiples of it instead).
void stack_lines(TextLayout& layout, std::size_t first_line, float top);
// Whether aligning a line reads the width it is aligned within.
bool reads_room(const LayoutLine& line, engine_core::TextAlign align);
// Sets a line's left edge and its runs' for `align` within `room`.
void align_line(LayoutLine& line, float room, engine_core::TextAlign align);
// The width a line is aligned within when lines are aligned to a box rather than to the widest
// line: the box's width, or the line's own advance where that is wider, so that no line depends
// on the others and no trailing whitespace hangs out of the box.
inline float room_in_box(const LayoutLine& line, float width) {
  return std::max(width, line.advance);
}
// Places an aligned line's glyphs, in the colours its characters have.
void place_glyphs(TextLayout& layout, LayoutLine& line);

// The number of lines measuring and drawing keep: `max_lines` when set, else all.
std::size_t kept_line_count(const TextLayout& layout, const engine_core::TextOptions& options);

}  // namespace engine_render
