// Text nodes, text inputs and terminals painted into the scene from the text renderer's
// layouts. Positions in layouts are node-local once the draw origin is added; the scene's
// current transform (the node's world transform) takes them to the window.
#include "engine-render/src/text_draw.h"

#include "engine-core/src/strings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "engine-core/src/log.h"
#include "engine-render/src/fonts.h"
#include "engine-render/src/text_query.h"

namespace engine_render {

namespace {

constexpr float kNoWidthLimit = std::numeric_limits<float>::max();
constexpr float kItalicSkewDegrees = 20;
constexpr std::string_view kFoldMark = "\u22EF";

vector::Color to_vector(const engine_core::Color& c) {
  return {c.r, c.g, c.b, c.a};
}

vector::Color from_rgba8(const Rgba8& c) {
  return vector::Color::rgba8(c.r, c.g, c.b, c.a);
}

engine_core::Color with_alpha_scaled(engine_core::Color c, float factor) {
  c.a *= factor;
  return c;
}

// Byte length of the UTF-8 character starting at `i` (1 for a stray byte), never past the end.
std::size_t char_length(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

bool is_boundary(std::string_view s, std::size_t i) {
  return i == 0 || i == s.size() ||
         (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

std::size_t snap_back(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (!is_boundary(s, i)) --i;
  return i;
}

std::size_t display_length(std::string_view s, std::size_t i, bool show_whitespace, bool obscured) {
  if (obscured) return 3;
  if (show_whitespace && s[i] == '\t') return 3;
  if (show_whitespace && s[i] == ' ') return 2;
  return char_length(s, i);
}

std::string substitute(std::string_view s, bool show_whitespace, bool obscured) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i += char_length(s, i)) {
    if (obscured) {
      out += "\u2022";
    } else if (show_whitespace && s[i] == ' ') {
      out += "\u00B7";
    } else if (show_whitespace && s[i] == '\t') {
      out += "\u2192";
    } else {
      out.append(s.substr(i, char_length(s, i)));
    }
  }
  return out;
}

// Offsets in the elided text map back to the source through the fold segments.
std::size_t elided_to_source(std::size_t length, std::span<const engine_core::ByteRange> folds,
                             std::size_t offset) {
  std::size_t q = 0;
  for (const FoldSegment& seg : fold_segments(length, folds)) {
    if (!seg.folded) {
      if (offset <= q + (seg.end - seg.start)) return seg.start + (offset - q);
      q += seg.end - seg.start;
    } else {
      if (offset <= q + kFoldMark.size()) return seg.start;
      q += kFoldMark.size();
    }
  }
  return length;
}

void draw_runs(vector::Scene& scene, SceneFonts& fonts, const LayoutLine& line,
               const std::optional<vector::Color>& color, double dx, double dy) {
  for (const GlyphRun& run : line.glyph_runs) {
    if (run.glyphs.empty()) continue;
    scene.draw_glyphs(scene_glyph_run(fonts, run, color ? *color : from_rgba8(run.color), dx, dy));
  }
}

void fill_rect(vector::Scene& scene, double x0, double y0, double x1, double y1,
               vector::Color color) {
  scene.fill(vector::FillRule::NonZero, color, vector::rect_path({x0, y0, x1, y1}));
}

}  // namespace

vector::Font SceneFonts::font(const FontBlobRef& blob, uint32_t face_index) {
  if (!blob) return {};
  if (!blob->owned.empty() && blob->bytes.data() == blob->owned.data()) {
    // Shares the blob's lifetime: the bytes live as long as any run drawing them.
    return {std::shared_ptr<const std::vector<uint8_t>>(blob, &blob->owned), blob->id, face_index};
  }
  auto& copy = copies_[blob->id];
  if (!copy) {
    copy = std::make_shared<const std::vector<uint8_t>>(blob->bytes.begin(), blob->bytes.end());
  }
  return {copy, blob->id, face_index};
}

vector::GlyphRun scene_glyph_run(SceneFonts& fonts, const GlyphRun& run, vector::Color color,
                                 double dx, double dy) {
  vector::GlyphRun out;
  out.font = fonts.font(run.blob, run.face_index);
  out.size = run.font_size;
  out.skew_deg = static_cast<float>(run.synthetic_slant_degrees);
  out.normalized_coords = run.coords;
  out.color = color;
  out.glyphs.reserve(run.glyphs.size());
  for (const Glyph& g : run.glyphs) out.glyphs.push_back({g.id, g.x + dx, g.y + dy});
  return out;
}

void warn_glyphs_not_drawn(std::string_view error) {
  if (!fonts::claim_glyph_warning()) return;
  engine_core::log::emit(engine_core::log::Level::Warn, "engine_render::text",
                         "some glyphs couldn't be drawn (warned once): " + std::string(error));
}

void draw_text_node(vector::Scene& scene, SceneFonts& fonts, TextRenderer& text,
                    const engine_core::TextContent& content, const TextDrawParams& params,
                    engine_core::NodeId node) {
  TextDrawList list = text.draw_text(content, params, node);
  if (list.clip) {
    const engine_core::Rect& c = *list.clip;
    scene.push_clip_layer(vector::rect_path({c.x0, c.y0, c.x1, c.y1}));
  }
  vector::Color color = to_vector(params.color);
  for (const GlyphRun& run : list.runs) {
    if (!run.glyphs.empty()) scene.draw_glyphs(scene_glyph_run(fonts, run, color, 0, 0));
  }
  if (list.clip) scene.pop_layer();
}

// ---- Text inputs ----

std::vector<FoldSegment> fold_segments(std::size_t length,
                                       std::span<const engine_core::ByteRange> ranges) {
  std::vector<FoldSegment> out;
  std::size_t p = 0;
  for (const engine_core::ByteRange& r : ranges) {
    if (r.start < p || r.start >= r.end || r.end > length) continue;
    if (p < r.start) out.push_back({false, p, r.start});
    out.push_back({true, r.start, r.end});
    p = r.end;
  }
  if (p < length) out.push_back({false, p, length});
  return out;
}

std::vector<engine_core::ByteRange> usable_folds(std::string_view text,
                                                 std::span<const engine_core::ByteRange> ranges) {
  std::vector<engine_core::ByteRange> out;
  for (const engine_core::ByteRange& r : ranges) {
    if (is_boundary(text, r.start) && is_boundary(text, r.end)) out.push_back(r);
  }
  return out;
}

std::string elide_folded_ranges(std::string_view text,
                                std::span<const engine_core::ByteRange> ranges) {
  if (ranges.empty()) return std::string(text);
  std::string out;
  for (const FoldSegment& seg : fold_segments(text.size(), ranges)) {
    if (seg.folded) {
      out += kFoldMark;
    } else {
      out.append(text.substr(seg.start, seg.end - seg.start));
    }
  }
  return out;
}

std::size_t to_display_offset(std::string_view elided, std::size_t offset, bool show_whitespace,
                              bool obscured) {
  std::size_t d = 0;
  for (std::size_t i = 0; i < elided.size() && i < offset; i += char_length(elided, i)) {
    d += display_length(elided, i, show_whitespace, obscured);
  }
  return d;
}

FieldDisplay field_display(const engine_core::TextFieldState& field, bool with_preedit) {
  FieldDisplay out;
  out.caret = snap_back(field.text, field.caret);
  if (with_preedit && field.preedit && !field.preedit->empty()) {
    out.composing = true;
    out.text = field.text.substr(0, out.caret) + *field.preedit + field.text.substr(out.caret);
    return out;
  }
  std::vector<engine_core::ByteRange> folds = usable_folds(field.text, field.folded_ranges);
  std::string elided = elide_folded_ranges(field.text, folds);
  out.text = (field.obscured || field.show_whitespace)
                 ? substitute(elided, field.show_whitespace, field.obscured)
                 : std::move(elided);
  return out;
}

std::size_t field_display_offset(const engine_core::TextFieldState& field,
                                 const FieldDisplay& display, std::size_t offset) {
  if (display.composing) return std::min(offset, display.text.size());
  offset = std::min(offset, field.text.size());
  std::vector<engine_core::ByteRange> folds = usable_folds(field.text, field.folded_ranges);
  std::size_t d = 0;
  for (const FoldSegment& seg : fold_segments(field.text.size(), folds)) {
    if (!seg.folded) {
      if (seg.start <= offset && offset <= seg.end) {
        d += offset - seg.start;
        break;
      }
      d += seg.end - seg.start;
    } else {
      d += kFoldMark.size();
      if (offset < seg.end) break;
    }
  }
  if (!field.obscured && !field.show_whitespace) return d;
  std::string elided = elide_folded_ranges(field.text, folds);
  return to_display_offset(elided, d, field.show_whitespace, field.obscured);
}

namespace {

engine_core::TextOptions field_options() {
  engine_core::TextOptions options;
  options.max_lines = std::nullopt;
  options.letter_spacing = 0;
  options.font_style = engine_core::FontStyle::Normal;
  options.wrap = engine_core::TextWrap::Word;
  options.overflow = engine_core::TextOverflow::Clip;
  return options;
}

float field_max_width(const engine_core::TextFieldState& field, const TextDrawParams& params) {
  return field.multiline ? kNoWidthLimit : std::max(params.max_width, 0.0f);
}

std::optional<float> field_line_height(const engine_core::TextFieldState& field) {
  if (!field.multiline) return std::nullopt;
  return static_cast<float>(engine_core::kFieldLineHeight);
}

}  // namespace

void draw_field(vector::Scene& scene, SceneFonts& fonts, TextRenderer& text,
                const engine_core::TextFieldState& field, const TextDrawParams& params,
                engine_core::NodeId node, bool focused) {
  FieldDisplay display = field_display(field, true);
  auto map = [&](std::size_t offset) { return field_display_offset(field, display, offset); };
  std::size_t caret = map(display.caret);
  std::size_t preedit_end =
      display.composing ? display.caret + field.preedit->size() : display.caret;
  std::size_t caret_shown = display.composing ? preedit_end : caret;

  bool placeholder = field.text.empty() && !display.composing && !field.placeholder.empty();
  std::vector<ColorSpan> spans;
  engine_core::Color base = params.color;
  std::string_view laid_out = display.text;
  if (placeholder) {
    laid_out = field.placeholder;
    base = field.placeholder_fill ? *field.placeholder_fill : with_alpha_scaled(params.color, 0.6f);
  } else {
    for (const engine_core::SyntaxSpan& s : field.syntax_spans) {
      spans.push_back({map(s.start), map(s.end), s.color});
    }
  }
  const TextLayout& layout =
      text.shaped_layout(node, laid_out, field.font_family, engine_core::TextAlign::Start,
                         field.font_weight, field.font_size, field_max_width(field, params),
                         field_line_height(field), spans, base, field_options());
  double ox = params.origin_x;
  double oy = params.origin_y;

  if (field.anchor && !placeholder) {
    std::size_t anchor = map(snap_back(field.text, *field.anchor));
    if (anchor != caret) {
      vector::Color fill = to_vector(field.selection_fill ? *field.selection_fill
                                                          : with_alpha_scaled(params.color, 0.3f));
      for (const engine_core::Rect& r : selection_rects(layout, anchor, caret)) {
        fill_rect(scene, r.x0 + ox, r.y0 + oy, r.x1 + ox, r.y1 + oy, fill);
      }
    }
  }
  for (const LayoutLine& line : layout.lines) draw_runs(scene, fonts, line, std::nullopt, ox, oy);
  if (display.composing) {
    vector::Color underline = to_vector(params.color);
    for (const engine_core::Rect& r : selection_rects(layout, display.caret, preedit_end)) {
      fill_rect(scene, r.x0 + ox, r.y1 - 1 + oy, r.x1 + ox, r.y1 + oy, underline);
    }
  }
  if (focused) {
    engine_core::Rect r = caret_rect(layout, placeholder ? 0 : caret_shown, 1.5f);
    vector::Color color = to_vector(field.caret_color ? *field.caret_color : params.color);
    fill_rect(scene, r.x0 + ox, r.y0 + oy, r.x1 + ox, r.y1 + oy, color);
  }
}

std::size_t hit_test_position(TextRenderer& text, const engine_core::TextFieldState& field,
                              const TextDrawParams& params, double x, double y) {
  FieldDisplay display = field_display(field, false);
  TextLayout layout =
      text.build_field_layout(display.text, field.font_family, field.font_weight, field.font_size,
                              field_max_width(field, params), field_line_height(field));
  std::size_t offset = hit_test(layout, x - params.origin_x, y - params.origin_y);
  std::vector<engine_core::ByteRange> folds = usable_folds(field.text, field.folded_ranges);
  if (field.obscured || field.show_whitespace) {
    std::string elided = elide_folded_ranges(field.text, folds);
    std::size_t e = 0;
    std::size_t d = 0;
    while (e < elided.size() && d < offset) {
      d += display_length(elided, e, field.show_whitespace, field.obscured);
      e += char_length(elided, e);
    }
    offset = e;
  }
  return elided_to_source(field.text.size(), folds, offset);
}

// ---- Terminals ----

namespace {

struct CellLook {
  engine_core::Color text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  friend bool operator==(const CellLook&, const CellLook&) = default;
};

engine_core::Color cell_background(const engine_core::TerminalPalette& palette,
                                   const engine_core::TerminalCell& cell) {
  return cell.inverse ? palette.foreground_of(cell.foreground)
                      : palette.background_of(cell.background);
}

CellLook cell_look(const engine_core::TerminalPalette& palette,
                   const engine_core::TerminalCell& cell) {
  engine_core::Color color;
  if (cell.inverse) {
    color = palette.background_of(cell.background);
    if (color == engine_core::Color{0, 0, 0, 0}) color = {0, 0, 0, 1};
  } else {
    color = palette.foreground_of(cell.foreground);
  }
  if (cell.faint) color.a *= 0.6f;
  return {color, cell.bold, cell.italic, cell.underline};
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

void draw_terminal(vector::Scene& scene, SceneFonts& fonts, TextRenderer& text,
                   const engine_core::TerminalState& terminal, const TextDrawParams& params,
                   engine_core::NodeId node, bool focused) {
  TextSize cell = text.monospace_cell_size(terminal.font_family, terminal.font_size);
  const double w = cell.width;
  const double h = cell.height;
  const double thickness = std::max(h * 0.06, 1.0);
  const double ox = params.origin_x;
  const double oy = params.origin_y;
  const std::size_t cols = terminal.cols;
  const std::size_t rows =
      std::min<std::size_t>(terminal.rows, cols == 0 ? 0 : terminal.cells.size() / cols);
  const engine_core::TerminalPalette& palette = terminal.palette;

  std::optional<std::pair<engine_core::GridPos, engine_core::GridPos>> selection;
  if (terminal.selection_start && terminal.selection_end &&
      *terminal.selection_start != *terminal.selection_end) {
    selection = std::minmax(*terminal.selection_start, *terminal.selection_end);
  }

  for (std::size_t r = 0; r < rows; ++r) {
    const double y = oy + h * static_cast<double>(r);
    const engine_core::TerminalCell* row = terminal.cells.data() + r * cols;
    for (std::size_t c = 0; c < cols;) {
      engine_core::Color bg = cell_background(palette, row[c]);
      std::size_t end = c + 1;
      while (end < cols && cell_background(palette, row[end]) == bg) ++end;
      if (!(bg == engine_core::Color{0, 0, 0, 0})) {
        fill_rect(scene, ox + w * double(c), y, ox + w * double(end), y + h, to_vector(bg));
      }
      c = end;
    }
    if (selection && selection->first.row <= r && r <= selection->second.row) {
      std::size_t from = r == selection->first.row ? selection->first.col : 0;
      std::size_t to = r == selection->second.row ? selection->second.col : cols;
      to = std::min(to, cols);
      if (from < to) {
        fill_rect(scene, ox + w * double(from), y, ox + w * double(to), y + h,
                  to_vector(palette.selection));
      }
    }
    for (std::size_t c = 0; c < cols;) {
      // The cell a wide character covers besides its own is left to that character's glyph.
      if (row[c].width == 0) {
        ++c;
        continue;
      }
      CellLook look = cell_look(palette, row[c]);
      std::size_t end = c + 1;
      // A wide character is a run of its own, so the cells after it keep their columns whatever
      // advance its glyph has.
      const bool wide = row[c].width == 2;
      while (!wide && end < cols && row[end].width == 1 && cell_look(palette, row[end]) == look) {
        ++end;
      }
      const std::size_t span = wide ? std::min<std::size_t>(2, cols - c) : end - c;
      std::string run;
      for (std::size_t i = c; i < end; ++i) row[i].append_text(run);
      if (!(look.text == engine_core::Color{0, 0, 0, 0}) && !is_blank(run)) {
        const TextLayout& layout = text.terminal_run_layout(
            node, static_cast<uint16_t>(r), static_cast<uint16_t>(c), run, terminal.font_family,
            look.bold ? 700.0f : 400.0f, terminal.font_size);
        const double x = ox + w * double(c);
        vector::Color color = to_vector(look.text);
        for (const LayoutLine& line : layout.lines) {
          for (const GlyphRun& glyphs : line.glyph_runs) {
            if (glyphs.glyphs.empty()) continue;
            vector::GlyphRun out = scene_glyph_run(fonts, glyphs, color, x, y);
            if (look.italic) out.skew_deg = kItalicSkewDegrees;
            scene.draw_glyphs(std::move(out));
          }
        }
        if (look.underline) {
          fill_rect(scene, x, y + 0.85 * h, x + w * double(span), y + 0.85 * h + thickness, color);
        }
      }
      c = end;
    }
  }
  // Scrolled back, the live cursor moves down with the live screen, off the grid at last: it is
  // never drawn over history lines.
  const std::size_t cursor_row = terminal.view_offset + terminal.cursor_row;
  if (focused && terminal.cursor_visible && cursor_row < rows && terminal.cursor_col < cols) {
    const double x = ox + w * terminal.cursor_col;
    const double y = oy + h * double(cursor_row);
    fill_rect(scene, x, y, x + w, y + h, to_vector(palette.cursor));
  }
}

std::pair<uint16_t, uint16_t> terminal_hit_cell(TextRenderer& text,
                                                const engine_core::TerminalState& terminal,
                                                double x, double y) {
  TextSize cell = text.monospace_cell_size(terminal.font_family, terminal.font_size);
  auto index = [](double v, double size, uint16_t count) -> uint16_t {
    double i = std::floor(v / size);
    if (!(i > 0)) i = 0;  // NaN and negatives
    i = std::min(i, 65535.0);
    uint16_t n = static_cast<uint16_t>(i);
    return count == 0 ? 0 : std::min<uint16_t>(n, static_cast<uint16_t>(count - 1));
  };
  return {index(y, cell.height, terminal.rows), index(x, cell.width, terminal.cols)};
}

}  // namespace engine_render
