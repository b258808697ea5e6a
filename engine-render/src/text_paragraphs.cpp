// Paragraph layouts kept across changes of a long text. Byte starts and first line indexes are
// flat arrays, so a change moves them with one pass of additions; everything that reads glyphs,
// carets or selections lays out and places only the paragraphs it reaches.
#include "engine-render/src/text_paragraphs.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "engine-render/src/text_query.h"

namespace engine_render {

namespace {

constexpr std::size_t kNotPlaced = std::numeric_limits<std::size_t>::max();

bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

}  // namespace

// ---- Spans ----

SpanIndex::SpanIndex(std::vector<ColorSpan> spans) : spans_(std::move(spans)) {
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (spans_[i].start < spans_[i].end) by_start_.push_back(static_cast<uint32_t>(i));
  }
  auto by_start = [&](uint32_t a, uint32_t b) { return spans_[a].start < spans_[b].start; };
  // Spans usually come in order already.
  if (!std::is_sorted(by_start_.begin(), by_start_.end(), by_start)) {
    std::stable_sort(by_start_.begin(), by_start_.end(), by_start);
  }
  max_end_.reserve(by_start_.size());
  std::size_t reach = 0;
  for (uint32_t i : by_start_) max_end_.push_back(reach = std::max(reach, spans_[i].end));
}

void SpanIndex::slice(std::size_t start, std::size_t end, std::vector<ColorSpan>& out) const {
  out.clear();
  // Spans from `lo` on may reach past `start`; spans from `hi` on begin at or after `end`.
  const auto lo = static_cast<std::size_t>(
      std::upper_bound(max_end_.begin(), max_end_.end(), start) - max_end_.begin());
  const auto hi = static_cast<std::size_t>(
      std::lower_bound(by_start_.begin(), by_start_.end(), end,
                       [&](uint32_t i, std::size_t v) { return spans_[i].start < v; }) -
      by_start_.begin());
  std::vector<uint32_t> hits;
  for (std::size_t k = lo; k < hi; ++k) {
    if (spans_[by_start_[k]].end > start) hits.push_back(by_start_[k]);
  }
  std::sort(hits.begin(), hits.end());  // back in list order: later spans win
  for (uint32_t i : hits) {
    const ColorSpan& s = spans_[i];
    out.push_back({std::max(s.start, start) - start, std::min(s.end, end) - start, s.color});
  }
}

// ---- Paragraphs ----

struct ParagraphLayout::Paragraph {
  std::size_t lines_alone() const;

  std::string text;
  std::size_t hard_breaks = 0;
  std::optional<TextLayout> layout;
  uint64_t serial = 0;
  // The colours its layout has, and the colour count and start they were checked against.
  std::vector<ColorSpan> spans;
  engine_core::Color base;
  uint64_t colored = 0;
  std::size_t colored_start = 0;
  // Where its lines were last placed.
  std::size_t placed_line = kNotPlaced;
  float placed_top = 0;
  std::optional<float> placed_room;
  bool glyphs_placed = false;
  bool reads_room = false;  // some line's place depends on the width lines align within
};

// An empty text: one empty paragraph, not laid out.
ParagraphLayout::ParagraphLayout(FontCollection& fonts, LayoutContext& context)
    : fonts_(fonts), context_(context), starts_{0}, alone_{1}, widths_{0}, unlaid_(1) {
  paragraphs_.push_back(std::make_unique<Paragraph>());
}
ParagraphLayout::~ParagraphLayout() = default;

bool ParagraphLayout::lazy() const {
  return fixed_.has_value() && !has_width_limit(limit_);
}

// Laid out alone, a paragraph that ends in a line break has an empty line after it; inside the
// text only the last paragraph keeps that line.
std::size_t ParagraphLayout::lines_of(std::size_t p) const {
  return alone_[p] - (p + 1 == alone_.size() ? 0 : 1);
}

std::size_t ParagraphLayout::line_count() {
  count();
  return first_lines_.back() + lines_of(paragraphs_.size() - 1);
}

std::size_t ParagraphLayout::paragraph_at(std::size_t offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return it == starts_.begin() ? 0 : static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::size_t ParagraphLayout::paragraph_of_line(std::size_t line) const {
  auto it = std::upper_bound(first_lines_.begin(), first_lines_.end(), line);
  return it == first_lines_.begin() ? 0 : static_cast<std::size_t>(it - first_lines_.begin()) - 1;
}

std::size_t ParagraphLayout::end_of(std::size_t p) const {
  return p + 1 < starts_.size() ? starts_[p + 1] : length_;
}

void ParagraphLayout::split(std::string_view text, std::size_t from, std::size_t to,
                            std::vector<std::unique_ptr<Paragraph>>& out) const {
  while (from < to) {
    const ParagraphExtent extent = next_paragraph(text.substr(0, to), from);
    auto para = std::make_unique<Paragraph>();
    para->text.assign(text.substr(from, extent.end - from));
    para->hard_breaks = extent.hard_breaks;
    out.push_back(std::move(para));
    from = extent.end;
  }
}

// Without wrapping a paragraph laid out alone has a line per hard break and one more.
std::size_t ParagraphLayout::Paragraph::lines_alone() const {
  return layout ? layout->lines.size() : hard_breaks + 1;
}

void ParagraphLayout::lay_out(std::size_t p) {
  Paragraph& para = *paragraphs_[p];
  if (!para.layout) --unlaid_;
  if (spans_) {
    spans_->slice(starts_[p], end_of(p), para.spans);
  } else {
    para.spans.clear();
  }
  para.base = base_;
  para.layout = shape_text(fonts_, context_, para.text, style_.shape, para.spans, base_);
  break_lines(context_, *para.layout, limit_, true);
  para.reads_room =
      std::any_of(para.layout->lines.begin(), para.layout->lines.end(),
                  [&](const LayoutLine& line) { return reads_room(line, style_.align); });
  para.serial = context_.next_serial();
  para.colored = colors_;
  para.colored_start = starts_[p];
  para.placed_line = kNotPlaced;
  para.glyphs_placed = false;
  widths_[p] = para.layout->width;
  room_.reset();
  ++built_;
  // Only lines wider than any float allows wrap where none was foreseen.
  if (alone_[p] != para.lines_alone()) {
    alone_[p] = para.lines_alone();
    counted_ = std::min(counted_, p + 1);
  }
}

void ParagraphLayout::lay_out_all() {
  for (std::size_t p = 0; p < paragraphs_.size() && unlaid_ > 0; ++p) {
    if (!paragraphs_[p]->layout) lay_out(p);
  }
}

void ParagraphLayout::count() {
  const std::size_t n = paragraphs_.size();
  // Without a fixed height and no wrapping, where a paragraph stands depends on the layouts of
  // all before it.
  if (!lazy()) lay_out_all();
  if (counted_ >= n) return;
  const std::size_t from = counted_;
  first_lines_.resize(n);
  for (std::size_t p = from; p < n; ++p) {
    first_lines_[p] = p == 0 ? 0 : first_lines_[p - 1] + alone_[p - 1] - 1;
  }
  counted_ = n;
  if (fixed_) return;
  // Lines of their own heights stand each on the one before, as stacking the whole text does.
  tops_.resize(n);
  for (std::size_t p = from; p < n; ++p) {
    if (p == 0) {
      tops_[p] = 0;
      continue;
    }
    float top = tops_[p - 1];
    const TextLayout& before = *paragraphs_[p - 1]->layout;
    for (std::size_t l = 0; l < lines_of(p - 1); ++l) top = top + before.lines[l].height;
    tops_[p] = top;
  }
}

void ParagraphLayout::set_style(const ParagraphStyle& style) {
  if (styled_ && style == style_) return;
  styled_ = true;
  style_ = style;
  fixed_ = fixed_line_height(style.shape);
  limit_ = wrap_limit(style.max_width, style.shape.options.wrap);
  widths_.assign(paragraphs_.size(), 0);
  for (std::size_t p = 0; p < paragraphs_.size(); ++p) {
    paragraphs_[p]->layout.reset();
    alone_[p] = paragraphs_[p]->lines_alone();
  }
  unlaid_ = paragraphs_.size();
  room_.reset();
  counted_ = 0;
}

void ParagraphLayout::set_colors(const engine_core::Color& base,
                                 std::shared_ptr<const SpanIndex> spans) {
  if (base == base_ && spans == spans_) return;
  base_ = base;
  spans_ = std::move(spans);
  ++colors_;
}

void ParagraphLayout::set_text(std::string_view text) {
  text = text.substr(0, laid_out_length(text));
  const std::size_t n = paragraphs_.size();
  // Whole paragraphs alike at the start, then at the end.
  std::size_t k = 0;
  while (k < n) {
    const std::string& own = paragraphs_[k]->text;
    if (starts_[k] + own.size() > text.size() || text.compare(starts_[k], own.size(), own) != 0)
      break;
    ++k;
  }
  if (k == n && text.size() == length_) return;
  const std::size_t prefix = k < n ? starts_[k] : length_;
  std::size_t m = 0;
  while (m < n - k) {
    const std::size_t j = n - 1 - m;
    const std::string& own = paragraphs_[j]->text;
    const std::size_t tail = length_ - starts_[j];
    if (tail > text.size() || text.size() - tail < prefix ||
        text.compare(text.size() - tail, own.size(), own) != 0) {
      break;
    }
    ++m;
  }
  const std::size_t suffix = m > 0 ? length_ - starts_[n - m] : 0;
  splice(text, {prefix, length_ - prefix - suffix, text.size() - prefix - suffix});
}

namespace {

// Puts `fresh` in place of the `count` entries of `v` from `first`, moving the entries after
// them only when the counts differ.
template <class T>
void replace_entries(std::vector<T>& v, std::size_t first, std::size_t count,
                     std::vector<T>& fresh) {
  const std::size_t common = std::min(count, fresh.size());
  const auto at = [&](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
  std::move(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(common), at(first));
  if (fresh.size() > count) {
    v.insert(at(first + common),
             std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(common)),
             std::make_move_iterator(fresh.end()));
  } else if (count > fresh.size()) {
    v.erase(at(first + common), at(first + count));
  }
}

}  // namespace

void ParagraphLayout::splice(std::string_view text, const TextSplice& change) {
  text = text.substr(0, laid_out_length(text));
  const std::size_t old_length = length_;
  const std::size_t start = std::min(change.start, old_length);
  const std::size_t removed = std::min(change.removed, old_length - start);
  std::size_t first = 0, last = 0, from = 0, to = text.size();
  if (text.size() != old_length - removed + change.inserted) {
    // Not a change of the text laid out: start again from the whole text.
    last = paragraphs_.size() - 1;
  } else {
    // The paragraphs the change touched: from the one holding the byte before it (a line
    // break may join the next) to the one holding the byte after it.
    first = paragraph_at(start == 0 ? 0 : start - 1);
    last = paragraph_at(start + removed);
    from = starts_[first];
    to = end_of(last) - removed + change.inserted;
  }
  std::vector<std::unique_ptr<Paragraph>> fresh;
  split(text, from, to, fresh);
  if (fresh.empty() && paragraphs_.size() == last + 1 - first) {
    fresh.push_back(std::make_unique<Paragraph>());  // an empty text is one empty paragraph
  }
  const std::size_t old_count = last + 1 - first;
  for (std::size_t p = first; p <= last; ++p) unlaid_ -= paragraphs_[p]->layout ? 0 : 1;
  // Paragraphs that read the same at either end keep their layouts.
  std::size_t same_front = 0;
  while (same_front < fresh.size() && same_front < old_count &&
         fresh[same_front]->text == paragraphs_[first + same_front]->text) {
    fresh[same_front] = std::move(paragraphs_[first + same_front]);
    ++same_front;
  }
  std::size_t same_back = 0;
  while (same_back < fresh.size() - same_front && same_back < old_count - same_front &&
         fresh[fresh.size() - 1 - same_back]->text == paragraphs_[last - same_back]->text) {
    fresh[fresh.size() - 1 - same_back] = std::move(paragraphs_[last - same_back]);
    ++same_back;
  }
  std::vector<std::size_t> starts(fresh.size()), alone(fresh.size());
  std::vector<float> widths(fresh.size());
  bool same_lines = fresh.size() == old_count;
  for (std::size_t i = 0, at = from; i < fresh.size(); ++i) {
    const Paragraph& para = *fresh[i];
    starts[i] = at;
    at += para.text.size();
    alone[i] = para.lines_alone();
    widths[i] = para.layout ? para.layout->width : 0;
    unlaid_ += para.layout ? 0 : 1;
    same_lines = same_lines && alone[i] == alone_[first + i];
  }
  replace_entries(paragraphs_, first, old_count, fresh);
  replace_entries(starts_, first, old_count, starts);
  replace_entries(alone_, first, old_count, alone);
  replace_entries(widths_, first, old_count, widths);
  for (std::size_t p = first + alone.size(); p < starts_.size(); ++p) {
    starts_[p] = starts_[p] - removed + change.inserted;
  }
  length_ = text.size();
  room_.reset();
  // Lines before the change keep their places, and so do those after it when the change left
  // the count of lines where they stood.
  if (!same_lines || !fixed_) counted_ = std::min(counted_, first);
  if (!lazy()) {
    for (std::size_t p = first; p < first + alone.size(); ++p) {
      if (!paragraphs_[p]->layout) lay_out(p);
    }
  }
}

void ParagraphLayout::set_align_width(std::optional<float> width) {
  align_width_ = width;
}

float ParagraphLayout::room() {
  if (has_width_limit(limit_)) return limit_;
  if (align_width_) return *align_width_;
  if (!room_) {
    lay_out_all();
    room_ = widths_.empty() ? 0 : *std::max_element(widths_.begin(), widths_.end());
  }
  return *room_;
}

void ParagraphLayout::color(std::size_t p) {
  Paragraph& para = *paragraphs_[p];
  if (para.colored == colors_ && para.colored_start == starts_[p]) return;
  para.colored = colors_;
  para.colored_start = starts_[p];
  if (spans_) {
    spans_->slice(starts_[p], end_of(p), scratch_spans_);
  } else {
    scratch_spans_.clear();
  }
  if (scratch_spans_ == para.spans && base_ == para.base) return;
  std::swap(para.spans, scratch_spans_);
  para.base = base_;
  color_text(*para.layout, para.spans, base_);
  para.glyphs_placed = false;
  para.serial = context_.next_serial();
}

void ParagraphLayout::place(std::size_t p, bool glyphs) {
  if (!paragraphs_[p]->layout) lay_out(p);
  Paragraph& para = *paragraphs_[p];
  TextLayout& layout = *para.layout;
  const std::size_t first = first_lines_[p];
  const float top = fixed_ ? 0 : tops_[p];
  std::optional<float> room;
  if (para.reads_room) room = this->room();
  const bool moved = para.placed_line != first || !same_bits(para.placed_top, top) ||
                     (room && !(para.placed_room && same_bits(*para.placed_room, *room)));
  if (moved) {
    stack_lines(layout, first, top);
    const bool in_box = align_width_ && !has_width_limit(limit_);
    for (LayoutLine& line : layout.lines) {
      const float within = room.value_or(0);
      align_line(line, in_box ? room_in_box(line, within) : within, style_.align);
    }
    para.placed_line = first;
    para.placed_top = top;
    para.placed_room = room;
    para.glyphs_placed = false;
  }
  if (!glyphs) return;
  color(p);
  if (para.glyphs_placed) return;
  const std::size_t count = lines_of(p);
  for (std::size_t l = 0; l < count; ++l) place_glyphs(layout, layout.lines[l]);
  para.glyphs_placed = true;
}

TextLine ParagraphLayout::line(std::size_t index, bool glyphs) {
  count();
  const std::size_t p = paragraph_of_line(index);
  place(p, glyphs);
  const Paragraph& para = *paragraphs_[p];
  return {&*para.layout, &para.layout->lines[index - first_lines_[p]], starts_[p], para.serial};
}

float ParagraphLayout::line_edge(std::size_t index, bool bottom) {
  if (fixed_) return line_top(*fixed_, index + (bottom ? 1 : 0));
  const std::size_t p = paragraph_of_line(index);
  place(p, false);
  const LayoutLine& line = paragraphs_[p]->layout->lines[index - first_lines_[p]];
  return bottom ? line.bottom : line.top;
}

double ParagraphLayout::height() {
  return line_edge(line_count() - 1, true);
}

// The first line whose bottom lies below y, or the last line: where a point at y hits.
std::size_t ParagraphLayout::line_at_y(double y) {
  const std::size_t lines = line_count();
  std::size_t lo = 0, hi = lines;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (y < line_edge(mid, true)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::min(lo, lines - 1);
}

std::pair<std::size_t, std::size_t> ParagraphLayout::lines_between(double y0, double y1) {
  count();
  const std::size_t lines = line_count();
  auto first_where = [&](auto&& holds) {
    std::size_t lo = 0, hi = lines;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (holds(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  const std::size_t first = first_where([&](std::size_t l) { return line_edge(l, true) > y0; });
  const std::size_t end = first_where([&](std::size_t l) { return line_edge(l, false) >= y1; });
  return {first, std::max(first, end)};
}

std::pair<std::size_t, std::size_t> ParagraphLayout::lines_at(std::size_t offset) {
  count();
  const std::size_t p = paragraph_at(offset);
  return {first_lines_[p], first_lines_[p] + lines_of(p)};
}

engine_core::Rect ParagraphLayout::caret_rect(std::size_t offset, float width) {
  count();
  const std::size_t p = paragraph_at(offset);
  place(p, false);
  return engine_render::caret_rect(*paragraphs_[p]->layout, offset - starts_[p], width);
}

std::vector<engine_core::Rect> ParagraphLayout::selection_rects(std::size_t from, std::size_t to,
                                                                double y0, double y1) {
  std::vector<engine_core::Rect> out;
  const std::size_t lo = std::min(from, to), hi = std::max(from, to);
  if (lo == hi) return out;
  const auto [first_line, end_line] = lines_between(y0, y1);
  if (first_line == end_line) return out;
  const std::size_t first = std::max(paragraph_at(lo), paragraph_of_line(first_line));
  const std::size_t last = std::min(paragraph_at(hi), paragraph_of_line(end_line - 1));
  for (std::size_t p = first; p <= last && p < paragraphs_.size(); ++p) {
    place(p, false);
    const std::size_t start = starts_[p];
    for (const engine_core::Rect& r : engine_render::selection_rects(
             *paragraphs_[p]->layout, lo > start ? lo - start : 0, hi - start)) {
      if (r.y1 > y0 && r.y0 < y1) out.push_back(r);
    }
  }
  return out;
}

std::size_t ParagraphLayout::hit_test(double x, double y) {
  count();
  const std::size_t p = paragraph_of_line(line_at_y(y));
  place(p, false);
  return starts_[p] + engine_render::hit_test(*paragraphs_[p]->layout, x, y);
}

}  // namespace engine_render
