// Caret geometry and hit testing from the per-character advances and the visual runs of each
// line: a left-to-right run grows rightwards from its left edge, a right-to-left run leftwards
// from its right edge.
#include "engine-render/src/text_query.h"

#include <algorithm>

namespace engine_render {
namespace {

// Finds the last character that starts at or before `offset`: with offsets 0, 3, 4, offset 2 gives
// character 0. An offset beyond the last entry gives the last index, which
// ParagraphLayout::selection_rects relies on when its range runs past a paragraph. The first entry
// must not exceed `offset`, or the subtraction wraps around.
std::size_t char_index(const TextLayout& layout, std::size_t offset) {
  const auto& offs = layout.offsets;
  auto it = std::upper_bound(offs.begin(), offs.end(), offset);
  return static_cast<std::size_t>(it - offs.begin()) - 1;
}

// A character equal to a line's `first` belongs to that line, so the position at a wrap counts as
// the start of the next line. Callers rule out a layout without lines, for which `size() - 1`
// would wrap around.
std::size_t line_of_char(const TextLayout& layout, std::size_t c) {
  const auto& lines = layout.lines;
  auto it = std::upper_bound(lines.begin(), lines.end(), c,
                             [](std::size_t v, const LayoutLine& l) { return v < l.first; });
  std::size_t index = it == lines.begin() ? 0 : static_cast<std::size_t>(it - lines.begin()) - 1;
  return std::min(index, lines.size() - 1);
}

// The last caret position of a line: before its line break, or before the space it wrapped at.
std::size_t caret_end(const TextLayout& layout, std::size_t line_index) {
  const LayoutLine& line = layout.lines[line_index];
  std::size_t end = line.last;
  // On an empty line `end - 1` would read a character outside it.
  if (end == line.first) return end;
  if (layout.flags[end - 1] & kHardBreak) {
    --end;
    // CR LF is two characters but one break, so the caret stops before both.
    if (end > line.first && layout.text[layout.offsets[end - 1]] == '\r' &&
        layout.text[layout.offsets[end]] == '\n') {
      --end;
    }
    return end;
  }
  bool last_line = line_index + 1 == layout.lines.size();
  // Steps over one whitespace character only; the last line did not wrap, so the caret may stand
  // after its trailing space.
  if (!last_line && (layout.flags[end - 1] & kWhitespace)) --end;
  return end;
}

float sum(const TextLayout& layout, std::size_t from, std::size_t to) {
  float w = 0;
  for (std::size_t k = from; k < to; ++k) w += layout.advances[k];
  return w;
}

// The x of the edge before character c (or after the run's end, c == run.last).
float edge_x(const TextLayout& layout, const VisualRun& run, std::size_t c) {
  float into = sum(layout, run.first, c);
  return run.rtl ? run.x + run.width - into : run.x + into;
}

// Where two runs meet, the run that holds c wins over the one that ends at c; in mixed directions
// those edges can lie far apart.
float caret_x(const TextLayout& layout, const LayoutLine& line, std::size_t c) {
  if (line.runs.empty()) return line.x;
  for (const VisualRun& run : line.runs) {
    if (run.first <= c && c < run.last) return edge_x(layout, run, c);
  }
  for (const VisualRun& run : line.runs) {
    if (run.last == c) return edge_x(layout, run, c);
  }
  return line.x;
}

// Walks whole grapheme clusters, so a hit never lands inside one. With two clusters 10 wide from x
// = 0, 4 gives the first, 5 the second and 15 `run.last`.
std::size_t hit_run(const TextLayout& layout, const VisualRun& run, double x) {
  std::size_t c = run.first;
  if (!run.rtl) {
    double left = run.x;
    while (c < run.last) {
      std::size_t next = c + 1;
      while (next < run.last && !(layout.flags[next] & kGraphemeStart)) ++next;
      double w = sum(layout, c, next);
      if (x < left + w / 2) return c;
      left += w;
      c = next;
    }
    return run.last;
  }
  double right = static_cast<double>(run.x) + run.width;
  while (c < run.last) {
    std::size_t next = c + 1;
    while (next < run.last && !(layout.flags[next] & kGraphemeStart)) ++next;
    double w = sum(layout, c, next);
    if (x > right - w / 2) return c;
    right -= w;
    c = next;
  }
  return run.last;
}

}  // namespace

std::size_t snap_to_char_boundary(const TextLayout& layout, std::size_t offset) {
  return layout.offsets[char_index(layout, offset)];
}

std::size_t line_at_offset(const TextLayout& layout, std::size_t offset) {
  if (layout.lines.empty()) return 0;
  return line_of_char(layout, char_index(layout, offset));
}

engine_core::Rect caret_rect(const TextLayout& layout, std::size_t offset, float width) {
  if (layout.lines.empty()) return {0, 0, width, 0};
  std::size_t c = char_index(layout, offset);
  std::size_t li = line_of_char(layout, c);
  const LayoutLine& line = layout.lines[li];
  // A position after the wrapping space or inside CR LF is drawn at the line's caret end.
  c = std::min(c, caret_end(layout, li));
  double x = caret_x(layout, line, c);
  return {x, line.top, x + width, line.bottom};
}

std::vector<engine_core::Rect> selection_rects(const TextLayout& layout, std::size_t from,
                                               std::size_t to) {
  std::vector<engine_core::Rect> rects;
  if (layout.lines.empty()) return rects;
  std::size_t a = char_index(layout, std::min(from, to));
  std::size_t b = char_index(layout, std::max(from, to));
  if (a == b) return rects;
  for (std::size_t li = line_of_char(layout, a); li < layout.lines.size(); ++li) {
    const LayoutLine& line = layout.lines[li];
    // Lines follow text order, so no later line can meet the range.
    if (line.first >= b) break;
    std::size_t line_rects = rects.size();
    for (const VisualRun& run : line.runs) {
      std::size_t lo = std::max(run.first, a), hi = std::min(run.last, b);
      if (lo >= hi) continue;
      double x0 = edge_x(layout, run, lo), x1 = edge_x(layout, run, hi);
      // In a right-to-left run the later character's edge lies further left.
      if (x0 > x1) std::swap(x0, x1);
      if (x1 <= x0) continue;
      // Joins touching pieces of the same line; `line_rects` keeps the previous line's rectangle
      // out of it.
      if (rects.size() > line_rects && rects.back().x1 == x0) {
        rects.back().x1 = x1;
      } else {
        rects.push_back({x0, line.top, x1, line.bottom});
      }
    }
  }
  return rects;
}

std::size_t hit_test(const TextLayout& layout, double x, double y) {
  if (layout.lines.empty()) return 0;
  std::size_t li = 0;
  while (li + 1 < layout.lines.size() && !(y < layout.lines[li].bottom)) ++li;
  const LayoutLine& line = layout.lines[li];
  std::size_t c = line.first;
  if (!line.runs.empty()) {
    // Right of every run the last one is hit; left of them the loop takes the first.
    const VisualRun* run = &line.runs.back();
    for (const VisualRun& r : line.runs) {
      if (x < static_cast<double>(r.x) + r.width) {
        run = &r;
        break;
      }
    }
    c = hit_run(layout, *run, x);
  }
  // Without the clamp, a click past a wrapped line's end could return the next line's first
  // offset, and the caret would jump down.
  c = std::clamp(c, line.first, caret_end(layout, li));
  return layout.offsets[c];
}

}  // namespace engine_render
