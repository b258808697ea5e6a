// Text inputs drawn, hit and compared for damage from one layout of their display text, which
// the window's text renderer keeps from frame to frame. An edit of the source text reaches the
// layout as the edit the text logged, so only the paragraphs it touched are laid out again;
// display texts that differ from the source (folds, substitutions, a preedit, the placeholder)
// are made whole and compared with the kept paragraphs instead.
#include "engine-render/src/text_field.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "engine-render/src/damage.h"
#include "engine-render/src/text_query.h"

namespace engine_render {

namespace {

using engine_core::ByteRange;
using engine_core::TextFieldState;

constexpr float kNoWidthLimit = std::numeric_limits<float>::max();
constexpr std::string_view kFoldMark = "\u22EF";
constexpr float kCaretWidth = 1.5f;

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

}  // namespace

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

TextDrawParams field_params(const TextFieldState& field, const engine_core::layout::Layout& box) {
  const double width = box.size.width - box.padding.left - box.padding.right;
  return {field.text_color.value, box.padding.left - field.scroll_x,
          box.padding.top - field.scroll_y, static_cast<float>(std::max(width, 0.0))};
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

// A single-line field wraps its text at its content width; a multi-line one breaks lines only
// at line breaks, its lines a fixed height apart, and scrolls.
ParagraphStyle field_style(const TextFieldState& field, const TextDrawParams& params) {
  ParagraphStyle style;
  style.shape.line_height = field.multiline ? std::optional<float>(kFieldLineHeight) : std::nullopt;
  style.shape.font_family = field.font_family;
  style.shape.options = field_options();
  style.shape.font_weight = field.font_weight;
  style.shape.font_size = field.font_size;
  style.align = engine_core::TextAlign::Start;
  style.max_width = field.multiline ? kNoWidthLimit : std::max(params.max_width, 0.0f);
  return style;
}

// A multi-line field aligns each line to its own width, less room for a caret at the end edge,
// so that a right-to-left line starts at the field's right edge, caret and all, whatever the
// other lines hold.
std::optional<float> field_align_width(const TextFieldState& field, const TextDrawParams& params) {
  if (!field.multiline) return std::nullopt;
  return std::max(params.max_width - kCaretWidth, 0.0f);
}

// The changes a text logged, as one change of the text they started from: everything before
// the first byte any of them touched and after the last stayed as it was.
engine_core::TextSplice combined(std::span<const std::pair<uint64_t, engine_core::TextSplice>> log,
                                 std::size_t length) {
  const std::size_t before = length;
  std::size_t prefix = length, suffix = length;
  for (const auto& [stamp, change] : log) {
    prefix = std::min(prefix, change.start);
    suffix = std::min(suffix, length - change.start - change.removed);
    length = length - change.removed + change.inserted;
  }
  return {prefix, before - prefix - suffix, length - prefix - suffix};
}

// Source offsets as offsets of the display text made from the elided text, in place: through the
// folds, then through the substitution when there is one. One pass over the text for them all.
void to_display(const TextFieldState& field, std::span<const ByteRange> folds,
                std::string_view elided, std::vector<std::size_t>& offsets) {
  std::vector<std::size_t> order(offsets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
  const std::vector<FoldSegment> segments = fold_segments(field.text.size(), folds);
  std::size_t k = 0, d = 0;
  for (std::size_t i : order) {
    const std::size_t o = std::min(offsets[i], field.text.size());
    std::size_t out = 0;
    for (;; ++k) {
      if (k == segments.size()) {
        out = d;
        break;
      }
      const FoldSegment& seg = segments[k];
      if (!seg.folded && seg.start <= o && o <= seg.end) {
        out = d + (o - seg.start);
        break;
      }
      if (seg.folded && o < seg.end) {
        out = d + kFoldMark.size();
        break;
      }
      d += seg.folded ? kFoldMark.size() : seg.end - seg.start;
    }
    offsets[i] = out;
  }
  if (!field.obscured && !field.show_whitespace) return;
  std::size_t e = 0, shown = 0;
  for (std::size_t i : order) {
    while (e < elided.size() && e < offsets[i]) {
      shown += display_length(elided, e, field.show_whitespace, field.obscured);
      e += char_length(elided, e);
    }
    offsets[i] = shown;
  }
}

// What drawing, damage and hit tests read of a field this frame: its kept layout brought up to
// date, and the caret, selection anchor and preedit as display offsets.
struct FieldView {
  ParagraphLayout& layout;
  bool placeholder = false;
  bool composing = false;
  std::size_t caret = 0;
  std::optional<std::size_t> anchor;
  std::size_t preedit_end = 0;
  std::size_t caret_shown = 0;  // where the caret is drawn: after the preedit while composing
};

FieldView prepare(TextRenderer& text, const TextFieldState& field, const TextDrawParams& params,
                  engine_core::NodeId node, bool colors) {
  FieldLayout& kept = text.field_layout(node);
  using Shows = FieldLayout::Shows;
  const std::size_t caret = snap_back(field.text, field.caret);
  const bool composing = field.preedit && !field.preedit->empty();
  const bool placeholder = field.text.empty() && !composing && !field.placeholder.empty();
  const Shows shows = composing ? Shows::Preedit : placeholder ? Shows::Placeholder : Shows::Text;
  kept.paragraphs.set_style(field_style(field, params));
  kept.paragraphs.set_align_width(field_align_width(field, params));
  std::vector<ByteRange> folds =
      shows == Shows::Text ? engine_core::Tree::folds_in_effect(field.text, field.folded_ranges)
                           : std::vector<ByteRange>{};
  const bool plain =
      shows == Shows::Text && folds.empty() && !field.obscured && !field.show_whitespace;

  // The text: an edit of a text laid out as it stands reaches the layout as that edit.
  std::string elided;
  bool followed = false;
  if (plain && kept.plain && kept.source_length == kept.paragraphs.size()) {
    if (auto log = field.text.changes_since(kept.text_stamp)) {
      if (!log->empty()) kept.paragraphs.splice(field.text, combined(*log, kept.source_length));
      followed = true;
    }
  }
  if (!followed) {
    const bool same =
        kept.shows == shows && kept.plain == plain && kept.text_stamp == field.text.stamp() &&
        kept.obscured == field.obscured && kept.show_whitespace == field.show_whitespace &&
        kept.folds == folds &&
        (shows != Shows::Preedit || (kept.preedit == *field.preedit && kept.preedit_at == caret)) &&
        (shows != Shows::Placeholder || kept.placeholder == field.placeholder);
    if (!same) {
      ++kept.displays;
      if (shows == Shows::Placeholder) {
        kept.paragraphs.set_text(field.placeholder);
      } else if (shows == Shows::Preedit) {
        kept.paragraphs.set_text(field.text.substr(0, caret) + *field.preedit +
                                 field.text.substr(caret));
      } else if (plain) {
        kept.paragraphs.set_text(field.text);
      } else {
        elided = elide_folded_ranges(field.text, folds);
        kept.paragraphs.set_text((field.obscured || field.show_whitespace)
                                     ? substitute(elided, field.show_whitespace, field.obscured)
                                     : elided);
      }
    }
  }
  kept.shows = shows;
  kept.plain = plain;
  kept.text_stamp = field.text.stamp();
  kept.source_length = field.text.size();
  kept.obscured = field.obscured;
  kept.show_whitespace = field.show_whitespace;
  kept.folds = folds;
  kept.preedit = composing ? *field.preedit : std::string();
  kept.preedit_at = caret;
  kept.placeholder = placeholder ? field.placeholder : std::string();

  // Offsets: unchanged while composing and for a text shown as it stands, else mapped.
  const bool mapped = shows == Shows::Text && !plain;
  if (mapped && elided.empty() && !field.text.empty())
    elided = elide_folded_ranges(field.text, folds);
  std::vector<std::size_t> offsets{caret};
  if (field.anchor) offsets.push_back(snap_back(field.text, *field.anchor));
  FieldView view{kept.paragraphs, placeholder, composing};
  if (mapped) to_display(field, folds, elided, offsets);
  const std::size_t shown_length = kept.paragraphs.size();
  view.caret = std::min(offsets[0], shown_length);
  if (field.anchor) view.anchor = std::min(offsets[1], shown_length);
  view.preedit_end = composing ? caret + field.preedit->size() : view.caret;
  view.caret_shown = placeholder ? 0 : composing ? view.preedit_end : view.caret;

  if (!colors) return view;
  // Colours: the spans' display ranges are made again only when the spans change, or, when the
  // display text is not the source as it stands, when it was made again.
  if (shows == Shows::Placeholder) {
    kept.paragraphs.set_colors(
        field.placeholder_fill ? *field.placeholder_fill : with_alpha_scaled(params.color, 0.6f),
        nullptr);
    return view;
  }
  if (!kept.spans || kept.spans_stamp != field.syntax_spans.stamp() ||
      kept.spans_mapped != mapped || (mapped && kept.spans_display != kept.displays)) {
    std::vector<std::size_t> ends;
    if (mapped) {
      for (const engine_core::SyntaxSpan& s : field.syntax_spans) {
        ends.push_back(s.start);
        ends.push_back(s.end);
      }
      to_display(field, folds, elided, ends);
    }
    std::vector<ColorSpan> spans;
    spans.reserve(field.syntax_spans.size());
    for (std::size_t i = 0; i < field.syntax_spans.size(); ++i) {
      const engine_core::SyntaxSpan& s = field.syntax_spans[i];
      spans.push_back(mapped ? ColorSpan{ends[2 * i], ends[2 * i + 1], s.color}
                             : ColorSpan{s.start, s.end, s.color});
    }
    kept.spans = std::make_shared<SpanIndex>(std::move(spans));
    kept.spans_stamp = field.syntax_spans.stamp();
    kept.spans_mapped = mapped;
    kept.spans_display = kept.displays;
  }
  kept.paragraphs.set_colors(params.color, kept.spans);
  return view;
}

}  // namespace

std::size_t field_display_offset(const TextFieldState& field, const FieldDisplay& display,
                                 std::size_t offset) {
  if (display.composing) return std::min(offset, display.text.size());
  const std::vector<ByteRange> folds = usable_folds(field.text, field.folded_ranges);
  std::vector<std::size_t> offsets{offset};
  to_display(field, folds, elide_folded_ranges(field.text, folds), offsets);
  return offsets[0];
}

namespace {

// The offset along one axis that shows [start, end) in a viewport of `size`, moved from `offset`
// as little as it takes.
double reveal(double offset, double size, double start, double end) {
  if (start < offset) return start;
  if (end > offset + size) return end - size;
  return offset;
}

double or_zero(double offset) {
  return std::isnan(offset) ? 0.0 : offset;
}

}  // namespace

void settle_field_scroll(TextRenderer& text, TextFieldState& field,
                         const engine_core::layout::Layout& box, engine_core::NodeId node) {
  const bool revealing = std::exchange(field.reveal_caret, false);
  if (!field.multiline) {
    field.scroll_x = 0;
    field.scroll_y = 0;
    return;
  }
  const TextDrawParams params = field_params(field, box);
  const double width = params.max_width;
  const double height =
      std::max(static_cast<double>(box.size.height) - box.padding.top - box.padding.bottom, 0.0);
  FieldView view = prepare(text, field, params, node, false);
  ParagraphLayout& layout = view.layout;
  // The caret where it is drawn, on the lines as they are drawn: a fold shows as one line. Laid
  // out only when asked for, so that a caret far from the view costs nothing.
  std::optional<engine_core::Rect> caret_at;
  auto caret = [&]() -> const engine_core::Rect& {
    if (!caret_at) caret_at = layout.caret_rect(view.caret_shown, kCaretWidth);
    return *caret_at;
  };
  // A new font or size moves the caret: one that was in view keeps its place there.
  Hasher geometry;
  geometry.str(field.font_family);
  geometry.f32(field.font_size);
  geometry.f32(field.font_weight);
  geometry.f64(width);
  geometry.f64(height);
  geometry.u64(text.font_generation());
  const uint64_t now = geometry.finish();
  double x = or_zero(field.scroll_x), y = or_zero(field.scroll_y);
  bool shown = revealing;
  if (now != field.view_geometry && field.caret_in_view) {
    x = caret().x0 - field.caret_in_view->x;
    y = caret().y0 - field.caret_in_view->y;
    shown = true;
  }
  if (shown) y = reveal(y, height, caret().y0, caret().y1);
  y = std::clamp(y, 0.0, std::max(layout.height() - height, 0.0));
  // Sideways no further than where the widest line in view ends at the right edge, with room
  // for a caret after it: past that the field would show nothing of its text.
  double reach = shown ? caret().x1 : 0.0;
  const auto [first, end] = layout.lines_between(y, y + height);
  for (std::size_t i = first; i < end; ++i) {
    const LayoutLine& line = *layout.line(i, false).line;
    reach = std::max(reach, static_cast<double>(line.x) + line.advance + kCaretWidth);
  }
  if (shown) x = reveal(x, width, caret().x0, caret().x1);
  field.scroll_x = std::clamp(x, 0.0, std::max(reach - width, 0.0));
  field.scroll_y = y;
  field.view_geometry = now;
  field.caret_in_view.reset();
  const auto [caret_first, caret_end] = layout.lines_at(view.caret_shown);
  if (caret_first < end && caret_end > first) {
    const engine_core::Rect& r = caret();
    if (r.x1 > field.scroll_x && r.x0 < field.scroll_x + width && r.y1 > y && r.y0 < y + height) {
      field.caret_in_view = engine_core::Vec2{r.x0 - field.scroll_x, r.y0 - y};
    }
  }
}

double field_text_height(TextRenderer& text, const TextFieldState& field,
                         const TextDrawParams& params, engine_core::NodeId node) {
  return prepare(text, field, params, node, false).layout.height();
}

void settle_field_scrolls(engine_core::Tree& tree, engine_core::NodeId root, TextRenderer& text) {
  tree.for_each_text_field(root, [&](engine_core::NodeId id, TextFieldState& field) {
    settle_field_scroll(text, field, tree.layout(id), id);
  });
}

void draw_field(vector::Scene& scene, SceneFonts& fonts, TextRenderer& text,
                const TextFieldState& field, const TextDrawParams& params, engine_core::NodeId node,
                bool focused, FieldBand band) {
  FieldView view = prepare(text, field, params, node, true);
  ParagraphLayout& layout = view.layout;
  const double ox = params.origin_x, oy = params.origin_y;
  if (view.anchor && !view.placeholder && *view.anchor != view.caret) {
    vector::Color fill = scene_color(field.selection_fill ? *field.selection_fill
                                                          : with_alpha_scaled(params.color, 0.3f));
    for (const engine_core::Rect& r :
         layout.selection_rects(*view.anchor, view.caret, band.top, band.bottom)) {
      fill_rect(scene, r.x0 + ox, r.y0 + oy, r.x1 + ox, r.y1 + oy, fill);
    }
  }
  const auto [first, end] = layout.lines_between(band.top, band.bottom);
  for (std::size_t i = first; i < end; ++i) {
    const TextLine line = layout.line(i, true);
    draw_line(scene, fonts, *line.line, ox, oy);
  }
  if (view.composing) {
    vector::Color underline = scene_color(params.color);
    for (const engine_core::Rect& r :
         layout.selection_rects(view.caret, view.preedit_end, band.top, band.bottom)) {
      fill_rect(scene, r.x0 + ox, r.y1 - 1 + oy, r.x1 + ox, r.y1 + oy, underline);
    }
  }
  if (focused) {
    engine_core::Rect r = layout.caret_rect(view.caret_shown, kCaretWidth);
    vector::Color color = scene_color(field.caret_color ? *field.caret_color : params.color);
    fill_rect(scene, r.x0 + ox, r.y0 + oy, r.x1 + ox, r.y1 + oy, color);
  }
}

std::vector<FieldLineMark> field_line_marks(TextRenderer& text, const TextFieldState& field,
                                            const TextDrawParams& params, engine_core::NodeId node,
                                            bool focused, FieldBand band) {
  FieldView view = prepare(text, field, params, node, true);
  ParagraphLayout& layout = view.layout;
  // What is drawn over the lines besides their glyphs, in the order drawing draws it.
  std::vector<engine_core::Rect> over;
  std::vector<uint64_t> kinds;
  auto add = [&](const std::vector<engine_core::Rect>& rects, uint64_t kind) {
    for (const engine_core::Rect& r : rects) {
      over.push_back(r);
      kinds.push_back(kind);
    }
  };
  if (view.anchor && !view.placeholder && *view.anchor != view.caret) {
    add(layout.selection_rects(*view.anchor, view.caret, band.top, band.bottom), 1);
  }
  if (view.composing) {
    add(layout.selection_rects(view.caret, view.preedit_end, band.top, band.bottom), 2);
  }
  if (focused) add({layout.caret_rect(view.caret_shown, kCaretWidth)}, 3);
  std::vector<FieldLineMark> marks;
  const auto [first, end] = layout.lines_between(band.top, band.bottom);
  marks.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    const TextLine line = layout.line(i, true);
    Hasher h;
    h.u64(line.serial);
    h.u64(line.line->start);
    h.f32(line.line->x);
    const double top = line.line->top, bottom = line.line->bottom;
    for (std::size_t k = 0; k < over.size(); ++k) {
      if (over[k].y0 != top || over[k].y1 != bottom) continue;
      h.u64(kinds[k]);
      h.rect(over[k]);
    }
    marks.push_back({top, bottom, h.finish()});
  }
  return marks;
}

std::size_t hit_test_position(TextRenderer& text, const TextFieldState& field,
                              const TextDrawParams& params, engine_core::NodeId node, double x,
                              double y) {
  if (field.text.empty()) return 0;
  std::size_t offset = 0;
  if (field.preedit && !field.preedit->empty()) {
    // While composing the kept layout shows the preedit, which points never hit: a layout of
    // the text as it stands answers instead.
    const ParagraphStyle style = field_style(field, params);
    TextLayout whole = build_text_layout(text.font_context(), text.layout_context(),
                                         field_display(field, false).text, style.shape, style.align,
                                         {}, style.max_width, params.color);
    if (const std::optional<float> width = field_align_width(field, params)) {
      for (LayoutLine& line : whole.lines) align_line(line, room_in_box(line, *width), style.align);
    }
    offset = hit_test(whole, x - params.origin_x, y - params.origin_y);
  } else {
    FieldView view = prepare(text, field, params, node, false);
    offset = view.layout.hit_test(x - params.origin_x, y - params.origin_y);
    if (field.folded_ranges.empty() && !field.obscured && !field.show_whitespace) return offset;
  }
  // Back from the display text to the source.
  std::vector<ByteRange> folds = usable_folds(field.text, field.folded_ranges);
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

}  // namespace engine_render
